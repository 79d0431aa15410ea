// Method lookup against a real halvod: a lookup on a type not yet fetched
// whole asks for the methods of its name alone; it must select what the walk
// over the whole type selects (overloads, occurrences, names that no method
// has), fail as the whole fetch fails when the whole type breaks the
// client's limits, work with a server that answers every request with the
// whole type (an older one), and keep selecting the right methods across a
// restart of the server.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "asio.hpp"
#include "halvo/wire/messages.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

namespace fs = std::filesystem;
namespace wire = halvo::wire;
namespace fb = halvo::fb;

// Type W of over.drv: 0 Open(resource), 1 f(a), 2 g(), 3 f(a, b), 4 f(c),
// 5 h(d) whose argument has a 40-byte name, then `padding` methods p0, p1...
std::string OverloadDriver(int padding) {
  const std::string d(40, 'd');
  std::string t =
      "description: overloads\ntypes:\n  - name: W\n    methods:\n"
      "      - name: Open\n        open: true\n        arguments:\n"
      "          - {name: resource, type: String}\n"
      "      - name: f\n        write: \"A {a}\"\n        arguments:\n"
      "          - {name: a, type: Double}\n"
      "      - name: g\n        write: \"G\"\n"
      "      - name: f\n        write: \"B {a},{b}\"\n        arguments:\n"
      "          - {name: a, type: Double}\n          - {name: b, type: Double}\n"
      "      - name: f\n        write: \"C {c}\"\n        arguments:\n"
      "          - {name: c, type: Double}\n"
      "      - name: h\n        write: \"H {" +
      d + "}\"\n        arguments:\n          - {name: " + d + ", type: Double}\n";
  for (int k = 0; k < padding; ++k) {
    t += "      - name: p" + std::to_string(k) + "\n        write: \"P\"\n";
  }
  return t;
}

// over.drv with two more methods, q0 and q1, in front of the others.
std::string ShiftedDriver() {
  std::string t = OverloadDriver(200);
  t.insert(t.find("      - name: Open"),
           "      - name: q0\n        write: \"Q\"\n      - name: q1\n        write: \"Q\"\n");
  return t;
}

// `driver` without its method `method`.
std::string Without(std::string driver, const std::string& method) {
  const std::string head = "      - name: " + method + "\n";
  const size_t at = driver.find(head);
  const size_t end = driver.find("      - name: ", at + head.size());
  return driver.erase(at, end - at);
}

// Connections to 127.0.0.1, each handed to `serve` as it is accepted, on a
// thread of its own that runs for at most 20 s. Whatever `serve` uses must
// outlive the listener (a member declared after it).
class Listener {
 public:
  using Serve = std::function<void(asio::ip::tcp::socket)>;
  explicit Listener(Serve serve) : serve_(std::move(serve)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    Accept();
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(20)); });
  }
  ~Listener() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& e, asio::ip::tcp::socket socket) {
      if (e) return;
      serve_(std::move(socket));
      Accept();
    });
  }

  Serve serve_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

// An instrument on 127.0.0.1 that notes every line written to it, for the
// sessions of over.drv (Resource()). Serves any number of connections for
// at most 20 s.
class LineSink {
 public:
  std::string Resource() const {
    return "TCPIP0::127.0.0.1::" + std::to_string(listener_.port()) + "::SOCKET";
  }
  // The lines written so far, sorted, once there are `count` of them or
  // 5 s have passed.
  std::vector<std::string> Lines(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (lines_.size() >= count || std::chrono::steady_clock::now() > deadline) {
          std::vector<std::string> sorted = lines_;
          std::sort(sorted.begin(), sorted.end());
          return sorted;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct Peer {
    explicit Peer(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    asio::streambuf in;
  };
  void Read(const std::shared_ptr<Peer>& peer) {
    asio::async_read_until(peer->socket, peer->in, '\n',
                           [this, peer](const asio::error_code& e, size_t) {
                             if (e) return;
                             std::istream in(&peer->in);
                             std::string line;
                             std::getline(in, line);
                             {
                               std::lock_guard<std::mutex> lock(mu_);
                               lines_.push_back(line);
                             }
                             Read(peer);
                           });
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  Listener listener_{
      [this](asio::ip::tcp::socket s) { Read(std::make_shared<Peer>(std::move(s))); }};
};

// What calling `call`'s method with `args` threw ("nothing" when it ran), on
// an instance of its own whose session `open` opened on `resource`.
std::string CallOpened(KsMethodInterface& call, MethodInterface* open, const std::string& resource,
                       const std::vector<double>& args) {
  MethodInterface* method = call.method();
  return Thrown([&] {
    call.ConstructType();
    call.reset(open);
    call << resource.c_str();
    call.Call();
    call.reset(method);
    for (double a : args) call << a;
    call.Call();
  });
}

// What `thrown` (a Thrown text) answers, from a second try when the first
// was refused on the connection to a server run that has stopped: the first
// operation after a restart may fail so; the next connects to the new run.
std::string AfterRestart(const std::function<std::string()>& thrown) {
  const std::string first = thrown();
  const bool refused = first == std::string("string:") + kServerDown ||
                       first.rfind("text:Connection refused", 0) == 0;
  return refused ? thrown() : first;
}

// A library root holding over.drv, and a server on it.
class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/halvod-lookup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    std::ofstream(root_ / "over.drv") << OverloadDriver(200);
    ServerOptions options;
    options.roots = {root_.string()};
    server_ = std::make_unique<ServerProcess>(options);
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::unique_ptr<KsInstClient> Client() const {
    return std::make_unique<KsInstClient>("over.drv", "W", kLoopback, server_->port());
  }

  fs::path root_;
  std::unique_ptr<ServerProcess> server_;
};

struct Case {
  const char* name;
  int arg_count;
  int occurrence;
  int expected;  // index among W's methods; -1: none
};
const Case kCases[] = {
    {"f", 1, 0, 1},   {"f", 1, 1, 4},   {"f", 2, 0, 3},  {"f", 2, 1, -1},   {"f", -1, 7, 1},
    {"f", 0, 0, -1},  {"g", 0, 0, 2},   {"g", 1, 0, -1}, {"F", 1, 0, -1},   {"", -1, 0, -1},
    {"f", -2, 0, -1}, {"f", 1, -1, -1}, {"h", 1, 0, 5},  {"Open", 1, 0, 0}, {"p59", 0, 0, 65},
};

// The index the lookup selected (-1: none); the pointer must be the type's
// own child there, made once.
int Selected(KsInstClient& client, const Case& c) {
  std::unique_ptr<KsMethodInterface> call(client.GetKsMethod(c.name, c.arg_count, c.occurrence));
  if (call == nullptr) return -1;
  TypeInterface* type = client.type();
  for (size_t k = 0; k < type->NumChildren(); ++k) {
    if (type->ChildAt(k) == call->method()) return static_cast<int>(k);
  }
  return -2;  // not among the type's children
}

// Every case on a new client (its first lookup), all cases on one client
// (lookups by name before the whole type), and on a client that walked the
// whole type first: each selects the same method.
TEST_F(Lookup, ByNameSelectsWhatTheWholeTypeSelects) {
  auto one = Client();
  auto walked = Client();
  ASSERT_EQ(walked->type()->NumChildren(), 206u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "," + std::to_string(c.arg_count) + "," +
                 std::to_string(c.occurrence));
    EXPECT_EQ(Selected(*Client(), c), c.expected);
    std::unique_ptr<KsMethodInterface> early(one->GetKsMethod(c.name, c.arg_count, c.occurrence));
    EXPECT_EQ(early == nullptr, c.expected < 0);
    EXPECT_EQ(Selected(*walked, c), c.expected);
  }
  // The methods `one` selected by name are the children its whole type
  // has at their places, once that is fetched.
  for (const Case& c : kCases) EXPECT_EQ(Selected(*one, c), c.expected) << c.name;

  KsMethodInterface bound;
  auto fresh = Client();
  EXPECT_EQ(Thrown([&] { fresh->GetKsMethod(bound, "f", 2, 1); }),
            "string:Method: f with 2 arguments not found");
  fresh->GetKsMethod(bound, "f", 2, 0);
  EXPECT_EQ(bound.method()->NumArguments(), 2u);
}

// Sets an environment setting for the life of the object.
class Setting {
 public:
  Setting(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~Setting() { unsetenv(name_); }

 private:
  const char* name_;
};

// A type that breaks the client's limits somewhere fails the first lookup,
// whatever the name looked up, with the text of the whole fetch.
TEST_F(Lookup, WholeTypeOverTheClientsLimitsFailsTheLookupAsTheWholeFetch) {
  struct Limit {
    const char* setting;
    const char* value;
  } limits[] = {
      {"HALVO_MAX_NAME_LENGTH", "39"},    // h's argument name
      {"HALVO_MAX_ARRAY_LENGTH", "205"},  // W's 206 methods
      {"HALVO_MAX_FRAME_BYTES", "2K"},    // the whole reply, not the catalog
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.setting);
    Setting setting(l.setting, l.value);
    auto whole = Client();
    const std::string fetched = Thrown([&] { whole->type()->NumChildren(); });
    ASSERT_NE(fetched, "nothing");
    for (const char* name : {"f", "p0", "none"}) {
      auto client = Client();
      const std::string looked_up = Thrown([&] { client->GetKsMethod(name, 1, 0); });
      // The pointer form rethrows a standard string with the prefix.
      if (fetched.rfind("string:", 0) == 0) {
        EXPECT_EQ(looked_up, "string:CM Error: " + fetched.substr(7)) << name;
      } else {
        EXPECT_EQ(looked_up, fetched) << name;
      }
    }
  }
}

// Lookups after a restart select on the new run, and every method handed
// out before runs the method of its name and occurrence there. When the
// methods known so far are where they were, the new run's places are what
// the client knew; when the new run has them elsewhere (or lacks one), the
// client takes the new run's list whole, the methods handed out before keep
// their objects, and one the new run lacks says so when called. The first
// contact with the new run is a lookup, or a call of a method looked up
// before (then the lookup after it is by name).
TEST_F(Lookup, LookupsAfterARestartSelectOnTheNewRun) {
  struct Run {
    const char* what;
    std::string driver;  // over.drv of the new run
    size_t count;        // its methods
    int g, fc;           // where g() and f(c) are in it
    bool has_h;
    bool calls_first;  // f(c) is called before g is looked up
  } runs[] = {
      {"the same methods", OverloadDriver(200), 206, 2, 4, true, false},
      {"other methods", ShiftedDriver(), 208, 4, 6, true, false},
      {"other methods, without h", Without(ShiftedDriver(), "h"), 207, 4, 6, false, false},
      {"other methods, called first", ShiftedDriver(), 208, 4, 6, true, true},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    std::ofstream(root_ / "over.drv") << OverloadDriver(200);
    server_ = std::make_unique<ServerProcess>(ServerOptions{0, {root_.string()}, {}, {}});
    const uint16_t port = server_->port();
    auto client = Client();
    KsMethodInterface first, second, h, open;
    client->GetKsMethod(first, "f", 1, 1);
    client->GetKsMethod(h, "h", 1, 0);
    client->GetKsMethod(open, "Open", 1, 0);
    server_->Stop();
    std::ofstream(root_ / "over.drv") << run.driver;
    server_ = std::make_unique<ServerProcess>(ServerOptions{port, {root_.string()}, {}, {}});
    ASSERT_EQ(server_->port(), port);
    Client();  // the new run imports the file

    // The calls reach the methods they stand for: f(c) writes "C", g "G".
    LineSink sink;
    std::vector<std::string> written = {"C 2", "G"};
    if (run.calls_first) {
      EXPECT_EQ(
          AfterRestart([&] { return CallOpened(first, open.method(), sink.Resource(), {2}); }),
          "nothing");
    }
    ASSERT_EQ(AfterRestart([&] { return Thrown([&] { client->GetKsMethod(second, "g", 0, 0); }); }),
              "nothing");
    TypeInterface* type = client->type();
    ASSERT_EQ(type->NumChildren(), run.count);
    EXPECT_EQ(second.method(), type->ChildAt(run.g));
    EXPECT_EQ(first.method(), type->ChildAt(run.fc));
    std::unique_ptr<KsMethodInterface> h_now(client->GetKsMethod("h", 1, 0));
    EXPECT_EQ(h_now != nullptr, run.has_h);
    if (!run.calls_first) {
      EXPECT_EQ(CallOpened(first, open.method(), sink.Resource(), {2}), "nothing");
    }
    EXPECT_EQ(CallOpened(second, open.method(), sink.Resource(), {}), "nothing");
    if (run.has_h) {
      EXPECT_EQ(CallOpened(h, open.method(), sink.Resource(), {3}), "nothing");
      written.push_back("H 3");
    } else {
      EXPECT_EQ(CallOpened(h, open.method(), sink.Resource(), {3}),
                "string:CM Error: the method server restarted and no longer offers over.W.h");
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(sink.Lines(written.size()), written);

    // Back to the first file: the references map onto a third run as well.
    server_->Stop();
    std::ofstream(root_ / "over.drv") << OverloadDriver(200);
    server_ = std::make_unique<ServerProcess>(ServerOptions{port, {root_.string()}, {}, {}});
    ASSERT_EQ(server_->port(), port);
    Client();
    LineSink again;
    EXPECT_EQ(AfterRestart([&] { return CallOpened(second, open.method(), again.Resource(), {}); }),
              "nothing");
    EXPECT_EQ(CallOpened(first, open.method(), again.Resource(), {5}), "nothing");
    EXPECT_EQ(CallOpened(h, open.method(), again.Resource(), {7}), "nothing");
    EXPECT_EQ(again.Lines(3), (std::vector<std::string>{"C 5", "G", "H 7"}));
  }
}

// A method looked up by name stays the caller's when the type fetched whole
// later (after the file was imported anew) has another method in its place.
TEST_F(Lookup, AMethodLookedUpByNameOutlivesAChangedWholeType) {
  auto client = Client();
  std::unique_ptr<KsMethodInterface> f(client->GetKsMethod("f", 1, 1));
  ASSERT_NE(f, nullptr);
  std::ofstream(root_ / "over.drv") << ShiftedDriver();
  Client();  // imports the changed file
  EXPECT_EQ(client->type()->ChildAt(4)->Name(), "g");
  EXPECT_NE(client->type()->ChildAt(4), f->method());
  EXPECT_EQ(f->method()->Name(), "f");
  EXPECT_EQ(f->method()->NumArguments(), 1u);
}

// A server of before lookups by name: it answers Hello, ImportRequest,
// CatalogRequest and MethodsRequest, the last always with the whole type
// (W of over.drv without its padding, without handles), as a server does
// that skips the fields it does not know. Serves any number of connections
// on 127.0.0.1 for at most 20 s.
class OlderServer {
 public:
  uint16_t port() const { return listener_.port(); }
  int methods_requests() const { return methods_requests_; }

 private:
  struct Peer {
    explicit Peer(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    uint8_t prefix[wire::kLengthPrefixBytes] = {};
    std::vector<uint8_t> body, out;
  };

  void Read(const std::shared_ptr<Peer>& peer) {
    asio::async_read(peer->socket, asio::buffer(peer->prefix),
                     [this, peer](const asio::error_code& e, size_t) {
                       if (e) return;
                       peer->body.resize(wire::DecodeLength(peer->prefix));
                       asio::async_read(peer->socket, asio::buffer(peer->body),
                                        [this, peer](const asio::error_code& e2, size_t) {
                                          if (!e2) Answer(peer);
                                        });
                     });
  }
  void Answer(const std::shared_ptr<Peer>& peer) {
    auto body = std::make_unique<wire::FrameBuffer>(peer->body.size());
    std::memcpy(body->data(), peer->body.data(), peer->body.size());
    std::string why;
    const fb::Frame* frame = wire::VerifyFrame(body->data(), body->size(), &why);
    if (frame == nullptr) return;
    wire::OutFrame reply;
    switch (frame->message_type()) {
      case fb::Message::Hello:
        wire::BuildHelloReply(reply, {"older", "run-1"});
        break;
      case fb::Message::ImportRequest:
        wire::BuildImportReply(reply, "over");
        break;
      case fb::Message::CatalogRequest:
        wire::BuildCatalogReply(reply, {{"older", {{"over", {"W"}}}}});
        break;
      case fb::Message::MethodsRequest:
        ++methods_requests_;
        wire::BuildMethodsReply(reply, Methods());
        break;
      default:
        wire::BuildError(reply, "not served here", false);
    }
    peer->out.assign(reply.prefix(), reply.prefix() + wire::kLengthPrefixBytes);
    peer->out.insert(peer->out.end(), reply.body(), reply.body() + reply.body_size());
    asio::async_write(peer->socket, asio::buffer(peer->out),
                      [this, peer](const asio::error_code& e, size_t) {
                        if (!e) Read(peer);
                      });
  }
  static std::vector<halvo::MethodSpec> Methods() {
    auto arg = [](const std::string& name, const char* type) {
      return halvo::ArgSpec{name, type, false, 0, 0, false, ""};
    };
    return {{"Open", {arg("resource", "String")}, {}},
            {"f", {arg("a", "Double")}, {}},
            {"g", {}, {}},
            {"f", {arg("a", "Double"), arg("b", "Double")}, {}},
            {"f", {arg("c", "Double")}, {}},
            {"h", {arg(std::string(40, 'd'), "Double")}, {}}};
  }

  int methods_requests_ = 0;  // read after the client's requests were answered
  Listener listener_{
      [this](asio::ip::tcp::socket s) { Read(std::make_shared<Peer>(std::move(s))); }};
};

TEST(OlderServerLookup, TheWholeTypeItAnswersServesTheSameLookups) {
  OlderServer older;
  auto client = [&] {
    return std::make_unique<KsInstClient>("over.drv", "W", kLoopback, older.port());
  };
  auto one = client();
  for (const Case& c : kCases) {
    if (c.expected > 5) continue;  // the padding is not served here
    SCOPED_TRACE(std::string(c.name) + "," + std::to_string(c.arg_count) + "," +
                 std::to_string(c.occurrence));
    EXPECT_EQ(Selected(*client(), c), c.expected);
    std::unique_ptr<KsMethodInterface> call(one->GetKsMethod(c.name, c.arg_count, c.occurrence));
    EXPECT_EQ(call == nullptr, c.expected < 0);
  }
  // `one` asked once: the whole type answered every later lookup.
  const int before = older.methods_requests();
  for (const Case& c : kCases) delete one->GetKsMethod(c.name, c.arg_count, c.occurrence);
  EXPECT_EQ(older.methods_requests(), before);
}

}  // namespace
}  // namespace halvod_test
