// Server: instsim's listeners and connections on a pool of threads, one
// event loop per thread: each connection stays on the loop it was given at
// accept, so a request and its reply are handled where its socket's events
// arrive, without handing work from one thread to another. A
// listener serves one device, a gateway of devices, or a recording relay to
// a real instrument; each accepts many connections at once. A connection
// reads one command line, writes its reply whole (after the device's reply
// delay) and only then reads the next, so replies keep their order.
//
// Thread-safety: Add*, Start, CatchSignals and Stop from the thread that
// owns the server; Wait from that thread too. Stop must not be called from a
// connection's handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "instsim/device.h"
#include "instsim/gateway.h"
#include "instsim/instrument.h"
#include "instsim/recorder.h"
#include "vxi11/portmap.h"

namespace instsim {

struct RelaySettings {
  std::string host;  // the real instrument
  uint16_t port = 0;
  std::string termination = "\n";  // ends commands and replies on both sides
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_wait{1000};  // see SessionLog
};

class Server {
 public:
  // `listen`: the address every listener binds (e.g. "127.0.0.1", "::1").
  explicit Server(std::string listen = "127.0.0.1", unsigned threads = 4);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Each binds and listens at once and answers the bound port (`port` 0:
  // any free port). Throws std::string (one line) when it cannot bind.
  uint16_t AddDevice(uint16_t port, std::shared_ptr<Device> device);
  uint16_t AddInstrument(uint16_t port, std::shared_ptr<Instrument> instrument);
  // Any model of a device: `handler` answers each message (its read
  // termination removed); `frame_blocks` as for AddDevice (true there).
  using MessageHandler = std::function<Response(std::string_view)>;
  uint16_t AddHandler(uint16_t port, MessageHandler handler, std::string read_termination,
                      std::string write_termination, bool frame_blocks);
  uint16_t AddGateway(uint16_t port, DeviceMap devices);
  uint16_t AddRelay(uint16_t port, RelaySettings settings, std::shared_ptr<Recorder> recorder);

  // Serves the instruments over VXI-11 by their device names ("inst0",
  // "gpib0,20"): the core channel on `core_port` (0: any free port), the
  // abort channel on a free port. Throws as above.
  struct Vxi11Ports {
    uint16_t core = 0;
    uint16_t abort = 0;
  };
  Vxi11Ports AddVxi11(
      const std::vector<std::pair<std::string, std::shared_ptr<Instrument>>>& instruments,
      uint16_t core_port = 0);
  // Answers portmapper calls on `port` over TCP and UDP (0: a free port, the
  // same for both) with `mappings` besides its own. Throws as above when
  // either cannot be bound; then neither is.
  uint16_t AddPortmapper(uint16_t port, const std::vector<vxi11::Mapping>& mappings);

#if defined(__linux__)
  // Serves the instrument on a new pseudo-terminal in raw mode and answers
  // the path clients open ("/dev/pts/3"). Throws as above.
  std::string AddSerial(std::shared_ptr<Instrument> instrument);
#endif

  // Runs the threads. REQUIRES: not started yet.
  void Start();
  // From now on SIGINT and SIGTERM end Wait.
  void CatchSignals();
  // Blocks until Stop or a caught signal; answers the signal (0: Stop).
  int Wait();
  // Closes every listener and connection and joins the threads. Idempotent.
  void Stop();

  // "127.0.0.1:5025" or "[::1]:5025" for a bound port.
  std::string EndpointText(uint16_t port) const;

 private:
  uint16_t AddPortmapperOn(uint16_t port, const std::vector<vxi11::Mapping>& mappings);
  uint16_t Listen(uint16_t port, std::function<void(asio::ip::tcp::socket)> on_accept);
  void Accept(asio::ip::tcp::acceptor& acceptor,
              std::shared_ptr<std::function<void(asio::ip::tcp::socket)>> on_accept);

  const std::string listen_;
  // The loop of the next connection, round robin over loops_.
  asio::io_context& NextLoop();

  const unsigned thread_count_;
  // One per thread. loops_[0] also holds the listeners, datagram sockets and
  // signals. Each is kept running by its guard until Stop.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::atomic<unsigned> next_loop_{0};
  std::shared_ptr<std::atomic<unsigned>> open_;  // connections open, over all listeners
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<asio::ip::udp::socket>> datagram_sockets_;
  std::vector<int> held_terminals_;  // pseudo-terminals' client sides, held open
  std::unique_ptr<asio::signal_set> signals_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stop_requested_ = false;
  int stop_signal_ = 0;
  bool stopped_ = false;
};

}  // namespace instsim
