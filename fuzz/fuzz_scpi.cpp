// instsim's SCPI text rules. The input's first line is a header pattern as a
// device file writes it (or a number format, or a number), the other lines
// commands as a connection receives them.
// What must hold: a malformed pattern or format is refused with a
// std::string; a compiled pattern accepts its own long and short forms and
// never a query mark it lacks; a command splits into a blank-free header and
// a trimmed argument, and normalising is idempotent; a number read is
// finite and reads back from its shortest text; a checked format writes at
// most a buffer's worth.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "instsim/scpi.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The header a client sends for `p`, each mnemonic in its long or short
// form with its numeric suffix, optional ones left out or not.
std::string Spelled(const instsim::HeaderPattern& p, bool use_short, bool keep_optional) {
  std::string out;
  for (const instsim::Mnemonic& m : p.mnemonics) {
    if (m.optional && !keep_optional) continue;
    if (!out.empty()) out += ':';
    out += use_short ? m.short_form : m.long_form;
    if (m.suffix != 1) out += std::to_string(m.suffix);  // instance 1 goes without
  }
  return p.query ? out + "?" : out;
}

void CheckCommand(std::string_view line, const std::optional<instsim::HeaderPattern>& pattern) {
  const instsim::CommandLine c = instsim::SplitCommand(line);
  for (char ch : c.header) FUZZ_CHECK(!IsBlank(ch));
  FUZZ_CHECK(instsim::Trim(c.argument) == c.argument);
  FUZZ_CHECK(c.query == (!c.header.empty() && c.header.back() == '?'));
  FUZZ_CHECK(!c.header.empty() || c.argument.empty());
  const std::string norm = instsim::NormalizeCommand(line);
  FUZZ_CHECK(instsim::NormalizeCommand(norm) == norm);
  FUZZ_CHECK(instsim::SplitCommand(norm).header == c.header);
  if (pattern) {
    const bool match = instsim::MatchHeader(*pattern, c.header);
    if (match) FUZZ_CHECK(c.query == pattern->query);
    if (match) FUZZ_CHECK(instsim::MatchHeaderIgnoringQuery(*pattern, c.header));
  }
  if (const std::optional<bool> b = instsim::ParseBool(c.argument)) {
    FUZZ_CHECK(instsim::ParseBool(*b ? "ON" : "OFF") == b);
  }
}

void CheckPattern(const std::string& text, std::optional<instsim::HeaderPattern>* out) {
  try {
    *out = instsim::CompileHeader(text);
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  const instsim::HeaderPattern& p = **out;
  FUZZ_CHECK(!p.mnemonics.empty());
  for (const instsim::Mnemonic& m : p.mnemonics) {
    FUZZ_CHECK(!m.short_form.empty() && m.long_form.size() >= m.short_form.size());
    FUZZ_CHECK(m.long_form.compare(0, m.short_form.size(), m.short_form) == 0);
  }
  for (int form = 0; form < 4; ++form) {
    const std::string header = Spelled(p, form & 1, form & 2);
    FUZZ_CHECK(instsim::MatchHeader(p, header));
    FUZZ_CHECK(instsim::MatchHeader(p, instsim::ToUpper(header)));
    FUZZ_CHECK(instsim::MatchHeaderIgnoringQuery(p, header));
    const std::string other = p.query ? header.substr(0, header.size() - 1) : header + "?";
    FUZZ_CHECK(!instsim::MatchHeader(p, other));
  }
}

void CheckNumber(std::string_view text) {
  const std::optional<double> v = instsim::ParseNumber(text);
  if (!v) return;
  FUZZ_CHECK(std::isfinite(*v));
  if (*v != 0 && std::fabs(*v) < DBL_MIN) return;  // subnormal: strtod may report ERANGE
  const std::string shortest = instsim::FormatNumber(*v);
  const std::optional<double> back = instsim::ParseNumber(shortest);
  FUZZ_CHECK(back && *back == *v);
}

void CheckFormat(const std::string& format, std::string_view value) {
  try {
    instsim::CheckNumberFormat(format);
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  const std::optional<double> v = instsim::ParseNumber(value);
  for (double d : {v.value_or(1.5), -0.0, 1e300, -9.3e18, double{NAN}, double{INFINITY}}) {
    FUZZ_CHECK(instsim::FormatNumberWith(format, d).size() < 128);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string first(input.substr(0, newline));
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  std::optional<instsim::HeaderPattern> pattern;
  CheckPattern(first, &pattern);
  CheckNumber(first);
  CheckFormat(first, rest.substr(0, rest.find('\n')));
  for (int n = 0; n < 64 && !rest.empty(); ++n) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    CheckCommand(line, pattern);
    CheckNumber(line);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  return 0;
}
