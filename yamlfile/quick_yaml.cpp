// The quick reader walks the text once, line by line for the block
// structure and character by character inside a line. Every rule below is
// the narrow case of a YAML rule; whatever is not plainly inside one of them
// makes Read answer false (Give up), never a guess.
#include "yamlfile/quick_yaml.h"

#include <cstdint>
#include <cstring>

namespace yamlfile {

namespace {

// Deeper files than this are left to the complete reader.
constexpr int kMaxDepth = 64;
// Longer keys too: YAML bounds a key written without '?' (yaml-cpp at 1,024
// characters up to its ':').
constexpr size_t kMaxKey = 512;

// Classes of characters, looked up once per character.
enum : uint8_t {
  kPlainStart = 1,  // may open a plain scalar or a key
  kKeyChar = 2,     // may stand in a key
  kFlowStop = 4,    // ends or spoils a plain scalar inside a flow
};

struct Classes {
  uint8_t of[256] = {};
  Classes() {
    // Anything printable but YAML's indicators and space opens a plain
    // scalar; '-' does not ("-x" is allowed separately, where it cannot be
    // a sequence entry).
    for (int c = 0x21; c < 0x7f; ++c) of[c] = kPlainStart;
    for (const char* c = "-?:,[]{}#&*!|>'\"%@`"; *c != '\0'; ++c) of[static_cast<uint8_t>(*c)] = 0;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kKeyChar;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kKeyChar;
    for (int c = '0'; c <= '9'; ++c) of[c] |= kKeyChar;
    for (const char* c = "_-./ "; *c != '\0'; ++c) of[static_cast<uint8_t>(*c)] |= kKeyChar;
    for (const char* c = ",}]:\n\r[{\"'#?"; *c != '\0'; ++c)
      of[static_cast<uint8_t>(*c)] |= kFlowStop;
  }
};
const Classes kClasses;

bool PlainStart(char c) { return (kClasses.of[static_cast<uint8_t>(c)] & kPlainStart) != 0; }
bool KeyChar(char c) { return (kClasses.of[static_cast<uint8_t>(c)] & kKeyChar) != 0; }
bool FlowStop(char c) { return (kClasses.of[static_cast<uint8_t>(c)] & kFlowStop) != 0; }

bool IsNullWord(const char* s, size_t n) {
  if (n == 1) return s[0] == '~';
  if (n != 4) return false;
  return std::memcmp(s, "null", 4) == 0 || std::memcmp(s, "Null", 4) == 0 ||
         std::memcmp(s, "NULL", 4) == 0;
}

class Quick {
 public:
  Quick(const std::string& text, Document* doc) : t_(text), doc_(*doc) {}

  bool Read() {
    if (!Plain()) return false;
    // At least one node for every 5 bytes of the files the readers see.
    doc_.Reserve(t_.size() / 5);
    SkipBlank();
    if (AtEnd() || Column() != 0 || !KeyAhead()) return false;
    if (!BlockMap(0, 0)) return false;
    SkipBlank();
    return AtEnd() && doc_.Open() == 0;
  }

 private:
  // Only printable ASCII and line breaks, and no line a document marker or
  // directive could begin.
  bool Plain() const {
    bool line_start = true;
    for (size_t k = 0; k < t_.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(t_[k]);
      if (c == '\n') {
        line_start = true;
        continue;
      }
      // A line may end in "\r\n", which is one break; a lone '\r' is not.
      if (c == '\r' && k + 1 < t_.size() && t_[k + 1] == '\n') continue;
      if (c < 0x20 || c >= 0x7f) return false;
      if (line_start && (c == '%' || t_.compare(k, 3, "---") == 0 || t_.compare(k, 3, "...") == 0))
        return false;
      line_start = false;
    }
    return true;
  }

  bool AtEnd() const { return p_ >= t_.size(); }
  char At(size_t k) const { return k < t_.size() ? t_[k] : '\n'; }
  // Whether the line's content ends at k: '\n', the '\r' of "\r\n", or the text's end.
  bool EndsLine(size_t k) const { return At(k) == '\n' || At(k) == '\r'; }
  int Column() const { return static_cast<int>(p_ - line_start_); }
  Mark Here() const { return MarkAt(p_); }
  Mark MarkAt(size_t at) const {
    Mark m;
    m.pos = static_cast<int>(at);
    m.line = line_;
    m.column = static_cast<int>(at - line_start_);
    return m;
  }

  // To the next thing that is neither space, comment nor line break.
  void SkipBlank() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == ' ') {
        ++p_;
      } else if (c == '#' && (p_ == line_start_ || t_[p_ - 1] == ' ')) {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else if (c == '\r') {
        ++p_;  // the first half of "\r\n"
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        return;
      }
    }
  }

  void SkipSpaces() {
    while (p_ < t_.size() && t_[p_] == ' ') ++p_;
  }

  // After a value on its line: spaces, maybe a comment, then the line's end.
  bool LineEnds() {
    const size_t before = p_;
    SkipSpaces();
    if (EndsLine(p_)) return true;
    return At(p_) == '#' && p_ > before;
  }

  // Whether a plain key ("word:" then a space or the line's end) starts here.
  bool KeyAhead(size_t* colon = nullptr) const {
    if (!PlainStart(At(p_))) return false;
    size_t k = p_;
    while (KeyChar(At(k))) ++k;
    if (At(k) != ':' || (At(k + 1) != ' ' && !EndsLine(k + 1))) return false;
    if (k - p_ > kMaxKey) return false;
    if (colon != nullptr) *colon = k;
    return true;
  }

  bool SequenceEntryAhead() const { return At(p_) == '-' && At(p_ + 1) == ' '; }

  // A block map whose first key starts here, at column `indent`.
  bool BlockMap(int indent, int depth) {
    if (depth > kMaxDepth) return false;
    doc_.Begin(Kind::kMap, Here());
    for (;;) {
      size_t colon = 0;
      if (!KeyAhead(&colon)) return false;
      size_t end = colon;
      while (end > p_ && t_[end - 1] == ' ') --end;
      if (IsNullWord(t_.data() + p_, end - p_)) return false;  // a null key
      doc_.AddScalar(Here(), t_.substr(p_, end - p_));
      p_ = colon + 1;
      if (!Value(indent, depth)) return false;
      SkipBlank();
      if (AtEnd() || Column() < indent) break;
      if (Column() > indent) return false;
    }
    doc_.End();
    return true;
  }

  // A block sequence whose first "- " starts here, at column `indent`.
  bool BlockSequence(int indent, int depth) {
    if (depth > kMaxDepth) return false;
    doc_.Begin(Kind::kSequence, Here());
    for (;;) {
      if (!SequenceEntryAhead()) return false;
      p_ += 1;
      SkipSpaces();
      if (EndsLine(p_) || At(p_) == '#' || SequenceEntryAhead() || At(p_) == '-') return false;
      if (KeyAhead()) {
        if (!BlockMap(Column(), depth + 1)) return false;
      } else if (!Inline(depth)) {
        return false;
      }
      SkipBlank();
      if (AtEnd() || Column() < indent) break;
      if (Column() > indent) return false;
      if (!SequenceEntryAhead()) break;  // the next key of a map at this column
    }
    doc_.End();
    return true;
  }

  // The value after a key's ':' (the key at column `indent`).
  bool Value(int indent, int depth) {
    SkipSpaces();
    if (!EndsLine(p_) && At(p_) != '#') return Inline(depth);
    // Nothing on the key's line: a block below it, or a null placed where
    // the next thing begins.
    if (p_ >= t_.size() || t_.back() != '\n') return false;
    SkipBlank();
    if (AtEnd()) {
      Mark m;
      m.pos = static_cast<int>(t_.size());
      m.line = line_;
      m.column = 0;
      doc_.AddNull(m);
      return true;
    }
    if (Column() > indent) {
      if (SequenceEntryAhead()) return BlockSequence(Column(), depth + 1);
      if (KeyAhead()) return BlockMap(Column(), depth + 1);
      return false;
    }
    if (Column() == indent && SequenceEntryAhead()) return BlockSequence(Column(), depth + 1);
    doc_.AddNull(Here());
    return true;
  }

  // A value that starts here and ends with its line.
  bool Inline(int depth) {
    const char c = At(p_);
    if (c == '{' || c == '[') {
      if (!Flow(depth + 1)) return false;
    } else if (c == '"' || c == '\'') {
      if (!Quoted()) return false;
    } else if (!BlockPlain()) {
      return false;
    }
    return LineEnds();
  }

  // A plain scalar to the end of its line (or its comment).
  bool BlockPlain() {
    const char c = At(p_);
    if (!PlainStart(c) && !(c == '-' && At(p_ + 1) != ' ' && !EndsLine(p_ + 1))) return false;
    const size_t from = p_;
    size_t k = p_;
    for (; !EndsLine(k); ++k) {
      const char d = t_[k];
      if (d == '#' && t_[k - 1] == ' ') break;
      if (d == ':' && (At(k + 1) == ' ' || EndsLine(k + 1))) return false;
      if (d == '"' || d == '\'') return false;
    }
    size_t end = k;
    while (end > from && t_[end - 1] == ' ') --end;
    Scalar(from, end);
    p_ = end;
    return true;
  }

  void Scalar(size_t from, size_t end) {
    if (IsNullWord(t_.data() + from, end - from)) {
      doc_.AddNull(MarkAt(from));
    } else {
      doc_.AddScalar(MarkAt(from), t_.substr(from, end - from));
    }
  }

  // A one-line quoted scalar; not followed by ':' (a quoted key).
  bool Quoted() {
    const char quote = t_[p_];
    const size_t from = p_;
    std::string text;
    size_t k = p_ + 1;
    for (;; ++k) {
      const char d = At(k);
      if (d == '\n' || d == '\r') return false;
      if (quote == '\'') {
        if (d != '\'') {
          text += d;
        } else if (At(k + 1) == '\'') {
          text += '\'';
          ++k;
        } else {
          break;
        }
        continue;
      }
      if (d == '"') break;
      if (d != '\\') {
        text += d;
        continue;
      }
      ++k;
      switch (At(k)) {
        case '\\':
          text += '\\';
          break;
        case '"':
          text += '"';
          break;
        case '/':
          text += '/';
          break;
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        case '0':
          text += '\0';
          break;
        case 'a':
          text += '\a';
          break;
        case 'b':
          text += '\b';
          break;
        case 'e':
          text += '\x1b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'v':
          text += '\v';
          break;
        default:
          return false;
      }
    }
    p_ = k + 1;
    size_t after = p_;
    while (At(after) == ' ') ++after;
    if (At(after) == ':') return false;
    doc_.AddScalar(MarkAt(from), std::move(text));
    return true;
  }

  // A flow map or sequence that closes on its own line.
  bool Flow(int depth) {
    if (depth > kMaxDepth) return false;
    const bool map = t_[p_] == '{';
    const char close = map ? '}' : ']';
    doc_.Begin(map ? Kind::kMap : Kind::kSequence, Here());
    ++p_;
    SkipSpaces();
    if (At(p_) == close) {
      ++p_;
      doc_.End();
      return true;
    }
    for (;;) {
      if (map) {
        if (!FlowPlain(true)) return false;
        if (At(p_) != ':' || At(p_ + 1) != ' ') return false;
        p_ += 2;
        SkipSpaces();
      }
      if (!FlowValue(depth)) return false;
      SkipSpaces();
      if (At(p_) == close) {
        ++p_;
        break;
      }
      if (At(p_) != ',') return false;
      ++p_;
      SkipSpaces();
      if (At(p_) == close || At(p_) == ',') return false;
    }
    doc_.End();
    return true;
  }

  bool FlowValue(int depth) {
    const char c = At(p_);
    if (c == '{' || c == '[') return Flow(depth + 1);
    if (c == '"' || c == '\'') return Quoted();
    if (!FlowPlain(false)) return false;
    // "[a: b]" would be a map inside the sequence.
    return At(p_) != ':';
  }

  // A plain scalar inside a flow: it ends at ',', a closing bracket, or
  // (for a key) ': '.
  bool FlowPlain(bool key) {
    const char c = At(p_);
    if (!PlainStart(c) && !(c == '-' && std::strchr(" \n\r,[]{}", At(p_ + 1)) == nullptr))
      return false;
    const size_t from = p_;
    size_t k = p_;
    for (;; ++k) {
      const char d = At(k);
      if (!FlowStop(d)) continue;
      if (d == ',' || d == '}' || d == ']') break;
      if (d == ':') {
        if (At(k + 1) != ' ') return false;
        break;
      }
      if (d == '#' && t_[k - 1] != ' ') continue;
      // A line break, an opening bracket, a quote, a comment, or a '?' (which
      // ends a plain scalar inside a flow for yaml-cpp).
      return false;
    }
    size_t end = k;
    while (end > from && t_[end - 1] == ' ') --end;
    if (key) {
      if (k - from > kMaxKey) return false;
      for (size_t j = from; j < end; ++j) {
        if (!KeyChar(t_[j])) return false;
      }
      if (IsNullWord(t_.data() + from, end - from)) return false;  // a null key
      doc_.AddScalar(MarkAt(from), t_.substr(from, end - from));
    } else {
      Scalar(from, end);
    }
    p_ = k;
    return true;
  }

  const std::string& t_;
  Document& doc_;
  size_t p_ = 0;
  int line_ = 0;
  size_t line_start_ = 0;
};

}  // namespace

bool QuickRead(const std::string& text, Document* out) { return Quick(text, out).Read(); }

}  // namespace yamlfile
