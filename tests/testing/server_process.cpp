/*
 * Ties the halvod process harness to GoogleTest: failures the harness keeps as text become test
 * failures here, and the build's HALVOD_PATH and HALVOD_LIBROOT supply the program and the default
 * library root.
 */
#include "tests/testing/server_process.h"

#include <gtest/gtest.h>

namespace halvod_test {

namespace {

halvod::testing::HalvodOptions With(const ServerOptions& options) {
  halvod::testing::HalvodOptions o;
  o.program = HALVOD_PATH;
  o.port = options.port;
  o.roots = options.roots;
  if (o.roots.empty()) o.roots.push_back(ExampleLibraryRoot());
  o.extra_args = options.extra_args;
  o.extra_env = options.extra_env;
  return o;
}

}  // namespace

const char* ExampleLibraryRoot() { return HALVOD_LIBROOT; }

ServerProcess::ServerProcess(const ServerOptions& options) : process_(With(options)) {
  if (process_.port() == 0) ADD_FAILURE() << process_.failure();
}

ServerProcess::~ServerProcess() {
  // Stopping comes first so that the log read below also holds what the server writes while it
  // exits.
  Stop();
  // Under the sanitizers the server reports its own faults on stderr.
  std::string log = Log();
  for (const char* fault : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << log;
  }
}

int ServerProcess::Stop() {
  // A failure already present was reported earlier, by the constructor or a previous Stop(); only
  // a new one is added.
  const bool failed_before = !process_.failure().empty();
  int status = process_.Stop();
  if (!failed_before && !process_.failure().empty()) ADD_FAILURE() << process_.failure();
  return status;
}

int RunHalvod(const std::vector<std::string>& args, std::string* err,
              const std::vector<std::string>& extra_env) {
  return halvod::testing::RunHalvod(HALVOD_PATH, args, err, extra_env);
}

}  // namespace halvod_test
