// Vxi11Service: instsim's VXI-11 server. Each instrument is a device a
// client reaches by name over the core channel ("inst0", "gpib0,20"), with a
// link of its own per create_link: what a link writes is cut into command
// lines (at the instrument's read termination, or at END) and handed to the
// instrument; its replies wait on that link alone until device_read takes
// them (END after a reply's last byte, or earlier at the termination
// character or the requested size), so two clients never see each other's
// replies. A device's lock is held by one link at a time; calls of other
// links wait for it up to their lock timeout (with the wait-lock flag) or
// fail with error 11. The abort channel ends a read or lock wait in
// progress (error 23); the interrupt channel carries device_intr_srq to the
// client's callback server when the instrument raises a service request and
// the link enabled it.
//
// Ownership: the service is shared by its connections (each holds it);
// the instruments are shared with the other transports.
// Thread-safety: AddInstrument and set_abort_port before serving; ServeCore
// and ServeAbort from any thread (each connection then runs on its socket's
// strand); the shared tables have their own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "asio.hpp"
#include "instsim/instrument.h"

namespace instsim {

struct Vxi11Settings {
  uint32_t max_recv_size = 1 << 20;  // what create_link announces
  size_t max_links = 256;            // over all connections
  size_t max_input = 1 << 20;        // a command line longer than this is refused (error 9)
};

class Vxi11Service {
 public:
  explicit Vxi11Service(Vxi11Settings settings = {});
  ~Vxi11Service();
  Vxi11Service(const Vxi11Service&) = delete;
  Vxi11Service& operator=(const Vxi11Service&) = delete;

  // `name` is matched without regard to case. REQUIRES: not serving yet.
  void AddInstrument(const std::string& name, std::shared_ptr<Instrument> instrument);
  void set_abort_port(uint16_t port);

  // Serves a connected socket until the peer closes it or its loop stops.
  // `keep` is held while the connection lives.
  void ServeCore(asio::ip::tcp::socket socket, std::shared_ptr<void> keep);
  void ServeAbort(asio::ip::tcp::socket socket, std::shared_ptr<void> keep);

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

}  // namespace instsim
