// Helpers shared by the end-to-end tests: a walk of halvo's object model to
// one method, a server shared by the tests of one suite, and polling of the
// server's log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ArgResultInterface.h"
#include "ElementInterface.h"
#include "HalvoClient.h"
#include "HalvoProxy.h"
#include "MethodInterface.h"
#include "halvo/testing/thrown.h"
#include "tests/testing/server_process.h"

namespace halvod_test {

using halvo::testing::Thrown;

inline constexpr const char* kLoopback = "127.0.0.1";
inline constexpr const char* kServerDown = "CM Error: Server is down. Please restart the server.";

// The method `method` of `library`.`type` in the proxy's walk, or null.
inline MethodInterface* FindMethod(HalvoProxy& proxy, const std::string& library,
                                   const std::string& type, const std::string& method) {
  for (proxy.First(); !proxy.IsDone(); proxy.Next()) {
    ConfigParser* config = proxy.Current();
    for (size_t l = 0; l < config->NumChildren(); ++l) {
      ElementInterface* lib = config->ChildAt(l);
      if (lib->Name() != library) continue;
      for (size_t t = 0; t < lib->NumChildren(); ++t) {
        ElementInterface* ty = lib->ChildAt(t);
        if (ty->Name() != type) continue;
        for (size_t m = 0; m < ty->NumChildren(); ++m) {
          if (ty->ChildAt(m)->Name() == method)
            return static_cast<MethodInterface*>(ty->ChildAt(m));
        }
      }
    }
  }
  return nullptr;
}

// The first result of `method` that is not input-only.
inline ArgResultInterface* OutputOf(MethodInterface* method, size_t skip = 0) {
  for (size_t k = 0; k < method->NumResults(); ++k) {
    if (method->ResultAt(k)->IsInputOnly()) continue;
    if (skip-- == 0) return method->ResultAt(k);
  }
  return nullptr;
}

// Waits (at most 5 s) until the server's log holds `text`.
inline bool LogShows(const ServerProcess& server, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One server with the example libraries for every test of a suite.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess& server() { return *server_; }
  static int port() { return server_->port(); }

 private:
  static inline ServerProcess* server_ = nullptr;
};

}  // namespace halvod_test
