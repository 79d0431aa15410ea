// Instrument replies read into results. The first byte chooses the mode,
// the next three describe up to three results (low nibble: the type; bit 4:
// unquote; bit 5: enumerated words; bits 6-7: block element and byte order),
// the rest is the reply.
//   mode 0  ParseTextReply for one to three results
//   mode 1  ParseBlockReply for one array result in block form
//   mode 2  the block header read by the driver and by instsim's relay
//   mode 3  the reply's bytes as a block payload: decoded by the driver,
//           encoded again by instsim's block encoder, decoded again
// What must hold: a refused reply is refused with a one-line std::string;
// an accepted one fills every result, an array with as many elements as the
// reply holds fields or whole block elements; the two header readers agree
// on every input; a decoded block encodes to the same payload and decodes to
// the same numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "instsim/block.h"
#include "server/driver/reply_parse.h"

namespace driver = halvod::driver;

namespace {

constexpr size_t kMaxBlock = 1 << 16;

const driver::ValueType kTypes[] = {
    driver::ValueType::kDouble,      driver::ValueType::kInt32,      driver::ValueType::kBool,
    driver::ValueType::kByte,        driver::ValueType::kComplex,    driver::ValueType::kString,
    driver::ValueType::kDoubleArray, driver::ValueType::kInt32Array, driver::ValueType::kByteArray,
};
const driver::BlockElement kElements[] = {
    driver::BlockElement::kInt8,  driver::BlockElement::kUInt8,   driver::BlockElement::kInt16,
    driver::BlockElement::kInt32, driver::BlockElement::kFloat32, driver::BlockElement::kFloat64,
};

void CheckRefusal(const std::string& why) {
  FUZZ_CHECK(!why.empty());
  FUZZ_CHECK(why.find('\n') == std::string::npos && why.find('\r') == std::string::npos);
}

// An array result is a method's only result (the driver file's rule), so
// with several results the code picks among the scalar types.
driver::ResultDef TextResult(uint8_t code, size_t k, size_t count) {
  driver::ResultDef r;
  r.name = "r" + std::to_string(k);
  r.type = kTypes[(code & 15) % (count == 1 ? 9 : 6)];
  if (r.type == driver::ValueType::kString) {
    r.unquote = (code & 16) != 0;
    if (code & 32) r.values = {"ASCii", "REAL", "on"};
  }
  return r;
}

// One array result in block form. Int32[] takes whole elements only and
// Byte[] uint8 only, as the driver file's checks demand.
driver::ResultDef BlockResult(uint8_t code, uint8_t more) {
  driver::ResultDef r;
  r.name = "trace";
  r.form = driver::ArrayForm::kBlock;
  r.big_endian = (code & 128) != 0;
  r.element = kElements[more % 6];
  switch (code % 3) {
    case 0:
      r.type = driver::ValueType::kDoubleArray;
      break;
    case 1:
      r.type = driver::ValueType::kInt32Array;
      if (r.element == driver::BlockElement::kFloat32 ||
          r.element == driver::BlockElement::kFloat64) {
        r.element = driver::BlockElement::kInt32;
      }
      break;
    default:
      r.type = driver::ValueType::kByteArray;
      r.element = driver::BlockElement::kUInt8;
      break;
  }
  return r;
}

void TextReply(const uint8_t* codes, std::string_view reply) {
  const size_t count = 1 + codes[0] / 64 % 3;
  std::vector<driver::ResultDef> results;
  for (size_t k = 0; k < count; ++k) results.push_back(TextResult(codes[1 + k], k, count));
  std::vector<halvo::ResultValue> out(count + 1);
  try {
    driver::ParseTextReply(results, reply, out, 1);
  } catch (const std::string& why) {
    CheckRefusal(why);
    return;
  }
  FUZZ_CHECK(!out[0].present);
  for (size_t k = 0; k < count; ++k) {
    const halvo::ResultValue& r = out[1 + k];
    FUZZ_CHECK(r.present);
    if (driver::IsArray(results[k].type)) {
      FUZZ_CHECK(count == 1 && r.is_array);
      FUZZ_CHECK(r.native_count == driver::SplitList(reply).size());
      FUZZ_CHECK(r.native_count == 0 || r.native_begin != nullptr);
    }
    if (results[k].type == driver::ValueType::kString && !results[k].values.empty()) {
      bool listed = false;
      for (const std::string& w : results[k].values) listed = listed || r.scalar.text == w;
      FUZZ_CHECK(listed);
    }
  }
}

size_t ElementBytes(const driver::ResultDef& r) { return driver::ElementSize(r.element); }

void BlockReply(const uint8_t* codes, std::string_view reply) {
  const driver::ResultDef r = BlockResult(codes[1], codes[2]);
  const char term = codes[3] & 1 ? '\n' : '\r';
  halvo::ResultValue out;
  try {
    driver::ParseBlockReply(r, reply, kMaxBlock, term, out);
  } catch (const std::string& why) {
    CheckRefusal(why);
    FUZZ_CHECK(!out.present);
    return;
  }
  driver::BlockHeader h;
  FUZZ_CHECK(driver::ReadBlockHeader(reply, kMaxBlock, &h));
  FUZZ_CHECK(out.present && out.is_array);
  FUZZ_CHECK(out.native_count * ElementBytes(r) == h.length);
  FUZZ_CHECK(h.header_size + h.length <= reply.size());
}

// The driver reads a block header where instsim's relay finds where a
// block ends: the two must agree.
void Headers(std::string_view data) {
  std::string block(data);
  if (block.empty() || block[0] != '#') block.insert(0, "#");
  const instsim::BlockExtent extent = instsim::FindBlockExtent(block);
  driver::BlockHeader h;
  bool complete = false;
  try {
    complete = driver::ReadBlockHeader(block, SIZE_MAX, &h);
  } catch (const std::string& why) {
    CheckRefusal(why);
    FUZZ_CHECK(extent.state == instsim::BlockExtent::State::kNotABlock);
    return;
  }
  if (!complete) {
    FUZZ_CHECK(extent.state == instsim::BlockExtent::State::kNeedMore);
    FUZZ_CHECK(extent.header_size == 0);
    return;
  }
  FUZZ_CHECK(extent.state != instsim::BlockExtent::State::kNotABlock);
  FUZZ_CHECK(extent.header_size == h.header_size && extent.payload_size == h.length);
  FUZZ_CHECK((extent.state == instsim::BlockExtent::State::kComplete) ==
             (block.size() - h.header_size >= h.length));
}

bool SameNumbers(const std::vector<double>& a, const halvo::ResultValue& b) {
  if (b.native_type != halvo::NativeType::kDouble || b.native_count != a.size()) return false;
  const double* p = static_cast<const double*>(b.native_begin);
  for (size_t k = 0; k < a.size(); ++k) {
    if (!(a[k] == p[k] || (std::isnan(a[k]) && std::isnan(p[k])))) return false;
  }
  return true;
}

void RoundTrip(const uint8_t* codes, std::string_view payload) {
  driver::ResultDef r = BlockResult(0, codes[2]);
  r.big_endian = (codes[1] & 128) != 0;
  payload = payload.substr(0, payload.size() - payload.size() % ElementBytes(r));
  halvo::ResultValue first;
  driver::DecodeBlock(r, payload, first);
  FUZZ_CHECK(first.present && first.native_count * ElementBytes(r) == payload.size());
  const double* p = static_cast<const double*>(first.native_begin);
  const std::vector<double> numbers(p, p + first.native_count);

  instsim::BlockFormat format;
  format.element = static_cast<instsim::ElementType>(static_cast<int>(r.element));
  format.order = r.big_endian ? instsim::ByteOrder::kBig : instsim::ByteOrder::kLittle;
  FUZZ_CHECK(instsim::ElementSize(format.element) == ElementBytes(r));
  const std::string encoded = instsim::EncodeBlock(numbers, format);
  const std::string header = instsim::BlockHeader(payload.size());
  FUZZ_CHECK(encoded.size() == header.size() + payload.size());
  FUZZ_CHECK(encoded.compare(0, header.size(), header) == 0);
  bool nan = false;
  for (double d : numbers) nan = nan || std::isnan(d);
  // A float32 NaN may come back quieted; every other element keeps its bits.
  if (!(nan && r.element == driver::BlockElement::kFloat32)) {
    FUZZ_CHECK(encoded.compare(header.size(), std::string::npos, payload.data(), payload.size()) ==
               0);
  }
  halvo::ResultValue second;
  driver::ParseBlockReply(r, encoded + "\n", SIZE_MAX, '\n', second);
  FUZZ_CHECK(SameNumbers(numbers, second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 4, size - 4);
  switch (data[0] & 3) {
    case 0:
      TextReply(data, reply);
      break;
    case 1:
      BlockReply(data, reply);
      break;
    case 2:
      Headers(reply);
      break;
    default:
      RoundTrip(data, reply);
      break;
  }
  // Quoted in messages: bounded whatever arrived.
  FUZZ_CHECK(driver::Excerpt(reply).size() <= 4 * 40 + 5);
  return 0;
}
