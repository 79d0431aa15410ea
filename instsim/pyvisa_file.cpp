/*
 * Turns the YAML text of a device file into a PyvisaFile, or throws a std::string at the first
 * problem met. LoadPyvisaFile reads the bytes, ParsePyvisaFile starts at depth zero, and Parse
 * loads the YAML and hands its root to a Reader. Reader::Read builds the devices first, because
 * the resources then look them up by name. A resource with a `filename` leads back into Parse one
 * level deeper, and the models found there are shared by pointer. Beyond its result, a Reader
 * holds just the file's name, its folder and its depth.
 */
#include "instsim/pyvisa_file.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <set>

#include "yamlfile/file_text.h"
#include "yamlfile/problems.h"

namespace instsim {
namespace {

// Compared with the whole text and in this exact case; a reply that merely contains the word is an
// ordinary reply.
constexpr char kNullResponse[] = "null_response";

// Used where names are compared without regard to case. The cast to unsigned char is needed
// because std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
// bytes.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "a/b.yaml" gives "a" and "b.yaml" gives ".". For "/b.yaml" the result is empty, which still
// works: Join puts the slash back and yields "/other.yaml".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// An absolute path is kept as it is; anything else is taken relative to the folder of the file
// that names it, not to the working directory (unless that folder is itself relative).
std::string Join(const std::string& folder, const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return folder + "/" + path;
}

// A YAML scalar as pyvisa-sim's YAML loader would type it when no type is
// given: an int, a float, or a text.
PyValue Guess(const std::string& text) {
  // The order decides the type: "2" is tried as an int first, or it would end up as the float 2.0.
  // The float branch also wants a digit, so words such as "nan" and "inf" stay texts whatever
  // PyFloat makes of them.
  PyValue value;
  if (std::optional<int64_t> i = PyInt(text); i && text.find_first_of(" \t") == std::string::npos) {
    value.kind = PyValue::Kind::kInt;
    value.integer = *i;
  } else if (std::optional<double> f = PyFloat(text);
             f && text.find_first_of("0123456789") != std::string::npos) {
    value.kind = PyValue::Kind::kFloat;
    value.number = *f;
  } else {
    // The kind is left at PyValue's default here, so this branch depends on that default being the
    // text kind.
    value.text = text;
  }
  return value;
}

// Reads one file. Parse makes a new Reader for each file, so messages and relative paths belong to
// the file being read and not to the one that named it.
class Reader {
 public:
  Reader(std::string file, std::string folder, int depth)
      : file_(std::move(file)), folder_(std::move(folder)), depth_(depth) {}

  PyvisaFile Read(const YAML::Node& root);

 private:
  // Being noreturn lets callers dereference an optional right after the check, and lets Template
  // end in a catch block without a return.
  [[noreturn]] void Fail(const YAML::Node& at, const std::string& why) const {
    throw yamlfile::Problem(file_, LineOf(at), why, yamlfile::Shown::kOneLine);
  }
  // yaml-cpp counts lines from zero, people from one. A node without a position gives 0.
  static int LineOf(const YAML::Node& node) {
    return node.Mark().is_null() ? 0 : node.Mark().line + 1;
  }
  void CheckMap(const YAML::Node& node, const std::string& what,
                const std::set<std::string>& allowed) const;
  std::string Text(const YAML::Node& node, const std::string& what) const;
  // A reply: absent, null or null_response mean none.
  PyReply Reply(const YAML::Node& node, const std::string& what, bool formatted) const;
  // The text with {ch_id} replaced by the channel's id (none: refused).
  std::string Channel(const YAML::Node& node, const std::string& what,
                      const std::string& ch_id) const;
  // An exact message: Channel, then BYTES(..) expanded.
  std::string Query(const YAML::Node& node, const std::string& what,
                    const std::string& ch_id) const;
  PyFormat Template(const YAML::Node& node, const std::string& what, bool raw_bytes,
                    const std::string& ch_id) const;
  int64_t Integer(const YAML::Node& node, const std::string& what) const;
  PyValue Typed(const YAML::Node& node, std::optional<PyValue::Kind> type,
                const std::string& what) const;

  std::shared_ptr<const PyDeviceModel> ReadDevice(const std::string& name,
                                                  const YAML::Node& node) const;
  void ReadError(const YAML::Node& node, PyDeviceModel& device) const;
  PyProperty ReadProperty(const std::string& name, const YAML::Node& node,
                          const std::string& ch_id) const;
  void ReadChannels(const YAML::Node& node, PyDeviceModel& device) const;

  // Goes into messages and is also copied into the models and resources, to tell where each was
  // defined.
  std::string file_;
  // The base for a relative `filename`.
  std::string folder_;
  int depth_;  // files naming files: a bound that also stops a file naming itself
};

constexpr int kMaxFileDepth = 8;

// Declared ahead because the two call each other: Read calls Parse for a named file, and Parse
// makes the next Reader.
PyvisaFile Parse(std::string_view text, const std::string& name, const std::string& folder,
                 int depth);

// Run on a mapping before its keys are looked up, so a misspelt key is refused instead of being
// taken for an absent one. It doesn't check that required keys are there; callers do that
// themselves.
void Reader::CheckMap(const YAML::Node& node, const std::string& what,
                      const std::set<std::string>& allowed) const {
  if (!node.IsMap()) Fail(node, what + " must be a mapping");
  std::set<std::string> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar()) Fail(it->first, "a key of " + what + " must be a word");
    const std::string key = it->first.Scalar();
    if (allowed.count(key) == 0) Fail(it->first, "unknown key '" + key + "' in " + what);
    // yaml-cpp accepts a repeated key while loading, and a lookup would then show one of the two
    // values without a word.
    if (!seen.insert(key).second) Fail(it->first, "key '" + key + "' given twice in " + what);
  }
}

// Gives the scalar as written, so 2 and "2" read the same. A YAML null is not a scalar and is
// refused, which is why callers that accept null test for it first.
std::string Reader::Text(const YAML::Node& node, const std::string& what) const {
  if (!node.IsScalar()) Fail(node, what + " must be a text");
  return node.Scalar();
}

// A list or mapping takes the same path as a malformed number, since both end as nullopt.
int64_t Reader::Integer(const YAML::Node& node, const std::string& what) const {
  std::optional<int64_t> value = node.IsScalar() ? PyInt(node.Scalar()) : std::nullopt;
  if (!value) Fail(node, what + " must be a whole number");
  return *value;
}

std::string Reader::Channel(const YAML::Node& node, const std::string& what,
                            const std::string& ch_id) const {
  std::string text = Text(node, what);
  // With id "2", "OUT{ch_id}?" matches at 3 and becomes "OUT2?"; the search goes on at 4. The 7 is
  // the length of "{ch_id}".
  for (size_t at = text.find("{ch_id}"); at != std::string::npos; at = text.find("{ch_id}", at)) {
    if (ch_id.empty()) Fail(node, what + ": {ch_id} is only for a channel's properties");
    text.replace(at, 7, ch_id);
    // Skips the inserted id, so an id that itself contains "{ch_id}" cannot make the loop run
    // forever.
    at += ch_id.size();
  }
  return text;
}

std::string Reader::Query(const YAML::Node& node, const std::string& what,
                          const std::string& ch_id) const {
  // The id goes in first, so one that stands inside BYTES(..) is part of what gets expanded.
  return ExpandBytes(Channel(node, what, ch_id));
}

PyFormat Reader::Template(const YAML::Node& node, const std::string& what, bool raw_bytes,
                          const std::string& ch_id) const {
  // Kept outside the try: a failure in Channel already carries the file and line, and catching it
  // here would prefix it twice.
  const std::string text = Channel(node, what, ch_id);
  try {
    return CompilePyFormat(text, raw_bytes);
  } catch (const std::string& why) {
    // CompilePyFormat knows nothing of the file, so its bare reason is given a place here:
    // "unclosed '{'" becomes "py.yaml:8: r: unclosed '{'".
    Fail(node, what + ": " + why);
  }
}

PyReply Reader::Reply(const YAML::Node& node, const std::string& what, bool formatted) const {
  // The test for an absent node must come first: yaml-cpp throws when the type of a missing key's
  // node is asked for.
  if (!node || node.IsNull()) return std::nullopt;
  const std::string text = Text(node, what);
  if (text == kNullResponse) return std::nullopt;
  if (formatted) return Template(node, what, true, "");
  // An unformatted reply becomes a format with one literal and no fields. Its braces are never
  // parsed, so users of PyReply handle both sorts alike.
  PyFormat literal;
  literal.text = text;
  literal.literals.push_back(ExpandBytes(text));
  return literal;
}

PyValue Reader::Typed(const YAML::Node& node, std::optional<PyValue::Kind> type,
                      const std::string& what) const {
  const std::string text = Text(node, what);
  // Without a declared type the text itself decides; with one, a text that does not fit is an
  // error and is not turned into another kind.
  if (!type) return Guess(text);
  PyValue value;
  value.kind = *type;
  switch (*type) {
    case PyValue::Kind::kFloat: {
      std::optional<double> f = PyFloat(text);
      if (!f) Fail(node, what + " '" + text + "' is not a float");
      value.number = *f;
      break;
    }
    case PyValue::Kind::kInt: {
      std::optional<int64_t> i = PyInt(text);
      std::optional<double> f = PyFloat(text);
      // An int may be written as a whole float: "2.0" gives 2, while "1.5" is refused. The bound
      // lies below 2^63 (about 9.22e18), so the cast cannot overflow, and it keeps out infinity;
      // NaN fails the comparison with its own floor.
      if (!i && f && *f == std::floor(*f) && std::fabs(*f) < 9e18) i = static_cast<int64_t>(*f);
      if (!i) Fail(node, what + " '" + text + "' is not an int");
      value.integer = *i;
      break;
    }
    case PyValue::Kind::kStr:
      value.text = text;
      break;
  }
  return value;
}

// Checks the spec version before anything else, then reads devices, then resources. The first
// problem throws, so the half-filled result is dropped.
PyvisaFile Reader::Read(const YAML::Node& root) {
  CheckMap(root, "the file", {"spec", "devices", "resources"});
  if (!root["spec"]) Fail(root, "the file needs 'spec' (\"1.0\" or \"1.1\")");
  const std::string version = Text(root["spec"], "spec");
  if (version != "1.0" && version != "1.1") {
    Fail(root["spec"], "spec '" + version + "' is not known (\"1.0\" or \"1.1\")");
  }
  PyvisaFile out;
  out.file = file_;
  // Looks devices up by name, while out.devices keeps the order of the file; both hold the same
  // pointers.
  std::map<std::string, std::shared_ptr<const PyDeviceModel>> devices;
  const YAML::Node d = root["devices"];
  if (!d.IsMap()) Fail(d, "devices must be a mapping of device names");
  for (auto it = d.begin(); it != d.end(); ++it) {
    const std::string name = Text(it->first, "a device name");
    // Needed here because device names are free and so do not pass through CheckMap, which would
    // have caught a repeat.
    if (devices.count(name) != 0) Fail(it->first, "device '" + name + "' given twice");
    devices[name] = ReadDevice(name, it->second);
    out.devices.push_back(devices[name]);
  }
  const YAML::Node r = root["resources"];
  if (!r.IsMap()) Fail(r, "resources must be a mapping of resource names");
  std::set<std::string> names;
  // Other files are read once each, however many resources name them.
  std::map<std::string, PyvisaFile> others;
  for (auto it = r.begin(); it != r.end(); ++it) {
    PyResource resource;
    resource.name = Text(it->first, "a resource name");
    resource.line = LineOf(it->first);
    resource.file = file_;
    // Names are compared in upper case, so "TCPIP::h::1::SOCKET" and "tcpip::h::1::socket" count
    // as the same resource. The resource keeps its spelling from the file.
    if (!names.insert(Upper(resource.name)).second) {
      Fail(it->first, "resource '" + resource.name + "' given twice");
    }
    std::optional<std::string> kind = ResourceClass(resource.name);
    if (!kind) {
      Fail(it->first, "'" + resource.name +
                          "' is not a resource name of a known class (ASRL, GPIB, TCPIP, USB; "
                          "INSTR, SOCKET, RAW)");
    }
    resource.resource_class = *kind;
    const YAML::Node body = it->second;
    CheckMap(body, "resource '" + resource.name + "'", {"device", "filename", "bundled"});
    if (!body["device"]) Fail(body, "resource '" + resource.name + "' needs 'device'");
    const std::string device = Text(body["device"], "device");
    if (body["bundled"]) {
      // Other values, such as false, are accepted and have no effect.
      const std::string bundled = Upper(Text(body["bundled"], "bundled"));
      if (bundled == "TRUE" || bundled == "YES" || bundled == "ON") {
        Fail(body["bundled"],
             "files bundled with pyvisa-sim are not shipped with instsim: give "
             "the file's path in 'filename'");
      }
    }
    if (body["filename"]) {
      const std::string path = Join(folder_, Text(body["filename"], "filename"));
      // The key is the joined path as text, so two spellings of one file are read separately.
      auto found = others.find(path);
      if (found == others.end()) {
        const yamlfile::FileText text = yamlfile::ReadFileText(path, 64u << 20);
        if (!text.opened || text.read_error || text.too_large) {
          Fail(body["filename"], "cannot read '" + path + "'");
        }
        // The first file has depth 0 and each named file one more, so a file at depth 8 may not
        // name a further one. A file naming itself would otherwise recurse until the stack ran
        // out.
        if (depth_ >= kMaxFileDepth) {
          Fail(body["filename"],
               "files name other files more than " + std::to_string(kMaxFileDepth) + " deep");
        }
        // The other file is checked whole, its resources included, so a problem in it refuses this
        // file too, with the other file's name in the message.
        found = others.emplace(path, Parse(text.text, path, FolderOf(path), depth_ + 1)).first;
      }
      // Device names are unique within a file, so at most one matches. Copying the pointer keeps
      // the model alive after `others` is destroyed at the end of Read.
      for (const auto& model : found->second.devices) {
        if (model->name == device) resource.device = model;
      }
      if (!resource.device) Fail(body["device"], "no device '" + device + "' in '" + path + "'");
    } else {
      auto found = devices.find(device);
      if (found == devices.end()) Fail(body["device"], "no device '" + device + "' in this file");
      resource.device = found->second;
    }
    // Having no entry for the class is not an error: eom stays empty and the resource is still
    // listed. A device with just a "TCPIP SOCKET" entry leaves a "USB RAW" resource without one.
    auto eom = resource.device->eom.find(resource.resource_class);
    if (eom != resource.device->eom.end()) resource.eom = eom->second;
    out.resources.push_back(std::move(resource));
  }
  return out;
}

// Builds a model that is changed here alone; the returned pointer is to const, so resources can
// share it.
std::shared_ptr<const PyDeviceModel> Reader::ReadDevice(const std::string& name,
                                                        const YAML::Node& node) const {
  CheckMap(node, "device '" + name + "'", {"eom", "error", "dialogues", "properties", "channels"});
  auto device = std::make_shared<PyDeviceModel>();
  device->name = name;
  device->file = file_;
  device->line = LineOf(node);
  if (const YAML::Node eom = node["eom"]) {
    if (!eom.IsMap()) Fail(eom, "eom must be a mapping of resource classes");
    for (auto it = eom.begin(); it != eom.end(); ++it) {
      const std::string kind = Upper(Text(it->first, "a resource class"));
      // The same six classes that ResourceClass can return, so the two must be changed together: a
      // class missing here could not be given an eom, and one missing there would leave its eom
      // unused.
      static const std::set<std::string> kClasses = {"ASRL INSTR",   "GPIB INSTR", "TCPIP INSTR",
                                                     "TCPIP SOCKET", "USB INSTR",  "USB RAW"};
      if (kClasses.count(kind) == 0) {
        Fail(it->first, "unknown resource class '" + kind +
                            "' (ASRL INSTR, GPIB INSTR, TCPIP INSTR, TCPIP SOCKET, USB INSTR, "
                            "USB RAW)");
      }
      CheckMap(it->second, "eom " + kind, {"q", "r"});
      PyEom pair;
      if (it->second["q"]) pair.query = ExpandBytes(Text(it->second["q"], "q"));
      if (it->second["r"]) pair.response = ExpandBytes(Text(it->second["r"], "r"));
      // An absent 'q' and an empty one both end here. 'r' may be absent or empty, and replies then
      // get no ending.
      if (pair.query.empty()) Fail(it->second, "eom " + kind + " needs a non-empty 'q'");
      // The key is already in upper case, so "usb raw" next to "USB RAW" is a repeat.
      if (!device->eom.emplace(kind, pair).second) Fail(it->first, "eom " + kind + " given twice");
    }
  }
  if (const YAML::Node error = node["error"]) ReadError(error, *device);
  if (const YAML::Node list = node["dialogues"]) {
    if (!list.IsSequence()) Fail(list, "dialogues must be a list");
    for (const YAML::Node& item : list) {
      CheckMap(item, "a dialogue", {"q", "r"});
      if (!item["q"]) Fail(item, "a dialogue needs 'q'");
      PyDialogue dialogue;
      dialogue.line = LineOf(item);
      dialogue.query = ExpandBytes(Text(item["q"], "q"));
      // Only RANDOM fields are formatted in a dialogue's reply; other braces are text.
      const bool random = item["r"] && item["r"].IsScalar() &&
                          item["r"].Scalar().find("{RANDOM(") != std::string::npos;
      dialogue.reply = Reply(item["r"], "r", random);
      // The dereference holds because `random` means a scalar containing "{RANDOM(", which is
      // neither null nor null_response, so Reply returned a format.
      if (random && ValueFieldCount(*dialogue.reply) != 0) {
        Fail(item["r"], "a dialogue's reply has no value to format: only RANDOM fields");
      }
      device->dialogues.push_back(std::move(dialogue));
    }
  }
  if (const YAML::Node map = node["properties"]) {
    if (!map.IsMap()) Fail(map, "properties must be a mapping of property names");
    for (auto it = map.begin(); it != map.end(); ++it) {
      // The empty id marks a property of the device itself, in which {ch_id} is refused.
      device->properties.push_back(
          ReadProperty(Text(it->first, "a property name"), it->second, ""));
    }
  }
  if (const YAML::Node channels = node["channels"]) ReadChannels(channels, *device);
  return device;
}

// Takes two forms: a plain text, used as the reply to both error kinds, or a mapping that sets the
// replies, registers and queues one by one.
void Reader::ReadError(const YAML::Node& node, PyDeviceModel& device) const {
  if (node.IsScalar()) {
    const std::string text = node.Scalar();
    if (text != kNullResponse) device.command_error = device.query_error = ExpandBytes(text);
    return;
  }
  CheckMap(node, "error", {"response", "status_register", "error_queue"});
  if (const YAML::Node response = node["response"]) {
    CheckMap(response, "error response", {"command_error", "query_error"});
    for (const char* kind : {"command_error", "query_error"}) {
      if (!response[kind]) continue;
      const std::string text = Text(response[kind], kind);
      // The first letter tells the two kinds apart, 'c' for command_error. A kind that is missing
      // or null_response leaves its slot empty, meaning no reply.
      std::optional<std::string>& slot = kind[0] == 'c' ? device.command_error : device.query_error;
      if (text != kNullResponse) slot = ExpandBytes(text);
    }
  }
  if (const YAML::Node list = node["status_register"]) {
    if (!list.IsSequence()) Fail(list, "status_register must be a list");
    for (const YAML::Node& item : list) {
      CheckMap(item, "a status register", {"q", "command_error", "query_error"});
      if (!item["q"]) Fail(item, "a status register needs 'q'");
      PyStatusRegister reg;
      reg.query = Text(item["q"], "q");
      // A kind that is left out keeps 0 and so sets no bits.
      if (item["command_error"])
        reg.command_error = Integer(item["command_error"], "command_error");
      if (item["query_error"]) reg.query_error = Integer(item["query_error"], "query_error");
      device.registers.push_back(reg);
    }
  }
  if (const YAML::Node list = node["error_queue"]) {
    if (!list.IsSequence()) Fail(list, "error_queue must be a list");
    for (const YAML::Node& item : list) {
      CheckMap(item, "an error queue", {"q", "default", "command_error", "query_error"});
      if (!item["q"]) Fail(item, "an error queue needs 'q'");
      PyErrorQueue queue;
      queue.query = Text(item["q"], "q");
      if (item["default"]) queue.empty = Text(item["default"], "default");
      // A kind that is left out stays absent, which differs from one given as an empty text.
      if (item["command_error"]) queue.command_error = Text(item["command_error"], "command_error");
      if (item["query_error"]) queue.query_error = Text(item["query_error"], "query_error");
      device.queues.push_back(queue);
    }
  }
}

// The order matters: specs come first because their type governs how the valid values and the
// default are read, and the default comes before the getter because it is used to try the getter's
// format.
PyProperty Reader::ReadProperty(const std::string& name, const YAML::Node& node,
                                const std::string& ch_id) const {
  CheckMap(node, "property '" + name + "'", {"default", "getter", "setter", "specs"});
  PyProperty property;
  property.name = ch_id.empty() ? name : name + "[" + ch_id + "]";
  property.line = LineOf(node);
  if (const YAML::Node specs = node["specs"]) {
    CheckMap(specs, "specs", {"min", "max", "type", "valid"});
    if (specs["type"]) {
      const std::string type = Text(specs["type"], "type");
      if (type == "float") {
        property.type = PyValue::Kind::kFloat;
      } else if (type == "int") {
        property.type = PyValue::Kind::kInt;
      } else if (type == "str") {
        property.type = PyValue::Kind::kStr;
      } else {
        Fail(specs["type"], "unknown type '" + type + "' (float, int or str)");
      }
    }
    for (const char* key : {"min", "max"}) {
      if (!specs[key]) continue;
      std::optional<double> limit =
          specs[key].IsScalar() ? PyFloat(specs[key].Scalar()) : std::nullopt;
      if (!limit) Fail(specs[key], std::string(key) + " must be a number");
      (key[1] == 'i' ? property.min : property.max) = limit;
    }
    // Equal limits are allowed and leave a single value.
    if (property.min && property.max && *property.min > *property.max) {
      Fail(specs["min"], "min is greater than max");
    }
    if (const YAML::Node valid = specs["valid"]) {
      if (!valid.IsSequence()) Fail(valid, "valid must be a list");
      for (const YAML::Node& v : valid)
        property.valid.push_back(Typed(v, property.type, "a valid value"));
    }
  }
  if (const YAML::Node d = node["default"]) {
    property.default_value = Typed(d, property.type, "default");
  } else if (property.type) {
    // With a type but no default, the value still gets that kind, so the getter's format is tried
    // against the right one.
    property.default_value.kind = *property.type;
  }
  if (const YAML::Node getter = node["getter"]) {
    CheckMap(getter, "getter", {"q", "r"});
    if (!getter["q"] || !getter["r"]) Fail(getter, "a getter needs 'q' and 'r'");
    property.getter_query = Query(getter["q"], "q", ch_id);
    property.getter_reply = Template(getter["r"], "r", true, ch_id);
    // None at all is accepted, which makes the reply a fixed text.
    if (ValueFieldCount(property.getter_reply) > 1) {
      Fail(getter["r"], "a getter's reply formats one value");
    }
    // Formatting the default now finds a format that does not take the value.
    try {
      // The formatted text is dropped; what counts is whether this throws. A float default of 1.5
      // with "{:d}" is refused here, at load, and not at the first query.
      FormatPy(property.getter_reply, property.default_value, nullptr);
    } catch (const std::string& why) {
      Fail(getter["r"], "r: " + why);
    }
  }
  if (const YAML::Node setter = node["setter"]) {
    CheckMap(setter, "setter", {"q", "r", "e"});
    if (!setter["q"]) Fail(setter, "a setter needs 'q'");
    property.setter_query = Template(setter["q"], "q", true, ch_id);
    // Both tests are needed: the first wants one value field, the second that no field of another
    // sort, such as RANDOM, stands beside it. "F" has no field and "F {:d} {:d}" has two, so both
    // are refused.
    if (ValueFieldCount(*property.setter_query) != 1 || property.setter_query->fields.size() != 1) {
      Fail(setter["q"], "a setter's q holds exactly one value field such as {:.2f}");
    }
    property.setter_reply = Reply(setter["r"], "r", false);
    if (setter["e"] && !setter["e"].IsNull()) {
      property.setter_error = ExpandBytes(Text(setter["e"], "e"));
    }
  }
  return property;
}

// Channels do not survive as such: each id gets its own copy of each property. Ids [1, 2] with a
// property "on" add "on[1]" and then "on[2]" to the device's list, after its plain properties.
void Reader::ReadChannels(const YAML::Node& node, PyDeviceModel& device) const {
  if (!node.IsMap()) Fail(node, "channels must be a mapping of channel kinds");
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string kind = Text(it->first, "a channel kind");
    const YAML::Node body = it->second;
    CheckMap(body, "channels '" + kind + "'", {"ids", "can_select", "properties"});
    if (!body["ids"] || !body["ids"].IsSequence() || body["ids"].size() == 0) {
      Fail(body, "channels '" + kind + "' need 'ids', a list");
    }
    if (body["can_select"]) Text(body["can_select"], "can_select");
    const YAML::Node properties = body["properties"];
    if (!properties || !properties.IsMap()) {
      Fail(body, "channels '" + kind + "' need 'properties', a mapping");
    }
    for (const YAML::Node& id : body["ids"]) {
      const std::string ch_id = Text(id, "a channel id");
      // ReadProperty takes an empty id to mean a property of the device, so one from the file must
      // not get that far.
      if (ch_id.empty()) Fail(id, "a channel id must not be empty");
      for (auto p = properties.begin(); p != properties.end(); ++p) {
        device.properties.push_back(
            ReadProperty(Text(p->first, "a property name"), p->second, ch_id));
      }
    }
  }
}

}  // namespace

// Judges by the first and last parts alone; what stands between them is not checked.
// "GPIB0::22::65535::INSTR" splits into four parts, "GPIB0" loses its digit, and with "INSTR" that
// makes "GPIB INSTR".
std::optional<std::string> ResourceClass(std::string_view resource) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    const size_t sep = resource.find("::", at);
    parts.push_back(Upper(resource.substr(at, sep == std::string_view::npos ? sep : sep - at)));
    if (sep == std::string_view::npos) break;
    at = sep + 2;
  }
  // A name without "::" would otherwise serve as both interface and class.
  if (parts.size() < 2) return std::nullopt;
  std::string interface = parts.front();
  // Drops the board number, so "TCPIP0" and "TCPIP" are the same. Just trailing digits go:
  // "ASRL/DEV/TTYUSB0" becomes "ASRL/DEV/TTYUSB", which matches no interface.
  while (!interface.empty() && std::isdigit(static_cast<unsigned char>(interface.back()))) {
    interface.pop_back();
  }
  const std::string& last = parts.back();
  if (interface == "TCPIP" && (last == "INSTR" || last == "SOCKET")) return "TCPIP " + last;
  if (interface == "USB" && (last == "INSTR" || last == "RAW")) return "USB " + last;
  if ((interface == "ASRL" || interface == "GPIB") && last == "INSTR") return interface + " INSTR";
  return std::nullopt;
}

// Looks just for the two keys and not at their values, so a faulty file of this format is still
// told apart here and gets its precise message from the parser.
bool LooksLikePyvisaFile(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return root.IsMap() && root["devices"] && root["resources"];
  } catch (const YAML::Exception&) {
    return false;
  }
}

namespace {

PyvisaFile Parse(std::string_view text, const std::string& name, const std::string& folder,
                 int depth) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    // Rethrown as a std::string, the type callers catch, with yaml-cpp's line moved to count from
    // one.
    throw name + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  if (!root.IsMap()) throw name + ":1: the file must be a mapping with devices and resources";
  return Reader(name, folder, depth).Read(root);
}

}  // namespace

// Depth zero marks the file the caller asked for; the limit in Read counts from here.
PyvisaFile ParsePyvisaFile(std::string_view text, const std::string& name,
                           const std::string& folder) {
  return Parse(text, name, folder, 0);
}

PyvisaFile LoadPyvisaFile(const std::string& path) {
  // 64u << 20 is 67108864 bytes, or 64 MiB, the same limit Read sets for named files; the message
  // below spells it out and must change with it.
  const yamlfile::FileText file = yamlfile::ReadFileText(path, 64u << 20);
  if (!file.opened) throw path + ": cannot read the device file";
  if (file.too_large) throw path + ": the device file is larger than 64 MiB";
  return ParsePyvisaFile(file.text, path, FolderOf(path));
}

}  // namespace instsim
