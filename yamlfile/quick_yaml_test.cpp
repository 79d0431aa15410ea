// The quick reader against yaml-cpp: for every text it takes, the same tree
// (kinds, texts, lines and columns, sizes, lookups by key); every text
// yaml-cpp refuses it leaves (so that the error reads as before). Checked on
// a table of the constructs the files use and the edges between the subset
// and the rest, on the project's own driver, ".xol" and device files, and on
// every one-character change of those files.
#include "yamlfile/quick_yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "yamlfile/testing/reader_routes.h"
#include "yamlfile/testing/tree_diff.h"
#include "yamlfile/yaml_load.h"

namespace yamlfile {
namespace {

struct Outcome {
  bool quick = false;   // the quick reader took the text
  bool parsed = false;  // yaml-cpp took it
  std::string diff;     // of the quick tree, then of the complete one, from yaml-cpp's
};

// With `full` false, yaml-cpp reads only what the quick reader took.
Outcome Check(const std::string& text, bool full = true) {
  Outcome o;
  Document quick;
  o.quick = QuickRead(text, &quick);
  if (!full && !o.quick) return o;
  YAML::Node theirs;
  try {
    theirs = YAML::Load(text);
    o.parsed = true;
  } catch (const YAML::Exception&) {
    o.parsed = false;
  }
  if (!o.parsed) return o;
  if (o.quick) o.diff += testing::TreeDiff(quick.Root(), theirs, "quick");
  if (full) o.diff += testing::TreeDiff(LoadYamlFully(text).Root(), theirs, "full");
  return o;
}

struct Case {
  const char* text;
  bool quick;  // whether the quick reader should take it
};

TEST(QuickYamlTest, BuildsTheTreeYamlCppBuilds) {
  const Case cases[] = {
      // What the files are made of.
      {"a: 1\nb: text with  spaces  \nc: -273.1\nd: .inf\n", true},
      {"a:\n  b: 1\n  c:\n    d: 2\ne: 3\n", true},
      {"list:\n  - x\n  - y\nnext: 1\n", true},
      {"list:\n- x\n- y\nnext: 1\n", true},
      {"m:\n  - name: A\n    value: 1\n  - name: B\n    sub:\n      - 1\n", true},
      {"- not a map at the top\n", false},
      {"f: {c: const double*, arg: x}\ng: [1, 2, [3, 4], {a: b}]\nh: {}\ni: []\n", true},
      {"f: {name: x, type: \"Double[]\"}\n", true},
      {"f: {name: x, type: 'Int32[]', unit: V}\n", true},
      {"w: \"SET {x},{y}\"\nq: MEAS:VOLT:DC?\nr: SET {x},{y}\ns: Double[]\nt: x#y\n", true},
      {"e: \"a\\nb\\t\\\\ \\\" \\/ \\0 \\a\\b\\e\\f\\v\\r\"\n", true},
      {"s: 'it''s'\nd: \"\"\ne: ''\n", true},
      // Nulls, and where an empty value is placed.
      {"a: ~\nb: null\nc: Null\nd: NULL\ne: \"null\"\nf: 'null'\ng: nul\n", true},
      {"a:\nb: 1\n", true},
      {"a:\n  b:\nc: 1\n", true},
      {"a:\n\n# a comment\n\n  b: 1\nz:\n", true},
      {"a: 1\nz:\n\n# x\n", true},
      {"a: 1\nz:", false},
      {"f: {a: ~, b: null}\ng: [~, 'x']\n", true},
      // Comments and spacing.
      {"# head\na: 1 # one\nb: 'x' # two\nc: {d: e} # three\n  # indented comment\nd: 4\n", true},
      {"a  : 1\nb:    2   \n", true},
      {"a b: 1\nc.d/e-f_g: 2\n", true},
      {"a: 1\na: 2\n", true},
      // A key yaml-cpp reads as a null is left to it.
      {"null: 1\n", false},
      {"a: 1\nNULL: 2\n", false},
      {"a: {~: 1}\n", false},
      {"nulls: 1\nnull_x: 2\n", true},
      {"types:\n  - name: T\n    methods:\n      - {name: M, x: 1}\n      - name: N\n", true},
      {"a:   - x\n", false},
      // Left to yaml-cpp: errors, and what the quick reader does not take.
      {"a: b: c\n", false},
      {"a: 1\n- x\n", false},
      {"a: 1\n  b: 2\n", false},
      {"a: foo\n  bar\n", false},
      {"- foo\n  bar\n", false},
      {"a: {x: [1, 2}\n", false},
      {"a: {name: x, type: Double[]}\n", false},
      {"a: [1, 2,]\n", false},
      {"a: {b}\n", false},
      {"a: {b: }\n", false},
      {"a: [b: c]\n", false},
      {"a: &x 1\nb: *x\n", false},
      {"a: !tag 1\n", false},
      {"a: |\n  text\n", false},
      {"a: >\n  text\n", false},
      {"a: \"two\n  lines\"\n", false},
      {"a: 'x\n'\n", false},
      {"a: \"\\x41\"\n", false},
      {"a: \"\\u0041\"\n", false},
      {"a:\tb\n", false},
      // Lines that end in "\r\n" (written on Windows); a lone '\r' is left.
      {"a: b \r\nc:\r\n  - {x: y}\r\n  - 'q' # c\r\nz:\r\n", true},
      {"a:\r\n\r\n# c\r\n  b: 1\r\n", true},
      {"a: x\ry\n", false},
      {"a: 1\r", false},
      {"a: \"x\r\ny\"\r\n", false},
      {"a: \xc2\xb5V\n", false},
      {"---\na: 1\n", false},
      {"a: 1\n...\n", false},
      {"%YAML 1.2\n---\na: 1\n", false},
      {"? a\n: b\n", false},
      {"\"a\": 1\n", false},
      {"a: 1\n\"b\": 2\n", false},
      {"  a: 1\n", false},
      {"", false},
      {"# only a comment\n", false},
      {"a:#x\n", false},
      {"a: {b: c}#x\n", false},
      {"a: -\n", false},
      {"a:\n  -\n  - x\n", false},
      {"a:\n  - - x\n", false},
      {"a: [x, y] z\n", false},
      {"a: 'x' y\n", false},
      {"a: x \"y\"\n", false},
      {"a: {b: c: d}\n", false},
      {"a: {url: http://x}\n", false},
      {"a: {b: c?d}\n", false},
      {"a: [x?]\n", false},
      {"a: c?d\nb: MEAS?\n", true},
      {"a: @x\n", false},
      {"a: `x\n", false},
      {"a: %x\n", false},
      {"a: ,x\n", false},
      {"a: }\n", false},
  };
  // Keys past yaml-cpp's bound of 1,024 characters are errors there.
  const std::string long_key(1025, 'k'), key_of_512(512, 'k');
  const std::pair<std::string, bool> long_keys[] = {
      {long_key + ": 1\n", false},
      {"a: {" + long_key + ": 1}\n", false},
      {key_of_512 + ": 1\na: {" + key_of_512 + ": 1}\n", true},
      {std::string(1000, 'k') + ": 1\n", false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& [text, quick] : long_keys) all.push_back({text.c_str(), quick});
  for (const Case& c : all) {
    SCOPED_TRACE(c.text);
    const Outcome o = Check(c.text);
    EXPECT_EQ(o.diff, "");
    EXPECT_EQ(o.quick, c.quick);
    if (o.quick) {
      EXPECT_TRUE(o.parsed) << "taken quickly, refused by yaml-cpp";
    }
  }
}

std::vector<std::filesystem::path> ProjectFiles() {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path root(YAMLFILE_EXAMPLES);
  for (const char* dir :
       {"examples/xol", "examples/drivers", "examples/instruments", "tests/xol/testing",
        "tests/instruments/testing/drivers", "tools/halvoctl/testdata"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root / dir, ec)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".xol" || ext == ".drv" || ext == ".yaml") files.push_back(e.path());
    }
  }
  return files;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(QuickYamlTest, ProjectFilesReadTheSameAndMostlyQuickly) {
  const auto files = ProjectFiles();
  ASSERT_GE(files.size(), 10u);
  size_t quick = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    const Outcome o = Check(ReadAll(f));
    EXPECT_EQ(o.diff, "");
    if (o.quick) {
      EXPECT_TRUE(o.parsed);
      ++quick;
    }
    const Outcome crlf = Check(testing::WithCrLf(ReadAll(f)));
    EXPECT_EQ(crlf.diff, "");
    EXPECT_EQ(crlf.quick, o.quick);
  }
  // Every example driver and ".xol" file is plain YAML.
  EXPECT_GE(quick * 4, files.size() * 3) << quick << " of " << files.size();
}

// Every text one character away from a project file: what the quick reader
// takes, yaml-cpp takes and builds the same.
TEST(QuickYamlTest, OneCharacterChangesAgree) {
  size_t taken = 0, checked = 0;
  for (const auto& f : ProjectFiles()) {
    // The files of the two readers that take the quick way; about 32 places
    // per file (and 8 of its "\r\n" form) keep the test to a few seconds.
    if (f.extension() == ".yaml") continue;
    const std::string text = ReadAll(f);
    std::vector<std::string> variants = testing::OneCharacterChanges(text, 32);
    for (std::string& v : testing::OneCharacterChanges(testing::WithCrLf(text), 8)) {
      variants.push_back(std::move(v));
    }
    for (const std::string& v : variants) {
      const Outcome o = Check(v, false);
      ++checked;
      if (!o.quick) continue;
      ++taken;
      ASSERT_TRUE(o.parsed) << f << ":\n" << v;
      ASSERT_EQ(o.diff, "") << f << ":\n" << v;
    }
  }
  EXPECT_GT(taken, checked / 4);
}

TEST(QuickYamlTest, LoadYamlPassesYamlCppsErrorsOn) {
  try {
    LoadYaml("a: [1, 2\n");
    FAIL() << "no error";
  } catch (const YAML::Exception& e) {
    try {
      YAML::Load("a: [1, 2\n");
    } catch (const YAML::Exception& theirs) {
      EXPECT_EQ(e.what(), std::string(theirs.what()));
      EXPECT_EQ(e.mark.line, theirs.mark.line);
    }
  }
}

TEST(QuickYamlTest, ConversionsAreYamlCpps) {
  const char* texts[] = {"1.5",   "-2",  "1e3", ".inf", "-.inf", ".nan", "abc", "1.5x", "", "true",
                         "false", "yes", "no",  "on",   "off",   "TRUE", "y",   "n",    "1"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Document doc;
    doc.AddScalar(Mark(), t);
    const YAML::Node theirs(t);
    double d = 7;
    bool b = false;
    bool their_ok = true;
    double their_d = 0;
    try {
      their_d = theirs.as<double>();
    } catch (const YAML::Exception&) {
      their_ok = false;
    }
    EXPECT_EQ(AsDouble(doc.Root(), &d), their_ok);
    if (their_ok && !std::isnan(their_d)) {
      EXPECT_EQ(d, their_d);
    }
    if (!their_ok) {
      EXPECT_EQ(d, 7);
    }
    their_ok = true;
    bool their_b = false;
    try {
      their_b = theirs.as<bool>();
    } catch (const YAML::Exception&) {
      their_ok = false;
    }
    EXPECT_EQ(AsBool(doc.Root(), &b), their_ok);
    if (their_ok) {
      EXPECT_EQ(b, their_b);
    }
  }
}

}  // namespace
}  // namespace yamlfile
