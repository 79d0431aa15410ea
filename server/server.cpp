#include "server/server.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "server/connection.h"
#include "server/log.h"
#include "server/tls_context.h"
#include "server/wait_policy.h"

namespace halvod {

using asio::ip::tcp;

// One thread, its event loop, and the connections that live on it. Only the
// worker's own thread touches `connections`.
struct Server::Worker {
  explicit Worker(std::chrono::milliseconds sweep_period)
      : work(asio::make_work_guard(io)), sweep(io), period(sweep_period) {}

  // Closes connections that are overdue, then waits for the next round.
  void Sweep() {
    sweep.expires_after(period);
    sweep.async_wait([this](const asio::error_code& ec) {
      // A round already due when Stop cancelled the timer must not start another.
      if (ec || stopped) return;
      const auto now = std::chrono::steady_clock::now();
      ForEach([now](Connection& c) { c.CheckDeadline(now); });
      Sweep();
    });
  }

  // Runs `f` on every open connection (which may close itself meanwhile).
  template <typename F>
  void ForEach(F f) {
    std::vector<std::shared_ptr<Connection>> open;
    open.reserve(connections.size());
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) f(*c);
  }

  // On the worker's thread, when the server stops: idle connections close
  // now, the others once the reply under way is out.
  void BeginStop() {
    ForEach([](Connection& c) { c.Finish(); });
  }

  // On the worker's thread, when the drain is over: closes what is left and
  // lets run() return, even past a call that is still running.
  void Stop() {
    stopped = true;
    sweep.cancel();
    bool calls = false;
    ForEach([&calls](Connection& c) {
      c.Close();
      calls = calls || c.in_call();
    });
    work.reset();
    if (calls) io.stop();
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer sweep;
  const std::chrono::milliseconds period;
  bool stopped = false;
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t next_id = 0;           // taken by the acceptor's thread only
  size_t index = 0;               // in Server::workers_
  std::atomic<unsigned> load{0};  // its connections, read by the acceptor
  std::thread thread;
};

namespace {

// Timeouts are noticed within a quarter of the shortest one.
std::chrono::milliseconds SweepPeriod(const ServerSettings& s) {
  std::chrono::milliseconds shortest = std::min(s.frame_timeout, s.greeting_timeout);
  if (s.idle_timeout.count() > 0) shortest = std::min(shortest, s.idle_timeout);
  return std::max(std::chrono::milliseconds(50),
                  std::min(std::chrono::milliseconds(1000), shortest / 4));
}

}  // namespace

Server::Server(ServerSettings settings, Dispatcher& dispatcher)
    : settings_(std::move(settings)),
      max_per_address_(settings_.max_connections_per_address),
      dispatcher_(dispatcher),
      accept_io_(1),
      acceptor_(accept_io_),
      signals_(accept_io_),
      retry_(accept_io_),
      drain_(accept_io_),
      ungreeted_(settings_.max_ungreeted, settings_.max_ungreeted_per_address) {
  const std::chrono::milliseconds period = SweepPeriod(settings_);
  const unsigned n = settings_.threads == 0 ? 1 : settings_.threads;
  for (unsigned k = 0; k < n; ++k) {
    workers_.push_back(std::make_unique<Worker>(period));
    workers_.back()->index = k;
  }
  // Set by the operator, the count is kept; by default the pool grows.
  const unsigned calls = settings_.call_threads;
  pool_ = calls != 0 ? std::make_unique<CallPool>(calls)
                     : std::make_unique<CallPool>(wait_policy::DefaultCallThreads(),
                                                  wait_policy::kMaxCallThreads);
}

Server::~Server() = default;

void Server::Listen() {
  if (!settings_.tls_cert.empty()) tls_ = LoadTlsContext(settings_.tls_cert, settings_.tls_key);
  LogTlsExpiry();
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings_.listen, ec);
  if (ec) throw "not an IP address: " + settings_.listen;
  tcp::endpoint endpoint(address, settings_.port);
  const std::string where = settings_.listen + " port " + std::to_string(settings_.port);
  acceptor_.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
  // On Windows this option would let a second server bind the same port.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw "cannot listen on " + where + ": " + ec.message();
#if !defined(_WIN32)
  // No program a library runs may inherit the server's sockets. Nothing runs
  // a library yet, so setting it after the open leaves no gap; accepted
  // sockets are made close-on-exec by accept4 itself (Accept).
  const int fd = acceptor_.native_handle();
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  acceptor_.non_blocking(true, ec);
  if (ec) throw "cannot listen on " + where + ": " + ec.message();
#endif
  // Caught from here on, so that whoever learns of the listening socket can
  // already stop the server cleanly.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
#if defined(SIGBREAK)
  signals_.add(SIGBREAK);  // Windows consoles: Ctrl+Break
#endif
#if defined(SIGHUP)
  signals_.add(SIGHUP);
#endif
}

void Server::LogTlsExpiry() const {
  const std::string warning = TlsExpiryWarning(tls_.get(), std::chrono::system_clock::now());
  if (!warning.empty()) LogLine(LogLevel::kWarning, warning);
}

void Server::Reconfigure(const ServerSettings& s, std::shared_ptr<TlsContext> tls) {
  settings_.tls_cert = s.tls_cert;
  settings_.tls_key = s.tls_key;
  tls_ = std::move(tls);
  LogTlsExpiry();
  settings_.max_connections = s.max_connections;
  settings_.max_connections_per_address = s.max_connections_per_address;
  max_per_address_.store(s.max_connections_per_address);
  settings_.frame_timeout = s.frame_timeout;
  settings_.greeting_timeout = s.greeting_timeout;
  settings_.idle_timeout = s.idle_timeout;
  settings_.max_instances = s.max_instances;
  settings_.max_ungreeted = s.max_ungreeted;
  settings_.max_ungreeted_per_address = s.max_ungreeted_per_address;
  ungreeted_.SetBounds(s.max_ungreeted, s.max_ungreeted_per_address);
  settings_.drain_timeout = s.drain_timeout;
}

void Server::AwaitSignal() {
  signals_.async_wait([this](const asio::error_code& ec, int signal) {
    if (ec) return;
#if defined(SIGHUP)
    if (signal == SIGHUP) {
      if (reload_) {
        reload_();
      } else {
        LogLine("SIGHUP: nothing to reload");
      }
      if (!stopping_) AwaitSignal();
      return;
    }
#endif
    StopNow(signal);
  });
}

tcp::endpoint Server::endpoint() const { return acceptor_.local_endpoint(); }

int Server::Run() {
  AwaitSignal();
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->Sweep();
    worker->thread = std::thread([worker] { worker->io.run(); });
  }
  Accept();
  accept_io_.run();
  for (auto& w : workers_) w->thread.join();
  // What closing connections left to release, and calls past the deadline.
  const auto last =
      std::max(drain_deadline_, std::chrono::steady_clock::now()) + std::chrono::seconds(1);
  const size_t running = pool_->Drain(last);
  if (running != 0) {
    LogLine((stop_signal_ != 0 ? "stopped by signal " + std::to_string(stop_signal_) : "stopped") +
            "; " + std::to_string(running) + " call(s) still running after the drain timeout of " +
            std::to_string(settings_.drain_timeout.count()) + " ms are abandoned");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return stop_signal_;
}

void Server::Stop() {
  asio::post(accept_io_, [this] { StopNow(0); });
}

void Server::StopNow(int signal) {
  if (stopping_) return;
  stopping_ = true;
  stop_signal_ = signal;
  asio::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  retry_.cancel();
  for (auto& w : workers_) {
    Worker* worker = w.get();
    asio::post(worker->io, [worker] { worker->BeginStop(); });
  }
  drain_deadline_ = std::chrono::steady_clock::now() + settings_.drain_timeout;
  AwaitDrain();
}

void Server::AwaitDrain() {
  if ((open_.load() == 0 && pool_->pending() == 0) ||
      std::chrono::steady_clock::now() >= drain_deadline_) {
    for (auto& w : workers_) {
      Worker* worker = w.get();
      asio::post(worker->io, [worker] { worker->Stop(); });
    }
    return;  // nothing is left on this loop: Run goes on
  }
  drain_.expires_after(std::chrono::milliseconds(10));
  drain_.async_wait([this](const asio::error_code&) { AwaitDrain(); });
}

Server::Worker* Server::LeastLoaded() {
  Worker* best = workers_.front().get();
  for (auto& w : workers_) {
    if (w->load.load() < best->load.load()) best = w.get();
  }
  return best;
}

bool Server::Admit(const std::string& address) {
  // Counted even without a limit, so that a reload may set one.
  const unsigned limit = max_per_address_.load();
  std::lock_guard<std::mutex> lock(per_address_mu_);
  unsigned& count = per_address_[address];
  if (limit != 0 && count >= limit) {
    if (count == 0) per_address_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void Server::CloseWaiting(uint64_t waiting, const std::string& why) {
  Worker* owner = workers_[waiting % workers_.size()].get();
  const uint64_t id = waiting / workers_.size();
  ++closing_;
  asio::post(owner->io, [this, owner, id, why] {
    auto it = owner->connections.find(id);
    std::shared_ptr<Connection> c = it == owner->connections.end() ? nullptr : it->second.lock();
    // On the owner's thread, so the close (when it still applies) is done
    // by the time the place is given back.
    if (c) c->CloseUngreeted(why);
    --closing_;
  });
}

void Server::Release(const std::string& address) {
  std::lock_guard<std::mutex> lock(per_address_mu_);
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void Server::Accept() {
  Worker* worker = LeastLoaded();
#if defined(_WIN32)
  acceptor_.async_accept(worker->io,
                         [this, worker](const asio::error_code& ec, tcp::socket socket) {
                           OnAccepted(ec, std::move(socket), worker);
                         });
#else
  // accept4 makes the socket close-on-exec as it is made, so that a library
  // running a program on another thread at that moment cannot hand it on.
  acceptor_.async_wait(tcp::acceptor::wait_read, [this, worker](asio::error_code ec) {
    tcp::socket socket(worker->io);
    if (!ec) {
      // Blocking, as the socket Asio itself would accept: Asio sets it
      // non-blocking as it needs to.
      const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
          if (!stopping_) Accept();  // the peer left before it was taken
          return;
        }
        ec = asio::error_code(errno, asio::system_category());
      } else {
        asio::error_code where;
        socket.assign(acceptor_.local_endpoint(where).protocol(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    OnAccepted(ec, std::move(socket), worker);
  });
#endif
}

void Server::OnAccepted(const asio::error_code& ec, tcp::socket socket, Worker* worker) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    LogLine("accept failed: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const asio::error_code& e) {
      if (!e && !stopping_) Accept();
    });
    return;
  }
  asio::error_code peer_ec;
  const std::string address = socket.remote_endpoint(peer_ec).address().to_string();
  // Numbered here, on the acceptor's one thread: the ungreeted bound is kept
  // before the connection limit is looked at, so that the flood's oldest
  // connections make room for this one.
  const uint64_t id = worker->next_id++;
  const uint64_t waiting = id * workers_.size() + worker->index;
  std::vector<uint64_t> victims;
  std::vector<std::string> why;
  if (!ungreeted_.Add(waiting, address, UngreetedQueue::Clock::now(), &victims, &why)) {
    // A flood from one address: closed at once, without the Error and the
    // linger of a refusal, which would hold a descriptor per connection.
    LogLimited(LogLevel::kInfo, "ungreeted " + address,
               "closed a connection from " + address +
                   " at once: " + std::to_string(settings_.max_ungreeted_per_address) +
                   " connections from there are waiting to greet");
    asio::error_code ignored;
    socket.close(ignored);
    Accept();
    return;
  }
  for (size_t k = 0; k < victims.size(); ++k) CloseWaiting(victims[k], why[k]);
  std::string refusal;
  // Connections already chosen to be closed for the ungreeted bound do not
  // hold their places: the flood that chose them must not fill the limit.
  const unsigned leaving = closing_.load();
  const unsigned open = open_.load();
  if (open - std::min(open, leaving) >= settings_.max_connections) {
    refusal = "too many connections (this server's limit is " +
              std::to_string(settings_.max_connections) + ")";
  } else if (!Admit(address)) {
    refusal = "too many connections from " + address + " (this server's limit is " +
              std::to_string(settings_.max_connections_per_address) + " per address)";
  }
  const bool counted = refusal.empty();
  if (counted) {
    ++open_;
    ++worker->load;
  } else {
    ungreeted_.Remove(waiting);
  }
  ConnectionSettings limits;
  limits.frame_timeout = settings_.frame_timeout;
  limits.greeting_timeout = settings_.greeting_timeout;
  limits.idle_timeout = settings_.idle_timeout;
  limits.max_instances = settings_.max_instances;
  limits.tls = tls_;
  // The connection is made and started on its worker's thread.
  asio::post(worker->io, [this, worker, id, waiting, counted, refusal, address, limits,
                          s = std::move(socket)]() mutable {
    auto on_close = [this, worker, id, waiting, counted, address] {
      worker->connections.erase(id);
      ungreeted_.Remove(waiting);
      if (counted) {
        --worker->load;
        --open_;
        Release(address);
      }
    };
    limits.on_greeted = [this, waiting] { ungreeted_.Remove(waiting); };
    auto connection =
        std::make_shared<Connection>(std::move(s), dispatcher_, *pool_, limits, on_close);
    worker->connections[id] = connection;
    if (counted) {
      connection->Start();
    } else {
      connection->Refuse(refusal);
    }
  });
  Accept();
}

}  // namespace halvod
