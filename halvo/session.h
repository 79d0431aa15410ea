// Session: the configured servers of one GetProxy(), their transports and the
// object model built from their catalogs. Shared by the proxy copies; the
// model lives as long as the last of them. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ElementInterface.h"
#include "halvo/transport.h"

namespace halvo {

class Session {
 public:
  // Fetches each server's catalog (configurations, libraries, type names);
  // a type's methods are fetched when first walked.
  explicit Session(const std::vector<std::pair<std::string, uint16_t>>& servers);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  size_t NumConfigs() const { return configs_.size(); }
  ConfigParser* ConfigAt(size_t index) const { return configs_[index].get(); }
  // The hook of the first server that has one (null: none).
  Observer* observer() const { return observer_; }

 private:
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::unique_ptr<ConfigParser>> configs_;
  Observer* observer_ = nullptr;
};

}  // namespace halvo
