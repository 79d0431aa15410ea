// A ".xol" file's text, cut at the first NUL, read as the .xol host reads
// one, without the host's last step: nothing is opened, no symbol looked up.
// The file stands in a private temporary folder, the only library root,
// beside an empty "libxolstats.so"; "libm.so.6" and "libblas.so.3" are the
// allowed system libraries (the example bindings' libraries).
// What must hold: a refused file is refused with one std::string
// "PATH:LINE: reason", one line without the "****" that separates details; an accepted binding
// names a library that is an allowed soname or a file inside the root, every index it holds
// (arguments, results, expression atoms) is in range, and its expressions evaluate or refuse an
// overflow with a std::string.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "server/xol/xol_reader.h"

namespace fs = std::filesystem;
namespace xol = halvod::xol;

namespace {

struct Place {
  fs::path root;
  std::string file;  // the .xol file's path, for messages and relative names
  halvod::XolSettings settings;
};

fs::path g_root;  // removed at exit
void RemoveRoot() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

const Place& ThePlace() {
  static const Place place = [] {
    Place p;
    std::string pattern = (fs::temp_directory_path() / "fuzz_xol_XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    p.root = fs::canonical(pattern);
    g_root = p.root;
    std::atexit(RemoveRoot);
    std::ofstream(p.root / "libxolstats.so").put('\n');
    p.file = (p.root / "fuzz.xol").string();
    p.settings.roots = {p.root};
    p.settings.allowed_sonames = {"libm.so.6", "libblas.so.3"};
    return p;
  }();
  return place;
}

void CheckExpr(const xol::Expr& e, const xol::Method& m) {
  for (const auto& term : e.terms) {
    for (const xol::ExprAtom& atom : term) {
      if (atom.kind == xol::ExprAtom::Kind::kBuffer) {
        FUZZ_CHECK(atom.argument < m.results.size());
      } else if (atom.kind != xol::ExprAtom::Kind::kConstant) {
        FUZZ_CHECK(atom.argument < m.arguments.size());
      }
    }
  }
  try {
    xol::Evaluate(
        e, [](size_t a) { return static_cast<int64_t>(a) - 3; }, [](size_t a) { return a * 1000; });
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
  }
}

void CheckParam(const xol::Param& p, const xol::Method& m) {
  FUZZ_CHECK(p.argument < static_cast<long>(m.arguments.size()));
  FUZZ_CHECK(p.result < static_cast<long>(m.results.size()));
  CheckExpr(p.length, m);
  CheckExpr(p.value, m);
}

void CheckBinding(const xol::Binding& b, const Place& place) {
  FUZZ_CHECK(b.file == place.file);
  FUZZ_CHECK(!b.library.empty());
  if (b.system_library) {
    FUZZ_CHECK(b.library == "libm.so.6" || b.library == "libblas.so.3");
  } else {
    const std::string root = place.root.string() + "/";
    FUZZ_CHECK(b.library.compare(0, root.size(), root) == 0);
  }
  FUZZ_CHECK(!b.types.empty());
  for (const xol::Type& t : b.types) {
    FUZZ_CHECK(!t.name.empty());
    FUZZ_CHECK(t.constructor.empty() == t.destructor.empty());
    for (const xol::Method& m : t.methods) {
      FUZZ_CHECK(!m.name.empty() && !m.symbol.empty());
      for (const xol::Param& p : m.params) CheckParam(p, m);
      FUZZ_CHECK(m.ret.result < static_cast<long>(m.results.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Place& place = ThePlace();
  const char* text = reinterpret_cast<const char*>(data);
  const std::string file(text, strnlen(text, size));
  try {
    CheckBinding(xol::ReadXolText(place.file, file, place.settings), place);
  } catch (const std::string& all) {
    // One "file:line: reason" per problem, joined with "****".
    for (size_t start = 0;;) {
      const size_t end = all.find("****", start);
      const std::string why = all.substr(start, end - start);
      FUZZ_CHECK(why.compare(0, place.file.size() + 1, place.file + ":") == 0);
      const size_t digits = place.file.size() + 1;
      size_t k = digits;
      while (k < why.size() && why[k] >= '0' && why[k] <= '9') ++k;
      FUZZ_CHECK(k > digits && why.compare(k, 2, ": ") == 0);
      FUZZ_CHECK(why.find('\n') == std::string::npos);
      if (end == std::string::npos) break;
      start = end + 4;
    }
  }
  return 0;
}
