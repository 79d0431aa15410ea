/*
 * Runs one simulated instrument from its DeviceModel. HandleMessage splits a message into units,
 * takes the lock and offers each unit to dialogues, common commands, traces and properties, in
 * that order, until one claims it. The handlers share the property values, error queue, dialogue
 * turns and random generator, and need the lock to be held already because the mutex is not
 * recursive. Handle then locks again to update the status, and calls the service request listener
 * with no lock held.
 */
#include "instsim/device.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace instsim {

const char kErrorUndefinedHeader[] = "-113,\"Undefined header\"";
const char kErrorDataOutOfRange[] = "-222,\"Data out of range\"";
const char kErrorMissingParameter[] = "-109,\"Missing parameter\"";
const char kErrorInvalidBlock[] = "-161,\"Invalid block data\"";
const char kErrorQueueOverflow[] = "-350,\"Queue overflow\"";
const char kNoError[] = "0,\"No error\"";

namespace {

constexpr double kPi = 3.14159265358979323846;

// The margin is relative: 0.1 + 0.2 counts as 0.3, while 0 equals nothing but 0.
bool SameValue(double a, double b) {
  return a == b || std::fabs(a - b) <= 1e-12 * std::max(std::fabs(a), std::fabs(b));
}

bool MatchWord(const Mnemonic& word, std::string_view text) {
  HeaderPattern one;
  one.mnemonics = {word};
  return MatchHeader(one, text);
}

std::string Unquote(const std::string& text) {
  // Two characters are required so that a lone quote is not taken as both ends.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

// The turns are sized from model_, not from the parameter, which has been moved from by then; this
// relies on model_ being declared first in the class.
Device::Device(DeviceModel model)
    : model_(std::move(model)), dialogue_turns_(model_.dialogues.size(), 0) {
  if (model_.seed) {
    // A seed in the model makes the noise repeat from run to run for the same messages.
    random_.seed(*model_.seed);
  } else {
    std::random_device seed;
    random_.seed((static_cast<uint64_t>(seed()) << 32) ^ seed());
  }
  values_.resize(model_.properties.size());
  Reset();
}

// Serves both construction and *RST. The error queue, the status and the dialogue turns are left
// alone, and values_ must already hold one entry per property.
void Device::Reset() {
  for (size_t i = 0; i < model_.properties.size(); ++i) {
    values_[i].number = model_.properties[i].default_number;
    values_[i].text = model_.properties[i].default_text;
  }
}

Response Device::Handle(std::string_view message) {
  Response response = HandleMessage(message);
  bool service_request = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service_request = status_.UpdateServiceRequest(!errors_.empty(), false);
  }
  // Called after the lock is released, so a listener can call SerialPoll, which takes the same
  // mutex, without a deadlock.
  if (service_request && on_service_request_) on_service_request_();
  return response;
}

uint8_t Device::SerialPoll(bool message_available) {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_.SerialPoll(!errors_.empty(), message_available);
}

void Device::SetServiceRequestListener(std::function<void()> listener) {
  on_service_request_ = std::move(listener);
}

Response Device::HandleMessage(std::string_view message) {
  Response response;
  std::vector<CommandLine> units = SplitMessage(message);
  if (units.empty()) return response;
  std::lock_guard<std::mutex> lock(mutex_);
  // A recorded session holds compound messages as they were sent.
  if (units.size() > 1 && HandleDialogue(SplitCommand(message), response)) return response;
  if (units.size() == 1) {
    HandleUnit(units[0], response);
    return response;
  }
  std::string path;
  std::string joined;
  bool answered = false;
  for (CommandLine& unit : units) {
    unit.header = ResolvePath(path, unit.header);
    Response one;
    const bool ok = HandleUnit(unit, one);
    if (one.has_reply) {
      if (answered) joined += ';';
      joined += one.bytes;
      answered = true;
      // The joined reply waits for its slowest part, not for the sum: 100 ms and 300 ms give 300
      // ms.
      response.delay = std::max(response.delay, one.delay);
      response.close = response.close || one.close;
    }
    // Replies already joined are still sent: a good query, an unknown header and another query
    // give the first answer alone.
    if (!ok) break;
  }
  response.has_reply = answered;
  response.bytes = std::move(joined);
  return response;
}

// The || chain stops at the first handler that claims the unit, so a dialogue can replace a
// built-in answer such as *IDN? or a property's.
bool Device::HandleUnit(const CommandLine& command, Response& response) {
  bool command_error = false;
  if (HandleDialogue(command, response) || HandleCommon(command, response) ||
      HandleTrace(command, response) || HandleProperty(command, response, command_error)) {
    return !command_error;
  }
  if (!command_error) PushError(kErrorUndefinedHeader);
  return false;
}

void Device::Reply(Response& response, std::string bytes) const {
  response.has_reply = true;
  response.bytes = std::move(bytes);
  response.delay = model_.reply_delay;
}

bool Device::HandleDialogue(const CommandLine& command, Response& response) {
  // Normalized in the same way as the dialogue text in the device file reader, so both sides
  // compare in one form. The +1 skips the separator: for "VOLT 5" the header takes 4 characters
  // and the argument starts at index 5.
  const std::string argument = [&] {
    const std::string normalized = NormalizeCommand(command.header + " " + command.argument);
    return normalized.size() > command.header.size() ? normalized.substr(command.header.size() + 1)
                                                     : std::string();
  }();
  for (size_t i = 0; i < model_.dialogues.size(); ++i) {
    const DialogueModel& dialogue = model_.dialogues[i];
    if (dialogue.argument != argument || !MatchHeader(dialogue.header, command.header)) continue;
    for (const std::string& error : dialogue.errors) PushError(error);
    if (!dialogue.replies.empty()) {
      size_t& turn = dialogue_turns_[i];
      // With two replies the turn goes 0, 1, 2 and stops there; 2 is clamped to index 1, so the
      // last reply repeats from then on.
      Reply(response, dialogue.replies[std::min(turn, dialogue.replies.size() - 1)]);
      if (turn < dialogue.replies.size()) ++turn;
      if (dialogue.delay) response.delay = *dialogue.delay;
      response.close = dialogue.close;
    }
    return true;
  }
  return false;
}

bool Device::HandleCommon(const CommandLine& command, Response& response) {
  static const HeaderPattern kErrorNext = CompileHeader("SYSTem:ERRor[:NEXT]?");
  static const HeaderPattern kErrorCount = CompileHeader("SYSTem:ERRor:COUNt?");
  const std::string header = ToUpper(command.header);
  StatusModel::Outcome status;
  // The status model is told only whether errors are queued; clearing the queue and adding to it
  // are done here from its outcome.
  if (status_.Handle(header, command.argument, !errors_.empty(), false, &status)) {
    if (status.clear_errors) errors_.clear();
    if (status.error == -109) PushError(kErrorMissingParameter);
    if (status.error == -222) PushError(kErrorDataOutOfRange);
    if (status.has_reply) Reply(response, status.reply);
  } else if (header == "*IDN?") {
    Reply(response, model_.identity);
  } else if (header == "*RST") {
    Reset();
  } else if (MatchHeader(kErrorNext, command.header)) {
    if (errors_.empty()) {
      Reply(response, kNoError);
    } else {
      Reply(response, errors_.front());
      errors_.pop_front();
    }
  } else if (MatchHeader(kErrorCount, command.header)) {
    Reply(response, std::to_string(errors_.size()));
  } else {
    return false;
  }
  return true;
}

bool Device::HandleTrace(const CommandLine& command, Response& response) {
  for (const TraceModel& trace : model_.traces) {
    for (const HeaderPattern& query : trace.queries) {
      if (!MatchHeader(query, command.header)) continue;
      Reply(response, Trace(trace));
      return true;
    }
  }
  return false;
}

bool Device::HandleProperty(const CommandLine& command, Response& response, bool& command_error) {
  for (size_t i = 0; i < model_.properties.size(); ++i) {
    const PropertyModel& property = model_.properties[i];
    if (!MatchHeaderIgnoringQuery(property.pattern, command.header)) continue;
    // A match without the needed access ends the search, even if a later property would match too.
    if (command.query ? !property.readable : !property.writable) return false;  // -113
    if (command.query) {
      Reply(response, FormatProperty(i));
    } else {
      command_error = !SetProperty(i, command.argument);
    }
    return true;
  }
  return false;
}

// False makes HandleMessage drop the units that follow. A value out of range queues an error,
// leaves the old value in place and returns true, so later units still run.
bool Device::SetProperty(size_t index, const std::string& argument) {
  const PropertyModel& property = model_.properties[index];
  Value& value = values_[index];
  if (argument.empty()) {
    PushError(kErrorMissingParameter);
    return false;
  }
  switch (property.type) {
    case ValueType::kDouble:
    case ValueType::kInt: {
      std::optional<double> number;
      const std::string word = ToUpper(argument);
      // Without a min, MIN takes the smallest listed value, so 1 for the values 1, 10, 100. With
      // neither, the number stays empty and is refused as out of range.
      if (word == "MIN" || word == "MINIMUM") {
        number = property.min             ? property.min
                 : property.valid.empty() ? std::nullopt
                                          : std::optional<double>(*std::min_element(
                                                property.valid.begin(), property.valid.end()));
      } else if (word == "MAX" || word == "MAXIMUM") {
        number = property.max             ? property.max
                 : property.valid.empty() ? std::nullopt
                                          : std::optional<double>(*std::max_element(
                                                property.valid.begin(), property.valid.end()));
      } else if (word == "DEF" || word == "DEFAULT") {
        number = property.default_number;
      } else {
        number = ParseNumber(argument);
      }
      bool ok = number.has_value();
      if (ok && property.type == ValueType::kInt) {
        // Above 2^53 a double no longer holds every whole number.
        ok = *number == std::floor(*number) && std::fabs(*number) <= 9007199254740992.0;
      }
      if (ok && property.min) ok = *number >= *property.min;
      if (ok && property.max) ok = *number <= *property.max;
      if (ok && !property.valid.empty()) {
        ok = std::any_of(property.valid.begin(), property.valid.end(),
                         [&](double v) { return SameValue(v, *number); });
      }
      if (!ok) {
        PushError(kErrorDataOutOfRange);
        return true;
      }
      value.number = *number;
      return true;
    }
    case ValueType::kBool: {
      std::optional<bool> truth = ParseBool(argument);
      if (!truth) {
        PushError(kErrorDataOutOfRange);
        return true;
      }
      value.number = *truth ? 1 : 0;
      return true;
    }
    case ValueType::kEnum:
      for (size_t w = 0; w < property.words.size(); ++w) {
        if (MatchWord(property.words[w], Unquote(argument))) {
          // The index is the value: FormatProperty looks up the short form with it, and Trace
          // compares it with binary_word.
          value.number = static_cast<double>(w);
          return true;
        }
      }
      PushError(kErrorDataOutOfRange);
      return true;
    case ValueType::kString:
      value.text = Unquote(argument);
      return true;
    case ValueType::kBlock: {
      std::optional<std::string_view> payload = BlockPayload(argument);
      if (!payload) {
        PushError(kErrorInvalidBlock);
        return false;
      }
      value.text = std::string(*payload);
      return true;
    }
  }
  return true;
}

std::string Device::FormatProperty(size_t index) const {
  const PropertyModel& property = model_.properties[index];
  const Value& value = values_[index];
  switch (property.type) {
    case ValueType::kDouble:
    case ValueType::kInt:
      if (!property.format.empty()) return FormatNumberWith(property.format, value.number);
      return FormatNumber(value.number);
    case ValueType::kBool:
      return value.number != 0 ? "1" : "0";
    case ValueType::kEnum:
      return property.words[static_cast<size_t>(value.number)].short_form;
    case ValueType::kString:
      return "\"" + value.text + "\"";
    case ValueType::kBlock:
      return WrapBlock(value.text);
  }
  return std::string();
}

double Device::Resolve(const NumberSource& source) const {
  return source.property >= 0 ? values_[static_cast<size_t>(source.property)].number
                              : source.constant;
}

double Device::Noise(double amount) {
  // Returns before drawing, so a trace without noise does not shift the random sequence of the
  // others.
  if (amount <= 0) return 0;
  std::uniform_real_distribution<double> uniform(-amount, amount);
  return uniform(random_);
}

std::string Device::Trace(const TraceModel& trace) {
  std::vector<double> values;
  if (trace.kind == TraceKind::kValues) {
    for (const NumberSource& item : trace.items)
      values.push_back(Resolve(item) + Noise(trace.noise));
  } else {
    const double wanted = std::floor(Resolve(trace.points));
    // The device file reader can check a constant count but not one taken from a property, so it
    // is bounded here: 2.7 gives 2 and -1 gives 0.
    const size_t points =
        wanted <= 0 ? 0 : static_cast<size_t>(std::min(wanted, double{kMaxTracePoints}));
    values.reserve(points);
    for (size_t i = 0; i < points; ++i) {
      const double x = static_cast<double>(i);
      // The periods spread over all points, with the end of the last period left out: 4 points, 1
      // period, amplitude 2 and offset 1 give about 1, 3, 1, -1 before noise.
      const double base =
          trace.kind == TraceKind::kSine
              ? trace.offset + trace.amplitude * std::sin(2 * kPi * trace.periods * x /
                                                          static_cast<double>(points))
              : trace.start + trace.step * x;
      values.push_back(base + Noise(trace.noise));
    }
  }
  // A trace with a block is sent as binary unless it names an enum property that currently holds
  // another word.
  const bool binary = trace.block && (trace.binary_property < 0 ||
                                      values_[static_cast<size_t>(trace.binary_property)].number ==
                                          static_cast<double>(trace.binary_word));
  if (binary) return EncodeBlock(values, *trace.block);
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out +=
        trace.format.empty() ? FormatNumber(values[i]) : FormatNumberWith(trace.format, values[i]);
  }
  return out;
}

void Device::PushError(const std::string& entry) {
  // Done before the size check, so the status also records an error that finds no room. atoi stops
  // at the comma, giving -113 for an undefined header.
  status_.RaiseError(std::atoi(entry.c_str()));
  // With a size of 3 and A, B, C queued, a fourth error leaves A, B and the overflow entry. back()
  // needs an entry to exist, which the reader's minimum size of 1 provides.
  if (errors_.size() >= model_.error_queue_size) {
    // A full queue keeps its oldest entries and says that it overflowed.
    errors_.back() = kErrorQueueOverflow;
    return;
  }
  errors_.push_back(entry);
}

}  // namespace instsim
