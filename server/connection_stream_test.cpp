#include "server/connection_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvod {
namespace {

// A connected pair on 127.0.0.1: the server side in a ConnectionStream.
struct Pair {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  std::unique_ptr<ConnectionStream> stream;

  Pair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served(io);
    acceptor.accept(served);
    stream = std::make_unique<ConnectionStream>(std::move(served), nullptr);
  }

  std::vector<uint8_t> Receive(size_t n) {
    std::vector<uint8_t> got(n);
    asio::read(client, asio::buffer(got));
    return got;
  }
};

#if defined(__linux__)
// A detached stream writes a reply's pieces itself: small replies joined
// into one send, larger ones gathered, at most 64 pieces per write. Either
// way the peer must get the pieces' bytes in order, and the count must say
// how many of them went.
TEST(ConnectionStream, DetachedWritesSendThePiecesInOrder) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    size_t sent;  // what one write answers
  };
  const Case cases[] = {
      {"one piece", {124}, 124},
      {"a prefix and a small body", {4, 120}, 124},
      {"exactly the joined size", {4, 508}, 512},
      {"one byte past it", {4, 509}, 513},
      {"an empty piece among them", {4, 0, 100, 7}, 111},
      {"a large body", {4, 40000}, 40004},
      {"more pieces than one write takes", std::vector<size_t>(70, 3), 64 * 3},
  };
  for (const Case& k : cases) {
    Pair p;
    ASSERT_TRUE(p.stream->Detach(std::chrono::microseconds(1000))) << k.what;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<asio::const_buffer> buffers;
    std::vector<uint8_t> expected;
    uint8_t next = 1;
    for (size_t size : k.sizes) {
      pieces.emplace_back(size);
      for (uint8_t& b : pieces.back()) b = next++;
    }
    for (const std::vector<uint8_t>& piece : pieces) {
      buffers.push_back(asio::buffer(piece));
      if (expected.size() < k.sent) expected.insert(expected.end(), piece.begin(), piece.end());
    }
    expected.resize(k.sent);
    asio::error_code ec;
    EXPECT_EQ(p.stream->write_some(buffers, ec), k.sent) << k.what;
    EXPECT_FALSE(ec) << k.what << ": " << ec.message();
    EXPECT_EQ(p.Receive(k.sent), expected) << k.what;
    asio::error_code attach;
    p.stream->Attach(attach);
    EXPECT_FALSE(attach) << k.what;
  }
}
#endif

}  // namespace
}  // namespace halvod
