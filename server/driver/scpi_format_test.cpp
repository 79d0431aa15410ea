/*
 * Checks command templates from both ends: parsing, which must refuse bad placeholders and
 * formats, and filling, which must give the exact bytes or a refusal. Most tests parse a template
 * against an argument list and fill it with one vector of values per argument, matched by
 * position. Refusals arrive as std::string and are compared whole or by their beginning, so the
 * wording is part of what is tested. The cases run from plain placeholders through refused values
 * and free text to maps, limits and binary blocks.
 */
#include "server/driver/scpi_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvod {
namespace driver {
namespace {

// Leaves map, limits and array form at their defaults, so an argument made here has only its type
// and, if given, its word list to check against.
ArgDef Arg(const std::string& name, ValueType type, std::vector<std::string> values = {}) {
  ArgDef a;
  a.name = name;
  a.type = type;
  a.values = std::move(values);
  return a;
}

// Shared by the template tests. Values are matched by position, and tests below write to slots 5
// (name) and 6 (src) directly, so a new argument belongs at the end.
const std::vector<ArgDef> kArgs = {
    Arg("freq", ValueType::kDouble),
    Arg("n", ValueType::kInt32),
    Arg("on", ValueType::kBool),
    Arg("b", ValueType::kByte),
    Arg("z", ValueType::kComplex),
    Arg("name", ValueType::kString),
    Arg("src", ValueType::kString, {"IMM", "BUS", "EXT"}),
    Arg("list", ValueType::kDoubleArray),
};

// Parses and fills in one step, so a refusal from either comes out as the same exception type.
std::string Format(const std::string& text, const std::vector<std::vector<halvo::Value>>& values) {
  std::vector<const std::vector<halvo::Value>*> ptrs;
  // Takes the address of the caller's own vectors; the loop variable must stay a reference, as
  // pointers to copies would dangle.
  for (const auto& v : values) ptrs.push_back(&v);
  return FormatCommand(ParseCommandTemplate(text, kArgs), kArgs, ptrs);
}

TEST(ScpiFormatTest, FillsPlaceholders) {
  using V = halvo::Value;
  // One entry per argument in the order of kArgs. Some values have another type than their
  // argument, such as the Text "2" and Int 3 in the Double list, so coercion is covered too.
  const std::vector<std::vector<V>> values = {
      {V::Double(1000)},     {V::Int(-42)},
      {V::Bool(true)},       {V::Int(7)},
      {V::Complex(1.5, -2)}, {V::Text("say \"hi\"")},
      {V::Text("bus")},      {V::Double(0.125), V::Text("2"), V::Int(3)},
  };
  // "%08.2f" pads 1000.00 from seven characters to eight. "%X" shows -42 with 16 digits, as whole
  // numbers are formatted as long long. "bus" comes out as BUS, the spelling in the word list, and
  // a template without placeholders passes through unchanged.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"FREQ {freq}", "FREQ 1000"},
      {"FREQ {freq:%.3e}", "FREQ 1.000e+03"},
      {"FREQ {freq:%08.2f}", "FREQ 01000.00"},
      {"COUN {n}; HEX {n:%X}", "COUN -42; HEX FFFFFFFFFFFFFFD6"},
      {"OUTP {on}", "OUTP 1"},
      {"OUTP {on:ON|OFF}", "OUTP ON"},
      {"BYTE {b:%02x}", "BYTE 07"},
      {"IMP {z}", "IMP 1.5,-2"},
      {"NAME {name:q}", "NAME \"say \"\"hi\"\"\""},
      {"TRIG:SOUR {src}", "TRIG:SOUR BUS"},
      {"LIST {list}", "LIST 0.125,2,3"},
      {"{{literal}} {n}", "{literal} -42"},
      {"*RST", "*RST"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.text, values), c.expected) << c.text;
  EXPECT_EQ(ShortestReal(-3.5e-06), "-3.5e-06");
  // The exponent form wins because it is shorter than 20000000.
  EXPECT_EQ(ShortestReal(20e6), "2e+07");
}

// Each template must fail while it is parsed, before there are any values. Messages are compared
// whole, since they are the reason a driver's writer gets to read.
TEST(ScpiFormatTest, RefusesBadTemplates) {
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"FREQ {frq}", "placeholder {frq} names no argument of the method"},
      {"FREQ {freq", "a \"{\" without its \"}\" (write \"{{\" for a brace)"},
      {"FREQ freq}", "a \"}\" without its \"{\" (write \"}}\" for a brace)"},
      {"FREQ {}", "a placeholder without an argument name"},
      {"FREQ {freq:%d}",
       "placeholder {freq} has format \"%d\", which does not suit a Double (expected a conversion "
       "such as %.6g)"},
      {"FREQ {freq:%s}",
       "placeholder {freq} has format \"%s\", which does not suit a Double (expected a conversion "
       "such as %.6g)"},
      {"FREQ {freq:%.123f}",
       "placeholder {freq} has format \"%.123f\", which does not suit a Double (expected a "
       "conversion such as %.6g)"},
      {"N {n:%f}",
       "placeholder {n} has format \"%f\", which does not suit a Int32 (expected a conversion such "
       "as %d)"},
      {"OUTP {on:ON}",
       "placeholder {on} has format \"ON\", which does not suit a Bool (expected "
       "TRUEWORD|FALSEWORD "
       "such as ON|OFF)"},
      {"NAME {name:x}",
       "placeholder {name} has format \"x\", which does not suit a String (expected q, for a "
       "quoted "
       "text)"},
  };
  for (const auto& c : cases) {
    try {
      ParseCommandTemplate(c.text, kArgs);
      // Reached only when nothing was thrown; without it an accepted template would pass
      // unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.why);
    }
  }
}

// The templates here are sound and the values are not, so each refusal must come from filling.
TEST(ScpiFormatTest, RefusesBadValues) {
  using V = halvo::Value;
  const struct {
    std::string text;
    std::vector<V> value;
    // Compared as a beginning. Where it stops after the colon, the rest is the wording of the
    // value conversion, which this test leaves open.
    std::string why;
  } cases[] = {
      {"TRIG {src}", {V::Text("NOW")}, "argument src: \"NOW\" is not one of IMM, BUS, EXT"},
      {"NAME {name}",
       {V::Text("A\nB")},
       "argument name: holds a control character, which would end or split the command"},
      {"N {n}", {V::Double(1.5)}, "argument n: "},
      {"N {freq}", {}, "argument freq: has no value"},
      {"N {freq}", {V::Double(1), V::Double(2)}, "argument freq: expects one value, got 2"},
      {"L {list}", {V::Double(1), V::Text("x")}, "argument list element 1: "},
  };
  for (const auto& c : cases) {
    // Every argument gets a filler value, though only the ones the template names are looked at.
    std::vector<std::vector<halvo::Value>> values(kArgs.size(), {V::Double(1)});
    values[0] = {V::Double(1)};
    const CommandTemplate t = ParseCommandTemplate(c.text, kArgs);
    // Works because each text ends in its placeholder, so the last piece holds the index of the
    // argument under test.
    const int arg = t.pieces.back().arg;
    values[static_cast<size_t>(arg)] = c.value;
    std::vector<const std::vector<halvo::Value>*> ptrs;
    for (const auto& v : values) ptrs.push_back(&v);
    try {
      FormatCommand(t, kArgs, ptrs);
      ADD_FAILURE() << c.text;
    } catch (const std::string& why) {
      EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
    }
  }
}

// Free text must not be able to add commands of its own: it is sent only
// quoted, as one of its words, or when it holds none of ; " ' and control
// characters. Each case in a write, a query and a setup-like command.
TEST(ScpiFormatTest, FreeTextCannotInjectCommands) {
  using V = halvo::Value;
  const struct {
    std::string text;  // the value of argument name
    std::string why;   // "" when it is sent
  } cases[] = {
      {"hello", ""},
      {"hello world, 1.5", ""},
      {"hello;*RST", "argument name: holds \";\", which could end the command and start another"},
      {"a\"b", "argument name: holds \"\"\", which could end the command"},
      {"it's", "argument name: holds \"'\", which could end the command"},
      {"x\r*RST", "argument name: holds a control character"},
      {std::string("x\0y", 3), "argument name: holds a control character"},
      {"x\x7f", "argument name: holds a control character"},
  };
  // The check must not depend on where the text lands: at the end of a write, at the end of a
  // query, or in front of further parameters.
  for (const char* command : {"DISP:TEXT {name}", "DISP:TEXT? {name}", "MEM:NAME {name},1"}) {
    for (const auto& c : cases) {
      std::vector<std::vector<V>> values(kArgs.size(), {V::Double(1)});
      // Slot 5 is `name`, a string without a word list, so it goes through the free-text check.
      values[5] = {V::Text(c.text)};
      try {
        const std::string sent = Format(command, values);
        // Fails when a text that should have been refused was sent, and shows what went out.
        EXPECT_EQ(c.why, "") << command << " sent " << sent;
        // An accepted text must appear in the command unchanged, not escaped or shortened.
        EXPECT_NE(sent.find(c.text), std::string::npos);
      } catch (const std::string& why) {
        // A refusal is wrong when the case expects sending; ASSERT_NE leaves the test there, as
        // there would be no reason to compare.
        ASSERT_NE(c.why, "") << command << ": " << why;
        EXPECT_EQ(why.substr(0, c.why.size()), c.why) << why;
      }
    }
  }
  // Quoted, the same texts stay inside the quotes (control characters still refused).
  std::vector<std::vector<V>> values(kArgs.size(), {V::Double(1)});
  values[5] = {V::Text("a\";*RST;\"")};
  // Each inner quote is doubled, so the semicolons and *RST stay within the outer pair.
  EXPECT_EQ(Format("DISP:TEXT {name:q}", values), "DISP:TEXT \"a\"\";*RST;\"\"\"");
  // An argument with a word list takes a listed word as a whole; starting with BUS is not enough.
  values[6] = {V::Text("BUS;*RST")};
  EXPECT_THROW(Format("TRIG {src}", values), std::string);
}

// Entries are word, value, number. Numbers and truth values look up the number and send the word;
// strings look up the word and send the value.
ArgDef Mapped(const std::string& name, ValueType type, std::vector<MapEntry> map) {
  ArgDef a = Arg(name, type);
  a.map = std::move(map);
  return a;
}

// Maps, valid sets, ranges and clamping, each value checked before the
// command is made.
TEST(ScpiFormatTest, MapsAndLimitsOfArguments) {
  using V = halvo::Value;
  ArgDef range = Arg("v", ValueType::kDouble);
  range.limits.min = 0;
  range.limits.max = 30;
  range.unit = "V";
  // A copy of `range`, so the two differ in clamping alone and the same limits show both outcomes.
  ArgDef clamped = range;
  clamped.limits.clamp = true;
  ArgDef low = Arg("v", ValueType::kInt32);
  low.limits.min = 1;
  // The set is matched exactly: 0.2 passes, while 0.5 is refused although it lies between two
  // members.
  ArgDef set = Arg("v", ValueType::kDouble);
  set.limits.valid = {0.02, 0.2, 1, 10};
  // Limits on an array apply to each element, and the refusal names the position: in 5, 101 it is
  // element 1.
  ArgDef ints = Arg("v", ValueType::kInt32Array);
  ints.limits.max = 100;
  const ArgDef coupling = Mapped("v", ValueType::kInt32, {{"AC", "0", 0.0}, {"DC", "1", 1.0}});
  // True is looked up as 1.0 and false as 0.0, so false sends DIS.
  const ArgDef state =
      Mapped("v", ValueType::kBool, {{"ENAB", "true", 1.0}, {"DIS", "false", 0.0}});
  const ArgDef speed = Mapped("v", ValueType::kString, {{"FAST", "1", 1.0}, {"SLOW", "2", 2.0}});
  // Both limits count as inside the range. NaN must be refused because it compares false with
  // either limit, and the refusal shows the unit after the value and the range.
  const struct {
    const char* what;
    ArgDef arg;
    std::vector<V> value;
    std::string sent;  // "" when refused
    std::string why;
  } cases[] = {
      {"in range", range, {V::Double(12.5)}, "X 12.5", ""},
      {"at the limit", range, {V::Double(30)}, "X 30", ""},
      {"above", range, {V::Double(30.5)}, "", "argument v: 30.5 V is outside the range 0 .. 30 V"},
      {"below", range, {V::Double(-1)}, "", "argument v: -1 V is outside the range 0 .. 30 V"},
      {"not a number", range, {V::Double(std::nan(""))}, "", "argument v: nan V is outside"},
      {"clamped above", clamped, {V::Double(99)}, "X 30", ""},
      {"clamped below", clamped, {V::Double(-5)}, "X 0", ""},
      {"minimum only", low, {V::Int(0)}, "", "argument v: 0 is below the minimum 1"},
      {"valid value", set, {V::Double(0.2)}, "X 0.2", ""},
      {"not valid", set, {V::Double(0.5)}, "", "argument v: 0.5 is not one of 0.02, 0.2, 1, 10"},
      {"array element",
       ints,
       {V::Int(5), V::Int(101)},
       "",
       "argument v element 1: 101 is above the maximum 100"},
      {"number to word", coupling, {V::Int(1)}, "X DC", ""},
      {"unmapped number",
       coupling,
       {V::Int(2)},
       "",
       "argument v: 2 is not one of the mapped values AC (0), DC (1)"},
      {"truth to word", state, {V::Bool(false)}, "X DIS", ""},
      {"word to value", speed, {V::Text("slow")}, "X 2", ""},
      {"unmapped word",
       speed,
       {V::Text("MEDIUM")},
       "",
       "argument v: \"MEDIUM\" is not one of FAST, SLOW"},
  };
  for (const auto& c : cases) {
    // The argument list is built anew for each case, so "{v}" always refers to index 0.
    const std::vector<ArgDef> args{c.arg};
    const std::vector<const std::vector<V>*> ptrs{&c.value};
    try {
      // Exactly one of `sent` and `why` is filled in a case, so a wrongly sent value fails here
      // and a wrongly refused one fails in the handler.
      EXPECT_EQ(FormatCommand(ParseCommandTemplate("X {v}", args), args, ptrs), c.sent) << c.what;
      EXPECT_EQ(c.why, "") << c.what;
    } catch (const std::string& why) {
      EXPECT_EQ(c.sent, "") << c.what << ": " << why;
      EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.what << ": " << why;
    }
  }
}

// Compares blocks byte for byte: the "#", the number of length digits, the length in bytes and
// then the packed elements.
TEST(ScpiFormatTest, ArraysAsDefiniteLengthBlocks) {
  using V = halvo::Value;
  // Builds a block argument; `digits` of 0 lets the length take as many digits as it needs.
  auto block = [](ValueType type, BlockElement e, bool big, int digits) {
    ArgDef a = Arg("data", type);
    a.form = ArrayForm::kBlock;
    a.block.element = e;
    a.block.big_endian = big;
    a.block.header_digits = digits;
    return a;
  };
  // Two int16 values make 4 bytes, hence "#14"; 1 and -2 are 00 01 ff fe in big-endian order, with
  // each pair swapped in little-endian. Texts with zero bytes are built with an explicit length of
  // 9 (2 for "D ", 3 for the header, 4 for the data), as they would otherwise end at the first
  // zero. In the last case two doubles make 16 bytes, whose length needs two digits where one is
  // allowed.
  const struct {
    const char* what;
    ArgDef arg;
    std::vector<V> value;
    std::string sent;
    std::string why;
  } cases[] = {
      {"int16 big",
       block(ValueType::kInt32Array, BlockElement::kInt16, true, 0),
       {V::Int(1), V::Int(-2)},
       std::string("D #14\x00\x01\xff\xfe", 9),
       ""},
      {"int16 little",
       block(ValueType::kInt32Array, BlockElement::kInt16, false, 0),
       {V::Int(1), V::Int(-2)},
       std::string("D #14\x01\x00\xfe\xff", 9),
       ""},
      {"uint8 padded",
       block(ValueType::kByteArray, BlockElement::kUInt8, false, 9),
       {V::Int(65), V::Int(66)},
       "D #9000000002AB",
       ""},
      {"float32 big",
       block(ValueType::kDoubleArray, BlockElement::kFloat32, true, 0),
       {V::Double(1.0)},
       std::string("D #14\x3f\x80\x00\x00", 9),
       ""},
      {"empty", block(ValueType::kDoubleArray, BlockElement::kFloat64, false, 0), {}, "D #10", ""},
      {"too large for int8",
       block(ValueType::kDoubleArray, BlockElement::kInt8, false, 0),
       {V::Double(1), V::Double(200)},
       "",
       "argument data element 1: 200 does not fit a int8 element"},
      {"fraction for int16",
       block(ValueType::kDoubleArray, BlockElement::kInt16, false, 0),
       {V::Double(1.5)},
       "",
       "argument data element 0: 1.5 is not a whole number (int16 block)"},
      {"header too narrow", block(ValueType::kDoubleArray, BlockElement::kFloat64, false, 1),
       std::vector<V>(2, V::Double(1)), "",
       "argument data: 16 bytes do not fit a block header of 1 length digits"},
  };
  for (const auto& c : cases) {
    const std::vector<ArgDef> args{c.arg};
    const std::vector<const std::vector<V>*> ptrs{&c.value};
    try {
      EXPECT_EQ(FormatCommand(ParseCommandTemplate("D {data}", args), args, ptrs), c.sent)
          << c.what;
      EXPECT_EQ(c.why, "") << c.what;
    } catch (const std::string& why) {
      // Compared whole, as these reasons are all worded by the block code. An unexpected refusal
      // fails too, since `why` is empty in the cases that are sent.
      EXPECT_EQ(why, c.why) << c.what;
    }
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod
