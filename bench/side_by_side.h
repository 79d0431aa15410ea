// Side-by-side sampling for the benchmarks that compare a route through
// halvod with a baseline: both run in alternating blocks so that drift of a
// shared machine hits them alike; medians and p99s summarise the samples.
// Header-only; samples in nanoseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Nanos(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

struct Stats {
  double median = 0, p99 = 0, mean = 0;
};

inline Stats Summarise(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  for (double x : samples) s.mean += x;
  s.mean /= static_cast<double>(samples.size());
  return s;
}

// Runs `a` and `b` `n` times each, in alternating blocks of `block`; each
// answers one sample. A warm-up of `warm` each is taken first and dropped.
inline void Alternate(int n, int block, int warm, const std::function<double()>& a,
                      const std::function<double()>& b, std::vector<double>* sa,
                      std::vector<double>* sb) {
  for (int k = 0; k < warm; ++k) {
    a();
    b();
  }
  for (int done = 0; done < n;) {
    const int m = std::min(block, n - done);
    for (int k = 0; k < m; ++k) sa->push_back(a());
    for (int k = 0; k < m; ++k) sb->push_back(b());
    done += m;
  }
}

// Alternate without a warm-up; answers the medians of `a` and of `b`.
inline std::pair<double, double> AlternateMedians(int n, int block,
                                                  const std::function<double()>& a,
                                                  const std::function<double()>& b) {
  std::vector<double> sa, sb;
  Alternate(n, block, 0, a, b, &sa, &sb);
  return {Summarise(sa).median, Summarise(sb).median};
}

// "met" when `ratio` is at most `target`, "MISSED" otherwise.
inline const char* Verdict(double ratio, double target) {
  return ratio <= target ? "met" : "MISSED";
}

inline void PrintRow(const char* what, const Stats& s, double unit, const char* unit_name) {
  std::printf("  %-40s median %9.2f %s   p99 %9.2f %s   mean %9.2f %s\n", what, s.median / unit,
              unit_name, s.p99 / unit, unit_name, s.mean / unit, unit_name);
}

// Prints both rows and the ratio of the medians, b over a; answers it.
inline double Compare(const char* title, int samples, const char* a_name, const Stats& a,
                      const char* b_name, const Stats& b, double unit, const char* unit_name) {
  std::printf("\n%s, %d samples each:\n", title, samples);
  PrintRow(a_name, a, unit, unit_name);
  PrintRow(b_name, b, unit, unit_name);
  const double ratio = b.median / a.median;
  std::printf("  ratio of medians %.3f (p99 %.3f)\n", ratio, b.p99 / a.p99);
  return ratio;
}

}  // namespace bench
