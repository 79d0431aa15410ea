// The files of one wide type, "Wide" with methods M0000..M{n-1}, each taking
// two Doubles: as a ".xol" file over libm's hypot and as an instrument
// driver. The benches that time import and lookup on a large library write
// these into a scratch library root (with the two file helpers below).
#pragma once

#include <string>

namespace bench {

// "M0042" for 42.
std::string WideMethodName(int k);
// A ".xol" file binding `methods` methods to hypot (needs libm.so.6 allowed).
std::string WideXol(int methods);
// A driver file of an Open method and `methods` writes.
std::string WideDriver(int methods);

// The whole of a file, and a file written whole; both end the bench on failure.
std::string ReadAll(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace bench
