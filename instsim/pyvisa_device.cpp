/*
 * Runs a simulated instrument from a shared read-only model plus its own mutable state: property
 * values, register bits and error queues, held in vectors that run parallel to the model's lists.
 * A message goes through a fixed chain of lookups, and the first one that takes it decides the
 * answer. Failures meet in RaiseError, which updates registers and queues before choosing a reply.
 * The two public entry points take the mutex, and the private helpers count on it being held.
 */
#include "instsim/pyvisa_device.h"

#include <cmath>

namespace instsim {
namespace {

// Entries an error queue keeps; older ones are dropped first.
constexpr size_t kMaxQueue = 1000;

// Numbers compare across kinds as doubles, so int 2 equals float 2.0, but a string equals only a
// string: "2" is not 2.
bool Equal(const PyValue& a, const PyValue& b) {
  using Kind = PyValue::Kind;
  if (a.kind == Kind::kStr || b.kind == Kind::kStr) {
    return a.kind == b.kind && a.text == b.text;
  }
  const double x = a.kind == Kind::kFloat ? a.number : static_cast<double>(a.integer);
  const double y = b.kind == Kind::kFloat ? b.number : static_cast<double>(b.integer);
  return x == y;
}

// Sets has_reply, so an empty text still counts as a reply, unlike a default Response.
Response Answer(std::string bytes) {
  Response response;
  response.has_reply = true;
  response.bytes = std::move(bytes);
  return response;
}

}  // namespace

PyDevice::PyDevice(std::shared_ptr<const PyDeviceModel> model) : model_(std::move(model)) {
  std::random_device seed;
  // random_device gives 32 bits a call, so two draws are joined to fill the 64-bit seed.
  random_.seed((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (const PyProperty& property : model_->properties) values_.push_back(property.default_value);
  registers_.assign(model_->registers.size(), 0);
  queues_.resize(model_->queues.size());
  // The first of equal messages wins, as in a list read in order.
  for (size_t i = 0; i < model_->dialogues.size(); ++i) {
    dialogues_.emplace(model_->dialogues[i].query, i);
  }
  for (size_t i = 0; i < model_->properties.size(); ++i) {
    // A property without a getter stays out of the map, so asking for it falls through to the
    // command error.
    if (model_->properties[i].getter_query)
      getters_.emplace(*model_->properties[i].getter_query, i);
  }
}

// Must be called with mutex_ held. It does not lock by itself, because std::mutex is not recursive
// and both callers already hold it.
Response PyDevice::RaiseError(ErrorKind kind, const std::optional<std::string>& reply) {
  for (size_t i = 0; i < registers_.size(); ++i) {
    const PyStatusRegister& reg = model_->registers[i];
    // Bits gather until the register is read: an error of 32 followed by one of 4 leaves 36.
    registers_[i] |= kind == ErrorKind::kCommand ? reg.command_error : reg.query_error;
  }
  for (size_t i = 0; i < queues_.size(); ++i) {
    const PyErrorQueue& queue = model_->queues[i];
    const std::optional<std::string>& entry =
        kind == ErrorKind::kCommand ? queue.command_error : queue.query_error;
    // A queue with no text for this kind of error records nothing.
    if (!entry) continue;
    if (queues_[i].size() >= kMaxQueue) queues_[i].pop_front();
    queues_[i].push_back(*entry);
  }
  return reply ? Answer(*reply) : Response();
}

Response PyDevice::QueryError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RaiseError(ErrorKind::kQuery, model_->query_error);
}

// Parses and checks `text`, and writes `value` only at the end, so a refused message leaves the
// old value in place. With no type given it reads setter_query's first field, which must exist;
// Handle calls it only after that template has matched.
bool PyDevice::Set(const PyProperty& property, const std::string& text, PyValue& value) const {
  using Kind = PyValue::Kind;
  // Without a type in specs, the setter's field says what the text is.
  Kind kind = Kind::kStr;
  if (property.type) {
    kind = *property.type;
  } else {
    const char type = property.setter_query->fields[0].type;
    if (std::string_view("eEfFgG%").find(type) != std::string_view::npos && type != 0) {
      kind = Kind::kFloat;
    } else if (std::string_view("bdoxX").find(type) != std::string_view::npos && type != 0) {
      kind = Kind::kInt;
    }
  }
  PyValue parsed;
  parsed.kind = kind;
  switch (kind) {
    case Kind::kFloat: {
      std::string digits = text;
      if (!digits.empty() && digits.back() == '%') digits.pop_back();
      std::optional<double> f = PyFloat(digits);
      if (!f) return false;
      parsed.number = *f;
      break;
    }
    case Kind::kInt: {
      std::optional<int64_t> i = PyInt(text);
      if (!i) return false;
      parsed.integer = *i;
      break;
    }
    case Kind::kStr:
      parsed.text = text;
      break;
  }
  if (kind != Kind::kStr) {
    const double x = kind == Kind::kFloat ? parsed.number : static_cast<double>(parsed.integer);
    // NaN compares false with both bounds and would slip through the range checks below.
    if (std::isnan(x)) return false;
    // Both bounds are inclusive: with max 5, 5 is taken and 5.1 refused.
    if (property.min && x < *property.min) return false;
    if (property.max && x > *property.max) return false;
  }
  // An empty list puts no limit on the value.
  if (!property.valid.empty()) {
    bool found = false;
    for (const PyValue& v : property.valid) found = found || Equal(v, parsed);
    if (!found) return false;
  }
  value = std::move(parsed);
  return true;
}

Response PyDevice::Handle(std::string_view message) {
  const std::string key(message);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto d = dialogues_.find(key); d != dialogues_.end()) {
    const PyDialogue& dialogue = model_->dialogues[d->second];
    if (!dialogue.reply) return Response();
    // A dialogue has no property behind it, so an empty value is passed; the generator advances
    // under the lock.
    return Answer(FormatPy(*dialogue.reply, PyValue(), &random_));
  }
  for (size_t i = 0; i < registers_.size(); ++i) {
    if (model_->registers[i].query != key) continue;
    const int64_t bits = registers_[i];
    // Reading clears the register, so a second query answers 0 until another error comes.
    registers_[i] = 0;
    return Answer(std::to_string(bits));
  }
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (model_->queues[i].query != key) continue;
    if (queues_[i].empty()) return Answer(model_->queues[i].empty);
    // The text is moved out first, since pop_front destroys the element.
    std::string entry = std::move(queues_[i].front());
    queues_[i].pop_front();
    return Answer(std::move(entry));
  }
  if (auto g = getters_.find(key); g != getters_.end()) {
    try {
      return Answer(
          FormatPy(model_->properties[g->second].getter_reply, values_[g->second], &random_));
    } catch (const std::string&) {
      // A value the reply format does not take (a text set where a number is shown).
      return RaiseError(ErrorKind::kCommand, model_->command_error);
    }
  }
  // The first property whose setter template matches settles the message, even if Set then refuses
  // the value; later properties are not tried.
  for (size_t i = 0; i < model_->properties.size(); ++i) {
    const PyProperty& property = model_->properties[i];
    if (!property.setter_query) continue;
    std::optional<std::string> text = MatchPy(*property.setter_query, message);
    if (!text) continue;
    if (!Set(property, *text, values_[i])) {
      // The setter's own error replaces only the reply; registers and queues are raised as for
      // other command errors.
      return RaiseError(ErrorKind::kCommand,
                        property.setter_error ? property.setter_error : model_->command_error);
    }
    if (!property.setter_reply) return Response();
    // literals[0] is the text before the first field, hence the whole reply when there is none.
    return Answer(property.setter_reply->literals[0]);
  }
  return RaiseError(ErrorKind::kCommand, model_->command_error);
}

std::shared_ptr<Instrument> InstrumentOf(std::shared_ptr<PyDevice> device, const PyEom& eom,
                                         std::string name) {
  auto instrument = std::make_shared<Instrument>();
  instrument->name = std::move(name);
  // Both callbacks hold the shared_ptr, so the device lives as long as the instrument does.
  instrument->handle = [device](std::string_view message) { return device->Handle(message); };
  // Seen from the instrument's side: it reads queries and writes responses, so the query ending
  // goes with reading.
  instrument->read_termination = eom.query;
  instrument->write_termination = eom.response;
  instrument->empty_read = [device] { return device->QueryError(); };
  return instrument;
}

}  // namespace instsim
