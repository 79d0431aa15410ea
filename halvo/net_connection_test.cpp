// The client's connection reading replies from a scripted server on
// 127.0.0.1: large native arrays of an InvokeReply are received into buffers
// of their own, and replies that break the rules are refused with the same
// reasons as when read whole. Replies are read whether they come at once or
// long after the client stopped looking for them, and a server that closes
// or keeps silent is still reported as such.
#include "halvo/net_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "halvo/reply_spin.h"
#include "halvo/wire/messages.h"

namespace halvo {
namespace {

using asio::ip::tcp;

std::vector<uint8_t> Bytes(const wire::OutFrame& frame) {
  std::vector<uint8_t> out(frame.prefix(), frame.prefix() + wire::kLengthPrefixBytes);
  out.insert(out.end(), frame.body(), frame.body() + frame.body_size());
  for (const wire::OutFrame::Piece& p : frame.payload())
    out.insert(out.end(), p.data, p.data + p.size);
  return out;
}

// Answers one connection: the greeting, then `reply` to the first request,
// then waits for the client to close. Every wait is bounded by run_for.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    wire::OutFrame hello;
    wire::BuildHelloReply(hello, {"scripted", "run-1"});
    hello_ = Bytes(hello);
    acceptor_.async_accept(socket_, [this](const asio::error_code& e) {
      if (!e) ReadFrame([this] { Write(hello_, [this] { ReadFrame([this] { Answer(); }); }); });
    });
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(20)); });
  }
  ~ScriptedServer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      socket_.close(ignored);
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  template <class Next>
  void ReadFrame(Next next) {
    asio::async_read(socket_, asio::buffer(prefix_),
                     [this, next](const asio::error_code& e, size_t) {
                       if (e) return;
                       body_.resize(wire::DecodeLength(prefix_));
                       asio::async_read(socket_, asio::buffer(body_),
                                        [next](const asio::error_code& e2, size_t) {
                                          if (!e2) next();
                                        });
                     });
  }
  template <class Next>
  void Write(const std::vector<uint8_t>& bytes, Next next) {
    asio::async_write(socket_, asio::buffer(bytes), [next](const asio::error_code& e, size_t) {
      if (!e) next();
    });
  }
  void Answer() {
    Write(reply_, [this] {
      asio::async_read(socket_, asio::buffer(body_), [](const asio::error_code&, size_t) {});
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket socket_{io_};
  std::vector<uint8_t> hello_, reply_, body_;
  uint8_t prefix_[wire::kLengthPrefixBytes] = {};
  std::thread thread_;
};

// Answers one connection: the greeting, then each request with the next
// step of `steps`: the CatalogReply after `delay_ms`, or (close) nothing and
// the connection closed (reset: closed with a reset rather than an end of
// stream). Past the last step it reads until the client
// closes. Every wait is bounded by run_for.
class PacedServer {
 public:
  struct Step {
    int delay_ms = 0;
    bool close = false;
    bool reset = false;
  };
  explicit PacedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    wire::OutFrame hello;
    wire::BuildHelloReply(hello, {"paced", "run-1"});
    hello_ = Bytes(hello);
    wire::OutFrame reply;
    wire::BuildCatalogReply(reply, {});
    reply_ = Bytes(reply);
    acceptor_.async_accept(socket_, [this](const asio::error_code& e) {
      if (!e) ReadFrame([this] { Write(hello_, [this] { Next(); }); });
    });
    thread_ = std::thread([this] { io_.run_for(std::chrono::seconds(20)); });
  }
  ~PacedServer() {
    asio::post(io_, [this] {
      asio::error_code ignored;
      timer_.cancel();
      socket_.close(ignored);
      acceptor_.close(ignored);
    });
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Next() {
    ReadFrame([this] {
      if (step_ == steps_.size()) return Next();
      const Step s = steps_[step_++];
      if (s.close) {
        asio::error_code ignored;
        if (s.reset) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        return;
      }
      timer_.expires_after(std::chrono::milliseconds(s.delay_ms));
      timer_.async_wait([this](const asio::error_code& e) {
        if (!e) Write(reply_, [this] { Next(); });
      });
    });
  }
  template <class Then>
  void ReadFrame(Then then) {
    asio::async_read(socket_, asio::buffer(prefix_),
                     [this, then](const asio::error_code& e, size_t) {
                       if (e) return;
                       body_.resize(wire::DecodeLength(prefix_));
                       asio::async_read(socket_, asio::buffer(body_),
                                        [then](const asio::error_code& e2, size_t) {
                                          if (!e2) then();
                                        });
                     });
  }
  template <class Then>
  void Write(const std::vector<uint8_t>& bytes, Then then) {
    asio::async_write(socket_, asio::buffer(bytes), [then](const asio::error_code& e, size_t) {
      if (!e) then();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  std::vector<Step> steps_;
  size_t step_ = 0;
  std::vector<uint8_t> hello_, reply_, body_;
  uint8_t prefix_[wire::kLengthPrefixBytes] = {};
  std::thread thread_;
};

MethodRef Ref() {
  MethodRef ref;
  ref.library = "dsp";
  ref.type = "Dsp";
  ref.name = "Ramp";
  return ref;
}

// An InvokeReply: optional texts (inline, `texts` of them), then `n`
// doubles k * 0.5 as payload, whose span is then set to (offset, count)
// when `patch`.
std::vector<uint8_t> Reply(size_t n, size_t texts, bool patch = false, uint64_t offset = 0,
                           uint64_t count = 0) {
  auto values = std::make_shared<std::vector<double>>(n);
  for (size_t k = 0; k < n; ++k) (*values)[k] = static_cast<double>(k) * 0.5;
  std::vector<ResultValue> results;
  if (texts != 0) {
    ResultValue t;
    t.present = t.is_array = true;
    t.texts.assign(texts, std::string(100, 'x'));
    results.push_back(t);
  }
  ResultValue r;
  r.present = r.is_array = true;
  r.native_type = NativeType::kDouble;
  r.native_begin = values->data();
  r.native_count = n;
  r.keep = values;
  results.push_back(r);
  wire::OutFrame frame;
  wire::BuildInvokeReply(frame, results);
  std::vector<uint8_t> bytes = Bytes(frame);
  if (patch) {
    const uint8_t* body = bytes.data() + wire::kLengthPrefixBytes;
    const auto* delivered = fb::GetFrame(body)->message_as_InvokeReply()->results();
    const fb::Span* span = delivered->Get(delivered->size() - 1)->span();
    const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(span) - bytes.data());
    std::memcpy(bytes.data() + at, &offset, sizeof offset);
    std::memcpy(bytes.data() + at + sizeof offset, &count, sizeof count);
  }
  return bytes;
}

struct Got {
  std::vector<ResultValue> results;
  size_t apart = 0;  // arrays received apart
  std::string error;
};

Got Exchange(const std::vector<uint8_t>& reply, size_t results, uint64_t array_limit = 1u << 24) {
  ScriptedServer server(reply);
  NetConnection::Options options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.limits.max_array_length = array_limit;
  options.client_name = "net_connection_test";
  std::unique_ptr<NetConnection> connection = NetConnection::Open(options);
  wire::OutFrame request;
  request.Finish(fb::Message::CatalogRequest, fb::CreateCatalogRequest(request.builder()).Union());
  Got got;
  got.results.resize(results);
  try {
    NetReply answer = connection->Exchange(request, std::chrono::milliseconds(10000));
    got.apart = answer.apart.size();
    wire::ReadInvokeReply(*answer.frame, answer.buffer, options.limits, Ref(), &got.results,
                          &answer.apart);
  } catch (const std::string& e) {
    got.error = e;
  }
  return got;
}

TEST(NetConnection, LargeArraysAreReceivedApartOrReadWholeWithTheSameValues) {
  struct Case {
    const char* name;
    size_t n, texts;
    size_t apart;  // arrays expected received apart
  } cases[] = {
      {"payload after a small FlatBuffer", 300000, 0, 1},
      {"FlatBuffer found after more reads", 300000, 3000, 1},
      {"FlatBuffer larger than the head read", 300000, 12000, 0},
      {"small enough for the first read", 2000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = Exchange(Reply(c.n, c.texts), c.texts != 0 ? 2 : 1);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.apart, c.apart);
    const ResultValue& r = got.results.back();
    ASSERT_EQ(r.native_type, NativeType::kDouble);
    ASSERT_EQ(r.native_count, c.n);
    EXPECT_EQ(r.owned != nullptr, c.apart != 0);
    const auto* v = static_cast<const double*>(r.native_begin);
    for (size_t k : {size_t{0}, size_t{1}, c.n / 2, c.n - 1}) EXPECT_EQ(v[k], k * 0.5) << k;
    if (c.texts != 0) {
      EXPECT_EQ(got.results[0].texts.size(), c.texts);
    }
  }
}

TEST(NetConnection, LargeReplyBreakingTheRulesIsRefusedAsWhenReadWhole) {
  struct Case {
    const char* name;
    uint64_t offset, count, array_limit;
    const char* error;
  } cases[] = {
      {"past the payload", 0, 300001, 1u << 24,
       "result 0: 300001 elements at payload offset 0 lie outside the frame's payload of 2400000 "
       "bytes"},
      {"misaligned", 8, 1000, 1u << 24,
       "result 0: 1000 elements at payload offset 8 lie outside the frame's payload of 2400000 "
       "bytes"},
      {"over the array limit", 0, 300000, 100000,
       "result 0: 300000 elements exceed the array limit of 100000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Got got = Exchange(Reply(300000, 0, true, c.offset, c.count), 1, c.array_limit);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.apart, 0u);
  }
}

// What each exchange met, in order: "ok" (a whole CatalogReply), "broken:
// WHY" (NetBroken), "timed out" (NetTimedOut); the first failure ends the run,
// as it ends a connection.
std::string Outcomes(const std::vector<PacedServer::Step>& steps,
                     std::chrono::milliseconds deadline) {
  PacedServer server(steps);
  NetConnection::Options options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.client_name = "net_connection_test";
  std::unique_ptr<NetConnection> connection = NetConnection::Open(options);
  std::string outcomes;
  for (size_t k = 0; k < steps.size(); ++k) {
    wire::OutFrame request;
    request.Finish(fb::Message::CatalogRequest,
                   fb::CreateCatalogRequest(request.builder()).Union());
    if (!outcomes.empty()) outcomes += " ";
    try {
      NetReply reply = connection->Exchange(request, deadline);
      outcomes += reply.frame->message_type() == fb::Message::CatalogReply ? "ok" : "other";
    } catch (const NetBroken& e) {
      return outcomes + "broken: " + e.why;
    } catch (const NetTimedOut&) {
      return outcomes + "timed out";
    }
  }
  return outcomes;
}

// A reply is read whether the client caught it while looking or slept for
// it, and however its looks have learnt to stop and start; a closed
// connection and a missed deadline are what they were. With and without a
// call deadline (a non-blocking and a blocking socket).
TEST(NetConnection, RepliesAreReadPromptOrLateAndFailuresStayWhatTheyWere) {
  using Step = PacedServer::Step;
  const Step at_once{0, false}, late{30, false}, closes{0, true}, resets{0, true, true};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int deadline_ms;  // 0: without a deadline and with one of 10 s
    const char* outcomes;
    bool system_text = false;  // the last failure's text is the system's own
  } cases[] = {
      {"prompt replies", {at_once, at_once, at_once, at_once, at_once}, 0, "ok ok ok ok ok"},
      {"late replies, looking stops", {late, late, late, late, late}, 0, "ok ok ok ok ok"},
      {"prompt again after late ones",
       {late, late, late, late, at_once, at_once, at_once},
       0,
       "ok ok ok ok ok ok ok"},
      {"closed after prompt replies", {at_once, at_once, closes}, 0, "ok ok broken: End of file"},
      {"closed after late replies",
       {late, late, late, late, closes},
       0,
       "ok ok ok ok broken: End of file"},
      // A reset the look meets is reported as the read would report it.
      {"reset after prompt replies",
       {at_once, at_once, resets},
       0,
       "ok ok broken: Connection reset by peer",
       true},
      {"reset after late replies",
       {late, late, late, late, resets},
       0,
       "ok ok ok ok broken: Connection reset by peer",
       true},
      {"silent past the deadline", {at_once, {2000, false}}, 100, "ok timed out"},
  };
  for (const Case& c : cases) {
    const std::vector<int> deadlines =
        c.deadline_ms != 0 ? std::vector<int>{c.deadline_ms} : std::vector<int>{0, 10000};
    for (int deadline : deadlines) {
      SCOPED_TRACE(std::string(c.name) + ", deadline " + std::to_string(deadline) + " ms");
      std::string got = Outcomes(c.steps, std::chrono::milliseconds(deadline));
      std::string expected = c.outcomes;
#if defined(_WIN32)
      // There the look reads nothing, and the system words a reset its own
      // way (and by the socket's mode): only that the connection broke.
      if (c.system_text) {
        for (std::string* text : {&got, &expected}) text->erase(text->find(':') + 1);
      }
#endif
      EXPECT_EQ(got, expected);
    }
  }
}

// Looking stops after kMisses looks in a row missed their reply, then looks
// once in kRetryEvery calls, and goes on looking once a look catches one.
TEST(ReplySpin, LooksWhileLooksCatchRepliesAndNowAndThenAfterMisses) {
  reply_spin::ReplyHabit habit;
  auto looks = [&habit](int calls, bool caught) {
    int n = 0;
    for (int k = 0; k < calls; ++k) {
      const auto budget = habit.Budget();
      if (budget > reply_spin::ReplyHabit::Duration::zero()) ++n;
      habit.Learn(budget, caught);
    }
    return n;
  };
  EXPECT_EQ(looks(10, true), 10);
  EXPECT_EQ(looks(static_cast<int>(reply_spin::kMisses), false),
            static_cast<int>(reply_spin::kMisses));
  EXPECT_FALSE(habit.looking());
  EXPECT_EQ(looks(static_cast<int>(4 * reply_spin::kRetryEvery), false), 4);
  // The next retry catches its reply: looking again from then on.
  EXPECT_EQ(looks(static_cast<int>(reply_spin::kRetryEvery), true), 1);
  EXPECT_TRUE(habit.looking());
  EXPECT_EQ(looks(5, true), 5);
  // One miss is not a habit.
  EXPECT_EQ(looks(1, false) + looks(5, true), 6);
  EXPECT_TRUE(habit.looking());
}

// Who looks, how often, and what a look teaches the habit.
TEST(ReplySpin, LooksOnlyWhenDueAndStopsAtTheReply) {
  struct Case {
    const char* name;
    bool stopped;      // the habit stopped looking before the call
    bool spare;        // a core is spare
    bool other_looks;  // another thread of the process holds the look
    int over_at;       // the look that finds the reply (0: none does)
    bool caught;
    int looks;  // looks made (-1: at least one)
    bool looking_after;
  } cases[] = {
      {"the reply at the third look", false, true, false, 3, true, 3, true},
      {"the reply at once", false, true, false, 1, true, 1, true},
      {"no reply within the window", false, true, false, 0, false, -1, true},
      {"every core busy", false, false, false, 1, false, 0, true},
      {"another thread looks", false, true, true, 1, false, 0, true},
      {"the habit stopped", true, true, false, 1, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_spin::ReplyHabit habit;
    if (c.stopped) {
      for (unsigned k = 0; k < reply_spin::kMisses; ++k) habit.Learn(reply_spin::kWindow, false);
    }
    std::unique_ptr<reply_spin::SpinSlot> held;
    if (c.other_looks) held = std::make_unique<reply_spin::SpinSlot>();
    int looks = 0;
    const bool caught = reply_spin::LookAwhile(
        habit, [&c] { return c.spare; }, [&] { return ++looks == c.over_at; });
    EXPECT_EQ(caught, c.caught);
    if (c.looks >= 0) {
      EXPECT_EQ(looks, c.looks);
    } else {
      EXPECT_GE(looks, 1);
    }
    EXPECT_EQ(habit.looking(), c.looking_after);
  }
  // The slot is free again once a look is over.
  reply_spin::ReplyHabit habit;
  EXPECT_TRUE(reply_spin::LookAwhile(
      habit, [] { return true; }, [] { return true; }));
  EXPECT_TRUE(reply_spin::LookAwhile(
      habit, [] { return true; }, [] { return true; }));
}

TEST(ReplySpin, RunnableCountFromTheLoadAverage) {
  struct Case {
    const char* text;
    long runnable;
  } cases[] = {
      {"0.50 0.40 0.30 3/512 1234\n", 3},
      {"12.00 9.10 5.27 17/265 29902", 17},
      {"0.50 0.40 0.30 3", -1},
      {"0.50 0.40", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_spin::RunnableFromLoadAverage(c.text), c.runnable) << c.text;
  }
}

}  // namespace
}  // namespace halvo
