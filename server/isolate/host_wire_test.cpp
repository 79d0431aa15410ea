/*
 * Checks the wire format by writing a body, reading it back and comparing bit for bit, then by
 * feeding the readers bodies that must be refused. Body() turns a lambda of Put calls into a
 * buffer of the exact size, and a Source over that buffer feeds the matching Get calls in the
 * order the parts were written. Since numeric arrays are read in place, the buffer has to outlive
 * what was decoded from it. Malformed bodies are made by cutting a good one short or by writing
 * its fields by hand through a Sink.
 */
#include "server/isolate/host_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

namespace halvod {
namespace isolate {
namespace {

using halvo::NativeType;
using halvo::Value;

// Writes with `put` into a buffer sized by a first pass.
template <typename Put>
std::vector<char> Body(Put put) {
  // `put` runs twice, first on a Sink with no buffer, which only adds up sizes, then on the real
  // one. It must therefore write the same bytes both times: a longer second pass throws WireError,
  // and a shorter one is trimmed by the resize below.
  Sink count;
  put(count);
  std::vector<char> body(count.size());
  Sink out(body.data(), body.size());
  put(out);
  body.resize(out.size());
  return body;
}

// Compares the bytes because == would call a NaN unequal to itself and -0.0 equal to 0.0, hiding a
// lost sign.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Fields that the tag does not use are compared too, so decoding has to leave them as the Value
// factories do.
bool SameValue(const Value& a, const Value& b) {
  return a.tag == b.tag && SameBits(a.re, b.re) && SameBits(a.im, b.im) && a.i == b.i &&
         a.text == b.text;
}

TEST(HostWireValues, RoundTripExactly) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Value> values;
  };
  // Values that a detour through another type would damage: the smallest subnormal double, the
  // int64 limits (the maximum has no exact double), a text with a zero byte inside, hence the
  // explicit length 3, and bytes that are not valid UTF-8.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"doubles",
       {Value::Double(-0.0), Value::Double(nan), Value::Double(-inf), Value::Double(5e-324),
        Value::Double(1.5)}},
      {"ints",
       {Value::Int(std::numeric_limits<int64_t>::min()), Value::Int(0),
        Value::Int(std::numeric_limits<int64_t>::max())}},
      {"bytes", {Value::Byte(0), Value::Byte(255)}},
      {"bools", {Value::Bool(true), Value::Bool(false)}},
      {"complex", {Value::Complex(1, -2), Value::Complex(nan, inf)}},
      {"texts", {Value::Text(""), Value::Text(std::string("a\0b", 3)), Value::Text("\xff\xfe")}},
      {"mixed",
       {Value::Double(1), Value::Text("x"), Value::Int(-7), Value::Complex(3, 4), Value::Bool(true),
        Value::Byte(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> body = Body([&](Sink& out) {
      PutValues(out, &c.values);
      // A null argument follows each list, so the first read must stop exactly at its own end. In
      // the "empty" case this also separates a present list of no values (true) from a null
      // argument (false).
      PutValues(out, nullptr);
    });
    Source in(body.data(), body.size());
    std::vector<Value> got, none;
    ASSERT_TRUE(GetValues(in, &got));
    EXPECT_FALSE(GetValues(in, &none));
    // Throws if bytes are left over, so the two reads must have consumed the whole body.
    in.End();
    ASSERT_EQ(got.size(), c.values.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(SameValue(got[k], c.values[k])) << k;
  }
}

// The numeric results only point into `doubles` and `ints`, so both vectors must outlive the
// returned results.
std::vector<halvo::ResultValue> SampleResults(const std::vector<double>& doubles,
                                              const std::vector<int32_t>& ints) {
  std::vector<halvo::ResultValue> r(7);
  r[0].present = true;
  r[0].scalar = Value::Complex(1.25, -3);
  r[1].present = true;
  r[1].is_array = true;
  r[1].native_type = NativeType::kDouble;
  r[1].native_begin = doubles.data();
  r[1].native_count = doubles.size();
  r[2].present = true;
  r[2].is_array = true;
  r[2].native_type = NativeType::kInt32;
  r[2].native_begin = ints.data();
  r[2].native_count = ints.size();
  r[3].present = true;
  r[3].is_array = true;
  r[3].texts = {"one", "", "three"};
  r[4].present = true;
  r[4].is_array = true;
  r[4].native_texts = {"True", "False"};
  r[4].native_type = NativeType::kText;
  // Points at the element's own strings. Returning `r` by move or elision keeps them in place, but
  // a copy of the vector would still point at the strings of its source.
  r[4].native_begin = r[4].native_texts.data();
  r[4].native_count = 2;
  r[5].is_array = true;  // an input-only array: nothing delivered
  r[6].present = true;
  r[6].scalar = Value::Text("done");
  return r;
}

TEST(HostWireResults, RoundTripWithNumericArraysInPlace) {
  const std::vector<double> doubles = {0.5, -1.0, 1e300};
  const std::vector<int32_t> ints = {std::numeric_limits<int32_t>::min(), 7};
  const auto sent = SampleResults(doubles, ints);
  std::vector<char> body = Body([&](Sink& out) {
    out.U8(1);  // misalign on purpose: arrays still land 16-aligned
    PutResults(out, sent);
  });
  Source in(body.data(), body.size());
  in.U8();
  std::vector<halvo::ResultValue> got;
  // Two, for the double and the int32 array. The native text array is not counted, as its strings
  // are rebuilt outside the body.
  EXPECT_EQ(GetResults(in, &got), 2u);
  in.End();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].present, sent[k].present);
    EXPECT_EQ(got[k].is_array, sent[k].is_array);
    EXPECT_TRUE(SameValue(got[k].scalar, sent[k].scalar));
    EXPECT_EQ(got[k].texts, sent[k].texts);
    EXPECT_EQ(got[k].native_type, sent[k].native_type);
    EXPECT_EQ(got[k].native_count, sent[k].native_count);
    EXPECT_EQ(got[k].native_texts, sent[k].native_texts);
  }
  for (int k : {1, 2}) {
    const char* p = static_cast<const char*>(got[k].native_begin);
    EXPECT_GE(p, body.data());
    // Alignment is measured as an offset from the start of the body, which is what the writer can
    // control, and not as an absolute address.
    EXPECT_EQ((p - body.data()) % 16, 0);
  }
  EXPECT_EQ(std::memcmp(got[1].native_begin, doubles.data(), doubles.size() * 8), 0);
  EXPECT_EQ(std::memcmp(got[2].native_begin, ints.data(), ints.size() * 4), 0);
  // Strings cannot be used where they lie in the body, so the pointer must lead to the decoded
  // copies held by the result itself.
  EXPECT_EQ(got[4].native_begin, got[4].native_texts.data());
}

// An array the host placed in the region before the reply is named by its
// offset and read where it lies, only when it lies whole, aligned, before
// what the reply's body says is published; an array elsewhere is copied.
TEST(HostWireResults, ArraysInTheArenaAreNamedByOffsetAndChecked) {
  alignas(16) char region[256] = {};
  // Four doubles at offset 64 take 32 bytes and end at 96, which gives the bounds 64 and 96 passed
  // to PutResults below.
  double* arena = reinterpret_cast<double*>(region + 64);
  for (int k = 0; k < 4; ++k) arena[k] = k + 0.5;
  const std::vector<double> outside = {9.0, 8.0};
  std::vector<halvo::ResultValue> sent(2);
  for (halvo::ResultValue& r : sent) {
    r.present = r.is_array = true;
    r.native_type = NativeType::kDouble;
  }
  sent[0].native_begin = arena;
  sent[0].native_count = 4;
  sent[1].native_begin = outside.data();
  sent[1].native_count = outside.size();
  std::vector<char> body = Body([&](Sink& out) { PutResults(out, sent, region, 64, 96); });
  std::vector<halvo::ResultValue> got;
  Source in(body.data(), body.size());
  // The published size of 128 covers the array's end at 96. Both arrays count as pointing into
  // shared memory, the first into the region and the second into the body.
  EXPECT_EQ(GetResults(in, region, 128, &got), 2u);
  in.End();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].native_begin, arena);
  EXPECT_EQ(got[0].native_count, 4u);
  EXPECT_EQ(std::memcmp(got[1].native_begin, outside.data(), 16), 0);
  EXPECT_NE(got[1].native_begin, outside.data());  // copied into the body
  // Not in the published part, misaligned, empty or without a region: refused.
  struct Case {
    const char* name;
    uint64_t count;
    uint64_t offset;
    const char* base;
    size_t published;
  };
  // With doubles of 8 bytes, offset 112 plus 4 * 8 ends at 144, past 128. A count of 2^60 means
  // 2^63 bytes where 64 are left. Offset 144 starts beyond 128, where an unsigned 128 - 144 would
  // wrap to a huge remainder. Offset 72 suits a double but is not a multiple of 16.
  const Case cases[] = {
      {"past what was published", 4, 112, region, 128},
      {"count past what was published", uint64_t{1} << 60, 64, region, 128},
      {"offset past what was published", 1, 144, region, 128},
      {"misaligned", 1, 72, region, 128},
      {"empty", 0, 64, region, 128},
      {"no region", 1, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bad = Body([&](Sink& out) {
      out.U32(1);
      out.U8(3);  // present, an array
      out.U8(4);  // by offset
      out.U8(static_cast<uint8_t>(NativeType::kDouble));
      out.U64(c.count);
      out.U64(c.offset);
    });
    Source src(bad.data(), bad.size());
    std::vector<halvo::ResultValue> r;
    EXPECT_THROW(GetResults(src, c.base, c.published, &r), WireError);
    // Needs a fresh Source, since the failed read has already moved `src` forward.
    Source plain(bad.data(), bad.size());
    EXPECT_THROW(GetResults(plain, &r), WireError);
  }
}

isolate::Catalog SampleCatalog() {
  isolate::Catalog c;
  c.types = {"Dsp", "Empty"};
  halvo::MethodSpec m;
  m.name = "Fir";
  m.arguments = {{"x", "Double[]", true, 2, 0, false, ""}};
  m.results = {{"x", "Double[]", true, 2, 0, true, ""}, {"", "Double[]", true, 2, 0, false, ""}};
  // `methods` runs parallel to `types`, so the type without methods still needs its empty list.
  c.methods = {{m, m}, {}};
  return c;
}

TEST(HostWireCatalog, RoundTripsAndChangesAreSeen) {
  const isolate::Catalog sent = SampleCatalog();
  std::vector<char> body = Body([&](Sink& out) { PutCatalog(out, sent); });
  Source in(body.data(), body.size());
  const isolate::Catalog got = GetCatalog(in);
  in.End();
  EXPECT_TRUE(SameCatalog(got, sent));

  isolate::Catalog changed = sent;
  // Changes one flag deep in the second method, so a comparison that stopped at names or at the
  // first method would miss it.
  changed.methods[0][1].results[0].input_only = false;
  EXPECT_FALSE(SameCatalog(changed, sent));
  // Starts again from `sent`, so that the type name is the only difference left.
  changed = sent;
  changed.types[1] = "Other";
  EXPECT_FALSE(SameCatalog(changed, sent));
}

// Numeric native arrays cross packed and are read where they lie, 16-aligned;
// a native text array and an argument without a native array go as values.
TEST(HostWireArguments, PackedArgumentsRoundTripInPlace) {
  const std::vector<double> doubles = {1.5, -0.0, std::numeric_limits<double>::infinity()};
  const std::vector<int32_t> ints = {7, -8, 2147483647};
  const std::vector<double> complexes = {1, 2, 3, 4};  // two (re, im) pairs
  const std::vector<unsigned char> bytes = {0, 255, 9, 1, 2};
  // `end` is a byte address, so the length is given in bytes and the element count follows from
  // the type: 32 bytes of complex are two elements of 16.
  auto range = [](NativeType type, const void* begin, size_t bytes_long) {
    halvo::NativeRange r;
    r.type = type;
    r.begin = begin;
    r.end = static_cast<const char*>(begin) + bytes_long;
    return r;
  };
  struct Case {
    const char* name;
    halvo::NativeRange native;
    size_t count;
  } cases[] = {
      {"doubles", range(NativeType::kDouble, doubles.data(), 24), 3},
      {"ints", range(NativeType::kInt32, ints.data(), 12), 3},
      {"complexes", range(NativeType::kComplex, complexes.data(), 32), 2},
      {"bytes", range(NativeType::kByte, bytes.data(), 5), 5},
      {"empty", range(NativeType::kDouble, doubles.data(), 0), 0},
  };
  const std::vector<Value> scalar = {Value::Double(4)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scalar before it, so that the packed elements need padding.
    std::vector<char> body = Body([&](Sink& o) {
      PutValues(o, &scalar);
      PutArgument(o, nullptr, c.native);
    });
    Source in(body.data(), body.size());
    std::vector<Value> values;
    halvo::NativeRange got;
    ASSERT_EQ(GetArgument(in, &values, &got), Argument::kValues);
    ASSERT_EQ(values.size(), 1u);
    ASSERT_EQ(GetArgument(in, &values, &got), Argument::kPacked);
    in.End();
    // The earlier read left one value here, so this shows that a packed read clears what the
    // vector held.
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(got.type, c.native.type);
    EXPECT_EQ(got.size(), c.count);
    const char* at = static_cast<const char*>(got.begin);
    // The end of the body is allowed because an empty array may point just past the last byte.
    EXPECT_TRUE(at >= body.data() && at <= body.data() + body.size()) << "read in place";
    EXPECT_EQ((at - body.data()) % 16, 0);
    EXPECT_EQ(std::memcmp(at, c.native.begin, got.size() * got.ElementSize()), 0);
  }
  // Without a numeric native array: what PutValues writes, read as values.
  const std::vector<Value> texts = {Value::Text("a"), Value::Text("bc")};
  halvo::NativeRange text_range;
  text_range.type = NativeType::kText;
  for (const halvo::NativeRange& r : {halvo::NativeRange(), text_range}) {
    std::vector<char> body = Body([&](Sink& o) {
      PutArgument(o, &texts, r);
      // With neither values nor a native array, the argument is written as null and comes back as
      // kNone.
      PutArgument(o, nullptr, halvo::NativeRange());
    });
    EXPECT_EQ(body, Body([&](Sink& o) {
                PutValues(o, &texts);
                PutValues(o, nullptr);
              }));
    Source in(body.data(), body.size());
    std::vector<Value> values;
    halvo::NativeRange got;
    ASSERT_EQ(GetArgument(in, &values, &got), Argument::kValues);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(SameValue(values[1], texts[1]));
    EXPECT_EQ(GetArgument(in, &values, &got), Argument::kNone);
    in.End();
  }
}

// A body cut anywhere, or claiming more than it holds, is refused without
// reading past its end or allocating what it claims.
TEST(HostWireBounds, EveryCutAndInflatedCountIsRefused) {
  const std::vector<double> doubles(5, 2.0);
  const std::vector<int32_t> ints(3, 1);
  // Mixed types here and a single type in `packed` below, so that both ways of laying out values
  // are cut.
  const std::vector<Value> values = {Value::Text("abc"), Value::Double(2)};
  const std::vector<Value> packed(4, Value::Double(1));
  struct Case {
    const char* name;
    std::vector<char> body;
    // The readers do not call End(), so a cut body must be refused by the read itself. That holds
    // at every cut only because no body ends in bytes the reader could do without.
    std::function<void(Source&)> read;
  };
  std::vector<Case> cases;
  cases.push_back({"values", Body([&](Sink& o) { PutValues(o, &values); }), [](Source& in) {
                     std::vector<Value> v;
                     GetValues(in, &v);
                   }});
  cases.push_back({"packed", Body([&](Sink& o) { PutValues(o, &packed); }), [](Source& in) {
                     std::vector<Value> v;
                     GetValues(in, &v);
                   }});
  cases.push_back({"results", Body([&](Sink& o) { PutResults(o, SampleResults(doubles, ints)); }),
                   [](Source& in) {
                     std::vector<halvo::ResultValue> r;
                     GetResults(in, &r);
                   }});
  halvo::NativeRange packed_doubles;
  packed_doubles.type = NativeType::kDouble;
  packed_doubles.begin = doubles.data();
  packed_doubles.end = doubles.data() + doubles.size();
  cases.push_back({"packed argument",
                   Body([&](Sink& o) { PutArgument(o, nullptr, packed_doubles); }), [](Source& in) {
                     std::vector<Value> v;
                     halvo::NativeRange r;
                     GetArgument(in, &v, &r);
                   }});
  cases.push_back({"catalog", Body([&](Sink& o) { PutCatalog(o, SampleCatalog()); }),
                   [](Source& in) { GetCatalog(in); }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops before the full size, since the whole body is valid.
    for (size_t cut = 0; cut < c.body.size(); ++cut) {
      // The shortened copy has its own allocation, so a read past the cut leaves the buffer, where
      // a memory checker can notice it, and does not land on the rest of the good body.
      std::vector<char> part(c.body.begin(), c.body.begin() + static_cast<long>(cut));
      Source in(part.data(), part.size());
      EXPECT_THROW(c.read(in), WireError) << "cut at " << cut;
    }
  }
  // A packed array claiming 2^61 doubles in a few bytes.
  std::vector<char> huge = Body([](Sink& o) {
    o.U8(1);
    // 2^61 * 8 is 2^64, which wraps to 0 in 64 bits: a check that multiplied count by size would
    // let it pass. The count has to be compared with the remaining bytes divided by the element
    // size.
    o.U64(uint64_t{1} << 61);
    o.U8(0);
    o.U8(static_cast<uint8_t>(halvo::ValueTag::kDouble));
    o.Align(8);
    o.F64(1);
  });
  Source in(huge.data(), huge.size());
  std::vector<Value> v;
  EXPECT_THROW(GetValues(in, &v), WireError);
  // Unknown tags and forms.
  std::vector<char> tag = Body([](Sink& o) {
    o.U8(1);
    o.U64(1);
    o.U8(1);
    // The presence byte, the count of one and the form byte before it are plausible, so it is the
    // tag 42 that has to be refused.
    o.U8(42);
  });
  Source bad(tag.data(), tag.size());
  EXPECT_THROW(GetValues(bad, &v), WireError);
}

}  // namespace
}  // namespace isolate
}  // namespace halvod
