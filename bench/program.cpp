/*
 * Gives the bench programs one way to fail: a bad option or a thrown text ends in Die, which
 * prints a single line and exits. SetProgram comes first, since Die reads the name and status it
 * stores. Option values pass from ForEachOption to the caller's `take`, which can check numbers
 * with WholeNumber.
 */
#include "bench/program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace bench {

namespace {
const char* program_name = "bench";
int program_failure_status = 1;
}  // namespace

// Only the pointer is kept, so the name must outlive any call to Die, as a string literal does.
void SetProgram(const char* name, int failure_status) {
  program_name = name;
  program_failure_status = failure_status;
}

void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_name, why.c_str());
  std::exit(program_failure_status);
}

bool ParseWhole(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // An empty text leaves end == text and "12x" leaves end at the x, so both are refused and *value
  // stays untouched.
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

int WholeNumber(const char* text, const char* option, long min, long max) {
  long v = 0;
  if (!ParseWhole(text, min, max, &v)) {
    Die(std::string(option) + " needs a whole number from " + std::to_string(min) + " to " +
        std::to_string(max) + ", not \"" + text + "\"");
  }
  return static_cast<int>(v);
}

void ForEachOption(int argc, char** argv, const char* usage,
                   const std::function<bool(const std::string& option, const char* value)>& take) {
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (k + 1 >= argc) Die("unknown option or missing value: " + a + " (see --help)");
    if (!take(a, argv[++k])) Die("unknown option: " + a + " (see --help)");
  }
}

int RunOrDie(const std::function<void()>& run) {
  // A throw destroys the locals of `run` before Die is reached; a direct call to Die exits without
  // unwinding them.
  try {
    run();
  } catch (const std::string& why) {
    Die(why);
  } catch (const char* why) {
    Die(why);
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}

}  // namespace bench
