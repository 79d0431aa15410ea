/*
 * Turns the YAML text of a device file into a checked DeviceModel, or throws at the first problem,
 * naming the file and line. ParseDeviceFile loads the YAML and gives the root to a Reader, whose
 * Read walks the sections and passes every list item to the method for its kind. Those methods
 * check a node before using it and call Fail, which does not return, when it is wrong. Properties
 * are read before traces, because a trace refers to properties by command and stores their
 * positions. The Reader itself holds nothing but the file name.
 */
#include "instsim/device_file.h"

#include <cmath>
#include <set>

#include <yaml-cpp/yaml.h>

#include "instsim/base64.h"
#include "yamlfile/file_text.h"
#include "yamlfile/problems.h"

namespace instsim {
namespace {

// Reads one device file, failing with "<file>:<line>: <reason>".
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  DeviceModel Read(const YAML::Node& root);

 private:
  [[noreturn]] void Fail(const YAML::Node& at, const std::string& why) const {
    const int line = at.Mark().is_null() ? 0 : at.Mark().line + 1;
    FailAt(line, why);
  }
  [[noreturn]] void FailAt(int line, const std::string& why) const {
    // What the file says (keys, words) is quoted so that the message stays one line.
    throw yamlfile::Problem(file_, line, why, yamlfile::Shown::kOneLine);
  }
  // Kept in the model's entries, so that a later message can point back to an earlier one, as the
  // check for repeated properties does.
  static int LineOf(const YAML::Node& node) {
    return node.Mark().is_null() ? 0 : node.Mark().line + 1;
  }

  void CheckMap(const YAML::Node& node, const std::string& what,
                const std::set<std::string>& allowed) const;
  std::string Text(const YAML::Node& node, const std::string& what) const;
  double Number(const YAML::Node& node, const std::string& what) const;
  int64_t Integer(const YAML::Node& node, const std::string& what, int64_t low, int64_t high) const;
  bool Truth(const YAML::Node& node, const std::string& what) const;
  HeaderPattern Header(const YAML::Node& node, const std::string& what) const;
  std::string Termination(const YAML::Node& node, const std::string& what) const;

  PropertyModel ReadProperty(const YAML::Node& node) const;
  void ReadDefault(const YAML::Node& node, PropertyModel& property) const;
  TraceModel ReadTrace(const YAML::Node& node, const DeviceModel& device) const;
  NumberSource Source(const YAML::Node& node, const DeviceModel& device,
                      const std::string& what) const;
  int FindProperty(const YAML::Node& node, const DeviceModel& device) const;
  DialogueModel ReadDialogue(const YAML::Node& node) const;
  std::string ReplyItem(const YAML::Node& node) const;
  std::string Block(const YAML::Node& node) const;

  std::string file_;
};

// Refuses unknown keys, so that a misspelt one is an error and not silently ignored. Repeated keys
// have to be found by walking the map, because a lookup by key gives back a single entry. Callers
// run this before their lookups, which expect a mapping.
void Reader::CheckMap(const YAML::Node& node, const std::string& what,
                      const std::set<std::string>& allowed) const {
  if (!node.IsMap()) Fail(node, what + " must be a mapping");
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) Fail(it->first, "a key of " + what + " must be a word");
    const std::string key = it->first.Scalar();
    if (allowed.count(key) == 0) Fail(it->first, "unknown key '" + key + "' in " + what);
    if (!seen.insert(key).second) Fail(it->first, "key '" + key + "' given twice in " + what);
  }
}

std::string Reader::Text(const YAML::Node& node, const std::string& what) const {
  if (!node.IsScalar()) Fail(node, what + " must be a text");
  return node.Scalar();
}

// Uses the same ParseNumber as Device does for command arguments, so a number is spelled alike in
// the file and in a message.
double Reader::Number(const YAML::Node& node, const std::string& what) const {
  std::optional<double> value = node.IsScalar() ? ParseNumber(node.Scalar()) : std::nullopt;
  if (!value) Fail(node, what + " must be a number");
  return *value;
}

// Both ends are allowed. The value passes through a double, which is exact for the limits used in
// this reader, none of them above 2^53.
int64_t Reader::Integer(const YAML::Node& node, const std::string& what, int64_t low,
                        int64_t high) const {
  double value = Number(node, what);
  if (value != std::floor(value) || value < static_cast<double>(low) ||
      value > static_cast<double>(high)) {
    Fail(node, what + " must be a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high));
  }
  return static_cast<int64_t>(value);
}

// Letter case does not matter; other words, yes and no among them, are refused.
bool Reader::Truth(const YAML::Node& node, const std::string& what) const {
  if (node.IsScalar()) {
    const std::string word = ToUpper(node.Scalar());
    if (word == "TRUE" || word == "ON" || word == "1") return true;
    if (word == "FALSE" || word == "OFF" || word == "0") return false;
  }
  Fail(node, what + " must be true or false");
}

// CompileHeader reports a bad header by throwing a string without a position; it is caught here to
// add the file and line.
HeaderPattern Reader::Header(const YAML::Node& node, const std::string& what) const {
  const std::string text = Text(node, what);
  try {
    return CompileHeader(text);
  } catch (const std::string& why) {
    Fail(node, what + ": " + why);
  }
}

// The length is counted after YAML has resolved escapes: "\r\n" in double quotes is two
// characters, but in single quotes it is four and is refused.
std::string Reader::Termination(const YAML::Node& node, const std::string& what) const {
  const std::string text = Text(node, what);
  if (text.empty() || text.size() > 2) Fail(node, what + " must be one or two characters");
  return text;
}

DeviceModel Reader::Read(const YAML::Node& root) {
  // Text that holds nothing but comments also loads as null.
  if (root.IsNull()) FailAt(1, "the file is empty");
  CheckMap(root, "the device file",
           {"description", "identity", "termination", "reply_delay_ms", "error_queue", "seed",
            "properties", "traces", "dialogues"});
  DeviceModel device;
  device.file = file_;
  // A missing key gives a node that tests false, so the model keeps its own default. The other
  // optional keys work the same way.
  if (root["identity"]) device.identity = Text(root["identity"], "identity");
  // Called for its check alone; the description is not kept in the model.
  if (root["description"]) Text(root["description"], "description");
  if (const YAML::Node t = root["termination"]) {
    CheckMap(t, "termination", {"read", "write"});
    if (t["read"]) device.read_termination = Termination(t["read"], "termination read");
    if (t["write"]) device.write_termination = Termination(t["write"], "termination write");
  }
  if (root["reply_delay_ms"]) {
    device.reply_delay =
        std::chrono::milliseconds(Integer(root["reply_delay_ms"], "reply_delay_ms", 0, 600000));
  }
  if (const YAML::Node q = root["error_queue"]) {
    CheckMap(q, "error_queue", {"size"});
    // At least 1, because Device overwrites the last entry when the queue is full and so needs one
    // to be there.
    if (q["size"]) device.error_queue_size = Integer(q["size"], "error_queue size", 1, 1000);
  }
  if (root["seed"]) {
    // Stops at 2^53 because Integer reads through a double, and up to there each whole number
    // survives that unchanged.
    device.seed = static_cast<uint64_t>(Integer(root["seed"], "seed", 0, int64_t{1} << 53));
  }
  if (const YAML::Node list = root["properties"]) {
    if (!list.IsSequence()) Fail(list, "properties must be a list");
    for (const YAML::Node& item : list) {
      PropertyModel property = ReadProperty(item);
      for (const PropertyModel& other : device.properties) {
        // Compared in upper case, so source:volt and SOURce:VOLT count as the same property.
        if (ToUpper(other.pattern.text) == ToUpper(property.pattern.text)) {
          Fail(item, "property '" + property.pattern.text + "' given twice (first at line " +
                         std::to_string(other.line) + ")");
        }
      }
      device.properties.push_back(std::move(property));
    }
  }
  if (const YAML::Node list = root["traces"]) {
    if (!list.IsSequence()) Fail(list, "traces must be a list");
    // From here on the order of device.properties must not change: traces store positions in it,
    // and Device uses the same positions for its values.
    for (const YAML::Node& item : list) device.traces.push_back(ReadTrace(item, device));
  }
  if (const YAML::Node list = root["dialogues"]) {
    if (!list.IsSequence()) Fail(list, "dialogues must be a list");
    for (const YAML::Node& item : list) device.dialogues.push_back(ReadDialogue(item));
  }
  return device;
}

// The steps build on each other: the type decides which other keys are allowed, limits and values
// come next, and the default is read last because it is checked against them.
PropertyModel Reader::ReadProperty(const YAML::Node& node) const {
  CheckMap(node, "a property",
           {"command", "type", "default", "min", "max", "values", "format", "access"});
  PropertyModel property;
  property.line = LineOf(node);
  if (!node["command"]) Fail(node, "a property needs 'command'");
  property.pattern = Header(node["command"], "command");
  if (property.pattern.query) {
    Fail(node["command"], "a property's command is written without '?' (it serves both forms)");
  }
  if (!node["type"]) Fail(node, "property '" + property.pattern.text + "' needs 'type'");
  const std::string type = Text(node["type"], "type");
  if (type == "double") {
    property.type = ValueType::kDouble;
  } else if (type == "int") {
    property.type = ValueType::kInt;
  } else if (type == "bool") {
    property.type = ValueType::kBool;
  } else if (type == "enum") {
    property.type = ValueType::kEnum;
  } else if (type == "string") {
    property.type = ValueType::kString;
  } else if (type == "block") {
    property.type = ValueType::kBlock;
  } else {
    Fail(node["type"], "unknown type '" + type + "' (double, int, bool, enum, string or block)");
  }
  const bool numeric = property.type == ValueType::kDouble || property.type == ValueType::kInt;
  // Each word switches one direction off; readwrite leaves both flags as the model sets them.
  if (const YAML::Node a = node["access"]) {
    const std::string access = Text(a, "access");
    if (access == "read") {
      property.writable = false;
    } else if (access == "write") {
      property.readable = false;
    } else if (access != "readwrite") {
      Fail(a, "access must be readwrite, read or write");
    }
  }
  // One pass serves both limits; the second letter of the key picks the field to store into.
  for (const char* key : {"min", "max"}) {
    if (!node[key]) continue;
    if (!numeric) Fail(node[key], std::string(key) + " is only for double and int properties");
    (key[1] == 'i' ? property.min : property.max) = Number(node[key], key);
  }
  // Equal limits are accepted and leave the property a single possible value.
  if (property.min && property.max && *property.min > *property.max) {
    Fail(node["min"], "min is greater than max");
  }
  // Device accepts whole numbers alone for an int property, so with a min of 0.5 even the argument
  // MIN would be refused.
  if (property.type == ValueType::kInt) {
    for (const auto& limit : {property.min, property.max}) {
      if (limit && *limit != std::floor(*limit)) Fail(node, "an int property's limits are whole");
    }
  }
  if (const YAML::Node values = node["values"]) {
    if (!values.IsSequence() || values.size() == 0) Fail(values, "values must be a list");
    if (property.type == ValueType::kEnum) {
      // The order of the words is kept, since an enum's value is a position in this list.
      for (const YAML::Node& word : values) {
        HeaderPattern compiled = Header(word, "an enum word");
        // The word is compiled as a header to get its short and long forms, so whatever else a
        // header may hold has to be ruled out: several mnemonics as in A:B, a query mark, or an
        // optional part as in [A].
        if (compiled.mnemonics.size() != 1 || compiled.query || compiled.mnemonics[0].optional) {
          Fail(word, "an enum word is one mnemonic such as IMMediate");
        }
        property.words.push_back(compiled.mnemonics[0]);
      }
    } else if (numeric) {
      for (const YAML::Node& value : values) {
        property.valid.push_back(Number(value, "a valid value"));
        if (property.type == ValueType::kInt &&
            property.valid.back() != std::floor(property.valid.back())) {
          Fail(value, "an int property's values are whole");
        }
      }
    } else {
      Fail(values, "values are only for enum, double and int properties");
    }
  }
  if (property.type == ValueType::kEnum && property.words.empty()) {
    Fail(node, "enum property '" + property.pattern.text + "' needs 'values'");
  }
  // Checked while loading, so a bad format is reported with its line and not met when a query is
  // answered.
  if (const YAML::Node f = node["format"]) {
    if (!numeric) Fail(f, "format is only for double and int properties");
    property.format = Text(f, "format");
    try {
      CheckNumberFormat(property.format);
    } catch (const std::string& why) {
      Fail(f, why);
    }
  }
  ReadDefault(node, property);
  return property;
}

void Reader::ReadDefault(const YAML::Node& node, PropertyModel& property) const {
  const YAML::Node d = node["default"];
  switch (property.type) {
    case ValueType::kDouble:
    case ValueType::kInt: {
      if (!d) {
        // Without a default the value is min, else the first listed value, else 0, and is then
        // lowered to max if needed: a property with nothing but a max of -5 starts at -5, not 0.
        property.default_number =
            property.min.value_or(property.valid.empty() ? 0 : property.valid[0]);
        if (property.max && property.default_number > *property.max)
          property.default_number = *property.max;
        return;
      }
      const double value = Number(d, "default");
      if (property.type == ValueType::kInt && value != std::floor(value)) {
        Fail(d, "an int property's default is whole");
      }
      if ((property.min && value < *property.min) || (property.max && value > *property.max)) {
        Fail(d, "default is outside min .. max");
      }
      if (!property.valid.empty()) {
        bool found = false;
        // An exact comparison is enough, as both numbers come from the same parser: the same
        // spelling gives the same double.
        for (double v : property.valid) found = found || v == value;
        if (!found) Fail(d, "default is not one of values");
      }
      property.default_number = value;
      return;
    }
    case ValueType::kBool:
      property.default_number = d ? (Truth(d, "default") ? 1 : 0) : 0;
      return;
    case ValueType::kEnum: {
      if (!d) return;  // the first word
      const std::string word = Text(d, "default");
      for (size_t i = 0; i < property.words.size(); ++i) {
        // The default is matched as a header, like a word sent to the device, so it may be written
        // in either form; its position is what gets stored.
        HeaderPattern one;
        one.mnemonics = {property.words[i]};
        one.mnemonics[0].optional = false;
        if (MatchHeader(one, word)) {
          property.default_number = static_cast<double>(i);
          return;
        }
      }
      Fail(d, "default '" + word + "' is not one of values");
    }
    case ValueType::kString:
    case ValueType::kBlock:
      // For a block this is the bare payload; Device adds the block framing when the property is
      // queried.
      if (d) property.default_text = Text(d, "default");
      return;
  }
}

// Returns the position of the first match, and the reference may be written with or without '?'. A
// position, unlike a pointer, stays valid when the model is copied or its list grows.
int Reader::FindProperty(const YAML::Node& node, const DeviceModel& device) const {
  const std::string name = Text(node, "a property reference");
  for (size_t i = 0; i < device.properties.size(); ++i) {
    if (MatchHeaderIgnoringQuery(device.properties[i].pattern, name)) return static_cast<int>(i);
  }
  Fail(node, "no property '" + name + "' (properties are listed before traces)");
}

// Text that parses as a number becomes a constant; other text must name a property, whose value
// Device looks up again for each query. Enum and bool properties are refused although they too
// store a number, because theirs is a word position or a flag and not a quantity.
NumberSource Reader::Source(const YAML::Node& node, const DeviceModel& device,
                            const std::string& what) const {
  NumberSource source;
  if (!node.IsScalar()) Fail(node, what + " must be a number or a property's command");
  if (std::optional<double> number = ParseNumber(node.Scalar())) {
    source.constant = *number;
    return source;
  }
  source.property = FindProperty(node, device);
  const ValueType type = device.properties[source.property].type;
  if (type != ValueType::kDouble && type != ValueType::kInt) {
    Fail(node, what + ": property '" + node.Scalar() + "' is not a double or an int");
  }
  return source;
}

TraceModel Reader::ReadTrace(const YAML::Node& node, const DeviceModel& device) const {
  CheckMap(node, "a trace",
           {"query", "kind", "points", "amplitude", "periods", "offset", "noise", "start", "step",
            "values", "format", "block", "binary_when"});
  TraceModel trace;
  trace.line = LineOf(node);
  const YAML::Node q = node["query"];
  if (!q) Fail(node, "a trace needs 'query'");
  std::vector<YAML::Node> queries;
  // A single query and a list end up in one vector, so both go through the same checks; an empty
  // list is refused just below.
  if (q.IsSequence()) {
    for (const YAML::Node& one : q) queries.push_back(one);
  } else {
    queries.push_back(q);
  }
  if (queries.empty()) Fail(q, "query needs at least one command");
  for (const YAML::Node& one : queries) {
    trace.queries.push_back(Header(one, "query"));
    if (!trace.queries.back().query) Fail(one, "a trace's query ends in '?'");
  }
  if (!node["kind"]) Fail(node, "a trace needs 'kind' (sine, ramp or values)");
  const std::string kind = Text(node["kind"], "kind");
  std::set<std::string> allowed;
  if (kind == "sine") {
    trace.kind = TraceKind::kSine;
    allowed = {"points", "amplitude", "periods", "offset", "noise"};
  } else if (kind == "ramp") {
    trace.kind = TraceKind::kRamp;
    allowed = {"points", "start", "step", "noise"};
  } else if (kind == "values") {
    trace.kind = TraceKind::kValues;
    allowed = {"values", "noise"};
  } else {
    Fail(node["kind"], "unknown trace kind '" + kind + "' (sine, ramp or values)");
  }
  // CheckMap has accepted the keys of all three kinds together. This second pass refuses those of
  // another kind, so that a step given to a sine trace is an error and not ignored.
  for (const char* key :
       {"points", "amplitude", "periods", "offset", "noise", "start", "step", "values"}) {
    if (node[key] && allowed.count(key) == 0) {
      Fail(node[key], std::string(key) + " is not for a " + kind + " trace");
    }
  }
  if (trace.kind == TraceKind::kValues) {
    const YAML::Node values = node["values"];
    if (!values) Fail(node, "a values trace needs 'values'");
    if (!values.IsSequence()) Fail(values, "values must be a list");
    // Numbers and commands can be mixed: with a numeric property VOLT, the list [1, VOLT, 3] sends
    // its current value in the middle.
    for (const YAML::Node& v : values) trace.items.push_back(Source(v, device, "a value"));
  } else {
    if (!node["points"]) Fail(node, "a " + kind + " trace needs 'points'");
    trace.points = Source(node["points"], device, "points");
    // Only a constant can be judged now. A count taken from a property can change with each
    // command, so Device rounds it down and caps it when the trace is queried.
    if (trace.points.property < 0 &&
        (trace.points.constant < 0 || trace.points.constant != std::floor(trace.points.constant) ||
         trace.points.constant > static_cast<double>(kMaxTracePoints))) {
      Fail(node["points"],
           "points must be a whole number from 0 to " + std::to_string(kMaxTracePoints));
    }
  }
  // A missing key leaves the field's default, and keys of other kinds were refused above, so this
  // can run for every field whatever the kind.
  auto number = [&](const char* key, double& out) {
    if (node[key]) out = Number(node[key], key);
  };
  number("amplitude", trace.amplitude);
  number("periods", trace.periods);
  number("offset", trace.offset);
  number("start", trace.start);
  number("step", trace.step);
  number("noise", trace.noise);
  if (trace.noise < 0) Fail(node["noise"], "noise must not be negative");
  if (const YAML::Node f = node["format"]) {
    trace.format = Text(f, "format");
    try {
      CheckNumberFormat(trace.format);
    } catch (const std::string& why) {
      Fail(f, why);
    }
  }
  if (const YAML::Node b = node["block"]) {
    CheckMap(b, "block", {"element", "order"});
    // A block without element or order keeps the defaults of BlockFormat.
    BlockFormat format;
    if (b["element"]) {
      const std::string name = Text(b["element"], "element");
      std::optional<ElementType> element = ParseElementType(name);
      if (!element) {
        Fail(b["element"],
             "unknown element '" + name + "' (int8, uint8, int16, int32, float32, float64)");
      }
      format.element = *element;
    }
    if (b["order"]) {
      const std::string name = Text(b["order"], "order");
      std::optional<ByteOrder> order = ParseByteOrder(name);
      if (!order) Fail(b["order"], "order must be little or big");
      format.order = *order;
    }
    // Setting this is what makes a trace binary, and binary_when below can only narrow it to one
    // word of an enum property. It has to be set first, since the next check depends on it.
    trace.block = format;
  }
  if (const YAML::Node w = node["binary_when"]) {
    if (!trace.block) Fail(w, "binary_when needs 'block' (the binary encoding)");
    CheckMap(w, "binary_when", {"property", "value"});
    if (!w["property"] || !w["value"]) Fail(w, "binary_when needs 'property' and 'value'");
    trace.binary_property = FindProperty(w["property"], device);
    const PropertyModel& property = device.properties[trace.binary_property];
    if (property.type != ValueType::kEnum)
      Fail(w["property"], "binary_when names an enum property");
    const std::string word = Text(w["value"], "value");
    bool found = false;
    // Stores the position of the word, which Device compares with the property's current value:
    // with the values ASCii and REAL, a value of REAL stores 1, and blocks are sent only while the
    // property holds 1.
    for (size_t i = 0; i < property.words.size() && !found; ++i) {
      HeaderPattern one;
      one.mnemonics = {property.words[i]};
      if (MatchHeader(one, word)) {
        trace.binary_word = i;
        found = true;
      }
    }
    if (!found) Fail(w["value"], "'" + word + "' is not one of the property's values");
  }
  return trace;
}

// Builds a framed block in one of two ways that cannot be mixed: from bytes given as base64, or
// from numbers encoded with an element type and byte order.
std::string Reader::Block(const YAML::Node& node) const {
  CheckMap(node, "block", {"element", "order", "values", "base64", "bytes"});
  if (node["base64"]) {
    if (node["values"] || node["element"] || node["order"]) {
      Fail(node, "a block gives either base64 or element, order and values");
    }
    std::optional<std::string> payload = DecodeBase64(Text(node["base64"], "base64"));
    if (!payload) Fail(node["base64"], "base64 is not valid base64");
    // The optional count catches base64 that was cut or edited: AAEC holds 3 bytes, so a count of
    // 3 passes and 4 is refused.
    if (node["bytes"] && static_cast<size_t>(Integer(node["bytes"], "bytes", 0,
                                                     int64_t{1} << 40)) != payload->size()) {
      Fail(node["bytes"], "bytes says " + node["bytes"].Scalar() + " but base64 holds " +
                              std::to_string(payload->size()));
    }
    return WrapBlock(*payload);
  }
  if (!node["values"]) Fail(node, "a block needs 'values' or 'base64'");
  BlockFormat format;
  if (node["element"]) {
    const std::string name = Text(node["element"], "element");
    std::optional<ElementType> element = ParseElementType(name);
    if (!element) Fail(node["element"], "unknown element '" + name + "'");
    format.element = *element;
  }
  if (node["order"]) {
    std::optional<ByteOrder> order = ParseByteOrder(Text(node["order"], "order"));
    if (!order) Fail(node["order"], "order must be little or big");
    format.order = *order;
  }
  const YAML::Node values = node["values"];
  if (!values.IsSequence()) Fail(values, "values must be a list");
  std::vector<double> numbers;
  for (const YAML::Node& v : values) numbers.push_back(Number(v, "a block value"));
  // Encoded once while loading, so each use of this reply sends the same bytes.
  return EncodeBlock(numbers, format);
}

std::string Reader::ReplyItem(const YAML::Node& node) const {
  if (node.IsScalar()) return node.Scalar();
  if (!node.IsMap()) Fail(node, "a reply is a text or a mapping with block or base64");
  CheckMap(node, "a reply", {"block", "base64"});
  if (node["block"] && node["base64"]) Fail(node, "a reply gives block or base64, not both");
  if (node["block"]) return Block(node["block"]);
  if (node["base64"]) {
    std::optional<std::string> bytes = DecodeBase64(Text(node["base64"], "base64"));
    if (!bytes) Fail(node["base64"], "base64 is not valid base64");
    // Sent as they are, with no block framing, unlike base64 given under 'block', which goes
    // through WrapBlock.
    return *bytes;
  }
  Fail(node, "a reply mapping needs block or base64");
}

DialogueModel Reader::ReadDialogue(const YAML::Node& node) const {
  CheckMap(node, "a dialogue",
           {"query", "command", "reply", "replies", "errors", "delay_ms", "close"});
  DialogueModel dialogue;
  dialogue.line = LineOf(node);
  const bool is_query = static_cast<bool>(node["query"]);
  // The two are equal when both keys are given or both are missing, so one test refuses either
  // case.
  if (is_query == static_cast<bool>(node["command"])) {
    Fail(node, "a dialogue gives either 'query' (answered) or 'command' (not answered)");
  }
  const YAML::Node text_node = is_query ? node["query"] : node["command"];
  const std::string text = Text(text_node, is_query ? "query" : "command");
  const CommandLine command = SplitCommand(text);
  if (command.header.empty()) Fail(text_node, "empty command");
  try {
    // Just the header part becomes a pattern. The argument is kept as text and has to be equal to
    // the one received.
    dialogue.header = CompileHeader(command.header);
  } catch (const std::string& why) {
    Fail(text_node, why);
  }
  // Must stay in step with Device::HandleDialogue, which cuts the argument out in the same way; a
  // change on one side alone would stop dialogues from matching. In "VOLT 5" the header takes 4
  // characters and the argument starts at index 5. Text no longer than its header gives an empty
  // argument, which matches only commands sent without one.
  const std::string normalized = NormalizeCommand(text);
  dialogue.argument = normalized.size() > command.header.size()
                          ? normalized.substr(command.header.size() + 1)
                          : std::string();
  if (node["reply"] && node["replies"]) Fail(node, "a dialogue gives reply or replies, not both");
  if (const YAML::Node r = node["reply"]) dialogue.replies.push_back(ReplyItem(r));
  if (const YAML::Node list = node["replies"]) {
    if (!list.IsSequence() || list.size() == 0) Fail(list, "replies must be a list");
    for (const YAML::Node& r : list) dialogue.replies.push_back(ReplyItem(r));
  }
  if (is_query && dialogue.replies.empty()) Fail(node, "a query dialogue needs reply or replies");
  if (!is_query && !dialogue.replies.empty()) {
    Fail(node, "a command dialogue has no reply (write it as 'query')");
  }
  if (const YAML::Node list = node["errors"]) {
    if (!list.IsSequence()) Fail(list, "errors must be a list");
    for (const YAML::Node& e : list) {
      const std::string entry = Text(e, "an error");
      // The text before the first comma has to be a number, because Device takes the error code
      // for the status from there: in -200,"Execution error" the comma is at index 4 and -200 is
      // parsed. The entry is stored whole and queued as written.
      const size_t comma = entry.find(',');
      if (comma == std::string::npos || comma == 0 ||
          !ParseNumber(entry.substr(0, comma)).has_value()) {
        Fail(e, "an error is <number>,\"<text>\" such as -200,\"Execution error\"");
      }
      dialogue.errors.push_back(entry);
    }
  }
  if (node["delay_ms"]) {
    dialogue.delay = std::chrono::milliseconds(Integer(node["delay_ms"], "delay_ms", 0, 600000));
  }
  // Device sets the close flag together with a reply, so it would have no effect on a command
  // dialogue, which has none.
  if (node["close"]) {
    dialogue.close = Truth(node["close"], "close");
    if (dialogue.close && !is_query) Fail(node["close"], "close is for a query dialogue");
  }
  return dialogue;
}

}  // namespace

// The name is used in messages and kept as the model's file; nothing is opened, so text made in
// memory can be parsed under any name.
DeviceModel ParseDeviceFile(std::string_view text, const std::string& name) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    // A syntax error is found before a Reader exists, so the position is added here in the same
    // form, again counting lines from 1.
    throw name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  return Reader(name).Read(root);
}

DeviceModel LoadDeviceFile(const std::string& path) {
  const yamlfile::FileText file = yamlfile::ReadFileText(path);
  if (!file.opened) throw path + ": cannot read the device file";
  return ParseDeviceFile(file.text, path);
}

}  // namespace instsim
