// PyDevice: the state of one resource of a pyvisa-sim file (its property
// values, status registers and error queues) and the handling of one
// message at a time as pyvisa-sim describes it: a message is compared whole
// with the dialogues, then the register and queue queries, the getters and
// the setters; anything else is a command error.
//
// Thread-safe: Handle may be called from any connection's thread; each call
// is handled whole before the next begins.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "instsim/device.h"
#include "instsim/instrument.h"
#include "instsim/pyvisa_file.h"

namespace instsim {

class PyDevice {
 public:
  explicit PyDevice(std::shared_ptr<const PyDeviceModel> model);
  PyDevice(const PyDevice&) = delete;
  PyDevice& operator=(const PyDevice&) = delete;

  // Handles one message as read (the eom already removed).
  Response Handle(std::string_view message);
  // A read with nothing to answer (where the transport shows reads): the
  // query error's reply, registers and queues.
  Response QueryError();

  const PyDeviceModel& model() const { return *model_; }

 private:
  enum class ErrorKind { kCommand, kQuery };
  // Raises the bits and entries of `kind`; answers its reply, if any.
  Response RaiseError(ErrorKind kind, const std::optional<std::string>& reply);
  bool Set(const PyProperty& property, const std::string& text, PyValue& value) const;

  const std::shared_ptr<const PyDeviceModel> model_;
  std::mutex mutex_;
  std::vector<PyValue> values_;  // one per property
  std::vector<int64_t> registers_;
  std::vector<std::deque<std::string>> queues_;
  // Exact messages of the dialogues and getters, to their index.
  std::unordered_map<std::string, size_t> dialogues_;
  std::unordered_map<std::string, size_t> getters_;
  std::mt19937_64 random_;
};

// A resource's device served as an instrument with its resource's eom
// (messages are pyvisa-sim's, not SCPI: no block framing, no status byte
// beyond message-available).
std::shared_ptr<Instrument> InstrumentOf(std::shared_ptr<PyDevice> device, const PyEom& eom,
                                         std::string name);

}  // namespace instsim
