// Instrument sessions over Asio sockets. Each session owns a private
// io_context; an operation is started asynchronously and the context is run
// until the operation's deadline, so every wait is bounded without threads.
#include "server/driver/instrument_session.h"

#include <asio.hpp>
#include <cstring>
#include <map>

#include "server/driver/reply_parse.h"
#include "server/driver/scpi_format.h"

namespace halvod {
namespace driver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;

std::string Seconds(std::chrono::milliseconds ms) {
  return ShortestReal(static_cast<double>(ms.count()) / 1000.0) + " s";
}

// The lock of each instrument, shared by all its sessions for as long as one
// of them lives.
std::shared_ptr<TimedMutex> LockFor(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<TimedMutex>> locks;
  std::lock_guard<std::mutex> guard(mu);
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  std::shared_ptr<TimedMutex> lock = locks[key].lock();
  if (!lock) {
    lock = std::make_shared<TimedMutex>();
    locks[key] = lock;
  }
  return lock;
}

}  // namespace

class InstrumentSession::Io {
 public:
  asio::io_context ctx;
  asio::ip::tcp::socket socket{ctx};
  std::vector<asio::ip::tcp::endpoint> endpoints;
  bool connected = false;
  std::vector<char> buf = std::vector<char>(kReadChunk);
  size_t begin = 0;  // unread input is buf[begin, end)
  size_t end = 0;

  // Runs the started operation until `done` or the deadline. On timeout the
  // socket is closed (aborting the operation) and false is answered.
  bool Run(Clock::time_point deadline, const bool& done) {
    ctx.restart();
    ctx.run_until(deadline);
    if (done) return true;
    Close();
    ctx.restart();
    ctx.run();  // delivers the aborted operation's handler; returns at once
    return false;
  }

  void Close() {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    connected = false;
    begin = end = 0;
  }

  // Room for at least `want` unread bytes in the buffer.
  void Reserve(size_t want) {
    if (begin > 0) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (buf.size() < want) buf.resize(want);
  }
};

InstrumentSession::InstrumentSession(SessionOptions options)
    : options_(std::move(options)), io_(std::make_unique<Io>()) {
  asio::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(options_.endpoint.host, ec);
  if (!ec) {
    io_->endpoints.emplace_back(numeric, options_.endpoint.port);
  } else {
    // Names go to the system's resolver (localhost, /etc/hosts, DNS).
    asio::ip::tcp::resolver resolver(io_->ctx);
    auto results =
        resolver.resolve(options_.endpoint.host, std::to_string(options_.endpoint.port), ec);
    if (ec) throw "Instrument " + Name() + ": cannot resolve the host: " + ec.message();
    for (const auto& r : results) io_->endpoints.push_back(r.endpoint());
  }
  if (io_->endpoints.empty()) throw "Instrument " + Name() + ": the host has no address";
  const asio::ip::tcp::endpoint& first = io_->endpoints.front();
  key_ = first.address().to_string() + ":" + std::to_string(first.port()) + "#" +
         std::to_string(options_.endpoint.bus_address);
  instrument_lock_ = LockFor(key_);
  std::unique_lock<TimedMutex> lock(*instrument_lock_, std::defer_lock);
  if (!lock.try_lock_for(options_.timeout)) {
    throw "Instrument " + Name() + " is busy: another session held it for more than " +
        Seconds(options_.timeout);
  }
  Connect();
}

InstrumentSession::~InstrumentSession() { io_->Close(); }

std::string InstrumentSession::Name() const {
  std::string name = options_.resource + " (" + options_.endpoint.host + ":" +
                     std::to_string(options_.endpoint.port);
  if (options_.endpoint.bus_address >= 0) {
    name += ", gateway address " + std::to_string(options_.endpoint.bus_address);
  }
  return name + ")";
}

void InstrumentSession::Fail(const std::string& what) {
  io_->Close();
  pending_.clear();
  throw "Instrument " + Name() + ": " + what;
}

void InstrumentSession::Connect() {
  io_->Close();
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  bool done = false;
  asio::error_code result;
  asio::async_connect(io_->socket, io_->endpoints,
                      [&](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
                        result = ec;
                        done = true;
                      });
  if (!io_->Run(deadline, done)) {
    Fail("no connection within " + Seconds(options_.timeout));
  }
  if (result) Fail("cannot connect: " + result.message());
  asio::error_code ignored;
  io_->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Synchronous reads and writes answer would_block instead of waiting, so
  // that a command goes out in one send without a turn of the io_context
  // (asynchronous operations are not affected).
  io_->socket.non_blocking(true, ignored);
  io_->connected = true;
}

void InstrumentSession::Exchange(const std::function<void()>& fn) {
  std::unique_lock<TimedMutex> lock(*instrument_lock_, std::defer_lock);
  if (!lock.try_lock_for(options_.timeout)) {
    throw "Instrument " + Name() + " is busy: another session held it for more than " +
        Seconds(options_.timeout);
  }
  pending_.clear();
  if (!io_->connected) Connect();
  // Whatever arrived unasked (a reply after an error, noise) is no answer to
  // what comes next.
  io_->begin = io_->end = 0;
  asio::error_code ec;
  size_t stale = io_->socket.available(ec);
  while (!ec && stale > 0) {
    io_->Reserve(std::min(stale, kReadChunk));
    io_->socket.read_some(asio::buffer(io_->buf.data(), io_->buf.size()), ec);
    io_->begin = io_->end = 0;
    stale = ec ? 0 : io_->socket.available(ec);
  }
  if (ec) Connect();
  fn();
}

void InstrumentSession::Queue(const std::string& command) {
  if (options_.endpoint.bus_address >= 0) {
    pending_ += "++addr " + std::to_string(options_.endpoint.bus_address) + "\n";
  }
  pending_ += command;
  pending_ += options_.write_termination;
}

void InstrumentSession::Flush() {
  if (pending_.empty()) return;
  // Commands are short: almost always the socket takes them at once.
  asio::error_code result;
  size_t sent = io_->socket.write_some(asio::buffer(pending_), result);
  if (!result && sent == pending_.size()) {
    pending_.clear();
    return;
  }
  if (result == asio::error::would_block || result == asio::error::try_again) result.clear();
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  bool done = !!result;
  if (!done) {
    asio::async_write(io_->socket, asio::buffer(pending_.data() + sent, pending_.size() - sent),
                      [&](const asio::error_code& ec, size_t) {
                        result = ec;
                        done = true;
                      });
  }
  const std::string what = Excerpt(Trim(pending_));
  if (!io_->Run(deadline, done))
    Fail("timed out after " + Seconds(options_.timeout) + " sending " + what);
  if (result) Fail("cannot send " + what + ": " + result.message());
  pending_.clear();
}

std::string InstrumentSession::ReadLine(const std::string& command) {
  Flush();
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  const char term = options_.read_termination;
  Io& io = *io_;
  size_t scan = io.begin;
  for (;;) {
    const void* hit = std::memchr(io.buf.data() + scan, term, io.end - scan);
    if (hit != nullptr) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(hit) - io.buf.data());
      if (stop - io.begin > options_.max_reply_bytes) {
        Fail("the reply to \"" + command + "\" is longer than the limit of " +
             std::to_string(options_.max_reply_bytes) + " bytes");
      }
      std::string line(io.buf.data() + io.begin, stop - io.begin);
      io.begin = stop + 1;
      return line;
    }
    if (io.end - io.begin > options_.max_reply_bytes) {
      Fail("the reply to \"" + command + "\" is longer than the limit of " +
           std::to_string(options_.max_reply_bytes) + " bytes");
    }
    scan = io.end - io.begin;  // offset from begin; begin may move
    io.Reserve(io.end - io.begin + kReadChunk);
    scan += io.begin;
    const size_t had = io.end - io.begin;
    ReadMore(deadline, command, had > 0 ? " (" + std::to_string(had) + " bytes arrived)" : "");
  }
}

std::string InstrumentSession::ReadBlock(const std::string& command) {
  Flush();
  const Clock::time_point deadline = Clock::now() + options_.timeout;
  Io& io = *io_;
  BlockHeader header;
  bool have_header = false;
  size_t need = 0;
  for (;;) {
    const std::string_view unread(io.buf.data() + io.begin, io.end - io.begin);
    if (!have_header) {
      try {
        have_header = ReadBlockHeader(unread, options_.max_reply_bytes, &header);
      } catch (const std::string& why) {
        Fail("the reply to \"" + command + "\": " + why);
      }
      if (have_header) need = header.header_size + header.length + 1;
    }
    if (have_header && unread.size() >= need) {
      if (unread[need - 1] != options_.read_termination) {
        Fail("the reply to \"" + command +
             "\": data after the binary block: " + Excerpt(unread.substr(need - 1)));
      }
      std::string payload(unread.substr(header.header_size, header.length));
      io.begin += need;
      return payload;
    }
    io.Reserve(std::max(have_header ? need : size_t{0}, unread.size() + kReadChunk));
    const size_t had = io.end - io.begin;
    if (!have_header) {
      ReadMore(deadline, command, had > 0 ? " (" + std::to_string(had) + " bytes arrived)" : "");
    } else {
      ReadMore(deadline, command,
               " (the binary block declares " + std::to_string(header.length) + " bytes; " +
                   std::to_string(had - header.header_size) + " arrived)");
    }
  }
}

void InstrumentSession::ReadMore(Clock::time_point deadline, const std::string& command,
                                 const std::string& progress) {
  Io& io = *io_;
  bool done = false;
  asio::error_code result;
  size_t got = 0;
  io.socket.async_read_some(asio::buffer(io.buf.data() + io.end, io.buf.size() - io.end),
                            [&](const asio::error_code& ec, size_t n) {
                              result = ec;
                              got = n;
                              done = true;
                            });
  if (!io.Run(deadline, done)) {
    Fail("timed out after " + Seconds(options_.timeout) + " waiting for the reply to \"" + command +
         "\"" + progress);
  }
  if (result) {
    Fail((result == asio::error::eof ? std::string("closed the connection")
                                     : "lost the connection (" + result.message() + ")") +
         " before the reply to \"" + command + "\" was complete" + progress);
  }
  io.end += got;
}

void InstrumentSession::CheckErrors() {
  std::vector<std::string> entries;
  size_t asked = 0;
  for (; asked < options_.max_error_entries; ++asked) {
    Queue(options_.error_query);
    const std::string reply = ReadLine(options_.error_query);
    const std::string_view entry = Trim(reply);
    // "<code>,<text>": the code decides; 0 ends the queue.
    size_t k = 0;
    if (k < entry.size() && (entry[k] == '+' || entry[k] == '-')) ++k;
    const size_t digits = k;
    while (k < entry.size() && entry[k] >= '0' && entry[k] <= '9') ++k;
    if (k == digits || (k < entry.size() && entry[k] != ',')) {
      throw "Instrument " + Name() + ": the error query \"" + options_.error_query +
          "\" answered " + Excerpt(entry) + ", which is no error entry";
    }
    bool zero = true;
    for (size_t d = digits; d < k; ++d) zero = zero && entry[d] == '0';
    if (zero) break;
    entries.emplace_back(entry);
  }
  if (asked == options_.max_error_entries) {
    entries.push_back("(further errors of " + options_.resource + " not read)");
  }
  if (entries.empty()) return;
  std::string joined;
  for (const std::string& e : entries) joined += (joined.empty() ? "" : "****") + e;
  throw joined;
}

}  // namespace driver
}  // namespace halvod
