/*
 * Cuts records into fragments and joins them again. Feed buffers bytes in input_, and Parse moves
 * one whole fragment at a time into partial_ until a last fragment sets ready_. Parsing then
 * pauses, or the next record would be appended to the finished one, until Next hands it over.
 */
#include "vxi11/record.h"

#include <algorithm>

namespace vxi11 {

std::string EncodeFragmentHeader(uint32_t length, bool last) {
  const uint32_t word = (length & kMaxFragmentLength) | (last ? kLastFragment : 0);
  const char bytes[4] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                         static_cast<char>(word >> 8), static_cast<char>(word)};
  return std::string(bytes, 4);
}

FragmentHeader DecodeFragmentHeader(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t word =
      (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  FragmentHeader header;
  header.length = word & kMaxFragmentLength;
  header.last = (word & kLastFragment) != 0;
  return header;
}

std::string FrameRecord(std::string_view record, size_t max_fragment) {
  max_fragment = std::min<size_t>(std::max<size_t>(max_fragment, 1), kMaxFragmentLength);
  std::string out;
  out.reserve(record.size() + 4 * (record.size() / max_fragment + 1));
  size_t at = 0;
  do {
    const size_t n = std::min(max_fragment, record.size() - at);
    const bool last = at + n == record.size();
    out += EncodeFragmentHeader(static_cast<uint32_t>(n), last);
    out.append(record.data() + at, n);
    at += n;
  } while (at < record.size());
  return out;
}

bool RecordAssembler::Feed(std::string_view bytes) {
  if (failed_) return false;
  // Erasing only when at least half is consumed means no more bytes are moved than dropped, so
  // small feeds stay cheap.
  if (consumed_ > 0 && consumed_ * 2 >= input_.size()) {
    input_.erase(0, consumed_);
    consumed_ = 0;
  }
  input_.append(bytes.data(), bytes.size());
  // Parse as far as possible now, so an oversized record fails at once
  // rather than after it has been buffered.
  while (!ready_ && Parse()) {
  }
  return !failed_;
}

// Takes one more fragment from input_ into partial_. Answers false when it
// needs more bytes (or failed).
bool RecordAssembler::Parse() {
  if (failed_ || input_.size() - consumed_ < 4) return false;
  const FragmentHeader header = DecodeFragmentHeader(std::string_view(input_).substr(consumed_));
  // Checked on the header alone, before the payload arrives. With a cap of 10 and 6 bytes held, 4
  // are left and a length of 5 fails.
  if (header.length > max_record_ - std::min(max_record_, partial_.size())) {
    failed_ = true;
    input_.clear();
    partial_.clear();
    consumed_ = 0;
    return false;
  }
  if (input_.size() - consumed_ - 4 < header.length) return false;
  partial_.append(input_, consumed_ + 4, header.length);
  consumed_ += 4 + size_t{header.length};
  // Keeps idle() false after an empty fragment that is not the last, when partial_ may still be
  // empty.
  in_record_ = !header.last;
  ready_ = header.last;
  return true;
}

bool RecordAssembler::Next(std::string* record) {
  // Feed stops at a whole record, so the next may lie unparsed in input_. Parsing here can also
  // hit the cap: false may mean failed().
  while (!ready_ && Parse()) {
  }
  if (!ready_) return false;
  record->swap(partial_);
  partial_.clear();
  ready_ = false;
  in_record_ = false;
  return true;
}

}  // namespace vxi11
