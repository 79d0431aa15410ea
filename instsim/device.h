// Device: one simulated instrument's state (property values, the error
// queue, the place in each dialogue's replies, the noise generator) and the
// handling of one program message at a time: its units ("VOLT 1;CURR?")
// in order, the replies of its queries joined by ';' into one reply.
//
// Thread-safe: Handle may be called from any connection's thread; each call
// is handled whole before the next begins, so two connections never see a
// half-applied command.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "instsim/device_file.h"
#include "instsim/status_model.h"

namespace instsim {

// What a connection does after a command.
struct Response {
  bool has_reply = false;
  std::string bytes;                   // the reply, without the write termination
  bool close = false;                  // write `bytes` without termination, then close
  std::chrono::milliseconds delay{0};  // wait this long before writing
};

class Device {
 public:
  explicit Device(DeviceModel model);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Handles one program message as read (the read termination already
  // removed). A dialogue that matches the whole message answers it as it
  // is; otherwise each unit is handled in turn until one raises a command
  // error (-1xx), which drops the rest of the message, as instruments do.
  Response Handle(std::string_view message);

  const DeviceModel& model() const { return model_; }

  // A serial poll (readstb): the status byte with RQS, which the poll
  // clears. `message_available`: the caller's transport holds a reply.
  uint8_t SerialPoll(bool message_available);
  // Called, outside the device's lock, each time a service request is
  // raised (an enabled status bit rose). Set before serving.
  void SetServiceRequestListener(std::function<void()> listener);

 private:
  struct Value {
    double number = 0;  // double, int, bool (0/1), enum (word index)
    std::string text;   // string
  };

  // Handle without the status update that follows it.
  Response HandleMessage(std::string_view message);
  // Each Handle* answers whether the unit was theirs; a reply goes to
  // `response`. HandleUnit answers false when the unit raised a command error.
  bool HandleUnit(const CommandLine& command, Response& response);
  bool HandleDialogue(const CommandLine& command, Response& response);
  bool HandleCommon(const CommandLine& command, Response& response);
  bool HandleTrace(const CommandLine& command, Response& response);
  // `command_error`: set when the unit raised one.
  bool HandleProperty(const CommandLine& command, Response& response, bool& command_error);
  // False when the argument raised a command error (missing, not a block).
  bool SetProperty(size_t index, const std::string& argument);
  std::string FormatProperty(size_t index) const;
  std::string Trace(const TraceModel& trace);
  double Resolve(const NumberSource& source) const;
  double Noise(double amount);
  void PushError(const std::string& entry);
  void Reply(Response& response, std::string bytes) const;
  void Reset();

  const DeviceModel model_;
  std::mutex mutex_;
  std::vector<Value> values_;           // one per property
  std::deque<std::string> errors_;      // oldest first
  std::vector<size_t> dialogue_turns_;  // replies given, per dialogue
  std::mt19937_64 random_;
  StatusModel status_;
  std::function<void()> on_service_request_;
};

// The error queue entries the device itself raises.
extern const char kErrorUndefinedHeader[];   // -113,"Undefined header"
extern const char kErrorDataOutOfRange[];    // -222,"Data out of range"
extern const char kErrorMissingParameter[];  // -109,"Missing parameter"
extern const char kErrorInvalidBlock[];      // -161,"Invalid block data"
extern const char kErrorQueueOverflow[];     // -350,"Queue overflow"
extern const char kNoError[];                // 0,"No error"

}  // namespace instsim
