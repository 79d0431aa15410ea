#include "server/library_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "server/testing/temp_dir.h"

namespace halvod {
namespace {

namespace fs = std::filesystem;

// A library with one type and no methods.
class StubLibrary : public HostedLibrary {
 public:
  std::vector<std::string> TypeNames() const override { return {"T"}; }
  std::vector<halvo::MethodSpec> Methods(const std::string&) const override { return {}; }
  std::string CreateInstance(const std::string&) override { return "h"; }
  void ReleaseInstance(const std::string&, const std::string&) override {}
  void Invoke(const std::string&, uint32_t, const std::string&,
              const std::vector<const std::vector<halvo::Value>*>&,
              std::vector<halvo::ResultValue>&) override {}
};

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>("halvod-registry");
    base_ = dir_->path();
    for (const char* d : {"a", "b", "a/sub", "out"}) fs::create_directories(base_ / d);
    for (const char* f :
         {"a/one.lib", "a/sub/two.lib", "b/three.lib", "b/one.lib", "out/far.lib", "a/libnat.so"}) {
      std::ofstream(base_ / f) << "x";
    }
    // Windows without the privilege, and Wine, make no links: the tests of
    // links are skipped there.
    links_ =
        testing::MakeFileLink(base_ / "out" / "far.lib", base_ / "a" / "escape.lib", &no_links_) &&
        testing::MakeFileLink(base_ / "a" / "one.lib", base_ / "a" / "alias.lib", &no_links_);
  }

  LibraryLoaders Loaders() {
    LibraryLoaders l;
    l.native = [this](const std::string& file) {
      loaded_.push_back(file);
      return std::make_unique<StubLibrary>();
    };
    l.driver = l.native;
    l.native_candidates = [](const std::string& requested) {
      // "x.dll" -> "libx.so", then "x.so", as the native host maps names.
      if (requested.size() < 4 || requested.substr(requested.size() - 4) != ".dll") {
        return std::vector<std::string>{requested};
      }
      std::string stem = requested.substr(0, requested.size() - 4);
      size_t slash = stem.rfind('/');
      std::string dir = slash == std::string::npos ? "" : stem.substr(0, slash + 1);
      std::string name = stem.substr(dir.size());
      return std::vector<std::string>{dir + "lib" + name + ".so", dir + name + ".so"};
    };
    return l;
  }

  std::string Thrown(LibraryRegistry& r, halvo::ImportKind kind, const std::string& path) {
    try {
      return "ok:" + r.Import(kind, path);
    } catch (const std::string& e) {
      return "error:" + e;
    }
  }

  std::unique_ptr<testing::TempDir> dir_;
  fs::path base_;
  bool links_ = false;
  std::string no_links_;
  std::vector<std::string> loaded_;
};

TEST_F(Registry, ResolvesOnlyInsideTheRoots) {
  LibraryRegistry r({base_ / "a", base_ / "b"}, Loaders());
  // What lies outside is answered like what does not exist, so that a
  // client cannot probe the server's files.
  const std::string missing = "error:library not found in the library roots: ";
  const std::string outside = missing;
  const std::string far_abs = (base_ / "out" / "far.lib").string();
  struct Case {
    std::string path, result;
  } cases[] = {
      {"one.lib", "ok:one"},      // first root first
      {"three.lib", "ok:three"},  // second root
      {"sub/two.lib", "ok:two"},
      {"sub/../one.lib", "ok:one"},                        // ".." that stays inside
      {"sub\\two.lib", "ok:two"},                          // a Windows separator
      {(base_ / "b" / "three.lib").string(), "ok:three"},  // absolute, inside
      {"../out/far.lib", outside + "../out/far.lib"},
      {far_abs, outside + far_abs},
      {"../out/none.lib", missing + "../out/none.lib"},  // outside and absent: the same text
      {"../a/../../", "error:library path names no file: ../a/../../"},
      {"nothing.lib", missing + "nothing.lib"},
      {"sub", "error:not a library file: sub"},
      {"", "error:library path names no file: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, c.path), c.result) << c.path;
  }
  for (const std::string& file : loaded_) {
    EXPECT_NE(fs::path(file).parent_path().filename(), "out") << "loaded " << file;
  }
}

TEST_F(Registry, LinksAreFollowedBeforeTheRootsAreChecked) {
  if (!links_) GTEST_SKIP() << no_links_;
  LibraryRegistry r({base_ / "a", base_ / "b"}, Loaders());
  // A link out of the root is refused; one to a file inside is that file.
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "escape.lib"),
            "error:library not found in the library roots: escape.lib");
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "one.lib"), "ok:one");
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "alias.lib"), "ok:one");
  EXPECT_EQ(loaded_.size(), 1u);
}

TEST_F(Registry, NamesAreStemsAndUnique) {
  LibraryRegistry r({base_ / "a", base_ / "b"}, Loaders());
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "one.lib"), "ok:one");
  // The same file again: the same library, loaded once (under another name
  // through a link: LinksAreFollowedBeforeTheRootsAreChecked).
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "one.lib"), "ok:one");
  EXPECT_EQ(loaded_.size(), 1u);
  // Another file with the same stem is refused.
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, (base_ / "b" / "one.lib").string()),
            "error:another library named \"one\" is already imported from a different "
            "file****cannot import " +
                (base_ / "b" / "one.lib").string());

  ASSERT_NE(r.Find("one"), nullptr);
  EXPECT_EQ(r.Find("one")->types, std::vector<std::string>{"T"});
  EXPECT_EQ(r.Find("two"), nullptr);
  ASSERT_EQ(r.Catalog().size(), 1u);
  EXPECT_EQ(r.Catalog()[0].name, "one");
}

// A name is compared as a whole byte string: a zero byte inside the name
// sought neither cuts it short nor makes it miss.
TEST_F(Registry, NamesAreFoundAsWholeByteStrings) {
  LibraryRegistry r({base_ / "a"}, Loaders());
  ASSERT_EQ(Thrown(r, halvo::ImportKind::kDriver, "one.lib"), "ok:one");
  EXPECT_EQ(r.Find(std::string("one\0", 4)), nullptr);
  EXPECT_EQ(r.Find(std::string("one\0two", 7)), nullptr);
  EXPECT_EQ(r.Find(std::string("on", 2)), nullptr);
  ASSERT_NE(r.Find(std::string("one", 3)), nullptr);
  EXPECT_EQ(r.Find(std::string("one", 3))->name, "one");
  // A requested path with a zero byte names no library at all.
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, std::string("one.lib\0x", 9)),
            "error:library path contains a NUL byte");
}

TEST_F(Registry, NativeNamesMapToPlatformFiles) {
  LibraryRegistry r({base_ / "a"}, Loaders());
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kNative, "nat.dll"), "ok:nat");
  ASSERT_EQ(loaded_.size(), 1u);
  EXPECT_EQ(fs::path(loaded_[0]).filename(), "libnat.so");
  // A refusal names the path as the client wrote it.
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kNative, "none.dll"),
            "error:library not found in the library roots: none.dll");
}

TEST_F(Registry, KindsWithoutLoaderAndServersWithoutRoots) {
  LibraryRegistry r({base_ / "a"}, Loaders());
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kXol, "panel.xol"),
            "error:library format not supported by this server: panel.xol");
  LibraryRegistry none({}, Loaders());
  EXPECT_EQ(Thrown(none, halvo::ImportKind::kDriver, "one.lib"),
            "error:this server has no library roots, so it imports nothing: one.lib");
}

TEST_F(Registry, LoadFailuresPassThrough) {
  LibraryLoaders l = Loaders();
  l.driver = [](const std::string&) -> std::unique_ptr<HostedLibrary> {
    throw std::string("cannot open****bad magic");
  };
  LibraryRegistry r({base_ / "a"}, l);
  EXPECT_EQ(Thrown(r, halvo::ImportKind::kDriver, "one.lib"), "error:cannot open****bad magic");
  EXPECT_EQ(r.Find("one"), nullptr);
}

// One file, asked for as two kinds: each kind gets the answer it would get
// had nothing been imported before, never the library of the other kind.
TEST_F(Registry, AFileImportedAsOneKindIsNeverServedAsAnother) {
  std::ofstream(base_ / "a" / "libtrial.so", std::ios::binary) << std::string(
      "\x7f"
      "ELF\0\0",
      6);
  LibraryLoaders l = Loaders();
  l.driver = [](const std::string&) -> std::unique_ptr<HostedLibrary> {
    throw std::string("one.lib:1: not a driver");
  };
  LibraryRegistry r({base_ / "a"}, l);
  const std::string binary =
      "error:libtrial.so is a binary file, not an instrument driver (a YAML text)****a native "
      "library is imported by its \".dll\" name, e.g. trial.dll";
  struct Step {
    halvo::ImportKind kind;
    const char* path;
    std::string answer;
  } steps[] = {
      {halvo::ImportKind::kDriver, "libtrial.so", binary},  // before any native import
      {halvo::ImportKind::kNative, "trial.dll", "ok:trial"},
      {halvo::ImportKind::kDriver, "libtrial.so", binary},  // and after it
      {halvo::ImportKind::kNative, "one.lib", "ok:one"},
      {halvo::ImportKind::kDriver, "one.lib", "error:one.lib:1: not a driver"},
  };
  for (const Step& s : steps) EXPECT_EQ(Thrown(r, s.kind, s.path), s.answer) << s.path;

  // A loader that takes the file too: refused, naming the kind it has.
  LibraryRegistry both({base_ / "a"}, Loaders());
  EXPECT_EQ(Thrown(both, halvo::ImportKind::kNative, "one.lib"), "ok:one");
  EXPECT_EQ(Thrown(both, halvo::ImportKind::kDriver, "one.lib"),
            "error:one.lib is imported as a native library already; one file is served as one "
            "kind only****cannot import it as an instrument driver");
  EXPECT_EQ(both.Find("one")->kind, halvo::ImportKind::kNative);
}

TEST_F(Registry, AChangedFileIsANewVersionAndTheOldOneLivesOn) {
  if (!links_) GTEST_SKIP() << no_links_;  // the new version is asked for through a link
  LibraryRegistry r({base_ / "a"}, Loaders());
  std::shared_ptr<const LibraryEntry> first = r.ImportEntry(halvo::ImportKind::kDriver, "one.lib");
  EXPECT_EQ(r.ImportEntry(halvo::ImportKind::kDriver, "one.lib"), first);  // unchanged
  std::ofstream(base_ / "a" / "one.lib") << "longer: a new version";
  std::shared_ptr<const LibraryEntry> second =
      r.ImportEntry(halvo::ImportKind::kDriver, "alias.lib");
  EXPECT_NE(second, first);
  EXPECT_EQ(second->name, "one");  // the name it was first imported by
  EXPECT_EQ(r.Find("one"), second);
  EXPECT_EQ(first->types, std::vector<std::string>{"T"});  // still whole for whoever holds it
  EXPECT_EQ(r.Catalog().size(), 1u);
  // New loaders (a reload): drivers are loaded again with them.
  r.SetLoaders(Loaders());
  EXPECT_NE(r.ImportEntry(halvo::ImportKind::kDriver, "one.lib"), second);
  EXPECT_EQ(loaded_.size(), 3u);
}

TEST_F(Registry, RelativiseTakesTheRootsOut) {
  LibraryRegistry r({base_ / "a", base_ / "b"}, Loaders());
  const std::string a = fs::canonical(base_ / "a").string();
  EXPECT_EQ(r.Relativise("cannot open " + a + "/sub/two.lib: " + a + "/sub/two.lib: bad"),
            "cannot open sub/two.lib: sub/two.lib: bad");
  EXPECT_EQ(r.Relativise("elsewhere /usr/lib/x.so"), "elsewhere /usr/lib/x.so");
  r.SetRoots({base_ / "b"});
  EXPECT_EQ(r.Relativise(a + "/one.lib"), a + "/one.lib");
}

}  // namespace
}  // namespace halvod
