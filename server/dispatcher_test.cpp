/*
 * Drives a Dispatcher in process, without a socket, by handing it verified request frames and
 * checking what it replies. Two small hosted libraries stand behind a LibraryRegistry filled from
 * files in a temporary directory. The fixture builds directory, registry and dispatcher in that
 * order; a test then greets a ConnectionState, sends requests through the Exchange and reads each
 * reply as text or as a table. Instances and the greeting are kept per ConnectionState, so a test
 * of two sessions makes two of them. References the Exchange returns last until its next call of
 * the same kind.
 */
#include "server/dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "halvo/wire/catalog_codec.h"
#include "halvo/wire/messages.h"
#include "halvo/wire/result_codec.h"
#include "halvo/wire/text_codec.h"
#include "halvo/wire/value_codec.h"
#include "server/testing/temp_dir.h"

namespace halvod {
namespace {

namespace fb = halvo::fb;
namespace fs = std::filesystem;
namespace wire = halvo::wire;

// Type "Obj": Echo(Double x) -> Double, Boom(Int32 how) failing in the way
// `how` says. Counts the instances alive and the calls.
class EchoLibrary : public HostedLibrary {
 public:
  std::vector<std::string> TypeNames() const override { return {"Obj"}; }
  // A method's position in this list is its number on the wire: Echo is 0 and Boom is 1. Invoke
  // below tells them apart by that number alone, so the order here and the test for 1 there must
  // change together.
  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    if (type != "Obj") return {};
    halvo::ArgSpec x{"x", "Double", false, 2, 0, false, ""};
    halvo::ArgSpec y{"", "Double", false, 2, 0, false, ""};
    halvo::ArgSpec how{"how", "Int32", false, 2, 0, false, ""};
    return {{"Echo", {x}, {y}}, {"Boom", {how}, {}}};
  }
  std::string CreateInstance(const std::string&) override {
    ++alive;
    // `made` only grows while `alive` also falls, so a handle is not used twice: after obj-1 is
    // released the next instance is still obj-2.
    return "obj-" + std::to_string(++made);
  }
  void ReleaseInstance(const std::string&, const std::string&) override { --alive; }
  // The instance handle is ignored, which lets the tests call with or without one. Whether a
  // handle belongs to the caller is thus decided by the dispatcher before this runs.
  void Invoke(const std::string&, uint32_t method, const std::string&,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    // Counted before anything can throw, so a failing call counts as well.
    ++calls;
    if (method == 1) {
      switch (args[0]->at(0).i) {
        case 0:
          // A thrown std::string reaches the client word for word, with "****" between its lines.
          // The other two kinds of exception get a prefix of the dispatcher's, so the three
          // branches cover its three ways of catching a failure.
          throw std::string("boom****second line");
        case 1:
          throw std::runtime_error("out of range");
        default:
          throw 42;
      }
    }
    results[0].present = true;
    // An argument without elements echoes a default Value instead of reading past its end.
    results[0].scalar = args[0]->empty() ? halvo::Value() : args[0]->front();
  }
  int alive = 0;
  int made = 0;
  int calls = 0;
};

// Type "W": f(a), g(), f(a, b), f(c), and h(d) whose argument's type name
// is 40 bytes long.
class OverloadLibrary : public HostedLibrary {
 public:
  std::vector<std::string> TypeNames() const override { return {"W"}; }
  std::vector<halvo::MethodSpec> Methods(const std::string&) const override {
    auto arg = [](const char* name) {
      return halvo::ArgSpec{name, "Double", false, 2, 0, false, ""};
    };
    // The longest name in this type. With its 40 bytes an asker's name limit of 40 still lets the
    // whole answer through, while 39 does not.
    halvo::ArgSpec wide{"d", std::string(40, 'T'), false, 2, 0, false, ""};
    // The places the narrowing test expects come from this order: f is at 0, 2 and 3, g at 1 and h
    // at 4. The g between the overloads makes sure that places are reported and not just counted
    // up.
    return {{"f", {arg("a")}, {}},
            {"g", {}, {}},
            {"f", {arg("a"), arg("b")}, {}},
            {"f", {arg("c")}, {}},
            {"h", {wide}, {}}};
  }
  std::string CreateInstance(const std::string&) override { return ""; }
  void ReleaseInstance(const std::string&, const std::string&) override {}
  void Invoke(const std::string&, uint32_t, const std::string&,
              const std::vector<const std::vector<halvo::Value>*>&,
              std::vector<halvo::ResultValue>&) override {}
};

// Frames are built, sent through an aligned buffer and verified, as the
// connection would hand them over.
class Exchange {
 public:
  // `build` gets the frame's builder and returns the finished message as a union offset, which
  // must match `type`. The returned frame points into `buffer_`, so the next Request ends its
  // life; a test sends one request at a time.
  template <typename Build>
  const fb::Frame& Request(fb::Message type, Build build) {
    wire::OutFrame out;
    flatbuffers::Offset<void> message = build(out.builder());
    out.Finish(type, message);
    // The bytes are copied out because `out` dies with this function, while the frame returned
    // must outlive it.
    buffer_ = std::make_unique<wire::FrameBuffer>(out.body_size());
    std::memcpy(buffer_->data(), out.body(), out.body_size());
    std::string why;
    const fb::Frame* frame = wire::VerifyFrame(buffer_->data(), buffer_->size(), &why);
    EXPECT_NE(frame, nullptr) << why;
    return *frame;
  }
  // The reply, verified.
  const fb::Frame& Reply(const Dispatcher::Reply& reply) {
    // Replies have a buffer of their own, so reading one leaves the last request intact. The copy
    // also lets callers pass a temporary Dispatcher::Reply and go on using the frame after it is
    // gone.
    reply_ = std::make_unique<wire::FrameBuffer>(reply.frame->body_size());
    std::memcpy(reply_->data(), reply.frame->body(), reply.frame->body_size());
    std::string why;
    const fb::Frame* frame = wire::VerifyFrame(reply_->data(), reply_->size(), &why);
    EXPECT_NE(frame, nullptr) << why;
    return *frame;
  }

 private:
  std::unique_ptr<wire::FrameBuffer> buffer_, reply_;
};

// Any other message gives a fixed text, so a comparison with an expected error fails with a
// readable difference instead of reading a wrong table.
std::string ErrorText(const fb::Frame& frame) {
  if (frame.message_type() != fb::Message::Error) return "(no error)";
  return wire::JoinLines(frame.message_as_Error()->lines());
}

class DispatcherTest : public ::testing::Test {
 protected:
  // A derived fixture that wants a token must set `token_` before calling this, as the settings
  // are filled from it here and the dispatcher is built from them.
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>("halvod-dispatch");
    root_ = dir_->path();
    // The loader below goes by the path and does not read the contents. They matter when a test
    // writes the file again, with other contents, to get a new version registered.
    std::ofstream(root_ / "echo.lib") << "x";
    LibraryLoaders loaders;
    std::ofstream(root_ / "over.lib") << "x";
    // Picks the library by file name: over.lib gives the overloads, any other path an EchoLibrary.
    // The caller gets ownership; `library_` merely watches the EchoLibrary loaded last, so a
    // second import of echo.lib moves it to the new one.
    loaders.driver = [this](const std::string& path) -> std::unique_ptr<HostedLibrary> {
      if (path.find("over.lib") != std::string::npos) return std::make_unique<OverloadLibrary>();
      auto lib = std::make_unique<EchoLibrary>();
      library_ = lib.get();
      return lib;
    };
    registry_ = std::make_unique<LibraryRegistry>(std::vector<fs::path>{root_}, loaders);
    // The registry names a library after its file without the extension, and that name is what the
    // requests carry. over.lib is written but left for the one test that imports it.
    ASSERT_EQ(registry_->Import(halvo::ImportKind::kDriver, "echo.lib"), "echo");
    DispatcherSettings settings;
    settings.config_name = "test";
    settings.server_name = "halvod";
    settings.token = token_;
    dispatcher_ = std::make_unique<Dispatcher>(*registry_, settings);
  }
  Dispatcher::Reply Hello(Dispatcher::ConnectionState& s, uint32_t version, const char* token) {
    return dispatcher_->Handle(s, ex_.Request(fb::Message::Hello, [&](auto& b) {
      // Strings have to be in the builder before CreateHello starts its table, since flatbuffers
      // does not nest one object inside another under construction.
      auto name = b.CreateString("test client");
      // Left at zero when `token` is null, which leaves the field out of the message. An empty
      // token is sent as a string that is present, so the two cases differ on the wire.
      flatbuffers::Offset<flatbuffers::String> t;
      if (token != nullptr) t = b.CreateString(token);
      return fb::CreateHello(b, version, name, t).Union();
    }));
  }
  // A state that has passed the handshake with the fixture's own token. It is returned by value,
  // so each call stands for a separate connection to the same dispatcher.
  Dispatcher::ConnectionState Greeted() {
    Dispatcher::ConnectionState s;
    s.peer = "peer";
    Dispatcher::Reply r = Hello(s, wire::kProtocolVersion, token_.c_str());
    EXPECT_FALSE(r.close);
    return s;
  }
  // Names a method in full, by library, type, number and name, and leaves the handle at its
  // default. Number and name can be made to disagree on purpose, as with Ref(1, "Echo").
  halvo::MethodRef Ref(uint32_t index, const std::string& name) {
    halvo::MethodRef ref;
    ref.library = "echo";
    ref.type = "Obj";
    ref.index = index;
    ref.name = name;
    return ref;
  }
  // The request takes a method reference, so Echo stands in for the type here. On failure the
  // error text is returned in place of the handle, and a test that compares the handle shows the
  // reason.
  std::string Create(Dispatcher::ConnectionState& s) {
    const fb::Frame& reply = ex_.Reply(
        dispatcher_->Handle(s, ex_.Request(fb::Message::CreateInstanceRequest, [&](auto& b) {
          auto ref = wire::BuildMethodRef(b, Ref(0, "Echo"));
          return fb::CreateCreateInstanceRequest(b, ref).Union();
        })));
    if (reply.message_type() != fb::Message::CreateInstanceReply) return ErrorText(reply);
    return reply.message_as_CreateInstanceReply()->handle()->str();
  }
  // Echo(x) on `handle`: the echoed value as text, or the error.
  std::string Invoke(Dispatcher::ConnectionState& s, const halvo::MethodRef& ref,
                     const std::string& handle, std::vector<std::vector<halvo::Value>> args) {
    return Echoed(Call(s, ref, handle, std::move(args)));
  }
  // The same in two steps: the reply as the dispatcher answers it, then
  // what it says.
  Dispatcher::Reply Call(Dispatcher::ConnectionState& s, const halvo::MethodRef& ref,
                         const std::string& handle, std::vector<std::vector<halvo::Value>> args) {
    return dispatcher_->Handle(s, ex_.Request(fb::Message::InvokeRequest, [&](auto& b) {
      std::vector<flatbuffers::Offset<fb::Argument>> a;
      // One fb::Argument for each inner vector, which holds that argument's elements: {{2.5}} is
      // one argument with one element, {} no argument at all.
      for (const auto& v : args) a.push_back(wire::BuildArgument(b, &v));
      auto vec = b.CreateVector(a);
      auto r = wire::BuildMethodRef(b, ref);
      auto h = b.CreateString(handle);
      return fb::CreateInvokeRequest(b, r, h, vec).Union();
    }));
  }
  std::string Echoed(const Dispatcher::Reply& answer) {
    const fb::Frame& reply = ex_.Reply(answer);
    // The prefix keeps a refusal apart from an echoed value, since both come back as a string.
    if (reply.message_type() != fb::Message::InvokeReply) return "error:" + ErrorText(reply);
    halvo::ResultValue out;
    wire::ReadResult(reply.message_as_InvokeReply()->results()->Get(0), wire::Limits(), "result",
                     nullptr, &out);
    // std::to_string prints six decimals, so an echoed 2.5 is compared as "2.500000". Only the
    // first result is read; Echo has just one.
    return std::to_string(out.scalar.re);
  }
  void Release(Dispatcher::ConnectionState& s, const std::string& handle) {
    const fb::Frame& reply = ex_.Reply(
        dispatcher_->Handle(s, ex_.Request(fb::Message::ReleaseInstanceRequest, [&](auto& b) {
          auto ref = wire::BuildMethodRef(b, Ref(0, "Echo"));
          auto h = b.CreateString(handle);
          return fb::CreateReleaseInstanceRequest(b, ref, h).Union();
        })));
    // The same reply is expected for a handle the session does not own, so a test has to look at
    // the library's counts to see whether anything was released.
    EXPECT_EQ(reply.message_type(), fb::Message::ReleaseInstanceReply) << ErrorText(reply);
  }

  std::string token_;
  // The members below are destroyed in reverse: the dispatcher before the registry it was built
  // from, and the directory after both. Keep that order when adding members.
  std::unique_ptr<testing::TempDir> dir_;
  fs::path root_;
  std::unique_ptr<LibraryRegistry> registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
  // Not owned, and dangling once the registry and everyone else has let go of that library. Null
  // until the loader has run.
  EchoLibrary* library_ = nullptr;
  Exchange ex_;
};

TEST_F(DispatcherTest, GreetingComesFirstAndSpeaksOurVersion) {
  Dispatcher::ConnectionState s;
  Dispatcher::Reply r = dispatcher_->Handle(
      s, ex_.Request(fb::Message::CatalogRequest,
                     [](auto& b) { return fb::CreateCatalogRequest(b).Union(); }));
  // A request before the greeting is answered with an error and also asks for the connection to be
  // closed. The state itself stays usable, which is why the same `s` can go on to try two
  // greetings.
  EXPECT_TRUE(r.close);
  EXPECT_EQ(ErrorText(ex_.Reply(r)), "the first message must be Hello, not CatalogRequest");

  // Version 7 has to stay outside the supported range for this step to mean anything. The range in
  // the expected text is taken from the constants, so a new protocol version alone does not break
  // the comparison.
  r = Hello(s, 7, nullptr);
  EXPECT_TRUE(r.close);
  EXPECT_EQ(ErrorText(ex_.Reply(r)),
            "handshake refused: protocol version 7 is not supported by this server, which "
            "speaks " +
                std::to_string(wire::kOldestProtocolVersion) + " to " +
                std::to_string(wire::kProtocolVersion) +
                "; use a client and server of the same release");
  // A refused greeting leaves the state ungreeted; otherwise a client could ignore the error and
  // carry on with requests.
  EXPECT_FALSE(s.greeted);

  r = Hello(s, wire::kProtocolVersion, nullptr);
  EXPECT_FALSE(r.close);
  EXPECT_EQ(ex_.Reply(r).message_type(), fb::Message::HelloReply);
  EXPECT_EQ(s.client_name, "test client");

  // A client of the previous release is greeted and served as before.
  Dispatcher::ConnectionState older;
  EXPECT_FALSE(Hello(older, wire::kOldestProtocolVersion, nullptr).close);
  r = dispatcher_->Handle(older, ex_.Request(fb::Message::CatalogRequest, [](auto& b) {
    return fb::CreateCatalogRequest(b).Union();
  }));
  EXPECT_FALSE(r.close);
  EXPECT_EQ(ex_.Reply(r).message_type(), fb::Message::CatalogReply);
}

class TokenDispatcherTest : public DispatcherTest {
 protected:
  void SetUp() override {
    token_ = "right-token";
    DispatcherTest::SetUp();
  }
};

TEST_F(TokenDispatcherTest, OnlyTheSharedTokenIsAccepted) {
  int peer = 0;
  // Each offer misses in its own way: absent, empty, one character short, the last letter in the
  // wrong case, one character too many. A comparison of prefixes, or one that ignores case, would
  // let some of them pass.
  for (const char* offered :
       {static_cast<const char*>(nullptr), "", "right-toke", "right-tokeN", "right-token-"}) {
    Dispatcher::ConnectionState s;
    s.address = "192.0.2." + std::to_string(++peer);  // each its own: no waits here
    Dispatcher::Reply r = Hello(s, wire::kProtocolVersion, offered);
    EXPECT_TRUE(r.close) << (offered ? offered : "(none)");
    EXPECT_EQ(ErrorText(ex_.Reply(r)), "handshake refused: wrong or missing token");
  }
  // Starts from a fresh state without an address, so none of the refusals above is counted against
  // it.
  Dispatcher::ConnectionState s;
  EXPECT_FALSE(Hello(s, wire::kProtocolVersion, "right-token").close);
  EXPECT_TRUE(s.greeted);
}

TEST_F(DispatcherTest, InstancesBelongToTheirSession) {
  // Two connections to one dispatcher: they share the library but not the instances.
  Dispatcher::ConnectionState a = Greeted(), b = Greeted();
  std::string handle = Create(a);
  ASSERT_EQ(handle, "obj-1");
  EXPECT_EQ(Invoke(a, Ref(0, "Echo"), handle, {{halvo::Value::Double(2.5)}}), "2.500000");
  // The handle is real but was created by `a`. The reply does not say that it exists elsewhere; to
  // `b` it is simply unknown.
  EXPECT_EQ(Invoke(b, Ref(0, "Echo"), handle, {{halvo::Value::Double(2.5)}}),
            "error:unknown instance handle \"obj-1\" for echo.Obj.Echo****instances end when "
            "the connection that created them closes");
  // Another session's release does nothing to it.
  Release(b, handle);
  EXPECT_EQ(library_->alive, 1);
  EXPECT_EQ(dispatcher_->live_instances(), 1u);
  EXPECT_EQ(Invoke(a, Ref(0, "Echo"), handle, {{halvo::Value::Double(1)}}), "1.000000");
  // An empty handle runs without an instance.
  EXPECT_EQ(Invoke(b, Ref(0, "Echo"), "", {{halvo::Value::Double(3)}}), "3.000000");

  // From here the counts run: obj-1 and obj-2 make 2, releasing obj-1 leaves 1, obj-3 makes 2
  // again, and End releases both that are left.
  Create(a);
  EXPECT_EQ(library_->alive, 2);
  Release(a, handle);
  EXPECT_EQ(dispatcher_->live_instances(), 1u);
  Create(a);
  // End stands for the connection closing. It must give back what the client did not release, or
  // the library would keep those instances with nobody able to name them.
  dispatcher_->End(a);
  EXPECT_EQ(library_->alive, 0);
  EXPECT_EQ(dispatcher_->live_instances(), 0u);  // what the soak reads from End's log line
  EXPECT_TRUE(a.instances.empty());
}

// Each case spoils one part of the reference or the argument list: the number, the name that goes
// with it, the argument count, the library or the type. The name sent beside the number is what
// reveals a catalog read before the library changed.
TEST_F(DispatcherTest, RequestsThatDoNotFitTheCatalogAreRefused) {
  Dispatcher::ConnectionState s = Greeted();
  const std::vector<std::vector<halvo::Value>> one{{halvo::Value::Double(1)}};
  struct Case {
    halvo::MethodRef ref;
    std::vector<std::vector<halvo::Value>> args;
    std::string error;
  } cases[] = {
      {Ref(5, "Echo"), one, "error:type echo.Obj has 2 methods; there is no method 5"},
      {Ref(1, "Echo"), one,
       "error:method 1 of echo.Obj is Boom, not Echo****the library changed since the catalog "
       "was read"},
      {Ref(0, "Echo"), {}, "error:echo.Obj.Echo takes 1 arguments; the request carries 0"},
      {[&] {
         auto r = Ref(0, "Echo");
         r.library = "nope";
         return r;
       }(),
       one, "error:unknown library: nope"},
      {[&] {
         auto r = Ref(0, "Echo");
         r.type = "Nope";
         return r;
       }(),
       one, "error:library echo has no type Nope"},
  };
  // The cases share one connection, so each of them also shows that the refusal before it did not
  // end the session. Without a handle no instance check can get in the way.
  for (const Case& c : cases) EXPECT_EQ(Invoke(s, c.ref, "", c.args), c.error);
}

TEST_F(DispatcherTest, LibraryFailuresBecomeErrorsAndTheSessionGoesOn) {
  Dispatcher::ConnectionState s = Greeted();
  struct Case {
    int how;
    std::string error;
  } cases[] = {
      {0, "error:boom****second line"},
      {1, "error:the library failed: out of range"},
      {2, "error:the library failed with an exception of unknown type"},
  };
  for (const Case& c : cases) {
    // `how` picks the branch in EchoLibrary::Invoke: 0 throws a string, 1 a std::runtime_error, 2
    // falls to the default and throws an int.
    EXPECT_EQ(Invoke(s, Ref(1, "Boom"), "", {{halvo::Value::Int(c.how)}}), c.error);
  }
  EXPECT_EQ(Invoke(s, Ref(0, "Echo"), "", {{halvo::Value::Double(4)}}), "4.000000");
}

// A connection's reply frame, given back once written, carries its next
// call's reply: built anew each time, whatever the call before delivered or
// however it failed.
TEST_F(DispatcherTest, AGivenBackReplyFrameCarriesTheNextCallsReply) {
  Dispatcher::ConnectionState s = Greeted();
  // Call is used in place of Invoke because the test needs the reply object itself, to hand its
  // frame back afterwards.
  Dispatcher::Reply first = Call(s, Ref(0, "Echo"), "", {{halvo::Value::Double(4)}});
  EXPECT_EQ(Echoed(first), "4.000000");
  // Taken before the move below, as `first.frame` no longer holds the frame after it. It serves
  // only for the comparison of addresses.
  const wire::OutFrame* frame = first.frame.get();
  Dispatcher::GiveBack(s, std::move(first.frame));
  // The failing call comes between on purpose. Its reply is not given back, yet the next call is
  // still expected to get the frame returned above.
  EXPECT_EQ(Invoke(s, Ref(1, "Boom"), "", {{halvo::Value::Int(0)}}), "error:boom****second line");
  // A text after a number: anything left over from the first reply's 4.0 would show in the tag or
  // the value.
  Dispatcher::Reply second = Call(s, Ref(0, "Echo"), "", {{halvo::Value::Text("x")}});
  EXPECT_EQ(second.frame.get(), frame);
  const fb::Frame& reply = ex_.Reply(second);
  ASSERT_EQ(reply.message_type(), fb::Message::InvokeReply) << ErrorText(reply);
  halvo::ResultValue out;
  wire::ReadResult(reply.message_as_InvokeReply()->results()->Get(0), wire::Limits(), "result",
                   nullptr, &out);
  EXPECT_EQ(out.scalar.tag, halvo::ValueTag::kText);
  EXPECT_EQ(out.scalar.text, "x");
  EXPECT_EQ(second.frame->payload_size(), 0u);
}

// Handles are learnt from MethodsReply; one the server never gave, or one
// sent for another place than it names, is refused and the session goes on.
TEST_F(DispatcherTest, MethodHandlesAreLookedUpAndChecked) {
  Dispatcher::ConnectionState s = Greeted();
  // Both MethodsRequests in this test are built by hand, since the fixture's helpers cover only
  // calls and instances. The list is read out of the reply before the next one replaces its
  // buffer.
  const fb::Frame& reply =
      ex_.Reply(dispatcher_->Handle(s, ex_.Request(fb::Message::MethodsRequest, [&](auto& b) {
        auto library = b.CreateString("echo");
        auto type = b.CreateString("Obj");
        return fb::CreateMethodsRequest(b, 0, library, type).Union();
      })));
  ASSERT_EQ(reply.message_type(), fb::Message::MethodsReply) << ErrorText(reply);
  std::vector<halvo::MethodSpec> methods = wire::ReadMethodsReply(reply, wire::Limits());
  ASSERT_EQ(methods.size(), 2u);
  ASSERT_NE(methods[0].handle, 0u);
  // Two methods of one type must not share a handle, or the check that a handle fits its place
  // could not tell them apart.
  EXPECT_NE(methods[0].handle, methods[1].handle);
  auto by_handle = [](uint32_t index, uint32_t handle) {
    halvo::MethodRef ref;  // no names: the handle alone travels
    ref.index = index;
    ref.handle = handle;
    return ref;
  };
  const std::vector<std::vector<halvo::Value>> one{{halvo::Value::Double(3)}};
  const uint32_t echo = methods[0].handle, boom = methods[1].handle;
  struct Case {
    const char* name;
    halvo::MethodRef ref;
    std::string want;
  } cases[] = {
      {"the handle of Echo", by_handle(0, echo), "3.000000"},
      // The connection keeps the method its last handle named: the same
      // handle again answers the same, and for another place is refused.
      {"the handle of Echo again", by_handle(0, echo), "3.000000"},
      {"Echo's handle, just called, sent for another place", by_handle(1, echo),
       "error:method handle " + std::to_string(echo) +
           " names method 0 of echo.Obj, not method 1****fetch the type's methods again to "
           "learn this server's handles"},
      {"the handle of Echo after the refusal", by_handle(0, echo), "3.000000"},
      {"never given", by_handle(0, 999),
       "error:unknown method handle 999****fetch the type's methods again to learn this "
       "server's handles"},
      {"sent for another place", by_handle(0, boom),
       "error:method handle " + std::to_string(boom) +
           " names method 1 of echo.Obj, not method 0****fetch the type's methods again to "
           "learn this server's handles"},
      {"names still work", Ref(0, "Echo"), "3.000000"},
  };
  // The order of the cases matters, as all run on one connection: Echo's handle is called twice,
  // then sent for place 1, then called properly again. That puts the refusal right after a call
  // that the connection still remembers.
  for (const Case& c : cases) EXPECT_EQ(Invoke(s, c.ref, "", one), c.want) << c.name;
  // The same place asked again keeps its handle.
  const fb::Frame& again =
      ex_.Reply(dispatcher_->Handle(s, ex_.Request(fb::Message::MethodsRequest, [&](auto& b) {
        auto library = b.CreateString("echo");
        auto type = b.CreateString("Obj");
        return fb::CreateMethodsRequest(b, 0, library, type).Union();
      })));
  EXPECT_EQ(wire::ReadMethodsReply(again, wire::Limits())[0].handle, echo);
}

// A connection that did not import a library calls the registry's current
// version: after a new version is registered, its next call runs there,
// also while the old version lives on for whoever holds it.
TEST_F(DispatcherTest, CallsGoToTheCurrentVersionOfALibraryNotImported) {
  Dispatcher::ConnectionState s = Greeted();
  const std::vector<std::vector<halvo::Value>> one{{halvo::Value::Double(3)}};
  // Saved because the second import makes the loader point `library_` at the new instance.
  EchoLibrary* first = library_;
  ASSERT_EQ(Invoke(s, Ref(0, "Echo"), "", one), "3.000000");
  // The second call runs after the connection has already called the method once, so anything it
  // remembers from that call is in place before the library changes.
  ASSERT_EQ(Invoke(s, Ref(0, "Echo"), "", one), "3.000000");
  EXPECT_EQ(first->calls, 2);
  std::shared_ptr<const LibraryEntry> old = registry_->Find("echo");  // keeps it alive
  std::ofstream(root_ / "echo.lib") << "a new version";
  ASSERT_EQ(registry_->Import(halvo::ImportKind::kDriver, "echo.lib"), "echo");
  // As `old` keeps the first library alive, the new one cannot be allocated at the same address,
  // and different pointers do mean different libraries.
  ASSERT_NE(library_, first);
  EXPECT_EQ(Invoke(s, Ref(0, "Echo"), "", one), "3.000000");
  // The call went to the new library only: its count is 1, while the first one stays at its 2.
  EXPECT_EQ(library_->calls, 1);
  EXPECT_EQ(first->calls, 2);
}

// A request by name is answered with the methods of that name alone, with
// their places and the handles the whole answer gives them; a request
// without a name (an older client), or one whose whole answer would break
// the asker's limits, gets the whole type, as sent before.
TEST_F(DispatcherTest, MethodsByNameAreNarrowedUnlessTheWholeAnswerBreaksTheAskersLimits) {
  // The loader does not touch `library_` for over.lib, so that still points at the EchoLibrary.
  ASSERT_EQ(registry_->Import(halvo::ImportKind::kDriver, "over.lib"), "over");
  Dispatcher::ConnectionState s = Greeted();
  size_t reply_bytes = 0;  // of the last reply
  // A null `by_name` asks the way an older client does. The request is built by
  // wire::BuildMethodsRequest into a whole frame, so it gets its own buffer here instead of going
  // through ex_.Request.
  auto ask = [&](const wire::MethodsByName* by_name) {
    wire::OutFrame out;
    wire::BuildMethodsRequest(out, {"", "over", "W"}, by_name);
    auto buffer = std::make_shared<wire::FrameBuffer>(out.body_size());
    std::memcpy(buffer->data(), out.body(), out.body_size());
    std::string why;
    const fb::Frame* frame = wire::VerifyFrame(buffer->data(), buffer->size(), &why);
    EXPECT_NE(frame, nullptr) << why;
    Dispatcher::Reply answer = dispatcher_->Handle(s, *frame);
    // The size of the body as the server built it, which is the measure the frame limits below are
    // set against.
    reply_bytes = answer.frame->body_size();
    const fb::Frame& reply = ex_.Reply(answer);
    EXPECT_EQ(reply.message_type(), fb::Message::MethodsReply) << ErrorText(reply);
    return wire::ReadNamedMethodsReply(reply, wire::Limits(), by_name ? by_name->name : "");
  };
  // Asked first, because the cases need both its methods to compare with and its size for the
  // limits at the exact edge.
  const halvo::NamedMethods whole = ask(nullptr);
  const size_t whole_bytes = reply_bytes;
  ASSERT_FALSE(whole.narrowed);
  ASSERT_EQ(whole.methods.size(), 5u);
  auto limits = [](uint64_t frame, uint64_t array, uint64_t name) {
    wire::Limits l;
    l.max_frame_bytes = frame;
    l.max_array_length = array;
    l.max_name_length = name;
    return l;
  };
  const wire::Limits roomy;
  // The limits come in pairs around an edge: 39 and 40 for the 40-byte type name, 4 and 5 for the
  // five methods, whole_bytes - 1 and whole_bytes for the frame. Reaching a limit is allowed;
  // going one past it gives the whole type.
  struct Case {
    const char* what;
    wire::MethodsByName by_name;
    std::vector<uint32_t> places;  // empty with narrowed false: the whole type
    bool narrowed;
  } cases[] = {
      {"overloads in order", {"f", roomy}, {0, 2, 3}, true},
      {"one of its name", {"h", roomy}, {4}, true},
      {"no method of that name", {"F", roomy}, {}, true},
      {"the empty name", {"", roomy}, {}, true},
      {"a type name over the asker's name limit", {"f", limits(1 << 20, 1 << 10, 39)}, {}, false},
      {"as many methods as the asker's array limit",
       {"f", limits(1 << 20, 5, 40)},
       {0, 2, 3},
       true},
      {"more methods than the asker's array limit", {"f", limits(1 << 20, 4, 40)}, {}, false},
      {"a whole answer over the asker's frame limit", {"f", limits(64, 1 << 10, 40)}, {}, false},
      {"a whole answer one byte over the asker's frame limit",
       {"f", limits(whole_bytes - 1, 1 << 10, 40)},
       {},
       false},
      {"a whole answer as large as the asker's frame limit",
       {"f", limits(whole_bytes, 1 << 10, 40)},
       {0, 2, 3},
       true},
  };
  for (const Case& c : cases) {
    const halvo::NamedMethods got = ask(&c.by_name);
    EXPECT_EQ(got.narrowed, c.narrowed) << c.what;
    // An answer that was not narrowed has no places to check, so only the number of methods is
    // compared.
    if (!c.narrowed) {
      EXPECT_EQ(got.methods.size(), whole.methods.size()) << c.what;
      continue;
    }
    // The count is that of the whole type, also when the answer holds three methods or none.
    EXPECT_EQ(got.method_count, 5u) << c.what;
    EXPECT_EQ(got.places, c.places) << c.what;
    ASSERT_EQ(got.methods.size(), c.places.size()) << c.what;
    for (size_t k = 0; k < c.places.size(); ++k) {
      // A narrowed method must equal the one at its place in the whole answer. For "f" and k = 1
      // the place is 2, so the method compared is f(a, b) with its two arguments.
      const halvo::MethodSpec& full = whole.methods[c.places[k]];
      EXPECT_EQ(got.methods[k].name, full.name) << c.what;
      EXPECT_EQ(got.methods[k].arguments.size(), full.arguments.size()) << c.what;
      EXPECT_EQ(got.methods[k].handle, full.handle) << c.what;
    }
  }
}

// A native argument whose span does not fit the request's payload is
// refused with an Error naming it; the session goes on. One that fits
// reaches a host that takes values as those values.
TEST_F(DispatcherTest, NativeArgumentsAreCheckedAgainstThePayload) {
  Dispatcher::ConnectionState s = Greeted();
  const double x[2] = {6.5, 7};
  // A request with `x` as payload whose span says `count` elements.
  auto call = [&](uint64_t count, uint64_t offset) {
    // Built by hand because ex_.Request makes frames without a payload, and because the span has
    // to be able to disagree with the payload that follows.
    flatbuffers::FlatBufferBuilder b;
    // Makes the finished buffer's size a multiple of 16, so the payload appended right behind it
    // starts on a 16-byte boundary.
    b.TrackMinAlign(16);
    // Created before the ArgumentBuilder is started, as one table cannot be built inside another.
    // The span is a struct and is copied inline, so it needs no such step.
    auto kind = fb::CreateDoubles(b).Union();
    const fb::Span span(offset, count);
    fb::ArgumentBuilder argument(b);
    argument.add_span(&span);
    argument.add_native(kind);
    argument.add_native_type(fb::NativeData::Doubles);
    std::vector<flatbuffers::Offset<fb::Argument>> a{argument.Finish()};
    auto vec = b.CreateVector(a);
    auto ref = wire::BuildMethodRef(b, Ref(0, "Echo"));
    // The 0 leaves the instance handle out, and the call runs without an instance.
    auto request = fb::CreateInvokeRequest(b, ref, 0, vec);
    // The 16 declares the payload's length, the size of the two doubles in `x`. It stays the same
    // whatever the span claims.
    fb::FinishFrameBuffer(b, fb::CreateFrame(b, fb::Message::InvokeRequest, request.Union(), 16));
    wire::FrameBuffer body(b.GetSize() + 16);
    std::memcpy(body.data(), b.GetBufferPointer(), b.GetSize());
    std::memcpy(body.data() + b.GetSize(), x, 16);
    std::string why;
    const fb::Frame* frame = wire::VerifyFrame(body.data(), body.size(), &why);
    EXPECT_NE(frame, nullptr) << why;
    if (frame == nullptr) return why;
    // The whole body is passed along with the frame, since the payload lies behind the flatbuffer
    // and cannot be reached from the table alone.
    const fb::Frame& reply = ex_.Reply(dispatcher_->Handle(s, *frame, body.data(), body.size()));
    if (reply.message_type() != fb::Message::InvokeReply) return "error:" + ErrorText(reply);
    halvo::ResultValue out;
    wire::ReadResult(reply.message_as_InvokeReply()->results()->Get(0), wire::Limits(), "result",
                     nullptr, &out);
    return std::to_string(out.scalar.re);
  };
  // Two doubles from offset 0 fill the 16 bytes exactly. Echo returns the first element, hence
  // 6.5.
  EXPECT_EQ(call(2, 0), "6.500000");
  // Three doubles would need 24 bytes where the payload has 16.
  EXPECT_EQ(call(3, 0),
            "error:argument 0 of echo.Obj.Echo: 3 elements at payload offset 0 lie outside the "
            "frame's payload of 16 bytes");
  EXPECT_EQ(call(1, 8),
            "error:argument 0 of echo.Obj.Echo: 1 elements at payload offset 8 lie outside the "
            "frame's payload of 16 bytes");
  EXPECT_EQ(Invoke(s, Ref(0, "Echo"), "", {{halvo::Value::Double(4)}}), "4.000000");
}

}  // namespace
}  // namespace halvod
