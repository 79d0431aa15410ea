#include "server/driver/scpi_format.h"

#include <gtest/gtest.h>

namespace halvod {
namespace driver {
namespace {

ArgDef Arg(const std::string& name, ValueType type, std::vector<std::string> values = {}) {
  ArgDef a;
  a.name = name;
  a.type = type;
  a.values = std::move(values);
  return a;
}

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

std::string Format(const std::string& text, const std::vector<std::vector<halvo::Value>>& values) {
  std::vector<const std::vector<halvo::Value>*> ptrs;
  for (const auto& v : values) ptrs.push_back(&v);
  return FormatCommand(ParseCommandTemplate(text, kArgs), kArgs, ptrs);
}

TEST(ScpiFormatTest, FillsPlaceholders) {
  using V = halvo::Value;
  const std::vector<std::vector<V>> values = {
      {V::Double(1000)},     {V::Int(-42)},
      {V::Bool(true)},       {V::Int(7)},
      {V::Complex(1.5, -2)}, {V::Text("say \"hi\"")},
      {V::Text("bus")},      {V::Double(0.125), V::Text("2"), V::Int(3)},
  };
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
  EXPECT_EQ(ShortestReal(20e6), "2e+07");
}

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
      ADD_FAILURE() << c.text;
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ScpiFormatTest, RefusesBadValues) {
  using V = halvo::Value;
  const struct {
    std::string text;
    std::vector<V> value;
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
    std::vector<std::vector<halvo::Value>> values(kArgs.size(), {V::Double(1)});
    values[0] = {V::Double(1)};
    const CommandTemplate t = ParseCommandTemplate(c.text, kArgs);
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

}  // namespace
}  // namespace driver
}  // namespace halvod
