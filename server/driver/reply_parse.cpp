// Reply parsing: text fields, lists and binary blocks into results.
#include "server/driver/reply_parse.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace halvod {
namespace driver {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// `b` must be given in upper case, because only `a` is converted: "on" matches "ON", but a
// lower-case letter in `b` would match nothing.
bool EqualNoCase(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (std::toupper(static_cast<unsigned char>(a[k])) != b[k]) return false;
  }
  return true;
}

// The number 1 has its set bit in the first byte in memory just when the low byte is stored first.
bool HostIsLittleEndian() {
  const uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The element at `p` in the block's byte order, as a double or a whole number.
template <typename T>
T Load(const char* p, bool swap) {
  // The bytes are copied, not read through a cast pointer, because an element can start at any
  // address: the payload begins right after a header of varying length.
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, p, sizeof(T));
  if (swap) {
    // Stopping at half the size swaps each pair once; going on to the end would put the bytes
    // back. A one-byte element makes no swaps.
    for (size_t k = 0; k < sizeof(T) / 2; ++k) std::swap(bytes[k], bytes[sizeof(T) - 1 - k]);
  }
  T v;
  std::memcpy(&v, bytes, sizeof(T));
  return v;
}

// One-byte elements have no byte order, so they ignore `swap`. A double holds every one of these
// element types exactly, 32-bit integers included, so passing through it loses nothing.
double LoadReal(const char* p, BlockElement e, bool swap) {
  switch (e) {
    case BlockElement::kInt8:
      return Load<int8_t>(p, false);
    case BlockElement::kUInt8:
      return Load<uint8_t>(p, false);
    case BlockElement::kInt16:
      return Load<int16_t>(p, swap);
    case BlockElement::kInt32:
      return Load<int32_t>(p, swap);
    case BlockElement::kFloat32:
      return Load<float>(p, swap);
    case BlockElement::kFloat64:
      return Load<double>(p, swap);
  }
  return 0.0;
}

// Makes a zero-filled array and points `out` at it. `keep` holds the vector so that native_begin
// stays valid after the caller's pointer is gone; callers may write elements but must not resize
// the vector, which could move its data.
template <typename T>
std::shared_ptr<std::vector<T>> Store(halvo::ResultValue& out, halvo::NativeType type,
                                      size_t count) {
  auto v = std::make_shared<std::vector<T>>(count);
  out.present = true;
  out.is_array = true;
  out.native_type = type;
  out.native_count = count;
  out.native_begin = v->data();
  out.keep = v;
  return v;
}

// A whole number from numeric text: rounded to the nearest when the driver
// asks for it, else refused when it is a fraction.
int64_t WholeOf(const ResultDef& r, std::string_view field, int64_t lo, int64_t hi,
                const char* type) {
  if (!r.round) return ParseWhole(field, lo, hi, type);
  const double d = std::round(ParseReal(field));
  // The test is written as a negated "inside" so that NaN, which fails every comparison, is
  // refused before the cast. Rounding comes first and halves go away from zero: for a Byte,
  // "255.4" becomes 255 and passes, while "255.5" becomes 256 and is refused.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) {
    throw Excerpt(Trim(field)) + " is outside the " + type + " range";
  }
  return static_cast<int64_t>(d);
}

// The scale applies before the offset: a reading of 2 with scale 10 and offset 1 gives 21.
double Scaled(const ResultDef& r, double d) { return d * r.scale + r.offset; }

void FillArray(const ResultDef& r, const std::vector<std::string_view>& fields,
               halvo::ResultValue& out) {
  // Declared outside the try so that the handler can name the element that failed. The index
  // counts from 0: in "1,2,x" the bad element is 2.
  size_t k = 0;
  try {
    switch (r.type) {
      case ValueType::kDoubleArray: {
        auto v = Store<double>(out, halvo::NativeType::kDouble, fields.size());
        for (; k < fields.size(); ++k) (*v)[k] = Scaled(r, ParseReal(fields[k]));
        break;
      }
      case ValueType::kInt32Array: {
        auto v = Store<int32_t>(out, halvo::NativeType::kInt32, fields.size());
        for (; k < fields.size(); ++k) {
          (*v)[k] = static_cast<int32_t>(WholeOf(r, fields[k], INT32_MIN, INT32_MAX, "Int32"));
        }
        break;
      }
      case ValueType::kByteArray: {
        auto v = Store<uint8_t>(out, halvo::NativeType::kByte, fields.size());
        for (; k < fields.size(); ++k)
          (*v)[k] = static_cast<uint8_t>(WholeOf(r, fields[k], 0, 255, "Byte"));
        break;
      }
      default:
        break;
    }
  } catch (const std::string& why) {
    // Store has already marked `out` as present, so a failure halfway must reset it, or the caller
    // would see a partly filled array.
    out = halvo::ResultValue();
    throw "element " + std::to_string(k) + " of the list: " + why;
  }
}

std::string WordList(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& w : words) list += (list.empty() ? "" : ", ") + w;
  return list;
}

// Unlike EqualNoCase, both sides are converted, since words from a definition may be in any case.
bool SameWord(std::string_view a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < b.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(a[k])) !=
        std::toupper(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

// A reply of a mapped result: the instrument's word into its value, or
// (String) the instrument's value into its word, numbers compared as numbers.
halvo::Value MappedOf(const ResultDef& r, std::string_view field) {
  const std::string_view text = Trim(field);
  if (r.type == ValueType::kString) {
    // Text that is not a number leaves this empty, and the reply is then compared just as a word.
    std::optional<double> number;
    try {
      number = ParseReal(text);
    } catch (const std::string&) {
    }
    for (const MapEntry& e : r.map) {
      // Comparing as numbers lets "+1.0E0" match an entry whose number is 1 though the spelling
      // differs. The first matching entry wins, so the map's order matters when two entries share
      // a value.
      if ((number && e.number && *number == *e.number) || SameWord(text, e.value)) {
        return halvo::Value::Text(e.word);
      }
    }
    std::string list;
    for (const MapEntry& e : r.map) list += (list.empty() ? "" : ", ") + e.value;
    throw Excerpt(text) + " is not one of the mapped values " + list;
  }
  for (const MapEntry& e : r.map) {
    if (!SameWord(text, e.word)) continue;
    // The entry's number is the final value: scale, offset and rounding play no part in a mapped
    // result.
    const double d = e.number.value_or(0.0);
    switch (r.type) {
      case ValueType::kDouble:
        return halvo::Value::Double(d);
      case ValueType::kInt32:
        return halvo::Value::Int(static_cast<int64_t>(d));
      case ValueType::kByte:
        return halvo::Value::Byte(static_cast<uint8_t>(d));
      case ValueType::kBool:
        return halvo::Value::Bool(d != 0.0);
      default:
        break;
    }
  }
  std::string list;
  for (const MapEntry& e : r.map) list += (list.empty() ? "" : ", ") + e.word;
  throw Excerpt(text) + " is not one of " + list;
}

halvo::Value ScalarOf(const ResultDef& r, std::string_view field) {
  // A map takes precedence over the type's own parsing, so the word list and unquoting below are
  // not reached for a mapped result.
  if (!r.map.empty()) return MappedOf(r, field);
  switch (r.type) {
    case ValueType::kDouble:
      return halvo::Value::Double(Scaled(r, ParseReal(field)));
    case ValueType::kInt32:
      return halvo::Value::Int(WholeOf(r, field, INT32_MIN, INT32_MAX, "Int32"));
    case ValueType::kByte:
      return halvo::Value::Byte(static_cast<uint8_t>(WholeOf(r, field, 0, 255, "Byte")));
    case ValueType::kBool:
      return halvo::Value::Bool(ParseTruth(field));
    case ValueType::kString: {
      std::string_view text = field;
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      // Just the outer pair is removed; quotes inside the text stay.
      if (r.unquote && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
      }
      if (r.values.empty()) return halvo::Value::Text(std::string(text));
      for (const std::string& w : r.values) {
        if (w.size() == text.size()) {
          bool same = true;
          for (size_t k = 0; k < w.size() && same; ++k) {
            same = std::toupper(static_cast<unsigned char>(w[k])) ==
                   std::toupper(static_cast<unsigned char>(text[k]));
          }
          // The listed spelling is returned, not the instrument's, so a reply of "bus" comes out
          // as "BUS".
          if (same) return halvo::Value::Text(w);
        }
      }
      throw Excerpt(text) + " is not one of " + WordList(r.values);
    }
    default:
      break;
  }
  return halvo::Value();
}

}  // namespace

std::string Excerpt(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The cut counts input bytes, so the message can be longer than 40 characters: a byte written as
  // an escape takes four.
  const size_t n = std::min<size_t>(text.size(), 40);
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[k]);
    // Bytes from 0x7f up are escaped as well, which keeps messages in printable ASCII. The two hex
    // digits are the high and low half of the byte: a newline, 0x0a, becomes \x0a.
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += text.size() > n ? "...\"" : "\"";
  return out;
}

// The result is a view into the same characters, so it must not outlive the caller's buffer. Blank
// text is used up by the first loop and comes back empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

double ParseReal(std::string_view field) {
  const std::string_view t = Trim(field);
  std::string_view s = t;
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a leading "-" but not "+", and never both.
  if (!s.empty() && !(plus && (s.front() == '-' || s.front() == '+'))) {
    double d = 0.0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole field has to be consumed: "1.5x" stops at the x and falls through to the "not a
    // number" error. For "1e999" from_chars still moves past the digits, so it is reported as out
    // of range instead.
    if (r.ptr == s.data() + s.size()) {
      if (r.ec == std::errc()) return d;
      if (r.ec == std::errc::result_out_of_range) {
        throw Excerpt(t) + " is outside the range of a Double";
      }
    }
  }
  throw Excerpt(t) + " is not a number";
}

// Going through a double is what lets exponent forms in: "+1.001E3" is 1001. NaN differs from its
// own floor and is refused as not whole; infinity passes that test and is stopped by the range
// check, so the cast sees finite values. The bounds are compared as doubles, which is exact for
// the Int32 and Byte limits used here.
int64_t ParseWhole(std::string_view field, int64_t lo, int64_t hi, const char* type) {
  const double d = ParseReal(field);
  if (d != std::floor(d)) throw Excerpt(Trim(field)) + " is not a whole number";
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    throw Excerpt(Trim(field)) + " is outside the " + type + " range";
  }
  return static_cast<int64_t>(d);
}

bool ParseTruth(std::string_view field) {
  std::string_view t = Trim(field);
  if (EqualNoCase(t, "ON") || EqualNoCase(t, "TRUE")) return true;
  if (EqualNoCase(t, "OFF") || EqualNoCase(t, "FALSE")) return false;
  double d = 0.0;
  try {
    d = ParseReal(t);
  } catch (const std::string&) {
    // Any value other than 0 and 1 would do: it sends unreadable text to the same error as a
    // number such as 2.
    d = -1.0;
  }
  if (d == 1.0) return true;
  if (d == 0.0) return false;
  throw Excerpt(t) + " is not a truth value (1, 0, ON or OFF)";
}

std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> fields;
  text = Trim(text);
  // Without this exit the loop would push one empty field, and an empty list would be read as a
  // list with one bad element.
  if (text.empty()) return fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    const size_t end = comma == std::string_view::npos ? text.size() : comma;
    // Empty fields are kept: "1,,2" gives three fields and "1," gives two, so a missing value
    // shows up as a wrong count or a parse error. The fields are views into the caller's text.
    fields.push_back(Trim(text.substr(begin, end - begin)));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return fields;
}

// False means "not enough bytes yet", so this can be called again as data arrives, while a wrong
// byte throws as soon as it is seen. For "#216" the digit count is 2, the length 16 and the header
// size 4. `out` is written just before true is returned.
bool ReadBlockHeader(std::string_view data, size_t max_length, BlockHeader* out) {
  if (data.empty()) return false;
  if (data[0] != '#') throw "the reply is not a binary block: " + Excerpt(data);
  if (data.size() < 2) return false;
  const char n = data[1];
  if (n == '0') throw std::string("the reply is an indefinite-length block (#0), not supported");
  if (n < '1' || n > '9') throw "bad binary block header: " + Excerpt(data.substr(0, 12));
  const size_t digits = static_cast<size_t>(n - '0');
  if (data.size() < 2 + digits) return false;
  // At most nine digits are read, so the length stays below 1000000000 and cannot overflow even a
  // 32-bit size_t.
  size_t length = 0;
  for (size_t k = 0; k < digits; ++k) {
    const char c = data[2 + k];
    if (c < '0' || c > '9') throw "bad binary block header: " + Excerpt(data.substr(0, 2 + digits));
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  // The limit is checked from the header alone, so an oversized block is refused before its
  // payload is needed.
  if (length > max_length) {
    throw "the binary block holds " + std::to_string(length) + " bytes, more than the limit of " +
        std::to_string(max_length);
  }
  out->header_size = 2 + digits;
  out->length = length;
  return true;
}

bool WantsBlock(const std::vector<ResultDef>& results) {
  return results.size() == 1 && IsArray(results[0].type) && results[0].form == ArrayForm::kBlock;
}

void ParseTextReply(const std::vector<ResultDef>& results, std::string_view reply,
                    std::vector<halvo::ResultValue>& out, size_t first) {
  reply = Trim(reply);
  if (results.size() == 1 && IsArray(results[0].type)) {
    FillArray(results[0], SplitList(reply), out[first]);
    return;
  }
  // A lone String skips the comma split, so a reply such as "a,b,c" stays one text. With several
  // results the same commas separate fields.
  if (results.size() == 1 && results[0].type == ValueType::kString) {
    halvo::ResultValue& r = out[first];
    r.present = true;
    r.scalar = ScalarOf(results[0], reply);
    return;
  }
  const std::vector<std::string_view> fields = SplitList(reply);
  size_t wanted = 0;
  for (const ResultDef& r : results) wanted += r.type == ValueType::kComplex ? 2 : 1;
  // The count is checked before any slot is written, so a reply with the wrong number of fields
  // leaves `out` untouched. A Double and a Complex together want three fields.
  if (fields.size() != wanted) {
    throw "expected " + std::to_string(wanted) +
        (wanted == 1 ? " value" : " comma-separated values") + ", got " +
        std::to_string(fields.size()) + ": " + Excerpt(reply);
  }
  // Fields are counted apart from results because a Complex uses two of them.
  size_t f = 0;
  for (size_t k = 0; k < results.size(); ++k) {
    const ResultDef& def = results[k];
    halvo::ResultValue& r = out[first + k];
    try {
      if (def.type == ValueType::kComplex) {
        const double re = ParseReal(fields[f]);
        r.scalar = halvo::Value::Complex(re, ParseReal(fields[f + 1]));
        f += 2;
      } else {
        r.scalar = ScalarOf(def, fields[f++]);
      }
    } catch (const std::string& why) {
      // The name is added just when there are several results to tell apart. Results parsed before
      // the failing one stay filled in `out`.
      throw(results.size() > 1 ? "result " + def.name + ": " : std::string()) + why;
    }
    r.present = true;
  }
}

void DecodeBlock(const ResultDef& result, std::string_view payload, halvo::ResultValue& out) {
  const size_t size = ElementSize(result.element);
  if (payload.size() % size != 0) {
    throw "the binary block holds " + std::to_string(payload.size()) +
        " bytes, not a whole number of " + BlockElementName(result.element) + " elements";
  }
  const size_t count = payload.size() / size;
  // Equality means the orders differ: a big-endian block on a little-endian host gives true ==
  // true, and a little-endian block on a big-endian host gives false == false. Both need swapping.
  const bool swap = result.big_endian == HostIsLittleEndian();
  const char* p = payload.data();
  switch (result.type) {
    case ValueType::kDoubleArray: {
      auto v = Store<double>(out, halvo::NativeType::kDouble, count);
      if (result.element == BlockElement::kFloat64 && !swap) {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(v->data(), p, payload.size());
      } else {
        for (size_t k = 0; k < count; ++k) (*v)[k] = LoadReal(p + k * size, result.element, swap);
      }
      if (result.scale != 1.0 || result.offset != 0.0) {
        for (double& d : *v) d = Scaled(result, d);
      }
      break;
    }
    case ValueType::kInt32Array: {
      auto v = Store<int32_t>(out, halvo::NativeType::kInt32, count);
      for (size_t k = 0; k < count; ++k) {
        (*v)[k] = static_cast<int32_t>(LoadReal(p + k * size, result.element, swap));
      }
      break;
    }
    case ValueType::kByteArray: {
      auto v = Store<uint8_t>(out, halvo::NativeType::kByte, count);
      if (count > 0) std::memcpy(v->data(), p, count);
      break;
    }
    default:
      break;
  }
}

void ParseBlockReply(const ResultDef& result, std::string_view reply, size_t max_length, char term,
                     halvo::ResultValue& out) {
  BlockHeader h;
  if (!ReadBlockHeader(reply, max_length, &h)) {
    throw "the binary block header is cut short: " + Excerpt(reply);
  }
  const size_t have = reply.size() - h.header_size;
  // This has to come before the substr below, which would otherwise throw std::out_of_range for a
  // start past the end, not the std::string that callers expect.
  if (h.length > have) {
    throw "the binary block declares " + std::to_string(h.length) + " bytes, but only " +
        std::to_string(have) + " arrived";
  }
  std::string_view rest = reply.substr(h.header_size + h.length);
  // One termination character is dropped by value, since `term` need not be a blank that Trim
  // would remove. Blanks after it are tolerated; anything else is an error.
  if (!rest.empty() && rest.front() == term) rest.remove_prefix(1);
  if (!Trim(rest).empty()) throw "data after the binary block: " + Excerpt(rest);
  // Decoding comes last, so a framing error leaves `out` as it was.
  DecodeBlock(result, reply.substr(h.header_size, h.length), out);
}

}  // namespace driver
}  // namespace halvod
