// The fake instrument runs every connection on one thread with Asio's
// asynchronous operations, so stopping it is a bounded io_context stop.
#include "server/driver/testing/fake_instrument.h"

#include <asio.hpp>
#include <deque>

namespace halvod {
namespace driver {
namespace testing {

using asio::ip::tcp;

// Holds the listener, the scripts and the connections, all served by one io thread. Accept() makes
// a Conn per client, whose reads feed Process(), which cuts lines and passes them to Answer().
// Test threads touch only the members under mu; sockets, buffers and timers belong to the io
// thread and need no lock.
class FakeInstrument::Impl {
 public:
  Impl() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The first accept must be pending before the thread starts, because io_.run() returns at once
    // when it has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // Closed on the io thread, which then stops; pending handlers (and the
    // connections they keep) go with the io_context.
    asio::post(io_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->Close();
      io_.stop();
    });
    thread_.join();
  }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  mutable std::mutex mu;  // guards the members below
  std::map<std::string, Script> scripts;
  std::vector<std::string> errors;
  std::vector<Line> log;
  std::set<int> addresses;
  char term = '\n';
  int connections = 0;

 private:
  // One client connection. Each handler captures a shared_ptr to it, so the buffers an operation
  // uses stay alive until its handler has run or been destroyed.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    Conn(Impl& owner, tcp::socket s, int id)
        : owner_(owner), socket_(std::move(s)), timer_(socket_.get_executor()), id_(id) {}
    void Start() { Read(); }
    void Close() {
      asio::error_code ignored;
      socket_.close(ignored);
      timer_.cancel();
    }

   private:
    void Read() {
      auto self = shared_from_this();
      socket_.async_read_some(asio::buffer(chunk_), [self](const asio::error_code& ec, size_t n) {
        if (ec) return;
        self->in_.append(self->chunk_, n);
        self->Process();
      });
    }

    // Answers every complete line; a late reply suspends until its timer.
    void Process() {
      // With "A\nB\nC" in in_, this answers A and B and keeps C for the next read. The termination
      // is fetched anew for each line, so SetTermination() takes effect between two lines. Read()
      // is armed again only once no complete line is left, which keeps at most one read pending.
      for (;;) {
        char term;
        {
          std::lock_guard<std::mutex> lock(owner_.mu);
          term = owner_.term;
        }
        const size_t stop = in_.find(term);
        if (stop == std::string::npos) break;
        std::string line = in_.substr(0, stop);
        in_.erase(0, stop + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!Answer(line)) return;  // suspended or closed
      }
      Read();
    }

    // False when processing must not go on now.
    bool Answer(const std::string& line) {
      Script s;
      bool scripted = false;
      std::string reply;
      bool silent = false;
      char term;
      {
        std::lock_guard<std::mutex> lock(owner_.mu);
        term = owner_.term;
        if (line.rfind("++addr", 0) == 0) {
          // "++addr 5" has 8 characters, so substr(7) is "5" and becomes the address. A bare
          // "++addr" answers the address in force, -1 before one is set. Both return ahead of the
          // log entry below.
          if (line.size() > 7) {
            address_ = std::stoi(line.substr(7));
          } else {
            reply = std::to_string(address_);
            Send(reply + term);
          }
          return true;
        }
        owner_.log.push_back(Line{id_, address_, line});
        // A silenced line is still logged, and its script still queues errors; only the answer is
        // withheld, after the lock is released.
        silent = !owner_.addresses.empty() && owner_.addresses.count(address_) == 0;
        // Scripts are looked up first, so a script for "SYST:ERR?" replaces the built-in error
        // queue answer.
        auto it = owner_.scripts.find(line);
        if (it != owner_.scripts.end()) {
          s = it->second;
          scripted = true;
        } else if (line == "SYST:ERR?") {
          if (owner_.errors.empty()) {
            reply = "0,\"No error\"";
          } else {
            reply = owner_.errors.front();
            owner_.errors.erase(owner_.errors.begin());
          }
        }
        if (scripted) {
          owner_.errors.insert(owner_.errors.end(), s.entries.begin(), s.entries.end());
        }
      }
      if (silent) return true;
      // An unscripted line other than "SYST:ERR?" leaves reply empty and gets no answer, as a
      // plain setting command would.
      if (!scripted) {
        if (!reply.empty()) Send(reply + term);
        return true;
      }
      switch (s.kind) {
        case Script::kReply:
          Send(s.bytes + term);
          return true;
        case Script::kRaw:
          Send(s.bytes);
          return true;
        case Script::kClose: {
          auto self = shared_from_this();
          // The write finishes after this method returns, so the handler shares ownership of the
          // bytes. They go out without a termination, and the close waits for the write to
          // complete.
          auto data = std::make_shared<std::string>(s.bytes);
          asio::async_write(socket_, asio::buffer(*data),
                            [self, data](const asio::error_code&, size_t) { self->Close(); });
          return false;
        }
        case Script::kStall:
        case Script::kError:
          return true;
        case Script::kStray:
        case Script::kLate: {
          if (s.kind == Script::kStray) Send(s.stray + term);
          auto self = shared_from_this();
          // Returning false leaves no read armed, so later lines wait in in_ or in the socket
          // until the timer handler calls Process() again. Close() cancels the timer, and the
          // handler then sends nothing.
          timer_.expires_after(s.delay);
          std::string bytes = s.bytes + term;
          timer_.async_wait([self, bytes](const asio::error_code& ec) {
            if (ec) return;
            self->Send(bytes);
            self->Process();
          });
          return false;
        }
      }
      return true;
    }

    // Keeps one async_write in flight, as overlapping ones could mix their bytes. The first reply
    // makes the size 1 and starts writing; a second makes it 2 and waits for the handler to pop
    // the first. A deque keeps the front string in place while others are pushed.
    void Send(std::string bytes) {
      out_.push_back(std::move(bytes));
      if (out_.size() == 1) WriteNext();
    }
    void WriteNext() {
      auto self = shared_from_this();
      asio::async_write(socket_, asio::buffer(out_.front()),
                        [self](const asio::error_code& ec, size_t) {
                          // After a failed write the front entry stays, so the size never returns
                          // to 1 and no further write starts.
                          if (ec) return;
                          self->out_.pop_front();
                          if (!self->out_.empty()) self->WriteNext();
                        });
    }

    Impl& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    int id_;
    int address_ = -1;
    char chunk_[4096];
    std::string in_;
    std::deque<std::string> out_;
  };

  void Accept() {
    // Each accept arms the next, and closing the acceptor ends the chain through ec. The raised
    // count doubles as the connection's id, starting at 1.
    acceptor_.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec) return;
      int id;
      {
        std::lock_guard<std::mutex> lock(mu);
        id = ++connections;
      }
      auto c = std::make_shared<Conn>(*this, std::move(s), id);
      conns_.push_back(c);
      c->Start();
      Accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Conn>> conns_;  // io thread only
  std::thread thread_;
};

FakeInstrument::FakeInstrument() : impl_(std::make_unique<Impl>()) { port_ = impl_->Port(); }

FakeInstrument::~FakeInstrument() = default;

void FakeInstrument::Reply(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces an earlier script for the same command and stays in force for each later arrival of
  // it.
  impl_->scripts[command] = Script{Script::kReply, reply, {}, {}, {}};
}

void FakeInstrument::ReplyRaw(const std::string& command, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kRaw, bytes, {}, {}, {}};
}

void FakeInstrument::CloseAfter(const std::string& command, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kClose, bytes, {}, {}, {}};
}

void FakeInstrument::Stall(const std::string& command, std::vector<std::string> errors) {
  // The errors are queued again each time the command arrives, not just once.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kStall, "", {}, {}, std::move(errors)};
}

void FakeInstrument::StrayThenReply(const std::string& command, const std::string& stray,
                                    const std::string& reply, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kStray, reply, stray, delay, {}};
}

void FakeInstrument::ReplyLate(const std::string& command, const std::string& reply,
                               std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kLate, reply, {}, delay, {}};
}

void FakeInstrument::ErrorOn(const std::string& command, std::vector<std::string> entries) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[command] = Script{Script::kError, "", {}, {}, std::move(entries)};
}

void FakeInstrument::AnswerAddresses(std::set<int> addresses) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->addresses = std::move(addresses);
}

void FakeInstrument::SetTermination(char term) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->term = term;
}

std::vector<FakeInstrument::Line> FakeInstrument::Log() const {
  // Returns a copy made under the lock, so the caller can walk it while the io thread goes on
  // appending.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

int FakeInstrument::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

}  // namespace testing
}  // namespace driver
}  // namespace halvod
