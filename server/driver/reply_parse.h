// Reading instrument replies into results: numbers, truth values,
// enumerated words, comma-separated lists and IEEE 488.2 definite-length
// binary blocks ("#<n><length><bytes>"). Every malformed reply is refused
// with a one-line std::string that quotes (a short part of) what arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/driver/driver_model.h"
#include "server/library_host.h"

namespace halvod {
namespace driver {

// `text` without blanks (and carriage returns) at either end.
std::string_view Trim(std::string_view text);

// A number: an optional sign, digits, point, exponent; "inf" and "nan" too.
// Throws std::string when the whole field is not one.
double ParseReal(std::string_view field);
// A whole number in [lo, hi] ("1001", "+1.001E3"). Throws std::string.
int64_t ParseWhole(std::string_view field, int64_t lo, int64_t hi, const char* type);
// "1"/"0", "ON"/"OFF", "TRUE"/"FALSE" (any case), or a number equal to 1 or 0.
bool ParseTruth(std::string_view field);
// The trimmed fields between commas; an empty (or blank) text has none.
std::vector<std::string_view> SplitList(std::string_view text);

// A definite-length block header at the start of `data`.
struct BlockHeader {
  size_t header_size = 0;  // "#", the digit count and the length digits
  size_t length = 0;       // payload bytes that follow
};
// Answers false when `data` is too short to hold the whole header. Throws
// std::string when `data` does not start with a definite-length header
// (an indefinite "#0" block included) or the length is above `max_length`.
bool ReadBlockHeader(std::string_view data, size_t max_length, BlockHeader* out);

// Whether `results` are read from a binary block (one array result, block form).
bool WantsBlock(const std::vector<ResultDef>& results);

// Fills out[first + k] from the text `reply` (termination removed) for each
// result k, with each result's map, scale and offset, and rounding. One array result takes the
// whole reply as a list; one String result the whole reply; otherwise the reply is split at commas
// into one field per result (two for a Complex). Throws std::string.
void ParseTextReply(const std::vector<ResultDef>& results, std::string_view reply,
                    std::vector<halvo::ResultValue>& out, size_t first);

// Fills `out` from a block's payload. Throws std::string when the length is
// not a whole number of elements.
void DecodeBlock(const ResultDef& result, std::string_view payload, halvo::ResultValue& out);

// The whole block reply (header, payload, optionally the termination
// character `term` after it) into `out`. Throws std::string: bad header,
// length past the data, data after the block.
void ParseBlockReply(const ResultDef& result, std::string_view reply, size_t max_length, char term,
                     halvo::ResultValue& out);

// Up to 40 characters of `text`, control characters shown as "\xNN", in
// quotes: for messages about what an instrument sent.
std::string Excerpt(std::string_view text);

}  // namespace driver
}  // namespace halvod
