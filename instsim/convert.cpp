/*
 * Turns a parsed Python device model into the YAML text of an instsim device, together with notes
 * on what could not be carried over. Run sends each property and dialogue through its own
 * converter method, which either writes to one of three YAML sequences or adds a note. Those
 * sequences are built in separate emitters and put into the final map at the end, so that empty
 * ones can be left out. The identity takes a side path: it is picked out of the dialogues and
 * written near the top of the map.
 */
#include "instsim/convert.h"

#include <yaml-cpp/yaml.h>

#include <cctype>

#include "instsim/base64.h"
#include "instsim/scpi.h"

namespace instsim {
namespace {

// Accepts 0x20 to 0x7E, so newlines, tabs and the bytes of non-ASCII UTF-8 count as unprintable.
// An empty text passes.
bool IsPrintable(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// True when instsim can match `header` as a header pattern.
bool IsHeader(const std::string& header) {
  // Compiling is the test itself and its result is dropped. Only a thrown std::string means "no";
  // other exceptions pass through.
  try {
    CompileHeader(header);
    return true;
  } catch (const std::string&) {
    return false;
  }
}

// The printf form of a Python reply field, or "" when it has none.
std::string PrintfOf(const PyField& field) {
  if (field.percent || !field.pad_layout.empty() || field.type == 0) return "";
  const std::string& layout = field.fmt_layout;
  std::string out = "%";
  size_t i = 0;
  // An alignment sign in second place means the first character is a fill, as in "*>8.2f". This
  // has to be tested before the sign in first place is looked at.
  if (layout.size() >= 2 && std::string_view("<>^").find(layout[1]) != std::string_view::npos) {
    return "";  // a fill character printf does not have
  }
  if (!layout.empty() && layout[0] == '<') {
    out += '-';
    i = 1;
  } else if (!layout.empty() && layout[0] == '>') {
    // printf aligns to the right by default, so '>' needs no flag.
    i = 1;
  } else if (!layout.empty() && layout[0] == '^') {
    return "";
  }
  // Copies width and precision but stops before the last character, the type letter, which is
  // checked separately.
  for (; i + 1 < layout.size(); ++i) out += layout[i];
  char type = layout.back();
  if (type == 'F') type = 'f';
  if (std::string_view("eEfgGd").find(type) == std::string_view::npos) return "";
  return out + type;
}

// The one value field of a reply with no literal text around it, or null.
const PyField* BareField(const PyFormat& format) {
  // The field count is tested first, so literals[1], the text after the field, is read only when
  // there is exactly one field. The pointer returned below points into `format` and is valid only
  // as long as that is.
  if (format.fields.size() != 1 || !format.literals[0].empty() || !format.literals[1].empty()) {
    return nullptr;
  }
  return &format.fields[0];
}

std::string ValueText(const PyValue& value) {
  switch (value.kind) {
    case PyValue::Kind::kFloat:
      return FormatNumber(value.number);
    case PyValue::Kind::kInt:
      return std::to_string(value.integer);
    case PyValue::Kind::kStr:
      return value.text;
  }
  return std::string();
}

// Words an enum property can take as they are: capitals and digits, not
// ending in a digit (that would read as a numeric suffix).
bool EnumWord(const std::string& word) {
  // "VOLT" and "A2B" pass; "CH1", "1A", "volt" and an empty word do not.
  if (word.empty() || std::isdigit(static_cast<unsigned char>(word.back()))) return false;
  for (char c : word) {
    if (!std::isupper(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return std::isupper(static_cast<unsigned char>(word[0]));
}

// Holds the state of one conversion. Notes and identity accumulate in the members, so each device
// needs a fresh Converter and a single Run.
class Converter {
 public:
  explicit Converter(const PyDeviceModel& device) : device_(device) {}

  Conversion Run();

 private:
  void Note(int line, const std::string& what) {
    out_.notes.push_back(device_.file + ":" + std::to_string(line) + ": " + what);
  }
  bool Property(const PyProperty& property, YAML::Emitter& yaml);
  void Dialogue(const PyDialogue& dialogue, YAML::Emitter& dialogues, YAML::Emitter& traces,
                bool& any_dialogue, bool& any_trace);

  // Held by reference: the model must outlive the converter.
  const PyDeviceModel& device_;
  Conversion out_;
  // Set by Dialogue from a printable *IDN? reply and read by Run after all dialogues; a later such
  // reply replaces an earlier one.
  std::string identity_;
};

// Answers true when a map was written to `yaml`. Every refusal comes before BeginMap, because an
// emitter cannot take back what it was given. A getter "VOLT?" and a setter whose text before the
// value is "VOLT " agree on the header "VOLT".
bool Converter::Property(const PyProperty& property, YAML::Emitter& yaml) {
  const std::string what = "property '" + property.name + "'";
  // instsim's property is one header that sets ("H <value>") and reads ("H?").
  std::string header;
  if (property.getter_query) {
    const std::string& q = *property.getter_query;
    if (q.empty() || q.back() != '?' || !IsHeader(q.substr(0, q.size() - 1))) {
      Note(property.line, what + ": its getter '" + q + "' is not a SCPI query: not carried");
      return false;
    }
    header = q.substr(0, q.size() - 1);
  }
  if (property.setter_query) {
    const PyFormat& q = *property.setter_query;
    std::string set = q.literals[0];
    // The value must come last, after exactly the header and one space, and the header must equal
    // the getter's if there is one.
    if (!q.literals[1].empty() || set.empty() || set.back() != ' ' ||
        !IsHeader(set.substr(0, set.size() - 1)) ||
        (!header.empty() && set.substr(0, set.size() - 1) != header)) {
      Note(property.line, what + ": its setter '" + q.text +
                              "' is not '<the getter's header> <value>': not carried");
      return false;
    }
    header = set.substr(0, set.size() - 1);
  }
  // With neither a getter nor a setter there is nothing to address, so the property is skipped
  // without a note.
  if (header.empty()) return false;
  yaml << YAML::BeginMap << YAML::Key << "command" << YAML::Value << header;
  // A declared type wins; otherwise the default value's kind decides.
  const PyValue::Kind kind = property.type.value_or(property.default_value.kind);
  // One unsuitable word is enough to turn the whole property from an enum into a string.
  bool words = kind == PyValue::Kind::kStr && !property.valid.empty();
  for (const PyValue& v : property.valid) words = words && EnumWord(v.text);
  if (kind == PyValue::Kind::kFloat) {
    yaml << YAML::Key << "type" << YAML::Value << "double";
  } else if (kind == PyValue::Kind::kInt) {
    yaml << YAML::Key << "type" << YAML::Value << "int";
  } else if (words) {
    yaml << YAML::Key << "type" << YAML::Value << "enum";
  } else {
    yaml << YAML::Key << "type" << YAML::Value << "string";
    Note(property.line, what + ": instsim answers a string in double quotes" +
                            std::string(property.valid.empty() ? "" : ", and takes any text"));
  }
  if (kind != PyValue::Kind::kStr) {
    if (property.min) yaml << YAML::Key << "min" << YAML::Value << FormatNumber(*property.min);
    if (property.max) yaml << YAML::Key << "max" << YAML::Value << FormatNumber(*property.max);
  }
  // For a plain string the list of valid values is left out, which is what "takes any text" in the
  // note above tells the user.
  if (!property.valid.empty() && (kind != PyValue::Kind::kStr || words)) {
    yaml << YAML::Key << "values" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (const PyValue& v : property.valid) yaml << ValueText(v);
    yaml << YAML::EndSeq;
  }
  const std::string text = ValueText(property.default_value);
  if (!text.empty()) yaml << YAML::Key << "default" << YAML::Value << text;
  // Only numeric replies get a format. A bare field without a type letter gets neither format nor
  // note, since the shortest number is the answer anyway; text around the field or a layout printf
  // lacks is noted.
  if (property.getter_query && kind != PyValue::Kind::kStr) {
    const PyField* field = BareField(property.getter_reply);
    const std::string printf_format = field ? PrintfOf(*field) : "";
    if (!printf_format.empty()) {
      yaml << YAML::Key << "format" << YAML::Value << printf_format;
    } else if (field == nullptr || field->type != 0) {
      Note(property.line, what + ": its reply format '" + property.getter_reply.text +
                              "' is not carried (the shortest number is answered)");
    }
  }
  // At most one access key is written, as a property with neither query returned earlier; one with
  // both gets no key.
  if (!property.getter_query) yaml << YAML::Key << "access" << YAML::Value << "write";
  if (!property.setter_query) yaml << YAML::Key << "access" << YAML::Value << "read";
  yaml << YAML::EndMap;
  // The notes from here on concern details only: the property itself has been carried, so the
  // answer stays true.
  if (property.setter_reply) {
    Note(property.line, what + ": the reply to a set ('" + property.setter_reply->text +
                            "') is not carried (a set answers nothing)");
  }
  if (property.setter_error) {
    Note(property.line, what + ": the error reply '" + *property.setter_error +
                            "' is not carried (a bad set queues -222)");
  }
  return true;
}

// Each dialogue ends in one of four ways: a note, a trace, the identity, or an entry in
// `dialogues`. The flags are set only when something was written, and Run uses them to omit empty
// sequences.
void Converter::Dialogue(const PyDialogue& dialogue, YAML::Emitter& dialogues,
                         YAML::Emitter& traces, bool& any_dialogue, bool& any_trace) {
  const CommandLine command = SplitCommand(dialogue.query);
  if (!IsPrintable(dialogue.query) || command.header.empty() || !IsHeader(command.header)) {
    Note(dialogue.line, "dialogue '" + dialogue.query + "' is not a SCPI command: not carried");
    return;
  }
  if (dialogue.reply && !dialogue.reply->fields.empty()) {
    // RANDOM(min, max, n): a trace of n values around the middle, noise half the span.
    const PyField& field = dialogue.reply->fields[0];
    // A trace needs a reply that is one field and nothing else, and a query without an argument,
    // since only the header is written as its key.
    if (dialogue.reply->fields.size() != 1 || !dialogue.reply->literals[0].empty() ||
        !dialogue.reply->literals[1].empty() || !command.query || !command.argument.empty()) {
      Note(dialogue.line, "dialogue '" + dialogue.query + "': its reply '" + dialogue.reply->text +
                              "' is not carried");
      return;
    }
    // With a minimum of -1, a maximum of 3 and a count of 4, this writes four values of 1 and a
    // noise of 2.
    traces << YAML::BeginMap << YAML::Key << "query" << YAML::Value << command.header;
    traces << YAML::Key << "kind" << YAML::Value << "values";
    traces << YAML::Key << "values" << YAML::Value << YAML::Flow << YAML::BeginSeq;
    for (int i = 0; i < field.random_count; ++i) {
      traces << FormatNumber((field.random_min + field.random_max) / 2);
    }
    traces << YAML::EndSeq;
    traces << YAML::Key << "noise" << YAML::Value
           << FormatNumber((field.random_max - field.random_min) / 2);
    const std::string printf_format = PrintfOf(field);
    if (!printf_format.empty()) traces << YAML::Key << "format" << YAML::Value << printf_format;
    traces << YAML::EndMap;
    any_trace = true;
    return;
  }
  // An unprintable identity falls through and is kept as an ordinary dialogue in base64.
  if (dialogue.reply && command.header == "*IDN?" && command.argument.empty() &&
      IsPrintable(dialogue.reply->literals[0])) {
    identity_ = dialogue.reply->literals[0];
    return;
  }
  dialogues << YAML::BeginMap;
  if (dialogue.reply) {
    dialogues << YAML::Key << "query" << YAML::Value << dialogue.query;
    // Replies with fields have returned above, so the first literal is the whole reply.
    const std::string& bytes = dialogue.reply->literals[0];
    // Double quotes keep a reply such as "1" or one with outer blanks as exact text in YAML;
    // base64 preserves bytes that are not printable ASCII.
    if (IsPrintable(bytes)) {
      dialogues << YAML::Key << "reply" << YAML::Value << YAML::DoubleQuoted << bytes;
    } else {
      dialogues << YAML::Key << "reply" << YAML::Value << YAML::BeginMap << YAML::Key << "base64"
                << YAML::Value << EncodeBase64(bytes) << YAML::EndMap;
    }
  } else {
    dialogues << YAML::Key << "command" << YAML::Value << dialogue.query;
  }
  dialogues << YAML::EndMap;
  any_dialogue = true;
}

Conversion Converter::Run() {
  YAML::Emitter properties, dialogues, traces;
  properties << YAML::BeginSeq;
  dialogues << YAML::BeginSeq;
  traces << YAML::BeginSeq;
  bool any_property = false, any_dialogue = false, any_trace = false;
  for (const PyProperty& property : device_.properties) {
    // Property stands left of the || so that it runs for every property; the other way round, the
    // first success would skip the rest.
    any_property = Property(property, properties) || any_property;
  }
  for (const PyDialogue& dialogue : device_.dialogues) {
    Dialogue(dialogue, dialogues, traces, any_dialogue, any_trace);
  }
  properties << YAML::EndSeq;
  dialogues << YAML::EndSeq;
  traces << YAML::EndSeq;

  if (device_.command_error || device_.query_error) {
    Note(device_.line,
         "the error replies are not carried (instsim queues SCPI errors, read "
         "with SYST:ERR?)");
  }
  for (const PyStatusRegister& reg : device_.registers) {
    Note(device_.line, "status register '" + reg.query +
                           "' is not carried (*ESR? follows IEEE 488.2: a command error sets 32)");
  }
  for (const PyErrorQueue& queue : device_.queues) {
    Note(device_.line, "error queue '" + queue.query +
                           "' is not carried (SYST:ERR? answers instsim's own queue)");
  }

  // Which eom: a socket's, else an INSTR's, else the first.
  const PyEom* eom = nullptr;
  for (const char* kind : {"TCPIP SOCKET", "TCPIP INSTR", "GPIB INSTR", "USB INSTR"}) {
    // The first kind in the list that the device has wins, as later matches find `eom` already
    // set.
    auto found = device_.eom.find(kind);
    if (eom == nullptr && found != device_.eom.end()) eom = &found->second;
  }
  if (eom == nullptr && !device_.eom.empty()) eom = &device_.eom.begin()->second;
  if (device_.eom.size() > 1) {
    Note(device_.line, "one termination is carried (instsim's device has one for every transport)");
  }

  YAML::Emitter yaml;
  yaml << YAML::BeginMap;
  yaml << YAML::Key << "description" << YAML::Value
       << "converted from " + device_.file + ", device '" + device_.name + "'";
  if (!identity_.empty()) yaml << YAML::Key << "identity" << YAML::Value << identity_;
  if (eom != nullptr) {
    // Both terminators must have one or two characters; if either does not fit, neither is
    // written.
    const bool fits =
        [](const std::string& t) { return !t.empty() && t.size() <= 2; }(eom->query) &&
        !eom->response.empty() && eom->response.size() <= 2;
    if (fits) {
      // The directions swap sides: what ends a client's query is what the device reads, and what
      // ends the response is what it writes. Quoting lets "\r\n" appear as escapes.
      yaml << YAML::Key << "termination" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::Key
           << "read" << YAML::Value << YAML::DoubleQuoted << eom->query << YAML::Key << "write"
           << YAML::Value << YAML::DoubleQuoted << eom->response << YAML::EndMap;
    } else {
      Note(device_.line, "its eom is not one or two characters: not carried");
    }
  }
  // The finished sequence is parsed back into a node so that the outer emitter can nest it with
  // its own indentation. This relies on the EndSeq calls above having closed each sequence.
  if (any_property)
    yaml << YAML::Key << "properties" << YAML::Value << YAML::Load(properties.c_str());
  if (any_trace) yaml << YAML::Key << "traces" << YAML::Value << YAML::Load(traces.c_str());
  if (any_dialogue)
    yaml << YAML::Key << "dialogues" << YAML::Value << YAML::Load(dialogues.c_str());
  yaml << YAML::EndMap;
  out_.yaml = std::string(yaml.c_str()) + "\n";
  return out_;
}

}  // namespace

Conversion ConvertPyDevice(const PyDeviceModel& device) { return Converter(device).Run(); }

}  // namespace instsim
