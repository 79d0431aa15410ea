#include "server.h"

#include <csignal>
#include <thread>
#include <vector>

#include "connection.h"
#include "log.h"

namespace halvod {

using asio::ip::tcp;

Server::Server(ServerSettings settings, Dispatcher& dispatcher)
    : settings_(std::move(settings)),
      dispatcher_(dispatcher),
      strand_(asio::make_strand(io_)),
      acceptor_(strand_),
      signals_(strand_),
      retry_(strand_) {}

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
}

tcp::endpoint Server::endpoint() const { return acceptor_.local_endpoint(); }

int Server::Run() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const asio::error_code& ec, int signal) {
    if (!ec) StopNow(signal);
  });
  Accept();
  const unsigned n = settings_.threads == 0 ? 1 : settings_.threads;
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < n; ++k) pool.emplace_back([this] { io_.run(); });
  io_.run();
  for (std::thread& t : pool) t.join();
  return stop_signal_;
}

void Server::Stop() {
  asio::post(strand_, [this] { StopNow(0); });
}

void Server::StopNow(int signal) {
  if (stopping_) return;
  stopping_ = true;
  stop_signal_ = signal;
  asio::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  retry_.cancel();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // run() returns once the last connection has finished closing.
  for (auto& c : open) c->Close();
}

void Server::Accept() {
  acceptor_.async_accept(asio::make_strand(io_),
                         [this](const asio::error_code& ec, tcp::socket socket) {
                           OnAccepted(ec, std::move(socket));
                         });
}

void Server::OnAccepted(const asio::error_code& ec, tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    LogLine("accept failed: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const asio::error_code& e) {
      if (!e && !stopping_) Accept();
    });
    return;
  }
  bool full;
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    full = connections_.size() >= settings_.max_connections;
    id = next_id_++;
  }
  auto on_close = [this, id] {
    std::lock_guard<std::mutex> lock(mu_);
    connections_.erase(id);
  };
  auto connection = std::make_shared<Connection>(std::move(socket), dispatcher_,
                                                 settings_.frame_timeout, on_close);
  if (full) {
    connection->Refuse("too many connections (this server's limit is " +
                       std::to_string(settings_.max_connections) + ")");
  } else {
    {
      std::lock_guard<std::mutex> lock(mu_);
      connections_[id] = connection;
    }
    connection->Start();
  }
  Accept();
}

}  // namespace halvod
