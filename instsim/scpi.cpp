/*
 * Turns SCPI text into values and back: patterns into matchers, received bytes into messages and
 * commands, numbers and truth values in both directions. On input, ScanMessage finds where a
 * message ends, SplitMessage cuts it into units, ResolvePath completes each unit's header, and
 * MatchHeader compares it with a pattern from CompileHeader. ScanMessage and SplitMessage both
 * step over blocks by length, using OpensBlock and FindBlockExtent. Nothing is stored between
 * calls: the caller holds the path and any unfinished scan. Malformed patterns and formats throw
 * std::string, while received text that does not fit gives false or nullopt.
 */
#include "instsim/scpi.h"

#include "instsim/block.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace instsim {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A '#' after this character may open a block argument ("DATA #3...",
// "DATA 1,#3..."); elsewhere it is text.
bool OpensBlock(char previous) { return previous == ' ' || previous == '\t' || previous == ','; }

// Only `received` is folded to upper case; `upper` must be so already, as the forms stored by
// CompileMnemonic are.
bool EqualsUpper(std::string_view received, const std::string& upper) {
  if (received.size() != upper.size()) return false;
  for (size_t i = 0; i < received.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(received[i])) != upper[i]) return false;
  }
  return true;
}

// Splits a trailing numeric suffix off `word` ("CHAN12" -> "CHAN", 12);
// false when the digits do not make a suffix of 1 .. 999999.
bool SplitSuffix(std::string_view& word, unsigned& suffix) {
  size_t digits = 0;
  while (digits < word.size() &&
         std::isdigit(static_cast<unsigned char>(word[word.size() - 1 - digits]))) {
    ++digits;
  }
  // A word without a suffix, or made of digits only, keeps its whole text and counts as instance
  // 1.
  suffix = 1;
  if (digits == 0 || digits == word.size()) return true;
  // Six digits at most, so `value` cannot overflow; MatchMnemonic has the same bound on received
  // suffixes.
  if (digits > 6) return false;
  unsigned value = 0;
  for (char c : word.substr(word.size() - digits))
    value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0) return false;
  suffix = value;
  word.remove_suffix(digits);
  return true;
}

// Builds both accepted forms in one pass. The short form collects characters until the first
// lower-case letter: "FREQuency" gives "FREQ" and "FREQUENCY", and "L2cap3" gives suffix 3 with
// "L2" and "L2CAP".
Mnemonic CompileMnemonic(std::string_view word, bool optional) {
  if (word.empty()) throw std::string("empty mnemonic");
  Mnemonic m;
  m.optional = optional;
  const std::string whole(word);
  if (!SplitSuffix(word, m.suffix)) {
    throw std::string("mnemonic '") + whole + "': a numeric suffix is 1 .. 999999";
  }
  bool lower_seen = false;
  for (char c : word) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Blanks, ':' , brackets and '?' have their own meaning in a pattern, so one found here is
    // misplaced: "A:B?C" fails on the '?' of "B?C".
    if (!std::isgraph(u) || c == ':' || c == '[' || c == ']' || c == '?') {
      throw std::string("unexpected character '") + c + "' in mnemonic '" + std::string(word) + "'";
    }
    if (std::islower(u)) {
      lower_seen = true;
    } else if (std::isupper(u) && lower_seen) {
      throw std::string("mnemonic '") + std::string(word) +
          "': its short form must be its leading capitals";
    } else if (!lower_seen) {
      m.short_form += c;
    }
  }
  m.long_form = ToUpper(word);
  // A word in lower case only has no short form: it must be sent whole.
  if (m.short_form.empty()) m.short_form = m.long_form;
  return m;
}

// The parts are views into `header`, so its text must outlive them. A trailing ':' yields an empty
// last part, which no mnemonic accepts, so "FREQ:" does not match "FREQ".
std::vector<std::string_view> SplitReceived(std::string_view header) {
  std::vector<std::string_view> parts;
  if (!header.empty() && header.front() == ':') header.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t colon = header.find(':', start);
    parts.push_back(header.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

// A received mnemonic is a form followed by an optional suffix; a form may
// end in digits of its own ("R2Value" has the short form "R2"), so every
// split of the trailing digits is tried.
bool MatchMnemonic(const Mnemonic& m, std::string_view received) {
  // For "L23" against "L2cap3", k = 0 means instance 1 and is passed over, while k = 1 reads
  // suffix 3 and leaves "L2", the short form. "CHAN02" matches instance 2 at k = 2, where "02" is
  // split off whole.
  size_t digits = 0;
  while (digits < received.size() &&
         std::isdigit(static_cast<unsigned char>(received[received.size() - 1 - digits]))) {
    ++digits;
  }
  // `k < received.size()` leaves at least one character for the form, and `k <= 6` keeps the
  // suffix within range.
  for (size_t k = 0; k <= digits && k <= 6 && k < received.size(); ++k) {
    unsigned suffix = 1;
    if (k > 0) {
      suffix = 0;
      for (char c : received.substr(received.size() - k)) {
        suffix = suffix * 10 + static_cast<unsigned>(c - '0');
      }
      // An explicit zero names no instance, so "CHAN0" is not taken for "CHAN".
      if (suffix == 0) continue;
    }
    if (suffix != m.suffix) continue;
    const std::string_view form = received.substr(0, received.size() - k);
    if (EqualsUpper(form, m.short_form) || EqualsUpper(form, m.long_form)) return true;
  }
  return false;
}

// Matches pattern[p..] against received[r..], first using up a received mnemonic, then, if the
// rest fails, leaving out an optional one. The second try is needed when both could fit: "[A:]A"
// against "A" first gives the "A" to the optional node, finds nothing left for the required one,
// and succeeds only by skipping.
bool MatchFrom(const std::vector<Mnemonic>& pattern, size_t p,
               const std::vector<std::string_view>& received, size_t r) {
  if (p == pattern.size()) return r == received.size();
  const Mnemonic& m = pattern[p];
  if (r < received.size() && MatchMnemonic(m, received[r]) &&
      MatchFrom(pattern, p + 1, received, r + 1)) {
    return true;
  }
  return m.optional && MatchFrom(pattern, p + 1, received, r);
}

bool MatchBody(const HeaderPattern& pattern, std::string_view header) {
  if (header.empty()) return false;
  return MatchFrom(pattern.mnemonics, 0, SplitReceived(header), 0);
}

}  // namespace

// Walks the pattern from left to right, taking either one bracketed optional mnemonic or one
// required mnemonic per turn. The query mark is removed first and kept as a flag, so the mnemonics
// never contain it.
HeaderPattern CompileHeader(std::string_view text) {
  HeaderPattern pattern;
  pattern.text = std::string(text);
  std::string_view rest = Trim(text);
  if (rest.empty()) throw std::string("empty command");
  if (rest.back() == '?') {
    pattern.query = true;
    rest.remove_suffix(1);
  }
  if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
  while (!rest.empty()) {
    if (rest.front() == '[') {
      size_t close = rest.find(']');
      if (close == std::string_view::npos)
        throw std::string("unclosed '[' in '" + pattern.text + "'");
      // The ':' may stand inside the brackets on either side, as in "[SENSe:]" and "[:STATe]".
      // Only one at each end is dropped, so a bracket holds a single mnemonic: "[A:B]" is refused
      // by CompileMnemonic for its inner ':'.
      std::string_view inner = rest.substr(1, close - 1);
      if (!inner.empty() && inner.front() == ':') inner.remove_prefix(1);
      if (!inner.empty() && inner.back() == ':') inner.remove_suffix(1);
      pattern.mnemonics.push_back(CompileMnemonic(inner, true));
      rest.remove_prefix(close + 1);
    } else {
      size_t end = rest.find_first_of(":[");
      pattern.mnemonics.push_back(CompileMnemonic(rest.substr(0, end), false));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!rest.empty() && rest.front() == ':') {
      rest.remove_prefix(1);
      if (rest.empty()) throw std::string("'" + pattern.text + "' ends in ':'");
    }
  }
  // Reached with nothing collected when the text was only "?" or ":".
  if (pattern.mnemonics.empty()) throw std::string("empty command");
  bool all_optional = true;
  for (const Mnemonic& m : pattern.mnemonics) all_optional = all_optional && m.optional;
  if (all_optional) throw std::string("'" + pattern.text + "' has no mnemonic that must be sent");
  return pattern;
}

bool MatchHeader(const HeaderPattern& pattern, std::string_view header) {
  const bool query = !header.empty() && header.back() == '?';
  if (query != pattern.query) return false;
  if (query) header.remove_suffix(1);
  return MatchBody(pattern, header);
}

// Both queries and setters reach the same body match here; `pattern.query` is not looked at.
bool MatchHeaderIgnoringQuery(const HeaderPattern& pattern, std::string_view header) {
  if (!header.empty() && header.back() == '?') header.remove_suffix(1);
  return MatchBody(pattern, header);
}

// Returns a view into the caller's text, not a copy.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Trims the argument at both ends, which would cut a block payload ending in a blank. SplitMessage
// therefore does its own splitting.
CommandLine SplitCommand(std::string_view line) {
  line = Trim(line);
  CommandLine command;
  size_t blank = 0;
  while (blank < line.size() && !IsBlank(line[blank])) ++blank;
  command.header = std::string(line.substr(0, blank));
  command.argument = std::string(Trim(line.substr(blank)));
  command.query = !command.header.empty() && command.header.back() == '?';
  return command;
}

// Makes one pass over the message, noting in `significant` where the current unit's content ends,
// so that trailing blanks can be dropped without looking back into a block. For " VOLT  1 ; :CURR?
// " it gives "VOLT" with "1", then ":CURR?" with no argument.
std::vector<CommandLine> SplitMessage(std::string_view message) {
  std::vector<CommandLine> units;
  size_t start = 0;
  // The end of what is significant in the current unit: after its last
  // byte that is not a blank, or after a block's last byte.
  size_t significant = 0;
  bool header_done = false;  // a blank ended the header: an argument may hold a block
  char quote = 0;
  auto finish = [&](size_t end) {
    // The end comes from `significant` rather than from trimming, so a block whose last payload
    // byte is a newline or space keeps it.
    std::string_view unit = message.substr(start, std::min(significant, end) - start);
    while (!unit.empty() && IsBlank(unit.front())) unit.remove_prefix(1);
    if (unit.empty()) return;
    size_t blank = 0;
    while (blank < unit.size() && !IsBlank(unit[blank])) ++blank;
    CommandLine command;
    command.header = std::string(unit.substr(0, blank));
    std::string_view argument = unit.substr(blank);
    while (!argument.empty() && IsBlank(argument.front())) argument.remove_prefix(1);
    command.argument = std::string(argument);
    command.query = !command.header.empty() && command.header.back() == '?';
    units.push_back(std::move(command));
  };
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (quote != 0) {
      // A doubled quote closes the string and opens it again at once, so 'it''s;x' stays in one
      // unit.
      if (c == quote) quote = 0;
      significant = i + 1;
      continue;
    }
    if (c == ';') {
      finish(i);
      start = i + 1;
      significant = start;
      header_done = false;
      continue;
    }
    if (IsBlank(c)) {
      // Blanks before the header do not count: until the first significant byte, `significant`
      // still equals `start`.
      if (significant > start) header_done = true;
      continue;
    }
    if (c == '"' || c == '\'') {
      // `header_done` implies an earlier blank in this message, so `message[i - 1]` exists.
      quote = c;
    } else if (c == '#' && header_done && OpensBlock(message[i - 1])) {
      const BlockExtent extent = FindBlockExtent(message.substr(i));
      if (extent.state == BlockExtent::State::kComplete) {
        // Moves to the block's last byte; the loop's own increment then steps past it. A ';' or
        // quote in the payload is thus never examined. A '#' without a complete block falls
        // through and is treated as text.
        i += extent.header_size + extent.payload_size - 1;
        significant = i + 1;
        continue;
      }
    }
    significant = i + 1;
  }
  finish(message.size());
  return units;
}

// `path` is either empty or ends in ':', so a relative header can simply be appended. After
// "SOUR:VOLT" it is "SOUR:", which makes "CURR" into "SOUR:CURR"; after ":OUTP" it is empty again.
std::string ResolvePath(std::string& path, std::string_view header) {
  if (!header.empty() && header.front() == '*') return std::string(header);
  std::string full;
  if (!header.empty() && header.front() == ':') {
    full = std::string(header.substr(1));
  } else {
    full = path + std::string(header);
  }
  const size_t colon = full.rfind(':');
  path = colon == std::string::npos ? std::string() : full.substr(0, colon + 1);
  return full;
}

MessageScan ScanMessage(std::string_view input, std::string_view termination, size_t from,
                        const MessageScan* before) {
  MessageScan scan;
  char quote = 0;
  char previous = 0;
  size_t i = from;
  // When resuming, `from` is ignored; the position, quote state and preceding character all come
  // from the earlier scan.
  if (before != nullptr) {
    scan.block_bytes = before->resume_block_bytes;
    quote = before->quote;
    previous = before->previous;
    i = before->resume;
  }
  // On stopping short, what a later scan needs to go on from `i`.
  const auto incomplete = [&](size_t wait_for) {
    scan.wait_for = wait_for;
    scan.resume = i;
    scan.resume_block_bytes = scan.block_bytes;
    scan.quote = quote;
    scan.previous = previous;
    return scan;
  };
  for (; i < input.size(); ++i) {
    // With "\r\n", the last byte present is left unread, as it may be the '\r' of a termination
    // whose '\n' has yet to come. The rescan resumes on that byte.
    if (i + termination.size() > input.size()) break;  // a termination may be arriving
    // Tested before the quote state, so an unclosed quote cannot swallow the following messages.
    // Quotes only keep a '#' from opening a block.
    if (input.compare(i, termination.size(), termination) == 0) {
      scan.end = i;
      return scan;
    }
    const char c = input[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && OpensBlock(previous)) {
      const BlockExtent extent = FindBlockExtent(input.substr(i));
      if (extent.state == BlockExtent::State::kNeedMore) {
        // A rescan starts at this '#' again; its bytes count in the limit now.
        MessageScan out =
            incomplete(extent.header_size == 0 ? input.size() + 1
                                               : i + extent.header_size + extent.payload_size);
        out.block_bytes += extent.payload_size;
        return out;
      }
      if (extent.state == BlockExtent::State::kComplete) {
        scan.block_bytes += extent.payload_size;
        // In "DATA #15" plus five bytes, the '#' is at 5 and the block is 3 + 5 bytes long, so i
        // becomes 12 and the loop goes on at 13.
        i += extent.header_size + extent.payload_size - 1;
        // Cleared so that a '#' directly after a block is text; a further block needs a ',' or
        // blank before it.
        previous = 0;
        continue;
      }
    }
    previous = c;
  }
  return incomplete(input.size() + 1);
}

// The sizes must add up to the whole argument, so a block followed by more text gives nullopt. The
// result is a view into `argument`.
std::optional<std::string_view> BlockPayload(std::string_view argument) {
  if (argument.empty() || argument.front() != '#') return std::nullopt;
  const BlockExtent extent = FindBlockExtent(argument);
  if (extent.state != BlockExtent::State::kComplete ||
      extent.header_size + extent.payload_size != argument.size()) {
    return std::nullopt;
  }
  return argument.substr(extent.header_size);
}

std::string NormalizeCommand(std::string_view line) {
  CommandLine command = SplitCommand(line);
  std::string out = command.header;
  if (command.argument.empty()) return out;
  out += ' ';
  // A run of blanks is only remembered, and written as one space when the next character arrives.
  // Blanks inside quoted strings are reduced as well.
  bool blank = false;
  for (char c : command.argument) {
    if (IsBlank(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  // strtod by itself would also accept hex, "inf" and "nan"; limiting the characters keeps these
  // out.
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' &&
        c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  std::string copy(text);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  // The end test refuses leftovers, such as the second point in "1.2.3", and text without digits,
  // such as "+".
  if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  std::string word = ToUpper(Trim(text));
  if (word == "ON" || word == "1") return true;
  if (word == "OFF" || word == "0") return false;
  return std::nullopt;
}

std::string FormatNumber(double value) {
  if (value == 0) return "0";  // also for -0
  char buffer[40];
  // Tries ever more digits until the text reads back as the same value. If 16 are not enough the
  // loop leaves 17, which always suffice for a double.
  int precision = 1;
  for (; precision < 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (std::strtod(buffer, nullptr) == value) break;
  }
  // Whole digits are written out rather than as an exponent ("2000000000",
  // not "2e+09") as long as they fit the 17 significant digits of a double.
  const double magnitude = std::fabs(value);
  if (magnitude >= 1 && magnitude < 1e17) {
    // %g turns to an exponent when the precision is below the number of whole digits. For 2e9 one
    // digit reads back, but there are 10 whole digits, so the precision rises to 10 and gives
    // "2000000000"; 1234.5 keeps its 5.
    const int whole_digits = static_cast<int>(std::floor(std::log10(magnitude))) + 1;
    if (whole_digits > precision) precision = whole_digits;
  }
  std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
  return buffer;
}

// Guards the printf call in FormatNumberWith, which passes exactly one number: a '*' width, a
// length modifier, or a second conversion would make printf read arguments that do not match.
void CheckNumberFormat(const std::string& format) {
  size_t conversions = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string::npos) ++j;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    }
    if (j >= format.size() || std::string_view("feEgGdi").find(format[j]) == std::string::npos) {
      throw std::string("format '" + format + "': only one of %f %e %g %d (with flags, width, " +
                        "precision) is allowed");
    }
    // Counts from the '%' to the letter, so at most seven characters may stand between them; this
    // bounds width and precision.
    if (j - i > 8) throw std::string("format '" + format + "': conversion too long");
    ++conversions;
    i = j;
  }
  if (conversions != 1) {
    throw std::string("format '" + format + "' must hold exactly one number conversion");
  }
}

std::string FormatNumberWith(const std::string& format, double value) {
  // The position of the one conversion letter (CheckNumberFormat passed).
  size_t letter = std::string::npos;
  for (size_t i = 0; i + 1 < format.size() && letter == std::string::npos; ++i) {
    if (format[i] == '%' && format[i + 1] == '%') {
      ++i;
    } else if (format[i] == '%') {
      // Flags, width and precision contain none of these letters, so the first one found is the
      // conversion's own.
      letter = format.find_first_of("feEgGdi", i + 1);
    }
  }
  char buffer[128];
  if (letter != std::string::npos && (format[letter] == 'd' || format[letter] == 'i')) {
    // The argument is a long long, so the format must say so: "%05d" becomes "%05lld".
    const std::string wide = format.substr(0, letter) + "ll" + format.substr(letter);
    // Rounds half away from zero, then stays just inside the range of long long, since casting a
    // double beyond it is undefined. fmax returns its other operand for a NaN, which therefore
    // prints as the lower bound.
    const double clamped = std::fmin(std::fmax(std::round(value), -9.2e18), 9.2e18);
    std::snprintf(buffer, sizeof buffer, wide.c_str(), static_cast<long long>(clamped));
  } else {
    std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  }
  return buffer;
}

}  // namespace instsim
