// Many clients at once: 32 simulators, each with its own connection and its
// own instrument instance, calling concurrently; every result is checked.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

TEST(Concurrency, ThirtyTwoClientsGetTheirOwnResults) {
  ServerOptions options;
  // Far fewer threads than clients, so the 32 clients must take turns on them and a mix-up between
  // connections can show.
  options.extra_args = {"--threads", "4"};
  ServerProcess server(options);
  constexpr int kClients = 32;
  constexpr int kRounds = 50;
  std::atomic<int> checked{0};
  std::mutex mu;
  std::vector<std::string> failures;
  // The client threads report through this lambda; the lock is needed because push_back on one
  // vector from several threads would be a data race.
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failures.push_back(what);
  };

  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value since the loop changes it while the thread runs. The other captures
    // are references to locals that outlive the threads, which are joined below.
    clients.emplace_back([&, c] {
      try {
        KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
        KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
        KsMethodInterface gain, meter;
        dsp.GetKsMethod(gain, "Gain", 2, 0);
        acc.GetKsMethod(meter, "Configure", 1, 0);
        meter.ConstructType();
        meter << static_cast<double>(c + 1);
        meter.Call();
        acc.GetKsMethod(meter, "Add", 1, 0);
        double sum = 0;
        for (int r = 0; r < kRounds; ++r) {
          double y = 0;
          gain << static_cast<double>(r) << static_cast<double>(c);
          gain.Call();
          gain >> y;
          // Exact comparison is fine here: the products are whole numbers of at most 49 * 31 =
          // 1519.
          if (y != static_cast<double>(r) * c) {
            fail("client " + std::to_string(c) + " round " + std::to_string(r) + ": Gain " +
                 std::to_string(y));
          }
          meter << static_cast<double>(r);
          meter.Call();
          sum += r;
          ++checked;
        }
        acc.GetKsMethod(meter, "Measure", 0, 0);
        double total = 0;
        meter.Call();
        meter >> total;
        // The rounds add up to 0 + 1 + ... + 49 = 1225, and the factor c + 1 differs per client:
        // client 3 expects 4900.
        if (total != sum * (c + 1)) {
          fail("client " + std::to_string(c) + ": Measure " + std::to_string(total));
        }
        acc.GetKsMethod(meter, "Count", 0, 0);
        int count = 0;
        meter.Call();
        meter >> count;
        if (count != kRounds)
          fail("client " + std::to_string(c) + ": Count " + std::to_string(count));
        meter.Release();
      } catch (...) {
        // An exception leaving a thread would end the whole test program. The bare throw passes
        // the one being handled to Thrown, which turns it into text.
        fail("client " + std::to_string(c) + " threw " + Thrown([] { throw; }));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // front() is evaluated only if the expectation fails, so never on an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(checked.load(), kClients * kRounds);
}

}  // namespace
}  // namespace halvod_test
