// Record marking: how ONC RPC over TCP cuts its byte stream into records.
// Each record is one or more fragments; a fragment is a 4-byte big-endian
// header (top bit: last fragment of the record; the rest: its length) and
// that many bytes.
//
// RecordAssembler takes the stream as it arrives, in pieces of any size, and
// gives whole records. It owns copies of the bytes fed; a record bigger than
// its cap fails it for good (the connection must then be closed), so a peer
// cannot make it buffer without bound.
//
// Not thread-safe: one assembler per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vxi11 {

constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kMaxFragmentLength = 0x7fffffffu;
// A record cap large enough for any VXI-11 reply the peers here send.
constexpr size_t kDefaultMaxRecord = size_t{64} << 20;

struct FragmentHeader {
  uint32_t length = 0;
  bool last = true;
};

// The four header bytes of a fragment. REQUIRES: length <= kMaxFragmentLength.
std::string EncodeFragmentHeader(uint32_t length, bool last);
// REQUIRES: `bytes` holds at least 4 bytes; reads the first four.
FragmentHeader DecodeFragmentHeader(std::string_view bytes);

// A record as fragments of at most `max_fragment` bytes each (0 is taken as
// 1); an empty record is one empty last fragment.
std::string FrameRecord(std::string_view record, size_t max_fragment = kMaxFragmentLength);

class RecordAssembler {
 public:
  explicit RecordAssembler(size_t max_record = kDefaultMaxRecord) : max_record_(max_record) {}

  // Takes more of the stream. Answers false once the record being built
  // exceeds the cap (and for every call after). Call Next until it answers
  // false after each Feed: bytes of later records wait behind a whole one.
  bool Feed(std::string_view bytes);
  // Moves the next whole record into `record`; false when none is complete.
  bool Next(std::string* record);

  bool failed() const { return failed_; }
  // True when no bytes of a started record are held (a clean place to close).
  bool idle() const { return input_.size() == consumed_ && partial_.empty() && !in_record_; }

 private:
  bool Parse();

  const size_t max_record_;
  std::string input_;  // bytes fed, not yet taken into a record
  size_t consumed_ = 0;
  std::string partial_;  // the record's fragments so far
  bool in_record_ = false;
  bool failed_ = false;
  bool ready_ = false;  // partial_ holds a whole record
};

}  // namespace vxi11
