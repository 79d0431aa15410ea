// Operator log of halvod: one line per event on stderr,
// "2025-01-31T12:34:56.789Z halvod: text" (UTC, milliseconds). Lines from
// different threads never interleave. Never pass secrets.
//
// Lines below the current level are dropped. LogLimited bounds what a flood
// can write: per key, at most kBurst lines per kWindow, and at most
// kLimitedPerWindow limited lines per kWindow in all; what is held back is
// counted and reported as "N similar lines suppressed" once that key (or,
// for the overall budget, any limited line) is written again.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace halvod {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

// "error", "warning", "info", "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* out);
const char* LogLevelName(LogLevel level);

void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// Writes `line` at info level.
void LogLine(const std::string& line);
void LogLine(LogLevel level, const std::string& line);
// Writes `line` unless lines of `key` (or limited lines overall) are over
// their rate; see above.
void LogLimited(LogLevel level, const std::string& key, const std::string& line);

// Replaces kWindow (tests; 0 restores it).
void SetLogLimitWindow(std::chrono::milliseconds window);

// "2025-01-31T12:34:56.789Z" for `when`.
std::string Timestamp(std::chrono::system_clock::time_point when);

namespace log_limits {
constexpr int kBurst = 5;
constexpr int kLimitedPerWindow = 100;
constexpr std::chrono::seconds kWindow{10};
constexpr size_t kMaxKeys = 4096;  // keys remembered at once; more: forgotten
}  // namespace log_limits

}  // namespace halvod
