// Limits: the sizes a peer accepts from the other side of a halvo connection,
// and the protocol version both sides speak. Every received frame, array and
// name is checked against them before anything is allocated for it. Plain
// value type; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

namespace halvo {
namespace wire {

// Raised when a change of the messages would be misread by older peers.
// 4 added argument units and the roots listing (RootsRequest).
constexpr uint32_t kProtocolVersion = 4;
// The oldest client version a server still greets: version 3 clients read
// everything a version 4 server sends them (added fields are skipped) and
// never ask for what they do not know.
constexpr uint32_t kOldestProtocolVersion = 3;

// No configured frame limit may exceed this (FlatBuffers stops below 2 GiB).
constexpr uint64_t kFrameCeiling = uint64_t{1} << 30;

struct Limits {
  // Bytes of one frame after its 4-byte length prefix.
  uint64_t max_frame_bytes = uint64_t{64} << 20;  // 64 MiB
  // Elements of one array value (argument or result), and entries of one
  // catalog list (libraries, types, methods, arguments).
  uint64_t max_array_length = uint64_t{16} << 20;  // 16,777,216
  // Bytes of one name: library, type, method, argument and type names,
  // library paths, instance handles, client and server names, the token.
  uint64_t max_name_length = 4096;
};

// The client's limits: the defaults, each replaced by its environment
// setting when that is set (HALVO_MAX_FRAME_BYTES, HALVO_MAX_ARRAY_LENGTH,
// HALVO_MAX_NAME_LENGTH). Throws std::string naming the setting when one is
// not a valid size.
Limits LimitsFromEnvironment();

// Parses a size: decimal digits with an optional K, M or G suffix (powers of
// 1024). Answers false unless the result lies in [min, max].
bool ParseSize(const std::string& text, uint64_t min, uint64_t max, uint64_t* out);

}  // namespace wire
}  // namespace halvo
