// The messages between halvod and a library host process (isolated_library.h).
// Every request and reply body lies in the lane's shared region
// (shared_region.h), after the header through which the two ends signal
// (lane_signal.h). Bodies are a small little-endian
// binary format: integers of fixed width, texts as u32 length + bytes, arrays
// of numbers packed and aligned so that a reply's numeric array can be read
// where it lies, or named by their offset in the body when the host's
// library wrote them into the region before the reply. Every length read is checked against what is
// left of the body before it is used; a body that does not add up throws WireError.
//
// Plain functions, no state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/catalog.h"
#include "halvo/wire/result_value.h"

namespace halvod {
namespace isolate {

// A malformed body: the text says what did not add up.
struct WireError {
  std::string what;
};

enum class Op : uint32_t { kLoad = 1, kCreate, kRelease, kInvoke };
enum class Status : uint32_t { kOk = 0, kError = 1 };

// Counts bytes (first pass) or writes them (second pass) for the Put*
// functions below, so that the region is sized once before writing.
class Sink {
 public:
  // Counting only.
  Sink() = default;
  // Writes into [base, base + capacity); REQUIRES: capacity >= the counted size.
  Sink(char* base, size_t capacity) : base_(base), capacity_(capacity) {}

  size_t size() const { return pos_; }

  void Bytes(const void* p, size_t n) {
    if (base_ != nullptr && n != 0) {
      if (n > capacity_ - pos_) throw WireError{"body larger than counted"};
      std::memcpy(base_ + pos_, p, n);
    }
    pos_ += n;
  }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void I64(int64_t v) { Bytes(&v, 8); }
  void F64(double v) { Bytes(&v, 8); }
  void Text(const std::string& s);
  // Pads with zeros to a multiple of `n` (a power of two) from the start.
  void Align(size_t n);

 private:
  char* base_ = nullptr;
  size_t capacity_ = 0;
  size_t pos_ = 0;
};

// Reads a body; every Get throws WireError rather than read past its end.
class Source {
 public:
  Source(const char* base, size_t size) : base_(base), size_(size) {}

  size_t left() const { return size_ - pos_; }
  const char* Take(size_t n);  // n bytes, in place
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  int64_t I64();
  double F64();
  std::string Text();
  void Align(size_t n);
  // A count of elements of at least `min_bytes` each that fits in the rest.
  size_t Count(size_t min_bytes);
  // REQUIRES nothing; throws when bytes are left over.
  void End() const;

 private:
  const char* base_;
  size_t size_;
  size_t pos_ = 0;
};

// One argument's values; `present` false for a null argument pointer.
void PutValues(Sink& out, const std::vector<halvo::Value>* values);
// Answers false for a null argument (nothing in `*out`).
bool GetValues(Source& in, std::vector<halvo::Value>* out);

// One argument of a call with native arrays: `native`, when numeric, as
// its elements packed 16-aligned; otherwise `values` as PutValues writes them.
void PutArgument(Sink& out, const std::vector<halvo::Value>* values,
                 const halvo::NativeRange& native);
enum class Argument { kNone, kValues, kPacked };
// Reads what PutArgument (or PutValues) wrote: a null argument, values into
// `*values`, or packed elements as `*native`, pointing into the body.
Argument GetArgument(Source& in, std::vector<halvo::Value>* values, halvo::NativeRange* native);

// A call's results. Numeric native arrays are packed in place, 16-aligned.
void PutResults(Sink& out, const std::vector<halvo::ResultValue>& results);
// The same, but a numeric native array that lies in [body + begin, body +
// end) (the part of the region's body where the host placed it during the
// call) is named by its offset from `body` instead of being copied. Only
// addresses are compared: the region may have been mapped elsewhere since.
void PutResults(Sink& out, const std::vector<halvo::ResultValue>& results, const char* body,
                size_t begin, size_t end);
// Numeric native arrays point into the body (at `in`'s base); the caller sets
// `keep` on those with native_count > 0 and answers how many there are.
// Arrays named by offset are refused.
size_t GetResults(Source& in, std::vector<halvo::ResultValue>* out);
// The same, with arrays named by offset pointing into [body, body +
// published), which must hold each of them whole, 16-aligned.
size_t GetResults(Source& in, const char* body, size_t published,
                  std::vector<halvo::ResultValue>* out);

// A library's catalog: its types, in order, with their methods.
struct Catalog {
  std::vector<std::string> types;
  std::vector<std::vector<halvo::MethodSpec>> methods;  // per type
};
void PutCatalog(Sink& out, const Catalog& catalog);
Catalog GetCatalog(Source& in);
bool SameCatalog(const Catalog& a, const Catalog& b);

}  // namespace isolate
}  // namespace halvod
