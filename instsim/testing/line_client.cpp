/*
 * Gives tests a blocking client on top of asynchronous reads. Fill does one read under a deadline
 * and passes the bytes both to the splitter, which yields whole replies for Read, and to raw_,
 * which WaitForClose returns. The io_context runs only inside Fill, so nothing is received between
 * calls.
 */
#include "instsim/testing/line_client.h"

namespace instsim::testing {

using asio::ip::tcp;

LineClient::LineClient(uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_), timeout_(timeout), splitter_("\n", size_t{1} << 30) {
  asio::error_code ec;
  // This connect blocks; the timeout applies to reads.
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) throw "connect to port " + std::to_string(port) + ": " + ec.message();
}

void LineClient::Send(std::string_view line) {
  std::string out(line);
  out += '\n';
  asio::write(socket_, asio::buffer(out));
}

bool LineClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  char chunk[65536];
  bool done = false;
  size_t got = 0;
  asio::error_code result;
  socket_.async_read_some(asio::buffer(chunk), [&](asio::error_code ec, size_t n) {
    done = true;
    got = n;
    result = ec;
  });
  // A context that has run out of work stays stopped, so it has to be restarted before each run.
  io_.restart();
  io_.run_until(deadline);
  if (!done) {
    // The handler refers to locals of this call, so the read must have finished before the
    // function returns.
    socket_.cancel();
    io_.restart();
    io_.run();  // lets the cancelled read finish
    return false;
  }
  // Any read error counts as a close, whether an orderly end or a reset.
  if (result) {
    closed_ = true;
    return false;
  }
  raw_.append(chunk, got);
  splitter_.Feed(std::string_view(chunk, got), replies_);
  return true;
}

void LineClient::SendBytes(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
}

std::optional<std::string> LineClient::Read(std::optional<std::chrono::milliseconds> timeout) {
  // One deadline covers all the reads needed for a reply, so a slow trickle of bytes cannot extend
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(timeout_);
  while (replies_.empty()) {
    if (!Fill(deadline)) return std::nullopt;
  }
  std::string reply = std::move(replies_.front().bytes);
  replies_.erase(replies_.begin());
  return reply;
}

std::string LineClient::Query(std::string_view line) {
  Send(line);
  return Read().value_or("<no reply>");
}

bool LineClient::WaitForClose(std::string* rest) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!closed_ && Fill(deadline)) {
  }
  if (rest) *rest = raw_;
  return closed_;
}

}  // namespace instsim::testing
