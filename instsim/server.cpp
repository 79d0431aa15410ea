#include "instsim/server.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <type_traits>

#if defined(__linux__)
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "instsim/portmapper.h"
#include "instsim/rpc_stream.h"
#include "instsim/vxi11_server.h"

namespace instsim {
namespace {

using asio::ip::tcp;

// A command line longer than this closes the connection: a bound on what one
// client can make the device buffer.
constexpr size_t kMaxLine = 1 << 20;
// A message may hold definite-length blocks of this many bytes in all on top
// of its text: a bound on what one waveform upload can make the device buffer.
constexpr size_t kMaxBlockBytes = size_t{256} << 20;
// Replies longer than this are passed through the relay but not recorded.
constexpr size_t kMaxRecordedReply = size_t{256} << 20;
constexpr unsigned kMaxConnections = 512;  // per server, over all listeners

// Counts open connections; a connection holds one ticket while it lives.
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<std::atomic<unsigned>> open) : open_(std::move(open)) {}
  // A ticket, or null when kMaxConnections are open already.
  static std::unique_ptr<Ticket> Take(const std::shared_ptr<std::atomic<unsigned>>& open) {
    if (++*open > kMaxConnections) {
      --*open;
      return nullptr;
    }
    return std::make_unique<Ticket>(open);
  }
  ~Ticket() { --*open_; }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  std::shared_ptr<std::atomic<unsigned>> open_;
};

using LineHandler = std::function<Response(std::string_view)>;

// One client of a device or of a gateway: a line in, its reply out. Over a
// TCP socket or a pseudo-terminal's master side.
template <class Stream>
class LineSession : public std::enable_shared_from_this<LineSession<Stream>> {
 public:
  // `frame_blocks`: a definite-length block in a message is taken by its
  // length, so a termination byte inside it does not end the message.
  LineSession(Stream socket, LineHandler handler, std::string read_termination,
              std::string write_termination, std::unique_ptr<Ticket> ticket,
              bool frame_blocks = false)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        handler_(std::move(handler)),
        read_termination_(std::move(read_termination)),
        write_termination_(std::move(write_termination)),
        ticket_(std::move(ticket)),
        frame_blocks_(frame_blocks) {}

  void Start() { Pump(); }

 private:
  // Handles the complete lines already read, stopping at the first reply;
  // reads more when none is left.
  void Pump() {
    while (true) {
      size_t end = std::string::npos;
      if (!frame_blocks_) {
        end = input_.find(read_termination_, consumed_);
      } else if (input_.size() >= wait_for_ && (rescan_ || MayEnd())) {
        const MessageScan scan = ScanMessage(input_, read_termination_, consumed_);
        end = scan.end;
        wait_for_ = scan.end == std::string::npos ? scan.wait_for : 0;
        // Only a scan that needs nothing but more bytes may be skipped next time.
        rescan_ = scan.end != std::string::npos || scan.wait_for != input_.size() + 1;
        if (scan.block_bytes > kMaxBlockBytes) return Close();
        limit_ = kMaxLine + scan.block_bytes;
      }
      searched_ = input_.size();
      if (end == std::string::npos) break;
      const std::string_view line(input_.data() + consumed_, end - consumed_);
      Response response = handler_(line);
      consumed_ = end + read_termination_.size();
      searched_ = consumed_;
      rescan_ = true;
      if (!response.has_reply) continue;
      output_ = std::move(response.bytes);
      if (!response.close) output_ += write_termination_;
      if (response.delay.count() > 0) {
        timer_.expires_after(response.delay);
        timer_.async_wait(
            [self = this->shared_from_this(), close = response.close](asio::error_code ec) {
              if (!ec) self->Write(close);
            });
      } else {
        Write(response.close);
      }
      return;
    }
    input_.erase(0, consumed_);
    if (wait_for_ > 0) wait_for_ -= consumed_;
    searched_ -= std::min(searched_, consumed_);
    consumed_ = 0;
    if (input_.size() > limit_) return Close();
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = this->shared_from_this()](asio::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              self->input_.append(self->chunk_, n);
                              self->Pump();
                            });
  }

  // Whether the bytes read since the last scan could end the message: only
  // a termination can, and only a block's '#' can change where. Without
  // this test every read would rescan the message from its start.
  bool MayEnd() const {
    // Looks back over a termination cut in two and over a block header
    // ("#9" and nine digits) whose digits were still coming at the last scan.
    const size_t back = std::max<size_t>(read_termination_.size() - 1, 10);
    const size_t from = std::max(consumed_, searched_ > back ? searched_ - back : 0);
    const std::string_view fresh = std::string_view(input_).substr(from);
    return fresh.find(read_termination_) != std::string_view::npos ||
           fresh.find('#') != std::string_view::npos;
  }

  void Write(bool close) {
    asio::async_write(socket_, asio::buffer(output_),
                      [self = this->shared_from_this(), close](asio::error_code ec, size_t) {
                        if (ec || close) return self->Close();
                        self->Pump();
                      });
  }

  void Close() {
    asio::error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
  }

  Stream socket_;
  asio::steady_timer timer_;
  LineHandler handler_;
  const std::string read_termination_;
  const std::string write_termination_;
  std::unique_ptr<Ticket> ticket_;
  const bool frame_blocks_;
  std::string input_;
  size_t consumed_ = 0;
  size_t wait_for_ = 0;  // frame_blocks_: no message can end before input_ holds this many bytes
  size_t limit_ = kMaxLine;  // input_ beyond this closes the connection
  size_t searched_ = 0;      // frame_blocks_: input_ up to here was looked at
  bool rescan_ = true;       // frame_blocks_: the next look must scan whatever was read
  std::string output_;
  char chunk_[8192];
};

// One client of the recording relay and its own connection to the real
// instrument. Both sockets share the client's strand, so the two directions
// never run at once and the log needs no lock.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(tcp::socket client, const RelaySettings& settings,
               std::shared_ptr<Recorder> recorder, std::unique_ptr<Ticket> ticket)
      : client_(std::move(client)),
        upstream_(client_.get_executor()),
        resolver_(client_.get_executor()),
        timer_(client_.get_executor()),
        settings_(settings),
        recorder_(std::move(recorder)),
        log_(*recorder_, settings.reply_wait),
        commands_(settings.termination, kMaxLine),
        replies_(settings.termination, kMaxRecordedReply),
        ticket_(std::move(ticket)) {}

  ~RelaySession() { Finish(); }

  void Start() {
    timer_.expires_after(settings_.connect_timeout);
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec) return;
      std::fprintf(stderr, "instsim: %s:%u did not answer within the connect timeout\n",
                   self->settings_.host.c_str(), self->settings_.port);
      self->Close();
    });
    resolver_.async_resolve(
        settings_.host, std::to_string(settings_.port),
        [self = shared_from_this()](asio::error_code ec, tcp::resolver::results_type found) {
          if (ec) return self->Unreachable(ec);
          asio::async_connect(self->upstream_, found,
                              [self](asio::error_code ec, const tcp::endpoint&) {
                                if (ec) return self->Unreachable(ec);
                                self->timer_.cancel();
                                self->ReadClient();
                                self->ReadUpstream();
                              });
        });
  }

 private:
  void Unreachable(const asio::error_code& ec) {
    if (!closed_) {
      std::fprintf(stderr, "instsim: cannot reach %s:%u: %s\n", settings_.host.c_str(),
                   settings_.port, ec.message().c_str());
    }
    Close();
  }

  void ReadClient() {
    client_.async_read_some(
        asio::buffer(from_client_), [self = shared_from_this()](asio::error_code ec, size_t n) {
          if (ec) return self->Close();
          std::vector<std::string> lines;
          self->commands_.Feed(std::string_view(self->from_client_, n), lines);
          const auto now = std::chrono::steady_clock::now();
          for (const std::string& line : lines) self->log_.OnCommand(line, now);
          asio::async_write(self->upstream_, asio::buffer(self->from_client_, n),
                            [self](asio::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->ReadClient();
                            });
        });
  }

  void ReadUpstream() {
    upstream_.async_read_some(
        asio::buffer(from_upstream_), [self = shared_from_this()](asio::error_code ec, size_t n) {
          if (ec) return self->Close();
          std::vector<SplitReply> replies;
          self->replies_.Feed(std::string_view(self->from_upstream_, n), replies);
          for (const SplitReply& r : replies) self->log_.OnReply(r);
          asio::async_write(self->client_, asio::buffer(self->from_upstream_, n),
                            [self](asio::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->ReadUpstream();
                            });
        });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    client_.close(ignored);
    upstream_.shutdown(tcp::socket::shutdown_both, ignored);
    upstream_.close(ignored);
    Finish();
  }

  // Records what is left and rewrites the file: once per connection.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    std::vector<SplitReply> replies;
    replies_.Finish(replies);
    for (const SplitReply& r : replies) log_.OnReply(r);
    log_.OnClose();
    try {
      recorder_->Save();
    } catch (const std::string& why) {
      std::fprintf(stderr, "instsim: %s\n", why.c_str());
    }
  }

  tcp::socket client_;
  tcp::socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  const RelaySettings settings_;
  std::shared_ptr<Recorder> recorder_;
  SessionLog log_;
  LineSplitter commands_;
  ReplySplitter replies_;
  std::unique_ptr<Ticket> ticket_;
  bool closed_ = false;
  bool finished_ = false;
  char from_client_[8192];
  char from_upstream_[65536];
};

}  // namespace

Server::Server(std::string listen, unsigned threads)
    : listen_(std::move(listen)),
      thread_count_(threads == 0 ? 1 : threads),
      open_(std::make_shared<std::atomic<unsigned>>(0)) {
  for (unsigned i = 0; i < thread_count_; ++i) {
    // One thread runs each loop: it need not wake another to run a handler.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keep_running_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::io_context& Server::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Server::~Server() { Stop(); }

std::string Server::EndpointText(uint16_t port) const {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(listen_, ec);
  const std::string host = !ec && address.is_v6() ? "[" + listen_ + "]" : listen_;
  return host + ":" + std::to_string(port);
}

uint16_t Server::Listen(uint16_t port, std::function<void(tcp::socket)> on_accept) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(listen_, ec);
  if (ec) throw "cannot listen on '" + listen_ + "': not an IP address";
  auto acceptor = std::make_unique<tcp::acceptor>(*loops_[0]);
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw "cannot listen on " + EndpointText(port) + ": " + ec.message();
  const uint16_t bound = acceptor->local_endpoint().port();
  Accept(*acceptor, std::make_shared<std::function<void(tcp::socket)>>(std::move(on_accept)));
  acceptors_.push_back(std::move(acceptor));
  return bound;
}

void Server::Accept(tcp::acceptor& acceptor,
                    std::shared_ptr<std::function<void(tcp::socket)>> on_accept) {
  acceptor.async_accept(asio::make_strand(NextLoop()),
                        [this, &acceptor, on_accept](asio::error_code ec, tcp::socket socket) {
                          if (ec == asio::error::operation_aborted) return;
                          if (!ec) {
                            asio::error_code ignored;
                            socket.set_option(tcp::no_delay(true), ignored);
                            (*on_accept)(std::move(socket));
                          }
                          Accept(acceptor, on_accept);
                        });
}

uint16_t Server::AddDevice(uint16_t port, std::shared_ptr<Device> device) {
  return AddInstrument(port, InstrumentOf(std::move(device), std::string()));
}

uint16_t Server::AddHandler(uint16_t port, MessageHandler handler, std::string read_termination,
                            std::string write_termination, bool frame_blocks) {
  auto instrument = std::make_shared<Instrument>();
  instrument->handle = std::move(handler);
  instrument->read_termination = std::move(read_termination);
  instrument->write_termination = std::move(write_termination);
  instrument->frame_blocks = frame_blocks;
  return AddInstrument(port, std::move(instrument));
}

uint16_t Server::AddInstrument(uint16_t port, std::shared_ptr<Instrument> instrument) {
  auto open = open_;
  return Listen(port, [instrument, open](tcp::socket socket) {
    std::unique_ptr<Ticket> ticket = Ticket::Take(open);
    if (!ticket) return;  // the socket closes as it goes
    std::make_shared<LineSession<tcp::socket>>(
        std::move(socket), instrument->handle, instrument->read_termination,
        instrument->write_termination, std::move(ticket), instrument->frame_blocks)
        ->Start();
  });
}

Server::Vxi11Ports Server::AddVxi11(
    const std::vector<std::pair<std::string, std::shared_ptr<Instrument>>>& instruments,
    uint16_t core_port) {
  auto service = std::make_shared<Vxi11Service>();
  for (const auto& [name, instrument] : instruments) service->AddInstrument(name, instrument);
  auto open = open_;
  Vxi11Ports ports;
  ports.abort = Listen(0, [service, open](tcp::socket socket) {
    std::unique_ptr<Ticket> ticket = Ticket::Take(open);
    if (ticket) service->ServeAbort(std::move(socket), std::shared_ptr<Ticket>(std::move(ticket)));
  });
  service->set_abort_port(ports.abort);
  ports.core = Listen(core_port, [service, open](tcp::socket socket) {
    std::unique_ptr<Ticket> ticket = Ticket::Take(open);
    if (ticket) service->ServeCore(std::move(socket), std::shared_ptr<Ticket>(std::move(ticket)));
  });
  return ports;
}

namespace {

// The portmapper's TCP side: one record in, its reply out.
class PortmapSession : public RpcStream {
 public:
  PortmapSession(tcp::socket socket, std::shared_ptr<Portmapper> portmapper,
                 std::shared_ptr<void> keep)
      : RpcStream(std::move(socket), 65536, std::move(keep)), portmapper_(std::move(portmapper)) {}

 protected:
  void OnRecord(std::string record) override {
    asio::error_code ec;
    const tcp::endpoint peer = socket().remote_endpoint(ec);
    Finish(portmapper_->Handle(record, !ec && peer.address().is_loopback()));
  }

 private:
  std::shared_ptr<Portmapper> portmapper_;
};

// The portmapper's UDP side: each datagram one call, answered to its sender.
void ServeDatagrams(asio::ip::udp::socket& socket, std::shared_ptr<Portmapper> portmapper) {
  struct Exchange {
    char buffer[8192];
    asio::ip::udp::endpoint from;
    std::string reply;
  };
  auto exchange = std::make_shared<Exchange>();
  socket.async_receive_from(
      asio::buffer(exchange->buffer), exchange->from,
      [&socket, portmapper, exchange](asio::error_code ec, size_t n) {
        if (ec == asio::error::operation_aborted || !socket.is_open()) return;
        if (!ec) {
          exchange->reply = portmapper->Handle(std::string_view(exchange->buffer, n),
                                               exchange->from.address().is_loopback());
          if (!exchange->reply.empty()) {
            asio::error_code ignored;
            socket.send_to(asio::buffer(exchange->reply), exchange->from, 0, ignored);
          }
        }
        ServeDatagrams(socket, portmapper);
      });
}

}  // namespace

uint16_t Server::AddPortmapper(uint16_t port, const std::vector<vxi11::Mapping>& mappings) {
  // A free UDP port may be taken over TCP: then another free port is tried.
  for (int attempt = 1;; ++attempt) {
    try {
      return AddPortmapperOn(port, mappings);
    } catch (const std::string&) {
      if (port != 0 || attempt == 20) throw;
    }
  }
}

uint16_t Server::AddPortmapperOn(uint16_t port, const std::vector<vxi11::Mapping>& mappings) {
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(listen_, ec);
  if (ec) throw "cannot listen on '" + listen_ + "': not an IP address";
  auto datagrams = std::make_unique<asio::ip::udp::socket>(*loops_[0]);
  const asio::ip::udp::endpoint endpoint(address, port);
  datagrams->open(endpoint.protocol(), ec);
  if (!ec) datagrams->bind(endpoint, ec);
  if (ec) throw "cannot bind UDP " + EndpointText(port) + ": " + ec.message();
  const uint16_t bound = datagrams->local_endpoint().port();
  auto portmapper = std::make_shared<Portmapper>(bound);
  for (const vxi11::Mapping& m : mappings) portmapper->Set(m);
  auto open = open_;
  Listen(bound, [portmapper, open](tcp::socket socket) {
    std::unique_ptr<Ticket> ticket = Ticket::Take(open);
    if (!ticket) return;
    std::make_shared<PortmapSession>(std::move(socket), portmapper,
                                     std::shared_ptr<Ticket>(std::move(ticket)))
        ->Start();
  });  // throws before the datagram socket is kept: neither stays bound
  ServeDatagrams(*datagrams, portmapper);
  datagram_sockets_.push_back(std::move(datagrams));
  return bound;
}

uint16_t Server::AddGateway(uint16_t port, DeviceMap devices) {
  auto shared = std::make_shared<const DeviceMap>(std::move(devices));
  auto open = open_;
  return Listen(port, [shared, open](tcp::socket socket) {
    if (++*open > kMaxConnections) {
      --*open;
      return;
    }
    auto ticket = std::make_unique<Ticket>(open);
    auto router = std::make_shared<GatewayRouter>(shared);
    LineHandler handler = [router](std::string_view line) { return router->Handle(line); };
    // The bus carries instsim devices: their block arguments are framed too.
    std::make_shared<LineSession<tcp::socket>>(std::move(socket), std::move(handler), "\n", "\n",
                                               std::move(ticket), /*frame_blocks=*/true)
        ->Start();
  });
}

uint16_t Server::AddRelay(uint16_t port, RelaySettings settings,
                          std::shared_ptr<Recorder> recorder) {
  auto open = open_;
  return Listen(port, [settings, recorder, open](tcp::socket socket) {
    if (++*open > kMaxConnections) {
      --*open;
      return;
    }
    auto ticket = std::make_unique<Ticket>(open);
    std::make_shared<RelaySession>(std::move(socket), settings, recorder, std::move(ticket))
        ->Start();
  });
}

#if defined(__linux__)
std::string Server::AddSerial(std::shared_ptr<Instrument> instrument) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
  char name[128] = {0};
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    const std::string why = std::strerror(errno);
    ::close(master);
    throw "cannot set up a pseudo-terminal: " + why;
  }
  // Held open by instsim, so the master side never reads end-of-file while
  // no client has the terminal open; raw, so bytes pass unchanged.
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (slave < 0 || tcgetattr(slave, &settings) != 0) {
    const std::string why = std::strerror(errno);
    if (slave >= 0) ::close(slave);
    ::close(master);
    throw std::string("cannot open ") + name + ": " + why;
  }
  cfmakeraw(&settings);
  tcsetattr(slave, TCSANOW, &settings);
  held_terminals_.push_back(slave);
  asio::posix::stream_descriptor stream(asio::make_strand(NextLoop()), master);
  ++*open_;
  std::make_shared<LineSession<asio::posix::stream_descriptor>>(
      std::move(stream), instrument->handle, instrument->read_termination,
      instrument->write_termination, std::make_unique<Ticket>(open_), instrument->frame_blocks)
      ->Start();
  return name;
}
#endif

void Server::Start() {
  for (const std::unique_ptr<asio::io_context>& loop : loops_) {
    asio::io_context* running = loop.get();
    threads_.emplace_back([running] { running->run(); });
  }
}

void Server::CatchSignals() {
  signals_ = std::make_unique<asio::signal_set>(*loops_[0], SIGINT, SIGTERM);
  signals_->async_wait([this](asio::error_code ec, int signal) {
    if (ec) return;
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    stop_signal_ = signal;
    woken_.notify_all();
  });
}

int Server::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  woken_.wait(lock, [this] { return stop_requested_; });
  return stop_signal_;
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    woken_.notify_all();
  }
  for (const std::unique_ptr<asio::io_context>& loop : loops_) loop->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  signals_.reset();
  acceptors_.clear();
  datagram_sockets_.clear();
#if defined(__linux__)
  for (const int fd : held_terminals_) ::close(fd);
  held_terminals_.clear();
#endif
  // Destroying a loop destroys the connections its handlers still hold. The
  // listeners' loop goes first: an accept it still holds owns a socket of
  // another loop, while no other loop holds anything of it.
  keep_running_.clear();
  for (std::unique_ptr<asio::io_context>& loop : loops_) loop.reset();
  loops_.clear();
}

}  // namespace instsim
