// What the bench programs share at their edges: the one-line failure report,
// the option loop, whole-number options, and a main body that turns a thrown
// text into that report. The program's name and failure status are set once,
// first thing in main, before any other thread starts; after that Die may be
// called from any thread.
#pragma once

#include <functional>
#include <string>

namespace bench {

// Names the program in failure reports and sets the status they exit with.
void SetProgram(const char* name, int failure_status = 1);

// Prints "<program>: <why>" on stderr and exits with the failure status.
[[noreturn]] void Die(const std::string& why);

// True, with *value set, when `text` is a whole number from `min` to `max`.
bool ParseWhole(const char* text, long min, long max, long* value);

// `text` as a whole number from `min` to `max`; otherwise Dies with
// "<option> needs a whole number from <min> to <max>, not "<text>"".
int WholeNumber(const char* text, const char* option, long min, long max);

// Walks the options: "--help" or "-h" prints `usage` and exits 0; every other
// option takes the next argument as its value and is handed to `take`, which
// answers false for an option it does not know. Dies on an unknown option or
// a missing value.
void ForEachOption(int argc, char** argv, const char* usage,
                   const std::function<bool(const std::string& option, const char* value)>& take);

// Runs `run`; a thrown std::string, character text or std::exception Dies
// with its text. Answers 0 (the exit status) when `run` returns.
int RunOrDie(const std::function<void()>& run);

}  // namespace bench
