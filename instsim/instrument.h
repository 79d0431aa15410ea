// Instrument: what a transport serves, whatever model stands behind it. A
// transport (raw socket, VXI-11 link, pseudo-terminal) hands it one command
// line at a time and writes what comes back; the status hooks are optional,
// so a model without a status byte can be served too.
//
// The functions are called from any transport thread at once: the model
// behind them must be thread-safe (Device is).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "instsim/device.h"

namespace instsim {

struct Instrument {
  std::string name;  // for messages: the device file
  std::function<Response(std::string_view)> handle;
  std::string read_termination = "\n";
  std::string write_termination = "\n";
  // A definite-length block in a message is taken by its length, so a
  // termination byte inside it does not end the message.
  bool frame_blocks = false;
  // A read with no reply waiting, where the transport sees reads (VXI-11):
  // what the model answers then, if anything; empty: the read waits.
  std::function<Response()> empty_read;
  // A serial poll given whether the transport holds a reply; empty: the
  // status byte is only the message-available bit.
  std::function<uint8_t(bool message_available)> serial_poll;
  // Installs the one function to call when the model raises a service
  // request; empty: it never does.
  std::function<void(std::function<void()>)> watch_service_requests;
};

// A device file's device served as an instrument (the device is shared).
inline std::shared_ptr<Instrument> InstrumentOf(std::shared_ptr<Device> device, std::string name) {
  auto instrument = std::make_shared<Instrument>();
  instrument->name = std::move(name);
  instrument->handle = [device](std::string_view line) { return device->Handle(line); };
  instrument->read_termination = device->model().read_termination;
  instrument->write_termination = device->model().write_termination;
  instrument->frame_blocks = true;
  instrument->serial_poll = [device](bool mav) { return device->SerialPoll(mav); };
  instrument->watch_service_requests = [device](std::function<void()> listener) {
    device->SetServiceRequestListener(std::move(listener));
  };
  return instrument;
}

}  // namespace instsim
