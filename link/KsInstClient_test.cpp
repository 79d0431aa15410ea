/*
 * Runs KsInstClient against a scripted FakeServer and checks which import a path chooses, which
 * type the walk ends on, which method a lookup selects and how failures reach the caller. Thrown
 * turns what a call throws into one text, with a kind such as "string", "text" or "int" before the
 * value, or "nothing", so a row can tell a translated std::string from an untouched const char*.
 */
#include "KsInstClient.h"

#include <gtest/gtest.h>

#include <memory>

#include "ElementIterator.h"
#include "halvo/testing/fake_server.h"
#include "halvo/testing/thrown.h"

namespace {

using halvo::ImportKind;
using halvo::Op;
using halvo::testing::FakeArg;
using halvo::testing::FakeMethod;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;

FakeMethod Method(const std::string& name, int args) {
  FakeMethod m;
  m.name = name;
  for (int i = 0; i < args; ++i) m.arguments.push_back(FakeArg{"a" + std::to_string(i), "Double"});
  return m;
}

// Offers library "lib" with type "Amp", whose methods in order are f(1), f(2), f(1), g(0). Tests
// rely on these indexes 0 to 3; the repeated one-argument f gives the occurrence something to tell
// apart.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_("fake-server", 4790) {
    server_.import_name = "lib";
    server_.AddType("lib", "Amp").methods = {Method("f", 1), Method("f", 2), Method("f", 1),
                                             Method("g", 0)};
  }
  std::unique_ptr<KsInstClient> Connect(const char* path = "amp.dll", const char* type = "Amp") {
    return std::make_unique<KsInstClient>(path, type, "fake-server", 4790);
  }
  FakeServer server_;
};

// The suffix is compared with case and only at the very end of the path, so "amp.DLL" and
// "amp.dllx" both go to the driver import. The rows "abcd" and ".dll" have just four characters
// and "a.dll" five, which pins the length limit from both sides.
TEST_F(ClientTest, SuffixChoosesTheImport) {
  struct Case {
    const char* path;
    bool imported;
    ImportKind kind;
  } cases[] = {
      {"amp.dll", true, ImportKind::kNative}, {"panel.xol", true, ImportKind::kXol},
      {"scope", true, ImportKind::kDriver},   {"amp.dllx", true, ImportKind::kDriver},
      {"amp.DLL", true, ImportKind::kDriver}, {"x.xol", true, ImportKind::kXol},
      {"a.dll", true, ImportKind::kNative},   {"abcd", false, ImportKind::kDriver},
      {".dll", false, ImportKind::kDriver},
  };
  for (const Case& c : cases) {
    // Dropped for each row so that the size check counts this row's import alone.
    server_.imports.clear();
    std::string thrown = Thrown([&] { Connect(c.path); });
    if (c.imported) {
      EXPECT_EQ(thrown, "nothing") << c.path;
      ASSERT_EQ(server_.imports.size(), 1u) << c.path;
      EXPECT_EQ(server_.imports[0].first, c.kind) << c.path;
      EXPECT_EQ(server_.imports[0].second, c.path);
    } else {
      EXPECT_TRUE(server_.imports.empty()) << c.path;
      EXPECT_EQ(thrown, std::string("string:CM Error: Type not found. The type name Amp not found "
                                    "in the library ") +
                            c.path);
    }
  }
}

// No import runs for ".dll", so the empty name is what the walk searches for, and the added
// library with that name supplies the type.
TEST_F(ClientTest, ShortPathFindsALibraryWithAnEmptyName) {
  server_.AddType("", "Amp").methods = {Method("only", 0)};
  auto client = Connect(".dll");
  EXPECT_EQ(client->type()->ChildAt(0)->Name(), "only");
}

// The reduced values follow from keeping the low 16 bits: 70000 - 65536 = 4464, -1 has all bits
// set and gives 65535, and 65536 leaves 0.
TEST(ClientPort, TakenModulo65536) {
  struct Case {
    int port;
    uint16_t registered;
  } cases[] = {{70000, 4464}, {-1, 65535}, {65536, 0}, {4790, 4790}};
  for (const Case& c : cases) {
    FakeServer server("modulo-host", c.registered);
    server.AddType("lib", "T");
    // Only a server registered at the reduced port answers; any other is unreachable.
    EXPECT_EQ(Thrown([&] { KsInstClient("x.dll", "T", "modulo-host", c.port); }), "nothing")
        << c.port;
  }
}

// The near misses cover other case, a trailing space, a shorter and a longer name and the empty
// one; each must end in the not-found text with the type name as given.
TEST_F(ClientTest, TypeAndLibraryNamesMatchExactly) {
  for (const char* type : {"amp", "Amp ", "Am", "Amp2", ""}) {
    EXPECT_EQ(Thrown([&] { Connect("amp.dll", type); }),
              std::string("string:CM Error: Type not found. The type name ") + type +
                  " not found in the library amp.dll");
  }
  server_.import_name = "Lib";  // the import answers a name no library has
  EXPECT_EQ(Thrown([&] { Connect(); }),
            "string:CM Error: Type not found. The type name Amp not found in the library amp.dll");
}

TEST_F(ClientTest, LibraryNamesWithZeroBytesMatchOnlyThemselves) {
  // The explicit length 5 keeps the zero byte and the x; built from the bare literal, the string
  // would end at "lib".
  const std::string with_zero("lib\0x", 5);
  server_.AddType(with_zero, "Amp");
  server_.import_name = with_zero;  // must not match the shorter "lib"
  auto client = Connect();
  EXPECT_EQ(client->GetKsMethod("f", 1, 0), nullptr);  // its Amp has no methods
  server_.import_name = std::string("lib", 3);
  auto plain = Connect();
  std::unique_ptr<KsMethodInterface> f(plain->GetKsMethod("f", 1, 0));
  EXPECT_NE(f, nullptr);
}

// The walk does not stop at a match: a second Amp in the same library replaces the first, and one
// in a later config entry replaces both. The name of the first method shows which Amp was taken.
TEST_F(ClientTest, LastMatchInWalkOrderWins) {
  server_.configs[0].libraries[0].types.push_back({"Amp", {Method("second-type", 0)}});
  auto client = Connect();
  EXPECT_EQ(client->type()->ChildAt(0)->Name(), "second-type");

  server_.configs.push_back({"cfg2", {{"lib", {{"Amp", {Method("second-server", 0)}}}}}});
  client = Connect();
  EXPECT_EQ(client->type()->ChildAt(0)->Name(), "second-server");
}

// AddConfigEntry runs before the constructor's try, so its "a****b" arrives unchanged, while a
// std::string from the import or the walk gets the prefix and line feeds. A const char* or an int
// passes through untranslated from there too.
TEST_F(ClientTest, ConstructionFailuresAreTranslatedOnlyFromTheImportOn) {
  struct Case {
    Op op;
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {Op::kAddConfigEntry, FakeServer::String("a****b"), "string:a****b"},
      {Op::kAddConfigEntry, FakeServer::Text("connect: Connection refused"),
       "text:connect: Connection refused"},
      {Op::kAddLibrary, FakeServer::String("import failed****no such file"),
       "string:CM Error: import failed\nno such file"},
      {Op::kAddLibrary, FakeServer::Text("connect: Connection refused"),
       "text:connect: Connection refused"},
      {Op::kGetProxy, FakeServer::String("catalog"), "string:CM Error: catalog"},
      {Op::kProxyCurrent, FakeServer::Other(), "int:42"},
      {Op::kNumChildren, FakeServer::String("x****"), "string:CM Error: x\n"},
      {Op::kName, FakeServer::Text("boom"), "text:boom"},
  };
  for (const Case& c : cases) {
    server_.ClearFaults();
    server_.FailOn(c.op, c.raise);
    EXPECT_EQ(Thrown([&] { Connect(); }), c.expected) << halvo::OpName(c.op);
  }
}

// The expected pointers are the type's own child objects, so a wrong method of the same name and
// count is noticed: ("f", 1, 1) must be child 2, not child 0. Counts below -1 and negative
// occurrences select nothing.
TEST_F(ClientTest, PointerFormSelectsByNameCountAndOccurrence) {
  auto client = Connect();
  TypeInterface* type = client->type();
  auto method = [&](size_t i) { return static_cast<MethodInterface*>(type->ChildAt(i)); };
  struct Case {
    const char* name;
    int argCount;
    int occurrence;
    MethodInterface* expected;
  } cases[] = {
      {"f", 1, 0, method(0)},  {"f", 1, 1, method(2)}, {"f", 2, 1, nullptr},
      {"f", -1, 7, method(0)}, {"f", 2, 0, method(1)}, {"f", 1, 2, nullptr},
      {"f", -2, 0, nullptr},   {"f", 1, -1, nullptr},  {"g", 0, 0, method(3)},
      {"F", 1, 0, nullptr},    {"f ", -1, 0, nullptr}, {"", -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<KsMethodInterface> call(client->GetKsMethod(c.name, c.argCount, c.occurrence));
    EXPECT_EQ(call ? call->method() : nullptr, c.expected)
        << c.name << "," << c.argCount << "," << c.occurrence;
  }
}

// The lookup of an unobserved type (FindMethodQuietly, the production path)
// selects what the observed walk selects, on a type whose methods are made
// only when asked for.
TEST_F(ClientTest, UnobservedLookupSelectsWhatTheWalkSelects) {
  // One-argument f sits at 0 and 2, two-argument f at 1 and 4, so ("f", 2, 1) expects 4 and ("f",
  // 2, 2) finds none.
  server_.AddType("lib", "Wide").methods = {Method("f", 1), Method("f", 2), Method("f", 1),
                                            Method("g", 0), Method("f", 2), Method("h", 3)};
  struct Case {
    const char* name;
    int argCount;
    int occurrence;
    int expected;  // index among the methods; -1: none
  } cases[] = {
      {"f", 1, 0, 0},  {"f", 1, 1, 2},    {"f", 2, 1, 4},  {"f", 2, 2, -1},  {"f", -1, 7, 0},
      {"h", 3, 0, 5},  {"h", 2, 0, -1},   {"h", -1, 0, 5}, {"f", -2, 0, -1}, {"f", 1, -1, -1},
      {"F", 1, 0, -1}, {"f ", -1, 0, -1}, {"", -1, 0, -1}, {"g", 0, 0, 3},
  };
  for (bool observed : {true, false}) {
    server_.observed = observed;
    auto client = Connect("amp.dll", "Wide");  // a new session: the setting holds for it
    for (const Case& c : cases) {
      std::unique_ptr<KsMethodInterface> call(
          client->GetKsMethod(c.name, c.argCount, c.occurrence));
      MethodInterface* expected =
          c.expected < 0 ? nullptr
                         : static_cast<MethodInterface*>(client->type()->ChildAt(c.expected));
      EXPECT_EQ(call ? call->method() : nullptr, expected)
          << observed << ":" << c.name << "," << c.argCount << "," << c.occurrence;
      // Guards the table itself: the expected index must carry the name the row asked for.
      if (expected != nullptr) {
        EXPECT_EQ(expected->Name(), c.name);
      }
    }
    KsMethodInterface bound;
    client->GetKsMethod(bound, "h", 3, 0);
    EXPECT_EQ(bound.method(), client->type()->ChildAt(5));
    EXPECT_EQ(Thrown([&] { client->GetKsMethod(bound, "h", 3, 1); }),
              "string:Method: h with 3 arguments not found");
  }
  server_.observed = true;
}

TEST_F(ClientTest, ReferenceFormRebindsOrThrowsNotFound) {
  auto client = Connect();
  KsMethodInterface call;
  client->GetKsMethod(call, "f", 2, 0);
  EXPECT_EQ(call.method(), client->type()->ChildAt(1));

  // Occurrence 1 is used for all rows, so the single two-argument f is missed. The lowest int is
  // written as a subtraction because 2147483648 does not fit an int.
  struct Case {
    const char* name;
    int argCount;
    const char* expected;
  } cases[] = {
      {"nope", -1, "string:Method: nope with -1 arguments not found"},
      {"f", 2, "string:Method: f with 2 arguments not found"},  // occurrence 1 below
      {"f", -2147483647 - 1, "string:Method: f with -2147483648 arguments not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Thrown([&] { client->GetKsMethod(call, c.name, c.argCount, 1); }), c.expected);
    EXPECT_EQ(call.method(), client->type()->ChildAt(1)) << "target left as it was";
  }
}

// The reference form turns text and unknown types into std::string; the pointer form translates
// std::string alone. The kClear rows fail while the call object is bound, after the method was
// found, and show that binding lies inside the same try as the lookup.
TEST_F(ClientTest, LookupFailuresAreTranslatedPerForm) {
  auto client = Connect();
  struct Case {
    Op op;
    std::function<void()> raise;
    std::string by_reference;
    std::string by_pointer;
  } cases[] = {
      {Op::kNumChildren, FakeServer::Text("connect: Connection refused"),
       "string:CM Error: Server is down. Please restart the server.",
       "text:connect: Connection refused"},
      {Op::kName, FakeServer::Text("odd failure"), "string:CM Error: odd failure",
       "text:odd failure"},
      {Op::kName, FakeServer::String("a****b"), "string:CM Error: a\nb", "string:CM Error: a\nb"},
      {Op::kName, FakeServer::Other(), "string:CM Error: ", "int:42"},
      {Op::kClear, FakeServer::String("clear"), "string:CM Error: clear", "string:CM Error: clear"},
      {Op::kClear, FakeServer::Other(), "string:CM Error: ", "int:42"},
  };
  for (const Case& c : cases) {
    KsMethodInterface call;
    server_.ClearFaults();
    server_.FailOn(c.op, c.raise);
    EXPECT_EQ(Thrown([&] { client->GetKsMethod(call, "f", 1, 0); }), c.by_reference)
        << halvo::OpName(c.op);
    // The second form gets its own fault, since the first call may have used up the one armed
    // above.
    server_.ClearFaults();
    server_.FailOn(c.op, c.raise);
    EXPECT_EQ(Thrown([&] { delete client->GetKsMethod("f", 1, 0); }), c.by_pointer)
        << halvo::OpName(c.op);
  }
}

// The fault strikes the first count of the type's methods. The same lookup is then repeated
// without ClearFaults and must succeed, so a failed fetch leaves both client and call object
// usable.
TEST_F(ClientTest, MethodsAreFetchedWhenFirstWalkedAndRetriedAfterAFailure) {
  auto client = Connect();
  server_.FailOn(Op::kNumChildren, FakeServer::Text("connect: Connection refused"));
  KsMethodInterface call;
  EXPECT_EQ(Thrown([&] { client->GetKsMethod(call, "g", 0, 0); }),
            "string:CM Error: Server is down. Please restart the server.");
  client->GetKsMethod(call, "g", 0, 0);
  EXPECT_EQ(call.method()->Name(), "g");
}

TEST_F(ClientTest, ElementIteratorPastTheEndThrowsUntilFirst) {
  auto client = Connect();
  ElementIterator<TypeInterface, MethodInterface> it(*client->type());
  // Amp has four methods, so four steps from index 0 reach the end.
  for (int i = 0; i < 4; ++i) it.Next();
  EXPECT_TRUE(it.IsDone());
  EXPECT_EQ(Thrown([&] { it.Current(); }), "out_of_range:Asking for more elements than exist");
  it.First();
  EXPECT_EQ(it.Current()->Name(), "f");
}

}  // namespace
