/*
 * Encodes and decodes XDR items on top of one primitive in each direction, the 32-bit big-endian
 * word. A read advances pos_ only past bytes known to be there, and the compound reads go through
 * U32 or FixedOpaque, so a failure in either leaves the reader failed for good.
 */
#include "vxi11/xdr.h"

namespace vxi11 {
namespace {

// The outer % 4 turns a full 4 into 0: length 5 gives 3, length 8 gives 0.
size_t Padding(size_t length) { return (4 - length % 4) % 4; }

}  // namespace

void XdrWriter::U32(uint32_t value) {
  const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                         static_cast<char>(value >> 8), static_cast<char>(value)};
  out_.append(bytes, 4);
}

void XdrWriter::Opaque(std::string_view bytes) {
  U32(static_cast<uint32_t>(bytes.size()));
  FixedOpaque(bytes);
}

void XdrWriter::FixedOpaque(std::string_view bytes) {
  out_.append(bytes.data(), bytes.size());
  out_.append(Padding(bytes.size()), '\0');
}

std::string XdrWriter::Take() {
  std::string out;
  out.swap(out_);
  return out;
}

bool XdrReader::U32(uint32_t* value) {
  if (!ok_ || remaining() < 4) return Fail();
  // Read as unsigned, since a plain char of 0x80 or more could be negative and spoil the other
  // bits.
  const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
  *value = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  pos_ += 4;
  return true;
}

bool XdrReader::I32(int32_t* value) {
  uint32_t raw = 0;
  if (!U32(&raw)) return false;
  *value = static_cast<int32_t>(raw);
  return true;
}

bool XdrReader::Bool(bool* value) {
  uint32_t raw = 0;
  if (!U32(&raw)) return false;
  if (raw > 1) return Fail();
  *value = raw == 1;
  return true;
}

bool XdrReader::Opaque(std::string* out, size_t max) {
  uint32_t length = 0;
  if (!U32(&length)) return false;
  if (length > max) return Fail();
  return FixedOpaque(out, length);
}

bool XdrReader::FixedOpaque(std::string* out, size_t length) {
  if (!ok_) return false;
  // Compared without adding to `length` first, so a huge length cannot wrap.
  if (length > remaining() || Padding(length) > remaining() - length) return Fail();
  out->assign(data_.data() + pos_, length);
  pos_ += length + Padding(length);
  return true;
}

}  // namespace vxi11
