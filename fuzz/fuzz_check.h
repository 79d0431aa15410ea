// FUZZ_CHECK: an invariant a fuzz target asserts of every input. A broken one
// prints where and aborts, which libFuzzer records as a finding (a crash file)
// and the replay test as a failed run. Active in every build type.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void InvariantBroken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::InvariantBroken(#condition, __FILE__, __LINE__))
