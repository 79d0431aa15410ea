// Session: one component-side instrument session for the end-to-end tests,
// as a component holds it: its own KsInstClient (so its own connection to
// halvod) and one call object that holds the instance, rebound method by
// method. Plain test support: no test framework in it.
#pragma once

#include <cstdint>
#include <string>

#include "KsInstClient.h"
#include "KsMethodInterface.h"

namespace instsim_test {

// The call object goes before the client that owns its method.
class Session {
 public:
  Session(const char* driver, const char* type, uint16_t port)
      : client_(driver, type, "127.0.0.1", port) {}

  KsMethodInterface& Bind(const char* method, int args) {
    client_.GetKsMethod(call_, method, args, 0);
    return call_;
  }
  // ConstructType and Open(resource) (and a timeout in seconds when > 0).
  void Open(const std::string& resource, double timeout_s = 0) {
    Bind("Open", timeout_s > 0 ? 2 : 1).ConstructType();
    call_ << resource.c_str();
    if (timeout_s > 0) call_ << timeout_s;
    call_.Call();
  }
  // Binds and calls a method of no arguments.
  KsMethodInterface& Run(const char* method) {
    Bind(method, 0).Call();
    return call_;
  }
  template <class T>
  T Read(const char* method) {
    T value{};
    Run(method) >> value;
    return value;
  }
  KsMethodInterface& call() { return call_; }

 private:
  KsInstClient client_;
  KsMethodInterface call_;
};

}  // namespace instsim_test
