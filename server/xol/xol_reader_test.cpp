// What the ".xol" reader answers for a text never depends on which YAML
// reader read it: the project's ".xol" files (also with "\r\n" line ends)
// and every text one character away from them read the same (the same binding, or the same refusal
// byte for byte) through the quick YAML reader and through yaml-cpp.
#include "server/xol/xol_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "yamlfile/testing/reader_routes.h"

namespace halvod {
namespace xol {
namespace {

std::string Describe(const Param& p) {
  return "  param@" + std::to_string(p.line) + " role " + std::to_string(int(p.role)) + " arg " +
         std::to_string(p.argument) + " result " + std::to_string(p.result) + " used " +
         std::to_string(p.used_result) + " length " + std::to_string(p.length.terms.size()) +
         " value " + std::to_string(p.value.terms.size()) + (p.floating ? " floating" : "") + "\n";
}

std::string Describe(const std::vector<Slot>& slots) {
  std::string out;
  for (const Slot& s : slots) {
    out += " " + s.name + ":" + VTypeName(s.type) + "[" + s.unit + "]@" + std::to_string(s.line);
  }
  return out;
}

// The binding, or the refusal, as text.
std::string Outcome(const std::string& text, const XolSettings& settings) {
  Binding b;
  try {
    b = ReadXolText("/x/t.xol", text, settings);
  } catch (const std::string& why) {
    return "refused: " + why;
  }
  std::string out = b.library + "@" + std::to_string(b.library_line) + "\n";
  for (const std::string& n : b.notes) out += "note " + n + "\n";
  for (const Type& t : b.types) {
    out += "type " + t.name + "@" + std::to_string(t.line) + " " + t.constructor + "@" +
           std::to_string(t.constructor_line) + " " + t.destructor + "@" +
           std::to_string(t.destructor_line) + "\n";
    for (const Param& p : t.constructor_params) out += Describe(p);
    for (const Method& m : t.methods) {
      out += " method " + m.name + "@" + std::to_string(m.line) + " " + m.symbol + "@" +
             std::to_string(m.symbol_line) + " same " + std::to_string(m.same_as_line) + " args" +
             Describe(m.arguments) + " results" + Describe(m.results) + " return " +
             CTypeText(m.ret.c) + "@" + std::to_string(m.ret.line) + " " +
             std::to_string(m.ret.result) + (m.ret.has_success ? " success" : "") + "\n";
      for (const Param& p : m.params) out += Describe(p);
    }
  }
  return out;
}

TEST(XolReaderTest, ReadsTheSameThroughEitherYamlReader) {
  XolSettings settings;
  settings.allowed_sonames = {"libm.so.6", "libblas.so.3", "libxolstats.so"};
  const std::filesystem::path root(HALVOD_SOURCE_DIR);
  size_t compared = 0, files = 0;
  for (const char* dir : {"examples/xol", "tests/xol/testing", "tools/halvoctl/testdata"}) {
    for (const auto& e : std::filesystem::directory_iterator(root / dir)) {
      if (e.path().extension() != ".xol") continue;
      ++files;
      for (const std::string& t : yamlfile::testing::QuickTextsAround(e.path())) {
        ++compared;
        ASSERT_EQ(Outcome(t, settings),
                  Outcome(yamlfile::testing::ThroughTheCompleteReader(t), settings))
            << e.path() << ":\n"
            << t;
      }
    }
  }
  EXPECT_GE(files, 6u);
  EXPECT_GT(compared, files * 100);
}

}  // namespace
}  // namespace xol
}  // namespace halvod
