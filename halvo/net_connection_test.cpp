// The client's connection reading replies from a scripted server on
// 127.0.0.1: large native arrays of an InvokeReply are received into buffers
// of their own, and replies that break the rules are refused with the same
// reasons as when read whole.
#include "halvo/net_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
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

}  // namespace
}  // namespace halvo
