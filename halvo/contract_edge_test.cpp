#include "halvo/contract_edge.h"

#include <string>

#include "gtest/gtest.h"
#include "halvo/testing/thrown.h"

namespace halvo {
namespace {

using Kind = wire::Failure::Kind;

// What the edge throws for a failure, and what it answers about a caught
// character text afterwards.
struct Caught {
  std::string thrown;  // as halvo::testing::Thrown spells it
  std::optional<Kind> kind;
};

Caught ThroughTheEdge(const wire::Failure& failure) {
  Caught caught;
  try {
    AtContractEdge([&] { throw failure; });
  } catch (const char* text) {
    caught.thrown = std::string("text:") + text;
    caught.kind = KindOfContractText(text);
  } catch (const std::string& text) {
    caught.thrown = "string:" + text;
  } catch (...) {
    caught.thrown = "other";
  }
  return caught;
}

TEST(ContractEdge, EachKindBecomesItsTextAndIsKnownAgainByIt) {
  struct Case {
    Kind kind;
    const char* text;
    const char* thrown;
    std::optional<Kind> kind_of_text;
  } cases[] = {
      {Kind::kFailed, "unknown library: x****import it first",
       "string:unknown library: x****import it first", std::nullopt},
      {Kind::kUnreachable, "connect: Connection refused (no method server answers at h:1)",
       "text:connect: Connection refused (no method server answers at h:1)", Kind::kUnreachable},
      // The kind, not the words: an unreachable server whose text lacks them,
      // a missed deadline whose text has them.
      {Kind::kUnreachable, "gone", "text:gone", Kind::kUnreachable},
      {Kind::kTimedOut, "timed out: Connection refused was never said",
       "text:timed out: Connection refused was never said", Kind::kTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Caught caught = ThroughTheEdge(wire::Failure(c.kind, c.text));
    EXPECT_EQ(caught.thrown, c.thrown);
    EXPECT_EQ(caught.kind, c.kind_of_text);
  }
}

TEST(ContractEdge, OtherTextsAreNotTakenForTheEdgesOwn) {
  const char* const made_elsewhere = "connect: Connection refused";
  EXPECT_EQ(KindOfContractText(made_elsewhere), std::nullopt);
  EXPECT_EQ(KindOfContractText(nullptr), std::nullopt);

  // A text the edge threw is its own only until the edge throws again.
  const char* unreachable = nullptr;
  try {
    ThrowContractText(wire::Failure(Kind::kUnreachable, "away"));
  } catch (const char* text) {
    unreachable = text;
  }
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(KindOfContractText(unreachable), Kind::kUnreachable);
  EXPECT_EQ(testing::Thrown([] { ThrowContractText(wire::Failed("refused")); }), "string:refused");
  EXPECT_EQ(KindOfContractText(unreachable), std::nullopt);

  // Anything but a Failure passes the edge as it was thrown.
  EXPECT_EQ(testing::Thrown([] { AtContractEdge([] { throw std::string("as is"); }); }),
            "string:as is");
  EXPECT_EQ(testing::Thrown([] { AtContractEdge([] { throw 7; }); }), "int:7");
}

}  // namespace
}  // namespace halvo
