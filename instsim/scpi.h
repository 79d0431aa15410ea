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
// "FREQUENCY" in any case; "[:NEXT]" may be left out. A numeric suffix
// ("CHANnel2") selects one of several instances; a mnemonic without one
// stands for instance 1, on both sides: "CHANnel1" accepts "CHAN", "CHAN1"
// and "channel1", not "CHAN2".
struct Mnemonic {
  std::string short_form;  // upper case, without the suffix
  std::string long_form;   // upper case, without the suffix
  bool optional = false;
  unsigned suffix = 1;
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

// The units of one program message, split at ';' outside quoted strings
// and definite-length blocks; blanks around each unit are dropped (never
// inside a block), empty units skipped. Each unit's header is as received:
// ResolvePath gives it its place in the command tree.
std::vector<CommandLine> SplitMessage(std::string_view message);

// The full header of a unit of a compound message, given the path the
// previous unit left (`path`, "" at the message's start), and the path this
// unit leaves: a header from the root (":OUTP") or of one mnemonic at the
// root resets it, a common command ("*CLS") leaves it as it was, any other
// header continues below it ("VOLT 1;CURR 2" after "SOUR:" is "SOUR:CURR").
std::string ResolvePath(std::string& path, std::string_view header);

// Where the first program message of `input` ends, looking from `from`.
struct MessageScan {
  size_t end = std::string_view::npos;  // offset of its termination; npos: not complete yet
  // Not complete: the input must hold at least this many bytes before a
  // rescan can find more (a block's payload is never searched).
  size_t wait_for = 0;
  size_t block_bytes = 0;  // payload bytes of the blocks seen in this message
  // Not complete: where a rescan of the same input, grown, may go on, and
  // what the scan knew there; so a long message is read once, not once per
  // arrival.
  size_t resume = 0;
  size_t resume_block_bytes = 0;  // block_bytes before `resume`
  char quote = 0;
  char previous = 0;
};
// The termination ends a message except inside a definite-length block
// ("#<n><length><bytes>", after a blank, a ',' or the header, outside quoted
// strings), whose bytes are taken by their length whatever they hold.
// `before`: an incomplete scan of the same message, to go on from (offsets
// as in `input`).
MessageScan ScanMessage(std::string_view input, std::string_view termination, size_t from = 0,
                        const MessageScan* before = nullptr);

// The payload of `argument` when it is exactly one definite-length block.
std::optional<std::string_view> BlockPayload(std::string_view argument);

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
