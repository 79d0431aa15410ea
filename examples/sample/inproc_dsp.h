// InprocDsp: a scripted in-process server offering the same "dsp" and
// "accumulator" libraries as the example native libraries, for running the
// sample without a server process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "halvo/testing/fake_server.h"

class InprocDsp {
 public:
  InprocDsp(const std::string& host, uint16_t port);

 private:
  halvo::testing::FakeServer server_;
  std::map<std::string, double> scale_, sum_;  // accumulator state per instance
};
