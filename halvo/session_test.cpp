#include "halvo/session.h"

#include <gtest/gtest.h>

#include <string>

#include "ElementInterface.h"
#include "HalvoClient.h"
#include "HalvoProxy.h"
#include "MethodInterface.h"
#include "halvo/testing/fake_server.h"

namespace {

using halvo::testing::FakeMethod;
using halvo::testing::FakeServer;

// Names are whole byte strings: a library or type whose name holds a zero
// byte is neither taken for the one named by its first bytes nor missed
// when it is the one sought.
TEST(Session, NamesWithZeroBytesAreTheirOwn) {
  const std::string lib("lib", 3), lib_nul("lib\0x", 5);
  const std::string type("T", 1), type_nul("T\0", 2);
  FakeServer server("session-test", 4790);
  server.AddType(lib, type).methods = {FakeMethod{"short-lib", {}, {}, nullptr}};
  server.AddType(lib_nul, type_nul).methods = {FakeMethod{"long-lib", {}, {}, nullptr}};
  server.AddType(lib_nul, type).methods = {FakeMethod{"long-lib-short-type", {}, {}, nullptr}};

  HalvoClient client;
  client.AddConfigEntry(server.host(), server.port());
  HalvoProxy proxy = client.GetProxy();
  proxy.First();
  ASSERT_FALSE(proxy.IsDone());
  ConfigParser* config = proxy.Current();
  ASSERT_EQ(config->NumChildren(), 2u);
  struct Case {
    size_t library, type;
    std::string library_name, type_name, method;
  } cases[] = {
      {0, 0, lib, type, "short-lib"},
      {1, 0, lib_nul, type_nul, "long-lib"},
      {1, 1, lib_nul, type, "long-lib-short-type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ElementInterface* library = config->ChildAt(c.library);
    EXPECT_EQ(library->Name(), c.library_name);
    ElementInterface* t = library->ChildAt(c.type);
    EXPECT_EQ(t->Name(), c.type_name);
    ASSERT_EQ(t->NumChildren(), 1u);
    EXPECT_EQ(t->ChildAt(0)->Name(), c.method);
  }
}

}  // namespace
