// SCPI text rules of the simulated instrument: header patterns with short
// and long forms, the split of a command line into header and argument, and
// numbers and truth values in both directions. Pure functions and values;
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

// One mnemonic of a header pattern: "FREQuency" accepts "FREQ" and
// "FREQUENCY" in any case; "[:NEXT]" may be left out.
struct Mnemonic {
  std::string short_form;  // upper case
  std::string long_form;   // upper case
  bool optional = false;
};

// A compiled header pattern such as "SYSTem:ERRor[:NEXT]?" or "*IDN?".
struct HeaderPattern {
  std::string text;  // as written
  std::vector<Mnemonic> mnemonics;
  bool query = false;  // the pattern ends in "?"
};

// Compiles `text`. Throws std::string (one line, without position) when the
// pattern is malformed: empty, an unclosed "[", or a mnemonic whose capitals
// are not its leading letters ("FrEQ").
HeaderPattern CompileHeader(std::string_view text);

// True when `header` (as received, e.g. "freq:cent?") is accepted by
// `pattern`, including the query mark: "FREQ?" does not match a pattern
// without "?" and the other way round.
bool MatchHeader(const HeaderPattern& pattern, std::string_view header);
// As MatchHeader, ignoring the query mark on both sides (a property pattern
// serves both its setter and its query).
bool MatchHeaderIgnoringQuery(const HeaderPattern& pattern, std::string_view header);

// A received command line: header up to the first blank, argument the rest,
// both trimmed of blanks.
struct CommandLine {
  std::string header;
  std::string argument;
  bool query = false;  // header ends in "?"
};
CommandLine SplitCommand(std::string_view line);

// Blanks (space, tab, CR, LF) off both ends.
std::string_view Trim(std::string_view text);
// Upper case of ASCII letters.
std::string ToUpper(std::string_view text);
// The command with its header as given and runs of blanks in the argument
// reduced to one space: the form dialogues are compared in.
std::string NormalizeCommand(std::string_view line);

// A decimal number as SCPI sends it ("1e6", "-3.5", "+2"); no hex, no
// infinities, nothing after the number.
std::optional<double> ParseNumber(std::string_view text);
// ON/OFF/1/0 in any case.
std::optional<bool> ParseBool(std::string_view text);
// The shortest decimal text that reads back as `value` ("1000", "0.125",
// "-3.5e-06", "2000000000": whole digits written out up to 17 of them).
std::string FormatNumber(double value);
// `value` through a printf format with exactly one conversion of a double
// (f, e, g, E, G) or of an integer (d, i), the value cast to long long.
// REQUIRES: CheckNumberFormat(format) succeeded.
std::string FormatNumberWith(const std::string& format, double value);
// Throws std::string when `format` is not such a format.
void CheckNumberFormat(const std::string& format);

}  // namespace instsim
