/*
 * Holds the event and enable registers of one instrument and answers the status commands from
 * them. Summary combines the owner's two queue flags with the enabled events; StatusByte and
 * SerialPoll then add their own meaning of bit 6. UpdateServiceRequest compares the enabled
 * summary with the one it saw last, so the owner has to call it after each change, also after one
 * that lowers the summary. Handle changes registers but does not make that call itself.
 */
#include "instsim/status_model.h"

#include <cmath>
#include <cstdlib>

#include "instsim/scpi.h"

namespace instsim {
namespace {

constexpr int kMissingParameter = -109;
constexpr int kDataOutOfRange = -222;

// A register value 0..255 (a decimal number that rounds to it), or -1.
int RegisterValue(std::string_view argument) {
  std::optional<double> n = ParseNumber(argument);
  if (!n) return -1;
  // Rounding comes before the range check: 255.4 becomes 255 and is accepted, 255.5 becomes 256
  // and is refused.
  const double rounded = std::round(*n);
  if (rounded < 0 || rounded > 255) return -1;
  return static_cast<int>(rounded);
}

}  // namespace

// Codes outside the three tested ranges, such as -50, -310, -500 or 201, fall through to a device
// error. Code 0 means no error and sets no bit.
uint8_t StatusModel::EventOfError(int code) {
  if (code <= -100 && code > -200) return kCommandError;
  if (code <= -200 && code > -300) return kExecutionError;
  if (code <= -400 && code > -500) return kQueryError;
  if (code == 0) return 0;
  return kDeviceError;
}

// Leaves bit 6 clear, because its meaning depends on the caller.
uint8_t StatusModel::Summary(bool errors_queued, bool message_available) const {
  uint8_t stb = 0;
  if (errors_queued) stb |= kErrorQueue;
  if (message_available) stb |= kMessageAvailable;
  if ((esr_ & ese_) != 0) stb |= kEventSummary;
  return stb;
}

uint8_t StatusModel::StatusByte(bool errors_queued, bool message_available) const {
  const uint8_t stb = Summary(errors_queued, message_available);
  // Bit 6 is masked out so that the master summary cannot depend on itself. With an error queued
  // and an enable value of 4, the result is 4 + 64 = 68.
  const bool mss = (stb & sre_ & ~kRequestService) != 0;
  return static_cast<uint8_t>(stb | (mss ? kRequestService : 0));
}

uint8_t StatusModel::SerialPoll(bool errors_queued, bool message_available) {
  // Done first, so that a rise nobody has noticed yet still shows in this poll.
  UpdateServiceRequest(errors_queued, message_available);
  const uint8_t stb = Summary(errors_queued, message_available);
  const bool rqs = requesting_;
  // summary_was_set_ stays as it is: a cause that persists after the poll does not raise a second
  // request.
  requesting_ = false;
  return static_cast<uint8_t>(stb | (rqs ? kRequestService : 0));
}

bool StatusModel::UpdateServiceRequest(bool errors_queued, bool message_available) {
  const bool set = (Summary(errors_queued, message_available) & sre_ & ~kRequestService) != 0;
  const bool rose = set && !summary_was_set_;
  // Stored on a fall as well, or the next rise would go unnoticed.
  summary_was_set_ = set;
  if (rose) requesting_ = true;
  return rose;
}

bool StatusModel::Handle(std::string_view header, std::string_view argument, bool errors_queued,
                         bool message_available, Outcome* outcome) {
  *outcome = Outcome();
  // A missing or refused value reports an error and leaves the register as it was.
  const auto set_register = [&](uint8_t* reg) {
    if (argument.empty()) {
      outcome->error = kMissingParameter;
      return;
    }
    const int value = RegisterValue(argument);
    if (value < 0) {
      outcome->error = kDataOutOfRange;
      return;
    }
    *reg = static_cast<uint8_t>(value);
  };
  const auto reply = [&](unsigned value) {
    outcome->has_reply = true;
    outcome->reply = std::to_string(value);
  };
  if (header == "*ESE") {
    set_register(&ese_);
  } else if (header == "*ESE?") {
    reply(ese_);
  } else if (header == "*ESR?") {
    reply(esr_);
    // Reading clears the events, so the reply has to be formed first.
    esr_ = 0;
  } else if (header == "*SRE") {
    set_register(&sre_);
    sre_ &= static_cast<uint8_t>(~kRequestService);  // bit 6 cannot be enabled
  } else if (header == "*SRE?") {
    reply(sre_);
  } else if (header == "*STB?") {
    reply(StatusByte(errors_queued, message_available));
  } else if (header == "*OPC") {
    // Every command completes before the next is read: complete at once.
    esr_ |= kOperationComplete;
  } else if (header == "*OPC?") {
    reply(1);
  } else if (header == "*WAI") {
    // Nothing pending to wait for.
  } else if (header == "*CLS") {
    // The enable registers survive *CLS. The error queue belongs to the owner, which empties it
    // when it sees clear_errors.
    esr_ = 0;
    requesting_ = false;
    outcome->clear_errors = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace instsim
