/*
 * Filters lines by level against an atomic threshold, then writes those that pass to stderr under
 * one mutex. LogLimited adds two budgets in between, one per key and one shared by all keys, both
 * kept in a single Limiter that the same mutex guards. The level test comes before the lock, so a
 * dropped line never waits for a writer. Level and window are atomics and may change while other
 * threads log.
 */
#include "server/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace halvod {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
std::atomic<int64_t> g_window_ms{0};  // 0: log_limits::kWindow

// Zero or a negative count selects the default window.
std::chrono::milliseconds Window() {
  const int64_t ms = g_window_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(log_limits::kWindow);
}

// Built on first use, so a line logged during another file's static initialization still finds a
// constructed mutex.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

// REQUIRES: WriteMutex held.
void WriteLocked(const std::string& line) {
  // Taken under the lock, so stamps follow the order of writing unless the system clock is set
  // back.
  const std::string stamp = Timestamp(std::chrono::system_clock::now());
  std::fprintf(stderr, "%s halvod: %s\n", stamp.c_str(), line.c_str());
  std::fflush(stderr);
}

struct KeyState {
  std::chrono::steady_clock::time_point window_start;
  int written = 0;     // in the current window
  long long held = 0;  // suppressed since the last line written for this key
};

// Guarded by WriteMutex.
struct Limiter {
  std::unordered_map<std::string, KeyState> keys;
  std::chrono::steady_clock::time_point window_start;
  int written = 0;
  long long held = 0;  // suppressed by the overall budget, not yet reported
};

Limiter& TheLimiter() {
  static Limiter limiter;
  return limiter;
}

}  // namespace

bool ParseLogLevel(const std::string& text, LogLevel* out) {
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"error", LogLevel::kError},
                 {"warning", LogLevel::kWarning},
                 {"info", LogLevel::kInfo},
                 {"debug", LogLevel::kDebug}};
  for (const auto& l : kLevels) {
    if (text == l.name) {
      *out = l.level;
      return true;
    }
  }
  // *out is left untouched here, so a caller's preset default survives a bad name.
  return false;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}

void SetLogLimitWindow(std::chrono::milliseconds window) { g_window_ms.store(window.count()); }

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }

LogLevel CurrentLogLevel() { return static_cast<LogLevel>(g_level.load()); }

std::string Timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // secs is 0 and millis -1; borrowing a second gives -1 and 999, which prints as 23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

void LogLine(const std::string& line) { LogLine(LogLevel::kInfo, line); }

void LogLine(LogLevel level, const std::string& line) {
  // Higher numbers are less severe: at kInfo (2), kDebug (3) is dropped and kError (0) passes.
  if (static_cast<int>(level) > g_level.load()) return;
  std::lock_guard<std::mutex> lock(WriteMutex());
  WriteLocked(line);
}

void LogLimited(LogLevel level, const std::string& key, const std::string& line) {
  if (static_cast<int>(level) > g_level.load()) return;
  const auto kWindow = Window();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(WriteMutex());
  Limiter& limiter = TheLimiter();
  // A thread that waited for the lock may hold a now older than window_start; the difference is
  // then negative and the window stays open.
  if (now - limiter.window_start >= kWindow) {
    limiter.window_start = now;
    limiter.written = 0;
  }
  auto it = limiter.keys.find(key);
  if (it == limiter.keys.end()) {
    // Forgetting every key only loses pending counts of quiet keys.
    if (limiter.keys.size() >= log_limits::kMaxKeys) limiter.keys.clear();
    it = limiter.keys.emplace(key, KeyState{now, 0, 0}).first;
  }
  KeyState& k = it->second;
  // Only written restarts; held carries over until a line of this key is written.
  if (now - k.window_start >= kWindow) {
    k.window_start = now;
    k.written = 0;
  }
  // The key's own limit is tested first, so a line over both budgets is counted for its key and
  // not for the overall summary.
  if (k.written >= log_limits::kBurst || limiter.written >= log_limits::kLimitedPerWindow) {
    if (k.written >= log_limits::kBurst) {
      ++k.held;
    } else {
      ++limiter.held;
    }
    return;
  }
  ++k.written;
  ++limiter.written;
  // The summary line itself is charged to neither budget.
  if (limiter.held != 0) {
    WriteLocked(std::to_string(limiter.held) + " similar lines suppressed (too many lines)");
    limiter.held = 0;
  }
  if (k.held != 0) {
    WriteLocked(line + " (" + std::to_string(k.held) + " similar lines suppressed)");
    k.held = 0;
  } else {
    WriteLocked(line);
  }
}

}  // namespace halvod
