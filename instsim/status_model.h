// StatusModel: an instrument's IEEE 488.2 status reporting. The standard
// event status register (ESR) collects events (operation complete and the
// four error kinds, each raised by the error that belongs to it); the event
// status enable register (ESE) picks the events that set the event summary
// bit (ESB) of the status byte; the service request enable register (SRE)
// picks the status byte bits that request service. The status byte holds
// the error queue bit, message available (MAV), ESB and, in bit 6, RQS for a
// serial poll or MSS for *STB?.
//
// The error queue and the output queue are not kept here: their owners pass
// whether they hold anything. A service request is raised on the rising
// edge of the enabled summary and stays latched (RQS) until a serial poll
// reads it or *CLS clears the events.
//
// Not thread-safe: its owner (a Device) serialises every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace instsim {

class StatusModel {
 public:
  // Event status register bits.
  static constexpr uint8_t kOperationComplete = 0x01;
  static constexpr uint8_t kQueryError = 0x04;
  static constexpr uint8_t kDeviceError = 0x08;
  static constexpr uint8_t kExecutionError = 0x10;
  static constexpr uint8_t kCommandError = 0x20;
  // Status byte bits.
  static constexpr uint8_t kErrorQueue = 0x04;
  static constexpr uint8_t kMessageAvailable = 0x10;
  static constexpr uint8_t kEventSummary = 0x20;
  static constexpr uint8_t kRequestService = 0x40;

  // What a status command did.
  struct Outcome {
    bool has_reply = false;
    std::string reply;
    bool clear_errors = false;  // *CLS: the owner empties its error queue
    int error = 0;              // nonzero: the owner queues this error (-109, -222)
  };

  // The ESR bit of an error queue entry's code: -1xx command, -2xx
  // execution, -3xx (and positive, device-specific codes) device, -4xx query.
  static uint8_t EventOfError(int code);

  // Records the event of an error the owner queued.
  void RaiseError(int code) { esr_ |= EventOfError(code); }
  void RaiseEvents(uint8_t bits) { esr_ |= bits; }

  // Handles *ESE, *ESE?, *ESR?, *SRE, *SRE?, *STB?, *OPC, *OPC?, *WAI and
  // *CLS (`header` upper case, `argument` as given). False for any other
  // header.
  bool Handle(std::string_view header, std::string_view argument, bool errors_queued,
              bool message_available, Outcome* outcome);

  // The status byte with MSS in bit 6 (what *STB? answers); reads nothing away.
  uint8_t StatusByte(bool errors_queued, bool message_available) const;
  // A serial poll: the status byte with RQS in bit 6, which the poll clears.
  uint8_t SerialPoll(bool errors_queued, bool message_available);
  // After anything that may have changed the status: true when a service
  // request has just been raised (the enabled summary rose from none).
  bool UpdateServiceRequest(bool errors_queued, bool message_available);

  uint8_t esr() const { return esr_; }
  uint8_t ese() const { return ese_; }
  uint8_t sre() const { return sre_; }

 private:
  uint8_t Summary(bool errors_queued, bool message_available) const;

  uint8_t esr_ = 0;
  uint8_t ese_ = 0;
  uint8_t sre_ = 0;
  bool requesting_ = false;  // RQS: raised and not yet polled
  bool summary_was_set_ = false;
};

}  // namespace instsim
