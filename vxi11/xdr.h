// XDR: the external data representation ONC RPC messages are written in
// (4-byte big-endian units; opaque data and strings carry a length and are
// padded to a multiple of four). Pure bytes: no sockets, no platform headers.
//
// XdrWriter appends to a buffer it owns. XdrReader reads a view of bytes the
// caller owns and keeps alive; every length is checked against the bytes
// left and against the caller's cap, nothing is read past the end, and the
// first failure sticks (every later read fails too), so a decoder may read a
// whole structure and test once.
//
// Not thread-safe: one writer or reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vxi11 {

class XdrWriter {
 public:
  XdrWriter() = default;

  void U32(uint32_t value);
  void I32(int32_t value) { U32(static_cast<uint32_t>(value)); }
  void Bool(bool value) { U32(value ? 1 : 0); }
  // Variable-length opaque data or string: the length, the bytes, the padding.
  void Opaque(std::string_view bytes);
  void String(std::string_view text) { Opaque(text); }
  // Fixed-length opaque data: the bytes and the padding, no length.
  void FixedOpaque(std::string_view bytes);

  const std::string& bytes() const { return out_; }
  // Hands the buffer over; the writer is empty afterwards.
  std::string Take();

 private:
  std::string out_;
};

class XdrReader {
 public:
  explicit XdrReader(std::string_view data) : data_(data) {}
  // The reader keeps a view: a temporary string would be gone before the reads.
  explicit XdrReader(std::string&&) = delete;

  bool U32(uint32_t* value);
  bool I32(int32_t* value);
  // Only 0 and 1 are truth values; anything else fails.
  bool Bool(bool* value);
  // Fails when the length exceeds `max` or the bytes left (padding included).
  bool Opaque(std::string* out, size_t max);
  bool String(std::string* out, size_t max) { return Opaque(out, max); }
  bool FixedOpaque(std::string* out, size_t length);

  bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool AtEnd() const { return ok_ && pos_ == data_.size(); }
  // What is left unread (empty after a failure).
  std::string_view Rest() const { return ok_ ? data_.substr(pos_) : std::string_view(); }

 private:
  bool Fail() { return ok_ = false; }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vxi11
