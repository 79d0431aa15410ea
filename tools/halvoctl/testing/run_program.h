// RunProgram: runs a program to completion with a bound on its time and
// collects its exit code, stdout and stderr; BackgroundProgram keeps one
// running. POSIX only. Plain test support.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvoctl {
namespace testing {

struct ProgramRun {
  int exit_code = -1;  // -1: killed at the time bound, or did not start
  std::string out;
  std::string err;
};

// Runs `program` with `args`; after `timeout_ms` it is killed.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      int timeout_ms = 20000);

// A program left running (a server), its stdout read until it prints a line
// beginning with `ready_prefix` (at most 10 s). Killed on destruction.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::string& ready_prefix);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // The ready line without its line feed; empty when it never came.
  const std::string& ready_line() const { return ready_line_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string ready_line_;
};

}  // namespace testing
}  // namespace halvoctl
