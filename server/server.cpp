#include "server/server.h"

#include <csignal>
#include <map>
#include <thread>

#include "server/connection.h"
#include "server/log.h"

namespace halvod {

using asio::ip::tcp;

// One thread, its event loop, and the connections that live on it. Only the
// worker's own thread touches `connections`.
struct Server::Worker {
  explicit Worker(std::chrono::milliseconds sweep_period)
      : work(asio::make_work_guard(io)), sweep(io), period(sweep_period) {}

  // Closes connections whose frame is overdue, then waits for the next round.
  void Sweep() {
    sweep.expires_after(period);
    sweep.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = connections.begin(); it != connections.end();) {
        std::shared_ptr<Connection> c = (it++)->second.lock();  // may erase itself
        if (c) c->CheckDeadline(now);
      }
      Sweep();
    });
  }

  // On the worker's thread: closes everything and lets run() return.
  void Stop() {
    sweep.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [id, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Close();
    work.reset();
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer sweep;
  const std::chrono::milliseconds period;
  std::map<uint64_t, std::weak_ptr<Connection>> connections;
  uint64_t next_id = 0;
  std::atomic<unsigned> load{0};  // its connections, read by the acceptor
  std::thread thread;
};

Server::Server(ServerSettings settings, Dispatcher& dispatcher)
    : settings_(std::move(settings)),
      dispatcher_(dispatcher),
      accept_io_(1),
      acceptor_(accept_io_),
      signals_(accept_io_),
      retry_(accept_io_) {
  // Overdue frames are found within a quarter of the timeout.
  auto period = std::max(std::chrono::milliseconds(50),
                         std::min(std::chrono::milliseconds(1000), settings_.frame_timeout / 4));
  const unsigned n = settings_.threads == 0 ? 1 : settings_.threads;
  for (unsigned k = 0; k < n; ++k) workers_.push_back(std::make_unique<Worker>(period));
}

Server::~Server() = default;

void Server::Listen() {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(settings_.listen, ec);
  if (ec) throw "not an IP address: " + settings_.listen;
  tcp::endpoint endpoint(address, settings_.port);
  const std::string where = settings_.listen + " port " + std::to_string(settings_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw "cannot listen on " + where + ": " + ec.message();
  // Caught from here on, so that whoever learns of the listening socket can
  // already stop the server cleanly.
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
}

tcp::endpoint Server::endpoint() const { return acceptor_.local_endpoint(); }

int Server::Run() {
  signals_.async_wait([this](const asio::error_code& ec, int signal) {
    if (!ec) StopNow(signal);
  });
  for (auto& w : workers_) {
    Worker* worker = w.get();
    worker->Sweep();
    worker->thread = std::thread([worker] { worker->io.run(); });
  }
  Accept();
  accept_io_.run();
  for (auto& w : workers_) w->thread.join();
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
    asio::post(worker->io, [worker] { worker->Stop(); });
  }
}

Server::Worker* Server::LeastLoaded() {
  Worker* best = workers_.front().get();
  for (auto& w : workers_) {
    if (w->load.load() < best->load.load()) best = w.get();
  }
  return best;
}

void Server::Accept() {
  Worker* worker = LeastLoaded();
  acceptor_.async_accept(worker->io,
                         [this, worker](const asio::error_code& ec, tcp::socket socket) {
                           OnAccepted(ec, std::move(socket), worker);
                         });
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
  const bool full = open_.load() >= settings_.max_connections;
  if (!full) {
    ++open_;
    ++worker->load;
  }
  // The connection is made and started on its worker's thread.
  asio::post(worker->io, [this, worker, full, s = std::move(socket)]() mutable {
    const uint64_t id = worker->next_id++;
    auto on_close = [this, worker, id, full] {
      worker->connections.erase(id);
      if (!full) {
        --worker->load;
        --open_;
      }
    };
    auto connection =
        std::make_shared<Connection>(std::move(s), dispatcher_, settings_.frame_timeout, on_close);
    worker->connections[id] = connection;
    if (full) {
      connection->Refuse("too many connections (this server's limit is " +
                         std::to_string(settings_.max_connections) + ")");
    } else {
      connection->Start();
    }
  });
  Accept();
}

}  // namespace halvod
