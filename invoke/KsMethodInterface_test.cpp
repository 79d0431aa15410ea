/*
 * Drives the call object against a fake server and checks what binding, inserting, calling,
 * extracting and releasing do to its positions, error flag and instance handle. The fixture
 * registers one type with three methods, and the tests bind call objects of their own to the bare
 * methods it hands out. Failures are scripted on the server just before the operation that must
 * meet them, and the server's record of operations shows what was sent. A run counter feeds the
 * results, so values of an earlier call can be told from those of a later one.
 */
#include "KsMethodInterface.h"

#include <gtest/gtest.h>

#include <memory>

#include "KsInstClient.h"
#include "halvo/testing/fake_server.h"
#include "halvo/testing/thrown.h"

namespace {

using halvo::Op;
using halvo::Value;
using halvo::testing::FakeArg;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeMethod;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;

// Type "Meter": Measure(a, b, c) with results r0 (input-only), r1, r2
// (input-only); Reset() with no arguments and one result; Fill(x) whose
// arguments are arrays.
class CallObjectTest : public ::testing::Test {
 protected:
  CallObjectTest() {
    FakeMethod measure{
        "Measure",
        {{"a", "Double"}, {"b", "Int32"}, {"c", "String"}},
        {{"a", "Double", false, 0, true}, {"out", "Double"}, {"c", "String", false, 0, true}},
        [this](FakeInvocation& call) {
          // Counted before the value is built, so the first run delivers 10 and the second 20.
          ++runs_;
          // Results 0 and 2 get values although they are declared input-only; a walk that skips
          // them therefore goes by the declaration, not by a missing value.
          call.Scalar(0, Value::Double(1));
          call.Scalar(1, Value::Double(runs_ * 10.0));
          call.Scalar(2, Value::Text("c"));
        }};
    FakeMethod reset{"Reset", {}, {{"done", "Bool"}}, [](FakeInvocation& call) {
                       call.Scalar(0, Value::Bool(true));
                     }};
    // No handler: the tests bind Fill and clear its arguments but do not call it.
    FakeMethod fill{"Fill", {{"x", "Double[]", true}, {"y", "Double[]", true}}, {}, nullptr};
    server_.AddType("lib", "Meter").methods = {measure, reset, fill};
    client_ = std::make_unique<KsInstClient>("meter.dll", "Meter", "fake-server", 4790);
  }

  // The temporary call object dies on return while its method pointer stays in use, so the tests
  // rely on the method outliving the call object that delivered it.
  MethodInterface* Find(const char* name) {
    std::unique_ptr<KsMethodInterface> call(client_->GetKsMethod(name, -1, 0));
    return call->method();
  }

  // Declared before the client, so the server and the counter its handler uses are still alive
  // while the client is destroyed.
  int runs_ = 0;
  FakeServer server_;
  std::unique_ptr<KsInstClient> client_;
};

TEST_F(CallObjectTest, BindingEmptiesEveryArgumentInOrder) {
  MethodInterface* fill = Find("Fill");
  // Both arguments get a value first; otherwise a count of 0 after binding would prove nothing.
  fill->ArgumentAt(0)->SetValue(1.0);
  fill->ArgumentAt(1)->SetValue(2.0);
  // Drops the records of the setup, so the clears found below come from the binding alone.
  server_.ClearCalls();
  KsMethodInterface call(fill);
  EXPECT_EQ(call.inputIndex(), 0u);
  EXPECT_EQ(call.errorFlag(), 0);
  EXPECT_FALSE(call.hasResults());
  EXPECT_EQ(fill->ArgumentAt(0)->ElementCount(), 0);
  EXPECT_EQ(fill->ArgumentAt(1)->ElementCount(), 0);
  // Compares argument addresses in the order recorded, which checks the sequence of the clears as
  // well as their number.
  std::vector<const void*> cleared;
  for (const auto& c : server_.calls) {
    if (c.op == Op::kClear) cleared.push_back(c.object);
  }
  EXPECT_EQ(cleared, (std::vector<const void*>{fill->ArgumentAt(0), fill->ArgumentAt(1)}));
}

TEST_F(CallObjectTest, InputsFillArgumentsUntilTheCountThenRefuse) {
  KsMethodInterface call(Find("Measure"));
  call << 1.5 << 2 << "three";
  EXPECT_EQ(call.inputIndex(), 3u);
  EXPECT_EQ(Thrown([&] { call << 4; }), "string:CM Error: Too many input arguments");
  EXPECT_EQ(call.errorFlag(), 1);
  EXPECT_EQ(call.inputIndex(), 3u);

  // With no arguments the limit is 0, so even the first insertion is refused.
  KsMethodInterface none(Find("Reset"));
  EXPECT_EQ(Thrown([&] { none << true; }), "string:CM Error: Too many input arguments");
  EXPECT_EQ(none.errorFlag(), 1);
}

TEST_F(CallObjectTest, OutputWalkPassesOverInputOnlyResults) {
  KsMethodInterface call(Find("Measure"));
  call.Call();
  std::string out;
  call >> out;
  // First run: 1 * 10.0, read from r1 because r0 is passed over. After it only r2 is left, which
  // is input-only too, so the next extraction finds the end.
  EXPECT_EQ(out, "10");
  EXPECT_EQ(Thrown([&] { call >> out; }), "string:CM Error: No more arguments to output");
  EXPECT_EQ(call.errorFlag(), 1);
  EXPECT_EQ(out, "10");
  EXPECT_EQ(Thrown([&] { call >> out; }), "string:CM Error: No more arguments to output");
}

TEST_F(CallObjectTest, CallRestartsBothPositions) {
  MethodInterface* measure = Find("Measure");
  KsMethodInterface call(measure);
  call << 1.0 << 2;
  call.Call();
  EXPECT_EQ(call.inputIndex(), 0u);
  EXPECT_EQ(measure->ArgumentAt(1)->ValueText(), "2") << "arguments keep their values";
  // The position is 0 again, so 7 replaces the 1 in the first argument instead of going into the
  // third.
  call << 7.0;
  EXPECT_EQ(measure->ArgumentAt(0)->ValueText(), "7");
  std::string first, second;
  call >> first;
  // Had the old walk gone on, the next extraction would have found no more results; a new walk
  // yields r1 of run 2, which is 20.
  call.Call();  // discards the first walk
  call >> second;
  EXPECT_EQ(first, "10");
  EXPECT_EQ(second, "20");
}

TEST_F(CallObjectTest, OutputBeforeAnyCallIsNoMoreArguments) {
  KsMethodInterface call(Find("Measure"));
  std::string out = "untouched";
  // The same error as at the end of a walk: a bound object without results is treated as one that
  // has none left.
  EXPECT_EQ(Thrown([&] { call >> out; }), "string:CM Error: No more arguments to output");
  EXPECT_EQ(call.errorFlag(), 1);
  EXPECT_EQ(out, "untouched");
}

TEST_F(CallObjectTest, FailedCallLeavesNoWalkAndTheInputPosition) {
  KsMethodInterface call(Find("Measure"));
  // One success first, so that there is a walk for the failure to discard; the insertion after it
  // moves the position to 1, which shows that a failing call does not restart it.
  call.Call();
  call << 1.0;
  // Only a thrown string is reworded: it gains the prefix, and its run of four asterisks becomes a
  // line break. Other exception types pass through as they are.
  struct Case {
    std::function<void()> raise;
    std::string expected;
  } cases[] = {
      {FakeServer::String("device timeout****GPIB0::20"),
       "string:CM Error: device timeout\nGPIB0::20"},
      {FakeServer::Text("connect: Connection refused"), "text:connect: Connection refused"},
      {FakeServer::Other(), "int:42"},
  };
  for (const Case& c : cases) {
    server_.FailOn(Op::kInvoke, c.raise);
    EXPECT_EQ(Thrown([&] { call.Call(); }), c.expected);
    EXPECT_FALSE(call.hasResults());
    EXPECT_EQ(call.inputIndex(), 1u);
    EXPECT_EQ(call.errorFlag(), 0) << "Call() leaves the flag alone";
  }
}

TEST_F(CallObjectTest, InstanceLifecycle) {
  auto call = std::make_unique<KsMethodInterface>(Find("Measure"));
  // Release() with an empty handle returns before it reaches the server.
  call->Release();
  EXPECT_EQ(server_.Count(Op::kReleaseInstance), 0u) << "no handle, no server call";

  call->ConstructType();
  call->ConstructType();
  EXPECT_EQ(server_.created, (std::vector<std::string>{"inst-1", "inst-2"}));
  EXPECT_EQ(call->instance(), "inst-2") << "the first instance is not released";

  // Rebinding keeps the handle: the other method runs on the same instance.
  client_->GetKsMethod(*call, "Reset", 0, 0);
  // Forgets the creations above, so exactly one invocation should be on record after the call.
  server_.ClearCalls();
  call->Call();
  ASSERT_EQ(server_.Count(Op::kInvoke), 1u);
  for (const auto& c : server_.calls) {
    if (c.op == Op::kInvoke) {
      EXPECT_EQ(c.object, call->method());
      EXPECT_EQ(c.value->text, "inst-2");
    }
  }

  // The destructor releases the handle held at that moment, here the one from the second
  // ConstructType().
  call.reset();
  EXPECT_EQ(server_.released, (std::vector<std::string>{"inst-2"}));
}

TEST_F(CallObjectTest, ReleaseFailuresKeepTheHandleForARetry) {
  KsMethodInterface call(Find("Measure"));
  call.ConstructType();
  // Each scripted failure hits one release. A string is replaced by a fixed message, so "busy" is
  // lost, while an int comes through unchanged. The handle is emptied only after a release
  // succeeds, so the third attempt can still name inst-1.
  server_.FailOn(Op::kReleaseInstance, FakeServer::String("busy"));
  EXPECT_EQ(Thrown([&] { call.Release(); }),
            "string:CM Error: Error releasing the object instance");
  EXPECT_EQ(call.instance(), "inst-1");
  server_.FailOn(Op::kReleaseInstance, FakeServer::Other());
  EXPECT_EQ(Thrown([&] { call.Release(); }), "int:42");
  EXPECT_EQ(call.instance(), "inst-1");
  call.Release();
  EXPECT_EQ(call.instance(), "");
  EXPECT_EQ(server_.released, (std::vector<std::string>{"inst-1"}));
  EXPECT_EQ(call.errorFlag(), 0);
}

TEST_F(CallObjectTest, DestructionDropsAReleaseFailure) {
  auto call = std::make_unique<KsMethodInterface>(Find("Measure"));
  call->ConstructType();
  // The failure has no limit on its repeats here, so the release cannot succeed at a later
  // attempt; the empty released list confirms that it failed and was swallowed.
  server_.FailOn(Op::kReleaseInstance, FakeServer::String("gone"), 0, -1);
  EXPECT_EQ(Thrown([&] { call.reset(); }), "nothing");
  EXPECT_TRUE(server_.released.empty());
}

TEST_F(CallObjectTest, ConstructTypeFailureKeepsTheHandle) {
  KsMethodInterface call(Find("Measure"));
  call.ConstructType();
  // Strings are reworded as in Call() and other types pass unchanged; in both cases the new handle
  // is stored only on success, so inst-1 remains.
  server_.FailOn(Op::kCreateInstance, FakeServer::String("no licence****call vendor"));
  EXPECT_EQ(Thrown([&] { call.ConstructType(); }), "string:CM Error: no licence\ncall vendor");
  server_.FailOn(Op::kCreateInstance, FakeServer::Text("refused"));
  EXPECT_EQ(Thrown([&] { call.ConstructType(); }), "text:refused");
  EXPECT_EQ(call.instance(), "inst-1");
}

TEST_F(CallObjectTest, BindingFailureLeavesEarlierArgumentsEmptied) {
  MethodInterface* fill = Find("Fill");
  fill->ArgumentAt(0)->SetValue(1.0);
  fill->ArgumentAt(1)->SetValue(2.0);
  // Bound through reset() rather than the constructor, so the object survives the exception and
  // its half-finished state can be examined.
  KsMethodInterface call;
  server_.FailOn(Op::kClear, FakeServer::Other(), 0, 1, fill->ArgumentAt(1));
  EXPECT_EQ(Thrown([&] { call.reset(fill); }), "int:42");
  // The method is stored before the arguments are cleared, so the object counts as bound although
  // clearing stopped at the second argument.
  EXPECT_EQ(call.method(), fill);
  EXPECT_EQ(fill->ArgumentAt(0)->ElementCount(), 0);
  EXPECT_EQ(fill->ArgumentAt(1)->ElementCount(), 1);

  // A string thrown while binding keeps its text, without the prefix that Call() would add.
  server_.FailOn(Op::kClear, FakeServer::String("x"), 0, 1, fill->ArgumentAt(0));
  EXPECT_EQ(Thrown([&] { KsMethodInterface bound(fill); }), "string:x");
}

TEST_F(CallObjectTest, ErrorFlagStaysUntilTheNextBinding) {
  MethodInterface* reset = Find("Reset");
  KsMethodInterface call(reset);
  EXPECT_EQ(Thrown([&] { call << 1; }), "string:CM Error: Too many input arguments");
  // Neither a successful call nor a successful extraction lowers the flag; only binding again
  // does, even to the same method.
  call.Call();
  bool done = false;
  call >> done;
  EXPECT_TRUE(done);
  EXPECT_EQ(call.errorFlag(), 1);
  call.reset(reset);
  EXPECT_EQ(call.errorFlag(), 0);
}

TEST(UnboundCallObject, RefusesEverythingButBindingAndDestruction) {
  KsMethodInterface call;
  const std::string not_bound = "string:CM Error: The call object is not bound to a method";
  EXPECT_EQ(Thrown([&] { call.Call(); }), not_bound);
  EXPECT_EQ(Thrown([&] { call.ConstructType(); }), not_bound);
  EXPECT_EQ(Thrown([&] { call.Release(); }), "nothing") << "no handle: nothing to release";
  EXPECT_EQ(Thrown([&] { call << 1; }), not_bound);
  EXPECT_EQ(call.errorFlag(), 1);
  double d = 0;
  EXPECT_EQ(Thrown([&] { call >> d; }), not_bound);
}

TEST_F(CallObjectTest, ResultIteratorPastTheEndThrows) {
  MethodInterface* reset = Find("Reset");
  ResultIterator<ArgResultInterface> it(*reset);
  // Reset has a single result, so one step reaches the end. Current() throws there without
  // spoiling the iterator, and First() makes it usable again.
  it.Next();
  EXPECT_TRUE(it.IsDone());
  EXPECT_EQ(Thrown([&] { it.Current(); }), "out_of_range:Asking for more elements than exist");
  it.First();
  EXPECT_EQ(it.Current(), reset->ResultAt(0));
}

}  // namespace
