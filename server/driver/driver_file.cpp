// Reading and checking driver files. Every check reports through Problems
// and goes on with the next item, so one import shows all problems at once
// (up to a bound), each with the line it was found on.
#include "server/driver/driver_file.h"

#include <yaml-cpp/exceptions.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "halvo/wire/detail_lines.h"
#include "server/driver/reply_parse.h"
#include "server/driver/resource.h"
#include "server/driver/scpi_format.h"
#include "yamlfile/file_text.h"
#include "yamlfile/problems.h"
#include "yamlfile/yaml_load.h"

namespace halvod {
namespace driver {

namespace {

using Node = yamlfile::Node;
using Mark = yamlfile::Mark;

// Reports beyond this number are dropped by Problems::Add, so the readers can go on calling it
// without counting for themselves.
constexpr size_t kMaxProblems = 20;
// The file's first line, where a problem of the file as a whole is reported.
constexpr Mark kFileStart{0, 0, 0};
// The common upper limit of the session timeout, the lock timeout, a method's timeout and
// wait_srq. Their messages spell out 3600, so they have to be changed along with it.
constexpr double kMaxTimeoutSeconds = 3600.0;

// Passed by reference through all the readers below. They report here and return normally; only
// ParseDriverFile looks at the end whether anything was added and throws.
class Problems {
 public:
  explicit Problems(std::string label) : label_(std::move(label)) {}

  void AddAt(int line, const std::string& why) {
    Mark mark = kFileStart;
    mark.line = line - 1;
    Add(mark, why);
  }
  // Where yaml-cpp found the file's YAML at fault.
  void Add(const YAML::Mark& mark, const std::string& why) {
    Add(Mark{mark.pos, mark.line, mark.column}, why);
  }
  void Add(const Mark& mark, const std::string& why) {
    if (list_.size() >= kMaxProblems) return;
    const int line = mark.line >= 0 ? mark.line + 1 : 1;
    // What the file says is quoted so that it never holds the "****" between problems.
    list_.push_back(yamlfile::Problem(label_, line, why, yamlfile::Shown::kOneDetail));
  }
  bool empty() const { return list_.empty(); }
  std::string Joined() const {
    std::string all;
    for (const std::string& s : list_) halvo::wire::AppendDetail(all, s);
    // Add drops reports silently once the list is full, so the joined text closes with a note
    // about it.
    if (list_.size() >= kMaxProblems) {
      all = halvo::wire::JoinDetail(all, label_ + ": (further problems not shown)");
    }
    return all;
  }

 private:
  std::string label_;
  std::vector<std::string> list_;
};

// A map's values by key, after checking its keys against the allowed ones.
// A map of a driver file has a handful of keys: a list searched in order
// costs less than a tree of copied names.
struct MapView {
  // Where the map itself begins, for problems that have no value to point at, such as a missing
  // key.
  Mark mark = kFileStart;
  // The document must outlive this view, as the names are not copied. ReadMap adds a key only
  // once, so the order of the search does not matter.
  std::vector<std::pair<const std::string*, Node>> values;  // names point into the document

  const Node* Find(const std::string& key) const {
    for (const auto& v : values) {
      if (*v.first == key) return &v.second;
    }
    return nullptr;
  }
  bool Has(const std::string& key) const { return Find(key) != nullptr; }
  // A missing key gives a default Node. That is neither scalar nor sequence, so a caller that
  // tests the kind of the node reports a missing required value the same way as one of the wrong
  // kind.
  Node Get(const std::string& key) const {
    const Node* n = Find(key);
    return n == nullptr ? Node() : *n;
  }
  // Where `key`'s value is, or the map itself when it is missing.
  Mark MarkOf(const std::string& key) const {
    const Node* n = Find(key);
    if (n == nullptr || n->Mark().line < 0) return mark;
    return n->Mark();
  }
};

// Returns false only when the node is no map at all. Unknown and repeated keys are reported and
// skipped, and the result is still true, so the caller goes on to check the remaining keys and the
// user sees those problems too.
bool ReadMap(const Node& node, const Mark& fallback, const std::string& what,
             std::initializer_list<const char*> keys, Problems& p, MapView* out) {
  // A node without a position borrows the place its caller gives, usually that of the list it
  // stands in.
  out->mark = node.Mark().line >= 0 ? node.Mark() : fallback;
  if (!node.IsMap()) {
    p.Add(out->mark, what + " must be a map of keys and values");
    return false;
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The iterator hands out a temporary pair: keep copies, not references.
    const Node key = it->first;
    const Node value = it->second;
    if (!key.IsScalar()) {
      p.Add(key.Mark(), what + " has a key that is not a word");
      continue;
    }
    const std::string& name = key.Scalar();
    bool known = false;
    for (const char* k : keys) known = known || name == k;
    if (!known) {
      std::string expected;
      for (const char* k : keys) expected += (expected.empty() ? "" : ", ") + std::string(k);
      p.Add(key.Mark(), "unknown key \"" + name + "\" in " + what + " (expected " + expected + ")");
      continue;
    }
    // The first value given for a key wins; later ones are only reported.
    if (out->Has(name)) {
      p.Add(key.Mark(), "key \"" + name + "\" given twice in " + what);
    } else {
      // The address kept is that of the document's own text, which `name` refers to, and not that
      // of the local `key`, which ends with this turn of the loop.
      out->values.emplace_back(&name, value);
    }
  }
  return true;
}

// Fails on a missing key as well, so callers ask Has first when the key is optional. `out` is left
// as it was on failure, and a default set before the call survives.
bool Text(const MapView& m, const std::string& key, const std::string& what, Problems& p,
          std::string* out) {
  const Node n = m.Get(key);
  if (!n.IsScalar()) {
    p.Add(m.MarkOf(key), what + " \"" + key + "\" must be a text");
    return false;
  }
  *out = n.Scalar();
  return true;
}

// Like Text, it reports a missing key as a wrong value. The range is the caller's business, and so
// is NaN, which the callers catch by writing their range checks in the negated form !(low <= x &&
// x <= high).
bool Number(const MapView& m, const std::string& key, const std::string& what, Problems& p,
            double* out) {
  if (yamlfile::AsDouble(m.Get(key), out)) return true;
  p.Add(m.MarkOf(key), what + " \"" + key + "\" must be a number");
  return false;
}

bool Truth(const MapView& m, const std::string& key, const std::string& what, Problems& p,
           bool* out) {
  if (yamlfile::AsBool(m.Get(key), out)) return true;
  p.Add(m.MarkOf(key), what + " \"" + key + "\" must be true or false");
  return false;
}

bool IsIdentifier(const std::string& s) {
  // The cast is needed because std::isalpha is undefined for negative values, which a plain char
  // above 0x7f may have.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Tabs and line breaks count as control characters. Bytes from 0x80 up do not, so UTF-8 text
// passes.
bool HasControl(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string TypeList() {
  return "Double, Int32, Bool, Byte, Complex, String, Double[], Int32[], Byte[]";
}

// The first word of a command: what decides whether it asks for a reply.
std::string Header(const std::string& command) {
  // Only blanks separate words: "  SYST:ERR? 1" gives "SYST:ERR?". A text that is empty or all
  // blanks gives "", and callers must rule that out before they look at the last character.
  const size_t b = command.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  const size_t e = command.find(' ', b);
  return command.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// Reads the enumerated words of a String argument or result; numeric "values" go through
// ReadLimits instead. The first entry that is no word ends the reading, with the words before it
// left in `out`. A repeated word is reported but does not end it.
bool Words(const MapView& m, const std::string& what, Problems& p, std::vector<std::string>* out) {
  const Node n = m.Get("values");
  if (!n.IsSequence() || n.size() == 0) {
    p.Add(m.MarkOf("values"), what + ": \"values\" must be a list of words");
    return false;
  }
  std::set<std::string> seen;
  for (const Node& w : n) {
    if (!w.IsScalar() || w.Scalar().empty() || HasControl(w.Scalar())) {
      p.Add(w.Mark(), what + ": every entry of \"values\" must be a word");
      return false;
    }
    std::string upper = w.Scalar();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Compared in upper case, so "On" and "ON" count as the same word, while the list keeps the
    // spelling of the file.
    if (!seen.insert(upper).second) {
      p.Add(w.Mark(), what + ": the word \"" + w.Scalar() + "\" is listed twice");
    }
    out->push_back(w.Scalar());
  }
  return true;
}

// "a Double", "an Int32": the article a type name takes.
std::string WithArticle(ValueType t) {
  const std::string name = TypeName(t);
  // Int32 and Int32[] are the type names that begin with I, so one letter settles the article.
  return (name[0] == 'I' ? "an " : "a ") + name;
}

// Looks at the element type, so Double[], Int32[] and Byte[] count as numeric like their scalars.
// Bool, Complex and String do not.
bool IsNumeric(ValueType t) {
  const ValueType e = ElementType(t);
  return e == ValueType::kDouble || e == ValueType::kInt32 || e == ValueType::kByte;
}

bool IsWhole(ValueType t) {
  const ValueType e = ElementType(t);
  return e == ValueType::kInt32 || e == ValueType::kByte;
}

// Whether `d` is a value of the (element) type `t`.
bool Fits(ValueType t, double d) {
  switch (ElementType(t)) {
    case ValueType::kInt32:
      // The comparison with floor refuses fractions such as 2.5, and NaN too, as it equals
      // nothing. Infinity passes that test but fails the range.
      return d == std::floor(d) && d >= -2147483648.0 && d <= 2147483647.0;
    case ValueType::kByte:
      return d == std::floor(d) && d >= 0 && d <= 255;
    default:
      // Only NaN is refused here, so an infinite Double is accepted as a limit or a mapped value.
      return !std::isnan(d);
  }
}

// Turns the std::string that ParseReal throws into a plain false, so that callers can word the
// problem for the key they are reading.
bool ScalarNumber(const Node& n, double* out) {
  if (!n.IsScalar()) return false;
  try {
    *out = ParseReal(n.Scalar());
    return true;
  } catch (const std::string&) {
    return false;
  }
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "map: {WORD: VALUE, ...}": numbers for Double, Int32 and Byte, true or
// false for Bool, any text for String (the word the component gives, the
// text the instrument takes or answers).
bool ReadValueMap(const MapView& m, ValueType type, const std::string& what, Problems& p,
                  std::vector<MapEntry>* out) {
  // Stops at the first bad entry and returns false, unlike the checks of separate keys, which go
  // on. Entries read before it stay in `out`.
  const Node n = m.Get("map");
  if (IsArray(type) || type == ValueType::kComplex) {
    p.Add(m.MarkOf("map"), what + ": \"map\" is for Double, Int32, Byte, Bool and String");
    return false;
  }
  if (!n.IsMap() || n.size() == 0) {
    p.Add(m.MarkOf("map"), what + ": \"map\" must map words to values, such as {ON: 1, OFF: 0}");
    return false;
  }
  // The two sets keep the map usable in both directions. Words must differ apart from case, and
  // for types other than String the numbers must differ as well, so that a value leads back to one
  // word.
  std::set<std::string> words;
  std::set<double> numbers;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const Node key = it->first;
    const Node value = it->second;
    if (!key.IsScalar() || key.Scalar().empty() || HasControl(key.Scalar())) {
      p.Add(key.Mark(), what + ": every key of \"map\" must be a word");
      return false;
    }
    MapEntry e;
    e.word = key.Scalar();
    if (!words.insert(Upper(e.word)).second) {
      p.Add(key.Mark(), what + ": the word \"" + e.word + "\" is mapped twice");
      return false;
    }
    const Mark at = value.Mark().line >= 0 ? value.Mark() : key.Mark();
    if (!value.IsScalar() || value.Scalar().empty() || HasControl(value.Scalar())) {
      p.Add(at, what + ": the word \"" + e.word + "\" must map to one value");
      return false;
    }
    e.value = value.Scalar();
    double d = 0;
    if (type == ValueType::kBool) {
      bool b = false;
      if (!yamlfile::AsBool(value, &b)) {
        p.Add(at, what + ": the word \"" + e.word + "\" must map to true or false");
        return false;
      }
      // Bool values are kept as 1 and 0 and go through the same duplicate check as numbers: {ON:
      // true, YES: true} is refused, since both words stand for 1.
      e.number = b ? 1.0 : 0.0;
    } else if (ScalarNumber(value, &d)) {
      e.number = d;
    } else if (type != ValueType::kString) {
      p.Add(at, what + ": the word \"" + e.word + "\" must map to a number");
      return false;
    }
    // Dereferencing `number` is fine here: for a type other than String, the branches above have
    // either set it or returned. For String it is set only when the text happens to read as a
    // number.
    if (type != ValueType::kString && !Fits(type, *e.number)) {
      p.Add(at, what + ": the word \"" + e.word + "\" maps to " + e.value + ", which is not " +
                    WithArticle(type));
      return false;
    }
    if (type != ValueType::kString && !numbers.insert(*e.number).second) {
      p.Add(at, what + ": two words map to " + e.value + " (each value needs one word)");
      return false;
    }
    out->push_back(std::move(e));
  }
  return true;
}

// "min", "max", "clamp" and a numeric "values" list.
void ReadLimits(const MapView& m, ValueType type, const std::string& what, Problems& p,
                NumericLimits* out) {
  // A limit that fails a check is reported and left unset, so the comparison of the two below
  // works with accepted values only. For Int32 and Byte the limit itself must be a value of the
  // type: a max of 300 for a Byte is refused.
  for (const char* k : {"min", "max"}) {
    if (!m.Has(k)) continue;
    double d = 0;
    if (!IsNumeric(type)) {
      p.Add(m.MarkOf(k), what + ": \"" + std::string(k) +
                             "\" is for numbers (Double, Int32, "
                             "Byte and their arrays)");
    } else if (!ScalarNumber(m.Get(k), &d) || !Fits(type, d)) {
      p.Add(m.MarkOf(k), what + ": \"" + std::string(k) + "\" must be " +
                             (IsWhole(type) ? "a whole number that fits " + WithArticle(type)
                                            : std::string("a number")));
    } else {
      (std::string(k) == "min" ? out->min : out->max) = d;
    }
  }
  if (out->min && out->max && *out->min > *out->max) {
    p.Add(m.MarkOf("max"), what + ": \"max\" is below \"min\"");
  }
  // On a String argument "values" means a list of words, which ReadArgument hands to Words, so
  // that case is passed over here.
  if (m.Has("values") && IsNumeric(type)) {
    const Node n = m.Get("values");
    if (!n.IsSequence() || n.size() == 0) {
      p.Add(m.MarkOf("values"), what + ": \"values\" must be a list of the numbers taken");
    } else {
      for (const Node& v : n) {
        double d = 0;
        if (!ScalarNumber(v, &d) || !Fits(type, d)) {
          p.Add(v.Mark().line >= 0 ? v.Mark() : m.MarkOf("values"),
                what + ": every entry of \"values\" must be " + WithArticle(ElementType(type)));
          // A list cut short would look like a complete set of valid numbers, so it is dropped as
          // a whole.
          out->valid.clear();
          break;
        }
        out->valid.push_back(d);
      }
      if (!out->valid.empty() && (out->min || out->max)) {
        p.Add(m.MarkOf("values"), what + ": give either \"values\" or \"min\"/\"max\", not both");
      }
    }
  }
  // Truth stores the flag as part of the condition, so it must come before `out->clamp` is tested.
  // "min" and "max" have been read by now, which the test for something to clamp to relies on.
  if (m.Has("clamp") && Truth(m, "clamp", what + ":", p, &out->clamp) && out->clamp && !out->min &&
      !out->max) {
    p.Add(m.MarkOf("clamp"), what + ": \"clamp\" needs \"min\" or \"max\" to clamp to");
  }
}

// An absent unit is no problem and leaves `out` alone. A refused one is cleared again, because
// Text has already stored it.
bool ReadUnit(const MapView& m, const std::string& what, Problems& p, std::string* out) {
  if (!m.Has("unit")) return true;
  if (!Text(m, "unit", what + ":", p, out)) return false;
  if (Trim(*out).empty() || HasControl(*out)) {
    p.Add(m.MarkOf("unit"), what + ": \"unit\" must be a word such as V or Hz");
    out->clear();
    return false;
  }
  return true;
}

// "format", "element", "byte_order" (and for arguments "header_digits"):
// how an array travels as a binary block.
void ReadArrayForm(const MapView& m, ValueType type, const std::string& here, bool argument,
                   Problems& p, ArrayForm* form, BlockFormat* block) {
  // "format" is read first because the keys after it are judged by the form it sets: "element",
  // "byte_order" and "header_digits" make sense only for a block. On a type that is no array, the
  // form stays as it came in.
  std::string text;
  if (m.Has("format") && Text(m, "format", here, p, &text)) {
    if (!IsArray(type)) {
      p.Add(m.MarkOf("format"),
            here + ": \"format\" is for array " + (argument ? "arguments" : "results") + " only");
    } else if (text == "block") {
      *form = ArrayForm::kBlock;
    } else if (text != "list") {
      p.Add(m.MarkOf("format"),
            here + ": unknown format \"" + text + "\" (expected list or block)");
    }
  }
  if (m.Has("element") && Text(m, "element", here, p, &text)) {
    if (*form != ArrayForm::kBlock) {
      p.Add(m.MarkOf("element"), here + ": \"element\" needs format: block");
    } else if (!ParseBlockElement(text, &block->element)) {
      p.Add(m.MarkOf("element"), here + ": unknown block element \"" + text +
                                     "\" (expected int8, uint8, int16, int32, float32, float64)");
    }
  } else if (*form == ArrayForm::kBlock && !m.Has("element")) {
    // A block's bytes cannot be told apart without the element type, so there is no default. The
    // problem points at the map, as there is no value to point at.
    p.Add(m.mark, here + ": a block " + (argument ? "argument" : "result") +
                      " needs \"element\" (int8, uint8, int16, int32, float32 or float64)");
  }
  if (m.Has("byte_order") && Text(m, "byte_order", here, p, &text)) {
    if (*form != ArrayForm::kBlock) {
      p.Add(m.MarkOf("byte_order"), here + ": \"byte_order\" needs format: block");
    } else if (text == "big") {
      block->big_endian = true;
    } else if (text != "little") {
      p.Add(m.MarkOf("byte_order"),
            here + ": unknown byte order \"" + text + "\" (expected little or big)");
    }
  }
  double digits = 0;
  // Results do not list this key among those they accept, so for them ReadMap has already reported
  // it as unknown.
  if (argument && m.Has("header_digits") && Number(m, "header_digits", here + ":", p, &digits)) {
    if (*form != ArrayForm::kBlock) {
      p.Add(m.MarkOf("header_digits"), here + ": \"header_digits\" needs format: block");
    } else if (!(digits >= 1 && digits <= 9 && digits == std::floor(digits))) {
      p.Add(m.MarkOf("header_digits"), here + ": \"header_digits\" must be 1 to 9");
    } else {
      block->header_digits = static_cast<int>(digits);
    }
  }
}

// Session settings of holds and serial lines.
void ReadSessionHold(MapView& m, Problems& p, SessionSettings* s) {
  const std::string what = "session setting";
  if (m.Has("exclusive")) Truth(m, "exclusive", what, p, &s->exclusive);
  double seconds = 0;
  if (m.Has("lock_timeout") && Number(m, "lock_timeout", what, p, &seconds)) {
    // Zero is allowed, unlike for the other timeouts. The negated form also refuses NaN, for which
    // each comparison is false.
    if (!(seconds >= 0 && seconds <= kMaxTimeoutSeconds)) {
      p.Add(m.MarkOf("lock_timeout"), "the lock timeout must be from 0 to 3600 seconds");
    } else {
      // Rounds to the nearest millisecond: 0.0006 seconds is 0.6, plus 0.5 is 1.1, and the cast
      // leaves 1.
      s->lock_timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    }
  }
  for (const char* key : {"baud", "data_bits", "parity", "stop_bits", "flow_control"}) {
    std::string text;
    if (!m.Has(key) || !Text(m, key, what, p, &text)) continue;
    try {
      // A throwaway object: SetSerialSetting checks the text by throwing a std::string when it
      // does not fit. What is kept is the key with its text, in the order of this list and not in
      // that of the file.
      SerialSettings check;
      SetSerialSetting(&check, key, text);
      s->serial.emplace_back(key, text);
    } catch (const std::string& why) {
      p.Add(m.MarkOf(key), why);
    }
  }
}

// Reads a type's "session" map. A setting that fails its check is reported and keeps the value `s`
// came with, and the next one is read all the same.
void ReadSession(const Node& node, const Mark& at, Problems& p, SessionSettings* s) {
  MapView m;
  if (!ReadMap(
          node, at, "the session settings",
          {"timeout", "write_termination", "read_termination", "check_errors", "error_query",
           "exclusive", "lock_timeout", "baud", "data_bits", "parity", "stop_bits", "flow_control"},
          p, &m)) {
    return;
  }
  const std::string what = "session setting";
  double seconds = 0;
  if (m.Has("timeout") && Number(m, "timeout", what, p, &seconds)) {
    if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
      p.Add(m.MarkOf("timeout"), "the timeout must be above 0 and at most 3600 seconds");
    } else {
      s->timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
      // A timeout above 0 may still round to nothing: 0.0001 seconds becomes 0 ms, which would no
      // longer be the wait above zero that was asked for, so it is raised to 1 ms.
      if (s->timeout->count() == 0) s->timeout = std::chrono::milliseconds(1);
    }
  }
  std::string text;
  if (m.Has("write_termination") && Text(m, "write_termination", what, p, &text)) {
    // size() counts bytes, so a single character outside ASCII already takes two or more.
    if (text.empty() || text.size() > 2) {
      p.Add(m.MarkOf("write_termination"), "the write termination must be one or two characters");
    } else {
      s->write_termination = text;
    }
  }
  if (m.Has("read_termination") && Text(m, "read_termination", what, p, &text)) {
    if (text.size() != 1) {
      p.Add(m.MarkOf("read_termination"), "the read termination must be one character");
    } else {
      s->read_termination = text[0];
    }
  }
  if (m.Has("check_errors")) Truth(m, "check_errors", what, p, &s->check_errors);
  if (m.Has("error_query") && Text(m, "error_query", what, p, &text)) {
    // The test for an empty header must come first, as back() on an empty string is undefined. The
    // last character of the first word decides, so a query may have parameters after its "?".
    if (Header(text).empty() || Header(text).back() != '?' || HasControl(text)) {
      p.Add(m.MarkOf("error_query"), "the error query must be a query, such as SYST:ERR?");
    } else {
      s->error_query = text;
    }
  }
  ReadSessionHold(m, p, s);
}

// The type an open method's setting argument must have.
ValueType SettingType(const std::string& setting) {
  // Used for arguments of open methods, after IsSessionSetting has accepted the name. What falls
  // through to String is the two terminations, parity and flow_control; an unknown name would end
  // there too, hence the check beforehand.
  if (setting == "timeout") return ValueType::kDouble;
  if (setting == "check_errors" || setting == "exclusive") return ValueType::kBool;
  if (setting == "lock_timeout" || setting == "stop_bits") return ValueType::kDouble;
  if (setting == "baud" || setting == "data_bits") return ValueType::kInt32;
  return ValueType::kString;
}

// An argument without a usable name is dropped. After any other problem it is still added, so that
// the commands naming it are checked against it and do not cause further reports about an argument
// that is really there.
void ReadArgument(const Node& node, const Mark& at, const std::string& method, Problems& p,
                  std::vector<ArgDef>* args) {
  MapView m;
  if (!ReadMap(node, at, "an argument of " + method,
               {"name", "type", "values", "setting", "map", "min", "max", "clamp", "unit", "format",
                "element", "byte_order", "header_digits"},
               p, &m)) {
    return;
  }
  ArgDef a;
  // Marks count lines from 0 and ArgDef::line from 1; AddAt expects the latter.
  a.line = m.mark.line + 1;
  if (!m.Has("name")) {
    p.Add(m.mark, "an argument of " + method + " has no \"name\"");
    return;
  }
  if (!Text(m, "name", "the argument", p, &a.name)) return;
  // The name is written between braces in the commands, as in {name} or {name:format}, so a colon
  // or a brace in it could not be told from the placeholder's own.
  if (!IsIdentifier(a.name)) {
    p.Add(m.MarkOf("name"), "argument name \"" + a.name + "\" of " + method +
                                " must be a word of letters, digits and _");
    return;
  }
  for (const ArgDef& other : *args) {
    if (other.name == a.name)
      p.Add(m.MarkOf("name"), method + " has two arguments named " + a.name);
  }
  const std::string here = "argument " + a.name + " of " + method;
  std::string type;
  // With a missing or unknown type, the argument keeps the default type of ArgDef, and the checks
  // below run against that one.
  if (!m.Has("type")) {
    p.Add(m.mark, here + " has no \"type\"");
  } else if (Text(m, "type", here, p, &type) && !ParseTypeName(type, &a.type)) {
    p.Add(m.MarkOf("type"),
          "unknown type name \"" + type + "\" of " + here + " (expected " + TypeList() + ")");
  }
  // Numbers are left to ReadLimits, which takes the same key as the list of valid values.
  if (m.Has("values") && !IsNumeric(a.type)) {
    if (a.type != ValueType::kString) {
      p.Add(m.MarkOf("values"), here + ": enumerated \"values\" need the type String");
    } else {
      Words(m, here, p, &a.values);
    }
  }
  ReadLimits(m, a.type, here, p, &a.limits);
  if (m.Has("map") && ReadValueMap(m, a.type, here, p, &a.map)) {
    // "clamp" needs no entry here: ReadLimits has already refused it without a "min" or "max", and
    // those two are refused beside a map.
    for (const char* k : {"values", "min", "max"}) {
      if (m.Has(k)) {
        p.Add(m.MarkOf(k), here + ": \"map\" says what is sent; \"" + std::string(k) +
                               "\" cannot be given beside it");
      }
    }
  }
  ReadUnit(m, here, p, &a.unit);
  ReadArrayForm(m, a.type, here, true, p, &a.form, &a.block);
  if (m.Has("setting") && Text(m, "setting", here, p, &a.setting)) {
    if (!IsSessionSetting(a.setting)) {
      p.Add(m.MarkOf("setting"), "unknown session setting \"" + a.setting + "\" of " + here +
                                     " (expected timeout, write_termination, read_termination, "
                                     "check_errors)");
      // An unknown setting is not kept, so whatever setting stays in an ArgDef is a name
      // IsSessionSetting accepts.
      a.setting.clear();
    } else if (SettingType(a.setting) != a.type) {
      p.Add(m.MarkOf("setting"), here + " sets \"" + a.setting + "\" and must be " +
                                     WithArticle(SettingType(a.setting)));
    }
  }
  args->push_back(std::move(a));
}

void ReadResult(const Node& node, const Mark& at, const std::string& method, Problems& p,
                std::vector<ResultDef>* results) {
  MapView m;
  if (!ReadMap(node, at, "a result of " + method,
               {"name", "type", "values", "unquote", "format", "element", "byte_order", "map",
                "unit", "scale", "offset", "round"},
               p, &m)) {
    return;
  }
  ResultDef r;
  if (!m.Has("name")) {
    p.Add(m.mark, "a result of " + method + " has no \"name\"");
    return;
  }
  if (!Text(m, "name", "the result", p, &r.name)) return;
  // A second result of the same name is reported but still read, so its own problems show up in
  // the same import.
  for (const ResultDef& other : *results) {
    if (other.name == r.name) p.Add(m.MarkOf("name"), method + " has two results named " + r.name);
  }
  const std::string here = "result " + r.name + " of " + method;
  std::string type;
  if (!m.Has("type")) {
    p.Add(m.mark, here + " has no \"type\"");
  } else if (Text(m, "type", here, p, &type) && !ParseTypeName(type, &r.type)) {
    p.Add(m.MarkOf("type"),
          "unknown type name \"" + type + "\" of " + here + " (expected " + TypeList() + ")");
  }
  if (m.Has("values")) {
    if (r.type != ValueType::kString) {
      p.Add(m.MarkOf("values"), here + ": enumerated \"values\" need the type String");
    } else {
      Words(m, here, p, &r.values);
    }
  }
  if (m.Has("unquote") && Truth(m, "unquote", here, p, &r.unquote) &&
      r.type != ValueType::kString) {
    p.Add(m.MarkOf("unquote"), here + ": \"unquote\" needs the type String");
  }
  // ReadArrayForm fills a BlockFormat, while a result keeps just the element and the byte order.
  // The number of header digits is a choice for blocks that are sent.
  BlockFormat block;
  ReadArrayForm(m, r.type, here, false, p, &r.form, &block);
  r.element = block.element;
  r.big_endian = block.big_endian;
  // ReadValueMap comes before the test for "values", so a map with a problem of its own is not
  // also reported for standing beside a word list.
  if (m.Has("map") && ReadValueMap(m, r.type, here, p, &r.map) && m.Has("values")) {
    p.Add(m.MarkOf("values"),
          here + ": \"map\" lists the words; \"values\" cannot be given beside it");
  }
  ReadUnit(m, here, p, &r.unit);
  for (const char* k : {"scale", "offset"}) {
    double d = 0;
    if (!m.Has(k) || !Number(m, k, here + ":", p, &d)) continue;
    // Whole numbers, words and Complex take no scale or offset, which leaves Double and Double[].
    // A value that fails any of these checks is reported and not stored.
    if (ElementType(r.type) != ValueType::kDouble) {
      p.Add(m.MarkOf(k), here + ": \"" + std::string(k) + "\" needs the type Double or Double[]");
    } else if (!std::isfinite(d) || (std::string(k) == "scale" && d == 0)) {
      p.Add(m.MarkOf(k), here + ": \"" + std::string(k) + "\" must be a finite number" +
                             (std::string(k) == "scale" ? " other than 0" : ""));
    } else {
      (std::string(k) == "scale" ? r.scale : r.offset) = d;
    }
  }
  // Asks whether the map has entries and not whether the key is there, so it sees what
  // ReadValueMap has stored.
  if (!r.map.empty() && (m.Has("scale") || m.Has("offset"))) {
    p.Add(m.mark, here + ": a mapped result takes no \"scale\" or \"offset\"");
  }
  if (m.Has("round") && Truth(m, "round", here + ":", p, &r.round) && r.round) {
    if (!IsWhole(r.type)) {
      p.Add(m.MarkOf("round"), here + ": \"round\" needs the type Int32, Byte, Int32[] or Byte[]");
    } else if (r.form == ArrayForm::kBlock) {
      p.Add(m.MarkOf("round"), here +
                                   ": \"round\" is for numbers in text; a block holds whole "
                                   "numbers already");
    }
  }
  if (r.form == ArrayForm::kBlock) {
    // An Int32[] takes any of the whole-number elements, all of which fit into 32 bits: int8,
    // uint8, int16 and int32. A Byte[] takes uint8 only, as int8 may be negative and the wider
    // ones may exceed 255.
    const bool whole = r.element != BlockElement::kFloat32 && r.element != BlockElement::kFloat64;
    if (r.type == ValueType::kInt32Array && !whole) {
      p.Add(m.MarkOf("element"),
            here + ": " + BlockElementName(r.element) + " elements cannot fill an Int32[]");
    }
    if (r.type == ValueType::kByteArray && r.element != BlockElement::kUInt8) {
      p.Add(m.MarkOf("element"), here + ": a Byte[] block needs element uint8");
    }
  }
  results->push_back(std::move(r));
}

// Splits one command against the arguments; `uses` collects the arguments
// it names.
bool ReadCommand(const Node& n, const std::string& what, bool query,
                 const std::vector<ArgDef>& args, Problems& p, CommandTemplate* out,
                 std::set<int>* uses) {
  // Also catches a key that is missing or holds a list, since neither is a scalar.
  if (!n.IsScalar() || Trim(n.Scalar()).empty()) {
    p.Add(n.Mark(), what + " must be a command text");
    return false;
  }
  const std::string text = n.Scalar();
  if (HasControl(text)) {
    p.Add(n.Mark(), what + " holds a line break or control character (one command per text)");
    return false;
  }
  // The header cannot be empty here, as blank texts and those with control characters were refused
  // above. That is what makes the back() calls below valid.
  const std::string header = Header(text);
  if (query && header.back() != '?') {
    p.Add(n.Mark(), what + " \"" + text + "\" is no query: its header does not end in \"?\"");
    return false;
  }
  // A reply that nobody fetches would be left waiting and be taken for the answer to a later
  // query.
  if (!query && header.back() == '?') {
    p.Add(n.Mark(),
          what + " \"" + text + "\" asks for a reply that nothing would read (make it a query)");
    return false;
  }
  try {
    *out = ParseCommandTemplate(text, args);
  } catch (const std::string& why) {
    p.Add(n.Mark(), what + " \"" + text + "\": " + why);
    return false;
  }
  // A negative `arg` marks a piece that names no argument. The caller passes the same set for the
  // command and its setup commands, so an argument counts as used when any of them names it.
  for (const CommandPiece& piece : out->pieces) {
    if (piece.arg >= 0) uses->insert(piece.arg);
  }
  return true;
}

// The channel argument a type's channel list gives its methods.
ArgDef ChannelArgument(const std::vector<std::string>& channels, int line) {
  // The type follows from the ids: [1, 2, 3] gives an Int32 whose valid values are 1, 2 and 3,
  // while [1, A] gives a String with the words "1" and "A". A single id that is no whole number
  // turns the whole argument into a String.
  ArgDef a;
  a.name = "ch";
  a.line = line;
  a.implicit_channel = true;
  a.type = ValueType::kInt32;
  std::vector<double> ids;
  for (const std::string& c : channels) {
    double d = 0;
    try {
      d = ParseReal(c);
    } catch (const std::string&) {
      a.type = ValueType::kString;
      // The numbers gathered so far are not used in that case, as a String argument takes its
      // words from `channels`.
      break;
    }
    if (!Fits(ValueType::kInt32, d)) {
      a.type = ValueType::kString;
      break;
    }
    ids.push_back(d);
  }
  if (a.type == ValueType::kInt32) {
    a.limits.valid = ids;
  } else {
    a.values = channels;
  }
  return a;
}

// Whether a command of the method names {ch}: then the type's channel list
// gives the method its first argument.
bool NamesChannel(const MapView& m, const std::vector<ArgDef>& args,
                  const std::vector<std::string>& channels) {
  for (const ArgDef& a : args) {
    if (a.name == "ch") return false;  // declared: the method's own
  }
  // A trial list with the channel argument in front, the way ReadMethod would insert it. In the
  // parsed commands, index 0 then means {ch}, and the declared arguments have moved up by one.
  std::vector<ArgDef> with = args;
  with.insert(with.begin(), ChannelArgument(channels, 0));
  std::vector<Node> texts;
  // "setup" counts as well: a read method has no command of its own, but its setup commands may
  // select the channel.
  for (const char* k : {"write", "query", "setup"}) {
    const Node n = m.Get(k);
    if (n.IsSequence()) {
      for (const Node& c : n) texts.push_back(c);
    } else if (n.IsScalar()) {
      texts.push_back(n);
    }
  }
  for (const Node& n : texts) {
    if (!n.IsScalar()) continue;
    try {
      const CommandTemplate t = ParseCommandTemplate(n.Scalar(), with);
      for (const CommandPiece& piece : t.pieces) {
        if (piece.arg == 0) return true;
      }
    } catch (const std::string&) {
      // reported when the command is read
    }
  }
  return false;
}

// Methods of instrument operations: status byte, service request, trigger,
// clear, remote, local, lock, unlock.
const struct {
  // The key in the driver file. A new operation also has to be added to the two key lists in
  // ReadMethod, the one of allowed keys and the one that decides the kind; otherwise it is refused
  // as unknown or not seen as a command.
  const char* key;
  MethodKind kind;
} kInstrumentOperations[] = {
    {"status_byte", MethodKind::kStatusByte},
    {"wait_srq", MethodKind::kWaitServiceRequest},
    {"trigger", MethodKind::kTrigger},
    {"clear", MethodKind::kClear},
    {"remote", MethodKind::kRemote},
    {"local", MethodKind::kLocal},
    {"lock", MethodKind::kLock},
    {"unlock", MethodKind::kUnlock},
};

bool IsInstrumentOperation(const std::string& key) {
  for (const auto& op : kInstrumentOperations) {
    if (key == op.key) return true;
  }
  return false;
}

bool IsInstrumentOperation(MethodKind kind) {
  for (const auto& op : kInstrumentOperations) {
    if (kind == op.kind) return true;
  }
  return false;
}

// `wait_srq: SECONDS`; every other key `KEY: true`.
bool ReadInstrumentOperation(MapView& m, const std::string& key, const std::string& here,
                             Problems& p, MethodDef* md) {
  // The caller has checked with IsInstrumentOperation that the key is in the table, so the loop
  // does set the kind.
  for (const auto& op : kInstrumentOperations) {
    if (key == op.key) md->kind = op.kind;
  }
  if (md->kind == MethodKind::kWaitServiceRequest) {
    double seconds = 0;
    if (!Number(m, key, here + ":", p, &seconds)) return false;
    if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
      p.Add(m.MarkOf(key), here + ": \"wait_srq\" takes seconds above 0 and at most 3600");
      return false;
    }
    md->wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
    return true;
  }
  bool flag = false;
  if (!Truth(m, key, here + ":", p, &flag)) return false;
  // An entry such as "trigger: false" is refused and not taken as absent, as the method would then
  // be left without any command.
  if (!flag) {
    p.Add(m.MarkOf(key), here + ": \"" + key + "\" may only be true");
    return false;
  }
  return true;
}

// What arguments and results an instrument operation takes.
void CheckInstrumentOperation(MapView& m, const std::string& here, Problems& p,
                              const MethodDef& md) {
  // Does nothing for other kinds, so ReadMethod can call it without asking first.
  if (!IsInstrumentOperation(md.kind)) return;
  if (m.Has("setup")) p.Add(m.MarkOf("setup"), here + ": \"setup\" is for write and query methods");
  if (md.kind == MethodKind::kStatusByte &&
      (md.results.size() != 1 ||
       (md.results[0].type != ValueType::kInt32 && md.results[0].type != ValueType::kByte))) {
    p.Add(m.mark, here + " reads the status byte: it has one result, an Int32 or a Byte");
  }
  // Locking may take one Double, the lease in seconds. It is the only argument an instrument
  // operation accepts, and any other number or type of arguments is reported.
  const bool lease = md.kind == MethodKind::kLock && md.arguments.size() == 1 &&
                     md.arguments[0].type == ValueType::kDouble;
  if (!md.arguments.empty() && !lease) {
    p.Add(m.MarkOf("arguments"),
          here + (md.kind == MethodKind::kLock
                      ? " takes no argument or one Double (the lease in seconds)"
                      : " takes no arguments"));
  }
}

// Reads one method in stages: its name, the single key that decides its kind, its arguments and
// results, the options, and last the commands. Without a usable name or kind it gives up, as the
// later checks depend on both. Other problems are only recorded, and the method is still added.
void ReadMethod(const Node& node, const Mark& at, const TypeDef& owner, Problems& p,
                std::vector<MethodDef>* methods) {
  const std::string& type = owner.name;
  MapView m;
  if (!ReadMap(node, at, "a method of type " + type,
               {"name",          "arguments", "results",     "write",    "query",
                "read",          "setup",     "open",        "close",    "check_errors",
                "wait_complete", "timeout",   "status_byte", "wait_srq", "trigger",
                "clear",         "remote",    "local",       "lock",     "unlock"},
               p, &m)) {
    return;
  }
  MethodDef md;
  md.line = m.mark.line + 1;
  if (!m.Has("name")) {
    p.Add(m.mark, "a method of type " + type + " has no \"name\"");
    return;
  }
  if (!Text(m, "name", "the method", p, &md.name)) return;
  if (md.name.empty() || HasControl(md.name) || md.name.find(' ') != std::string::npos) {
    p.Add(m.MarkOf("name"), "method name \"" + md.name + "\" must be one word");
    return;
  }
  const std::string here = "method " + md.name;

  // Which kind of method: exactly one of the command keys.
  std::vector<std::string> kinds;
  // The keys are collected in the order of this list. With both "query" and "write" given, the
  // message therefore names write first, whichever comes first in the file.
  for (const char* k : {"open", "close", "write", "query", "read", "status_byte", "wait_srq",
                        "trigger", "clear", "remote", "local", "lock", "unlock"}) {
    if (m.Has(k)) kinds.push_back(k);
  }
  if (kinds.empty()) {
    p.Add(m.mark, here + " has no command (write, query, open: true or close: true)");
    return;
  }
  if (kinds.size() > 1) {
    p.Add(m.MarkOf(kinds[1]), here + " has both \"" + kinds[0] + "\" and \"" + kinds[1] +
                                  "\" (one command per method)");
    return;
  }
  const std::string& kind = kinds[0];
  if (kind == "open" || kind == "close" || kind == "read") {
    bool flag = false;
    if (!Truth(m, kind, here + ":", p, &flag)) return;
    if (!flag) {
      p.Add(m.MarkOf(kind), here + ": \"" + kind + "\" may only be true");
      return;
    }
    md.kind = kind == "open"    ? MethodKind::kOpen
              : kind == "close" ? MethodKind::kClose
                                : MethodKind::kRead;
  } else if (IsInstrumentOperation(kind)) {
    if (!ReadInstrumentOperation(m, kind, here, p, &md)) return;
  } else {
    md.kind = kind == "write" ? MethodKind::kWrite : MethodKind::kQuery;
  }

  // Arguments have to be complete before any command is read, because a command's placeholders are
  // resolved to positions in this list.
  if (m.Has("arguments")) {
    const Node list = m.Get("arguments");
    if (!list.IsSequence()) {
      p.Add(m.MarkOf("arguments"), here + ": \"arguments\" must be a list");
    } else {
      for (const Node& a : list) ReadArgument(a, m.MarkOf("arguments"), here, p, &md.arguments);
    }
  }
  if (m.Has("results")) {
    const Node list = m.Get("results");
    if (!list.IsSequence()) {
      p.Add(m.MarkOf("results"), here + ": \"results\" must be a list");
    } else {
      for (const Node& r : list) ReadResult(r, m.MarkOf("results"), here, p, &md.results);
    }
  }
  if (m.Has("check_errors")) {
    bool check = false;
    // Assigned only when the key is there and holds a truth value; a method without it keeps the
    // field's default.
    if (Truth(m, "check_errors", here + ":", p, &check)) md.check_errors = check;
  }
  // The kinds that transfer data with the instrument as commands or replies. Only they may have a
  // timeout, setup commands, channel arguments and limits on their arguments.
  const bool exchanges = md.kind == MethodKind::kWrite || md.kind == MethodKind::kQuery ||
                         md.kind == MethodKind::kRead;
  if (m.Has("wait_complete") && Truth(m, "wait_complete", here + ":", p, &md.wait_complete) &&
      md.wait_complete && md.kind != MethodKind::kWrite) {
    p.Add(m.MarkOf("wait_complete"),
          here + ": \"wait_complete\" is for write methods (it asks *OPC? after the command)");
  }
  double seconds = 0;
  if (m.Has("timeout") && Number(m, "timeout", here + ":", p, &seconds)) {
    if (!exchanges) {
      p.Add(m.MarkOf("timeout"), here +
                                     ": \"timeout\" is for write, query and read methods "
                                     "(an open method's argument may set the session's)");
    } else if (!(seconds > 0 && seconds <= kMaxTimeoutSeconds)) {
      p.Add(m.MarkOf("timeout"), "the timeout must be above 0 and at most 3600 seconds");
    } else {
      // Rounded to milliseconds and then raised to at least 1, so that 0.0001 seconds does not end
      // up as 0.
      md.timeout =
          std::max(std::chrono::milliseconds(1),
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5)));
    }
  }
  // Must stand after the declared arguments are read and before the commands are. The commands
  // store argument positions, and the insertion moves each declared argument up by one: with {ch}
  // in front, the first declared argument is number 1.
  if (exchanges && !owner.channels.empty() && NamesChannel(m, md.arguments, owner.channels)) {
    md.arguments.insert(md.arguments.begin(), ChannelArgument(owner.channels, md.line));
  }

  // What each kind allows.
  CheckInstrumentOperation(m, here, p, md);
  // The kinds that bring something back. Reading the status byte is one of them, although it sends
  // no query text.
  const bool reads = md.kind == MethodKind::kQuery || md.kind == MethodKind::kRead ||
                     md.kind == MethodKind::kStatusByte;
  if (!reads && !md.results.empty()) {
    p.Add(m.MarkOf("results"), here + " has results but no query to read them from");
  }
  if (md.kind == MethodKind::kQuery && md.results.empty() && m.Has("query")) {
    p.Add(m.mark, here + " is a query without results (declare what the reply holds)");
  }
  if (md.kind == MethodKind::kRead && md.results.empty()) {
    p.Add(m.mark, here + " reads a reply without results (declare what the reply holds)");
  }
  if (md.results.size() > 1) {
    for (const ResultDef& r : md.results) {
      // One array among several results is enough for a problem, and the loop ends after the
      // first, so the method is reported once.
      if (IsArray(r.type)) {
        p.Add(m.MarkOf("results"),
              here + ": the array result " + r.name + " must be the method's only result");
        break;
      }
    }
  }
  if (!exchanges && m.Has("setup")) {
    p.Add(m.MarkOf("setup"), here + ": \"setup\" is for write, query and read methods");
  }
  if (md.kind == MethodKind::kClose && !md.arguments.empty()) {
    p.Add(m.MarkOf("arguments"), here + " closes the session and takes no arguments");
  }
  if (md.kind == MethodKind::kOpen) {
    // The resource comes first and must not itself be marked as a setting. The test for an empty
    // list has to lead, as the next ones look at element 0.
    if (md.arguments.empty() || md.arguments[0].type != ValueType::kString ||
        !md.arguments[0].setting.empty()) {
      p.Add(m.MarkOf("arguments"),
            here + " opens a session: its first argument must be the resource, a String");
    }
    // Starts at 1 because argument 0 is the resource. The rest of an open method's arguments can
    // act only through a session setting, so one without "setting" would have no effect.
    for (size_t k = 1; k < md.arguments.size(); ++k) {
      if (md.arguments[k].setting.empty()) {
        p.AddAt(md.arguments[k].line, here + ": argument " + md.arguments[k].name +
                                          " needs \"setting\" (timeout, write_termination, "
                                          "read_termination or check_errors)");
      }
    }
  } else {
    for (const ArgDef& a : md.arguments) {
      if (!a.setting.empty()) {
        p.AddAt(a.line,
                here + ": argument " + a.name + " has a \"setting\", which only open methods take");
      }
    }
  }
  if (!exchanges) {
    // An operation without a command has nowhere to put a mapped or limited value, so such keys
    // are reported and not silently ignored.
    for (const ArgDef& a : md.arguments) {
      if (!a.map.empty() || a.limits.min || a.limits.max || !a.limits.valid.empty() ||
          a.form == ArrayForm::kBlock) {
        p.AddAt(a.line, here + ": argument " + a.name +
                            " is no command's value: map, min, max, values and format are for "
                            "write, query and read methods");
      }
    }
  }

  std::set<int> uses;
  if (exchanges) {
    const bool query = md.kind == MethodKind::kQuery;
    // A read method has no command text: `kind` then holds "read", whose value is just true. Its
    // command stays empty, but its setup commands are read below like those of the others.
    if (md.kind != MethodKind::kRead) {
      ReadCommand(m.Get(kind), here + ": the " + kind + " command", query, md.arguments, p,
                  &md.command, &uses);
    }
    if (m.Has("setup")) {
      const Node setup = m.Get("setup");
      // "setup" may be a single text or a list; both end up as a list, so the loop below handles
      // one form only.
      std::vector<Node> items;
      if (setup.IsSequence()) {
        for (const Node& s : setup) items.push_back(s);
      } else {
        items.push_back(setup);
      }
      if (items.empty()) p.Add(m.MarkOf("setup"), here + ": \"setup\" lists no command");
      for (const Node& s : items) {
        CommandTemplate t;
        if (ReadCommand(s, here + ": the setup command", false, md.arguments, p, &t, &uses)) {
          md.setup.push_back(std::move(t));
        }
      }
    }
    // The pointers go into `md.setup`, so they may be taken only now that it no longer grows.
    std::vector<const CommandTemplate*> all{&md.command};
    for (const CommandTemplate& t : md.setup) all.push_back(&t);
    for (const CommandTemplate* t : all) {
      for (const CommandPiece& piece : t->pieces) {
        // A block is sent as raw bytes, so a number format in its placeholder, as in
        // {data:FORMAT}, has nothing to work on. The check needs the arguments' final positions
        // and therefore follows the insertion of the channel.
        if (piece.arg >= 0 && !piece.format.empty() &&
            md.arguments[static_cast<size_t>(piece.arg)].form == ArrayForm::kBlock) {
          p.AddAt(md.arguments[static_cast<size_t>(piece.arg)].line,
                  here + ": placeholder {" + md.arguments[static_cast<size_t>(piece.arg)].name +
                      ":" + piece.format + "} of a block argument takes no format");
        }
      }
    }
    // An argument that no command names would be asked of the caller and then dropped. The channel
    // argument passes, as it is added only when a command names it.
    for (size_t a = 0; a < md.arguments.size(); ++a) {
      if (uses.count(static_cast<int>(a)) == 0) {
        p.AddAt(md.arguments[a].line, here + ": argument " + md.arguments[a].name +
                                          " is sent by no command (no {" + md.arguments[a].name +
                                          "} placeholder)");
      }
    }
  }
  // Added even when problems were found; ParseDriverFile throws if there were any, so such a
  // method does not reach a caller.
  methods->push_back(std::move(md));
}

// Session and channels are read before the methods, because ReadMethod looks at the channels of
// its owner. A type without a usable name is dropped, while other problems leave it in the list.
void ReadType(const Node& node, const Mark& at, Problems& p, std::vector<TypeDef>* types) {
  MapView m;
  if (!ReadMap(node, at, "a type", {"name", "session", "channels", "methods"}, p, &m)) return;
  TypeDef t;
  if (!m.Has("name")) {
    p.Add(m.mark, "a type has no \"name\"");
    return;
  }
  if (!Text(m, "name", "the type", p, &t.name)) return;
  if (t.name.empty() || HasControl(t.name) || t.name.find(' ') != std::string::npos) {
    p.Add(m.MarkOf("name"), "type name \"" + t.name + "\" must be one word");
    return;
  }
  for (const TypeDef& other : *types) {
    if (other.name == t.name) p.Add(m.MarkOf("name"), "two types named " + t.name);
  }
  if (m.Has("session")) ReadSession(m.Get("session"), m.MarkOf("session"), p, &t.session);
  if (m.Has("channels")) {
    const Node list = m.Get("channels");
    std::set<std::string> seen;
    if (!list.IsSequence() || list.size() == 0) {
      p.Add(m.MarkOf("channels"), "type " + t.name +
                                      ": \"channels\" must list the channel ids, "
                                      "such as [1, 2, 3]");
    } else {
      for (const Node& c : list) {
        const std::string id = c.IsScalar() ? c.Scalar() : "";
        // The id is written into command texts, where blanks, semicolons, commas and quotes have a
        // meaning of their own.
        if (id.empty() || HasControl(id) || id.find_first_of(" ;\"',") != std::string::npos) {
          p.Add(c.Mark().line >= 0 ? c.Mark() : m.MarkOf("channels"),
                "type " + t.name + ": every channel id must be one word (no blank, ; , or quote)");
          // Clearing the list keeps a partly read one from being turned into a channel argument
          // that refuses the ids after the bad entry.
          t.channels.clear();
          break;
        }
        if (!seen.insert(Upper(id)).second) {
          p.Add(c.Mark(), "type " + t.name + ": channel " + id + " is listed twice");
        }
        t.channels.push_back(id);
      }
    }
  }
  const Node methods = m.Get("methods");
  if (!methods.IsSequence() || methods.size() == 0) {
    p.Add(m.MarkOf("methods"), "type " + t.name + " needs \"methods\", a list of its methods");
  } else {
    // Collected apart from `t`, which ReadMethod gets as the constant owner while the list grows.
    std::vector<MethodDef> read;
    for (const Node& md : methods) ReadMethod(md, m.MarkOf("methods"), t, p, &read);
    t.methods = std::move(read);
    bool opens = false;
    for (const MethodDef& md : t.methods) opens = opens || md.kind == MethodKind::kOpen;
    // Skipped when no method could be read at all, since the reports on the methods themselves
    // already say what is wrong.
    if (!opens && !t.methods.empty()) {
      p.Add(m.mark, "type " + t.name + " has no method that opens a session (open: true)");
    }
  }
  types->push_back(std::move(t));
}

}  // namespace

// The names an open method's argument may set. "error_query" is missing on purpose of this list's
// use: the session map of the file accepts it, but an argument cannot change it. ReadArgument
// relies on this check before it asks SettingType.
bool IsSessionSetting(const std::string& name) {
  return name == "timeout" || name == "write_termination" || name == "read_termination" ||
         name == "check_errors" || name == "exclusive" || name == "lock_timeout" ||
         name == "baud" || name == "data_bits" || name == "parity" || name == "stop_bits" ||
         name == "flow_control";
}

// Throws the joined problems as one std::string if there were any, so a caller gets either a file
// that passed all the checks or the list of what is wrong. `label` is put in front of each
// problem; ReadDriverFile passes the path.
DriverFile ParseDriverFile(const std::string& label, const std::string& text) {
  Problems p(label);
  yamlfile::Document doc;
  try {
    // ParserException derives from YAML::Exception, so its handler has to come first to be
    // reached. After either of them there is no document to check, and the problem is thrown at
    // once.
    doc = yamlfile::LoadYaml(text);
  } catch (const YAML::ParserException& e) {
    p.Add(e.mark, "YAML syntax error: " + e.msg);
    // Goes by the wording of yaml-cpp's message. It only adds a hint, so a message worded
    // otherwise would still be reported, without the advice on quoting.
    if (e.msg.find("flow") != std::string::npos) {
      // The usual cause: an unquoted array type ends the flow at its "]".
      p.Add(e.mark,
            "inside {...} and [...] a text holding [, ], {, }, \",\" or \": \" must be quoted, "
            "as in type: \"Double[]\"");
    }
    throw p.Joined();
  } catch (const YAML::Exception& e) {
    p.Add(e.mark, "cannot read the YAML: " + e.msg);
    throw p.Joined();
  }
  const Node root = doc.Root();
  DriverFile file;
  // Tested before ReadMap, which would otherwise complain that the file is not a map and leave out
  // what a driver needs.
  if (root.IsNull()) {
    p.Add(kFileStart, "the file is empty (a driver needs \"types\")");
    throw p.Joined();
  }
  // Its names point into `doc`, which is declared earlier in this function and so outlives it.
  MapView m;
  if (ReadMap(root, kFileStart, "the driver file", {"description", "types"}, p, &m)) {
    if (m.Has("description")) Text(m, "description", "the driver's", p, &file.description);
    const Node types = m.Get("types");
    if (!types.IsSequence() || types.size() == 0) {
      p.Add(m.MarkOf("types"), "the driver needs \"types\", a list of instrument types");
    } else {
      for (const Node& t : types) ReadType(t, m.MarkOf("types"), p, &file.types);
    }
  }
  // The one place where the collected problems decide the outcome. It has to stay behind all the
  // readers, since they add entries that may be incomplete and count on this throw.
  if (!p.empty()) throw p.Joined();
  return file;
}

DriverFile ReadDriverFile(const std::string& path) {
  const yamlfile::FileText file = yamlfile::ReadFileText(path);
  // Fails with a std::string, like ParseDriverFile, so callers need a single handler for a file
  // that cannot be read and for one with problems.
  if (!file.opened || file.read_error) throw path + ": cannot read the file";
  return ParseDriverFile(path, file.text);
}

}  // namespace driver
}  // namespace halvod
