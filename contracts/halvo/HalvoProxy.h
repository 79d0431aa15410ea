// HalvoProxy: a walk over configured servers, each a ConfigParser. Copies
// share the server objects (and keep them alive); each copy has its own
// position. A default proxy is empty. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "ElementInterface.h"
#include "halvo_export.h"

namespace halvo {
class Session;
}

class HALVO_EXPORT HalvoProxy {
 public:
  HalvoProxy();
  explicit HalvoProxy(std::shared_ptr<halvo::Session> session);
  HalvoProxy(const HalvoProxy&);
  HalvoProxy& operator=(const HalvoProxy&);
  ~HalvoProxy();

  void First();
  void Next();
  bool IsDone() const;
  // REQUIRES: !IsDone(); otherwise throws a std::string.
  ConfigParser* Current() const;

 private:
  std::shared_ptr<halvo::Session> session_;
  size_t index_;
};
