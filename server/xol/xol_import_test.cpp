// Import checks of ".xol" files: each faulty file is refused with its file,
// line and reason, and a library is opened only from inside the roots or by
// an allowed soname.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/xol/xol_library.h"

namespace halvod {
namespace {

namespace fs = std::filesystem;

// Lines 1-4 of most cases; their method starts on line 5.
const char kHead[] =
    "library: libm.so.6\n"
    "types:\n"
    "  - name: T\n"
    "    methods:\n";

// One faulty binding and the refusal it must cause. The text is a std::string because most cases
// join kHead with their own lines at start-up.
struct BadFile {
  const char* what;
  std::string text;
  int line;
  // Matched as a substring, so it can leave out what comes before or after it in the message, such
  // as the file and line or a list of hints.
  const char* reason;  // a part of the reason
};

const BadFile kBadFiles[] = {
    {"missing symbol",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: no_such_function\n",
     6, "symbol no_such_function not found in libm.so.6"},
    {"a later method's symbol missing",
     std::string(kHead) +  //
         "      - {name: S, symbol: sin, arguments: [{name: x, type: Double}],\n"
         "         params: [{c: double, arg: x}]}\n"
         "      - {name: M, symbol: no_such_function}\n",
     7, "symbol no_such_function not found in libm.so.6"},
    {"unknown C type",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: Double}]\n"
         "        params: [{c: doubel, arg: x}]\n",
     8, "C parameter 1: unknown C type 'doubel'"},
    {"C's own int word",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: Int32}]\n"
         "        params: [{c: int, arg: x}]\n",
     8, "C parameter 1: unknown C type 'int': write int32 for C's int ("},
    {"C's own long pointer",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: n, type: Int32}]\n"
         "        params: [{c: long*, result: n}]\n",
     8, "unknown C type 'long*': write int64 on Linux, int32 on Windows for C's long*"},
    {"a type name takes its article",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: n, type: Int32}]\n"
         "        params: [{c: char*, arg: n}]\n",
     8, "n is an Int32; a char pointer carries a String"},
    {"unquoted array type in a flow map",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: Double[]}]\n",
     7,
     "end of map flow not found (inside {...} quote array types and texts with brackets or commas: "
     "type: \"Double[]\")"},
    {"no types", "library: libm.so.6\ntypes: []\n", 2,
     "types: a list of at least one type, each \"- name: T\" with its \"methods:\""},
    {"output array without a length",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: \"Double[]\"}]\n"
         "        params: [{c: double*, result: y}]\n",
     8, "array result y has no length"},
    {"input array without a length",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: \"Double[]\"}]\n"
         "        params: [{c: const double*, arg: x}]\n",
     8, "array argument x reaches the function without its length"},
    // A buffer's size passed beside it as a larger constant: a function that
    // believes it writes past the buffer.
    {"constant capacity larger than its text buffer",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: s, type: String}]\n"
         "        results: [{name: upper, type: String}]\n"
         "        params:\n"
         "          - {c: const char*, arg: s}\n"
         "          - {c: char*, result: upper, length: 4}\n"
         "          - {c: size_t, value: 4096}\n",
     12, "C parameter 3: the constant 4096 beside the 4-byte buffer of upper is larger than"},
    {"constant before an array buffer, larger than it",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: \"Double[]\"}]\n"
         "        params:\n"
         "          - {c: int32, value: 9}\n"
         "          - {c: double*, result: y, length: 8}\n",
     9, "Write capacity: y (or value: len(y))"},
    {"capacity of a result without a buffer",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: Double}]\n"
         "        params:\n"
         "          - {c: double*, result: y}\n"
         "          - {c: size_t, capacity: y}\n",
     10, "need y filled through a buffer"},
    {"capacity of no result",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        params: [{c: size_t, capacity: nope}]\n",
     7, "capacity: no result named nope"},
    {"len of a result in a length",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: \"Double[]\"}, {name: z, type: \"Double[]\"}]\n"
         "        params:\n"
         "          - {c: double*, result: y, length: 8}\n"
         "          - {c: double*, result: z, length: len(y)}\n",
     10, "y is a result: a buffer's size is passed in another parameter as capacity: y"},
    {"out length from a result that is not in-out",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: \"Byte[]\"}, {name: used, type: Int32}]\n"
         "        params:\n"
         "          - {c: uint8*, result: y, length: out(used)}\n"
         "          - {c: size_t*, result: used}\n",
     9, "length: out(used) needs used filled by an in-out integer parameter"},
    {"out length naming no result",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: \"Byte[]\"}]\n"
         "        params: [{c: uint8*, result: y, length: out(used)}]\n",
     8, "length: out(used) names no result"},
    {"C parameter nothing feeds",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        params: [{c: double}]\n",
     7, "C parameter 1: nothing feeds this parameter"},
    {"result nothing fills",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: Double}]\n"
         "        params: [{c: double, value: 1.0}]\n",
     7, "result y is filled by nothing"},
    {"argument that feeds nothing",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: Double}]\n"
         "        params: [{c: double, value: 1.0}]\n",
     7, "argument x feeds nothing"},
    {"result filled twice",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: frexp\n"
         "        arguments: [{name: x, type: Double}]\n"
         "        results: [{name: y, type: Double}]\n"
         "        params: [{c: double, arg: x}, {c: double*, result: y}]\n"
         "        return: {c: double, result: y}\n",
     10, "result y is filled twice"},
    {"handle in a stateless type",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        params: [{c: handle}]\n",
     7, "a handle parameter in a type without a constructor"},
    {"constructor without destructor",
     "library: libm.so.6\n"
     "types:\n"
     "  - name: T\n"
     "    constructor: sin\n"
     "    methods: []\n",
     3, "constructor and destructor go together"},
    {"missing constructor symbol",
     "library: libm.so.6\n"
     "types:\n"
     "  - name: T\n"
     "    constructor: {symbol: no_such_new, params: [{c: int32, value: 3}]}\n"
     "    destructor: sin\n"
     "    methods: []\n",
     4, "symbol no_such_new not found"},
    {"unknown value type",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: Float}]\n",
     7, "unknown type 'Float'"},
    {"misspelt key",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbl: sin\n",
     6, "unknown key 'symbl'"},
    {"missing key",
     std::string(kHead) +  //
         "      - name: M\n"
         "        params: []\n",
     5, "missing 'symbol'"},
    {"malformed expression",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: n, type: Int32}]\n"
         "        results: [{name: y, type: \"Double[]\"}]\n"
         "        params: [{c: int32, arg: n}, {c: double*, result: y, "
         "length: \"n +\"}]\n",
     9, "lacks a number or argument name at its end"},
    {"length of a scalar",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: n, type: Int32}]\n"
         "        params: [{c: int32, value: \"len(n)\"}]\n",
     8, "len(n) needs an array argument"},
    {"expression naming no argument",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        params: [{c: int32, value: \"2*k\"}]\n",
     7, "names no argument k"},
    {"text into a double",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: s, type: String}]\n"
         "        params: [{c: double, arg: s}]\n",
     8, "s is a String, which double cannot carry"},
    {"array passed by value",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        arguments: [{name: x, type: \"Double[]\"}]\n"
         "        params: [{c: double, arg: x}]\n",
     8, "array argument x is passed through a pointer"},
    {"result through a value parameter",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        results: [{name: y, type: Double}]\n"
         "        params: [{c: double, result: y}]\n",
     8, "result y is filled through a pointer"},
    {"status check of a double",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        params: [{c: double, value: 1}]\n"
         "        return: {c: double, success: 0}\n",
     8, "success: needs an integer return"},
    {"unknown return type",
     std::string(kHead) +  //
         "      - name: M\n"
         "        symbol: sin\n"
         "        return: double*\n",
     7, "unknown return type 'double*'"},
    {"second type of one name",
     "library: libm.so.6\n"
     "types:\n"
     "  - {name: T, methods: []}\n"
     "  - {name: T, methods: []}\n",
     4, "a second type named T"},
    {"not a map", "- a\n- b\n", 1, "the file is not a map of keys"},
    {"broken YAML", std::string(kHead) + "      - name: [M\n", 6, ""},
    {"soname not allowed", "library: libz.so.1\ntypes: []\n", 1,
     "library libz.so.1 is neither a file beside this one nor on the server's list of allowed "
     "system libraries"},
    {"path out through ..", "library: ../outside/libxolstats.so\ntypes: []\n", 1,
     "library ../outside/libxolstats.so resolves outside the library roots"},
    {"link out of the root", "library: link.so\ntypes: []\n", 1,
     "library link.so resolves outside the library roots"},
    {"folder as the library", "library: sub\ntypes: []\n", 1, "library sub is not a file"},
    // What the file says is quoted so that the message stays one line and its
    // "****" stays the separator of a message's details.
    {"separator in a key", "library: libm.so.6\nty****pes: []\n", 2,
     "unknown key 'ty***\\x2apes' (expected library, types)"},
    {"line break in a key", "library: libm.so.6\n\"ty\\npes\": []\n", 2,
     "unknown key 'ty\\x0apes' (expected library, types)"},
};

// Gives each test a folder tree of its own, with a library root, a folder outside it and a copy of
// the test library in both. The tests write binding files into the root and compare the text of
// the refusal.
class XolImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests apart when several run at once, in one process
    // after another or side by side.
    base_ = fs::temp_directory_path() /
            ("halvod_xol_import_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a folder of this name.
    // copy_file and create_symlink fail when their target exists, hence the removal first.
    fs::remove_all(base_);
    root_ = base_ / "root";
    // Creates the root along with its sub-folder. The sub-folder serves as the folder named in
    // place of a library, as a step in "sub/../libxolstats.so" and as the home of a second binding
    // file.
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    // HALVOD_TEST_LIBROOT comes from the build and must name the folder that holds the built
    // libxolstats.so. If the library is absent, copy_file throws and the test fails here, before
    // any check runs.
    const fs::path lib = fs::path(HALVOD_TEST_LIBROOT) / "libxolstats.so";
    fs::copy_file(lib, root_ / "libxolstats.so");
    // The copy outside is the same working library, so refusing it can only be due to where it
    // lies, not to a missing file or symbol.
    fs::copy_file(lib, base_ / "outside" / "libxolstats.so");
    // The link's own path lies inside the root and its target outside. A check that compared the
    // path as written would let it pass; it has to be resolved first.
    fs::create_symlink(base_ / "outside" / "libxolstats.so", root_ / "link.so");
    settings_->roots = {root_};
    // The tables lean on libm.so.6 for symbols that exist, such as sin and frexp. Without this
    // entry the cases built on kHead would fail on their library line instead of on the fault they
    // are about.
    settings_->allowed_sonames = {"libm.so.6"};
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes a binding file below the root and returns its path in the form the messages begin with.
  // A later call with the same name replaces the file, and a folder within the name must exist
  // already.
  std::string Write(const std::string& text, const std::string& name = "case.xol") {
    const fs::path file = root_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the import reads it. Binary mode keeps the bytes as
    // given, which the size test counts on.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file.string();
  }

  // Returns the message an import throws, or "(imported)" when it throws nothing. That marker
  // begins with no file path, so a faulty file that loads by mistake fails the comparison with the
  // expected place. Only std::string is caught; an exception of another type leaves this method
  // and fails the test.
  std::string Refusal(const std::string& file) {
    try {
      // The loaded library is not kept: the tests here ask only whether the import succeeds and
      // call none of its methods.
      LoadXolLibrary(file, settings_);
    } catch (const std::string& why) {
      return why;
    }
    return "(imported)";
  }

  fs::path base_, root_;
  // googletest builds a new fixture for each test, so a test may change these settings, as by
  // emptying the soname list or lowering the size limit, without touching the others. Within one
  // test a change holds for the imports that follow it.
  std::shared_ptr<XolSettings> settings_ = std::make_shared<XolSettings>();
};

TEST_F(XolImportTest, EachFaultIsRefusedWithFileLineAndReason) {
  // Each case overwrites the same case.xol. The checks in the loop are EXPECTs, so one wrong
  // message does not hide the cases after it, and the case's description is printed to tell them
  // apart.
  for (const BadFile& c : kBadFiles) {
    const std::string file = Write(c.text);
    const std::string why = Refusal(file);
    // For the first case this is the file's path followed by ":6: ", the prefix that takes the
    // reader to the faulty line.
    const std::string where = file + ":" + std::to_string(c.line) + ": ";
    // Compares only the start of the message. One shorter than the prefix simply counts as
    // different, so the "(imported)" marker needs no test of its own.
    EXPECT_EQ(why.compare(0, where.size(), where), 0) << c.what << ": " << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // The case with a line break in its key depends on this: YAML turns the \n inside the quotes
    // into a real line break, which the message must show as the four characters \x0a.
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
  }
}

TEST_F(XolImportTest, LibrariesInsideTheRootsAndAllowedSonamesImport) {
  const char kMethod[] =
      "types:\n"
      "  - name: T\n"
      "    methods:\n"
      "      - {name: V, symbol: xs_version, results: [{name: v, type: String}],"
      "         return: {c: const char*, result: v}}\n";
  // Three spellings of one file. The second contains ".." and still stays inside the root, so it
  // is the resolved place that counts and not the presence of ".." in the text.
  for (const char* library : {"libxolstats.so", "sub/../libxolstats.so", "./libxolstats.so"}) {
    const std::string file = Write(std::string("library: ") + library + "\n" + kMethod);
    EXPECT_EQ(Refusal(file), "(imported)") << library;
  }
  // From a file in a sub-folder, the library path is relative to that folder.
  EXPECT_EQ(Refusal(Write(std::string("library: ../libxolstats.so\n") + kMethod, "sub/in.xol")),
            "(imported)");
  // An absolute path is judged like any other.
  const std::string outside = (base_ / "outside" / "libxolstats.so").string();
  EXPECT_NE(
      Refusal(Write("library: " + outside + "\n" + kMethod)).find("outside the library roots"),
      std::string::npos);
  // A file that is no shared library: the reason speaks of the C library the
  // binding names, not of a native library.
  std::ofstream(root_ / "libfake.so") << "not a library\n";
  // The fake file lies inside the root and therefore passes the check of its place; the refusal
  // comes only when it is opened.
  const std::string fake = Refusal(Write(std::string("library: libfake.so\n") + kMethod));
  // The message gives the resolved path, so the expected text goes through fs::canonical too; the
  // temporary folder may itself be reached through a link. What follows the last colon is left
  // unchecked, since the wording of the system's loader differs between platforms.
  EXPECT_NE(fake.find(":1: cannot open the C library " +
                      fs::canonical(root_ / "libfake.so").string() + " that this file names: "),
            std::string::npos)
      << fake;
  EXPECT_EQ(fake.find("native library"), std::string::npos) << fake;
  // Not on the allow list, libm is just a missing file beside this one.
  settings_->allowed_sonames.clear();
  EXPECT_NE(Refusal(Write(std::string(kHead) + "      - {name: M, symbol: sin}\n"))
                .find("library libm.so.6 is neither a file"),
            std::string::npos);
}

TEST_F(XolImportTest, FilesAreReadWithABoundedSize) {
  settings_->max_file_bytes = 64;
  // kHead is 51 bytes and would pass the limit of 64. The row of '#' and its line break bring the
  // file to 152 bytes, and as a YAML comment they add no other fault.
  const std::string file = Write(std::string(kHead) + std::string(100, '#') + "\n");
  EXPECT_EQ(Refusal(file), file + ":0: the file is larger than 64 bytes");
  EXPECT_EQ(Refusal((root_ / "absent.xol").string()),
            (root_ / "absent.xol").string() + ":0: cannot be read");
}

TEST_F(XolImportTest, OverlongNamesAreRefused) {
  const std::string file =
      Write(std::string(kHead) + "      - {name: " + std::string(300, 'm') + ", symbol: sin}\n");
  EXPECT_NE(Refusal(file).find(file + ":5: name is longer than 256 characters"), std::string::npos);
}

}  // namespace
}  // namespace halvod
