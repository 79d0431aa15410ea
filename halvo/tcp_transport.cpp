// Placeholder until the TCP transport lands: every server is unreachable.
#include "transport.h"

namespace halvo {

namespace {

class UnreachableTransport : public Transport {
 public:
  std::string Import(ImportKind, const std::string&) override { Refuse(); }
  std::vector<ConfigSpec> FetchCatalog() override { Refuse(); }
  std::vector<MethodSpec> FetchMethods(const std::string&, const std::string&,
                                       const std::string&) override {
    Refuse();
  }
  std::string CreateInstance(const MethodRef&) override { Refuse(); }
  void Invoke(const MethodRef&, const std::string&, const std::vector<const std::vector<Value>*>&,
              std::vector<ResultValue>&) override {
    Refuse();
  }
  void ReleaseInstance(const MethodRef&, const std::string&) override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() { throw "connect: Connection refused"; }
};

}  // namespace

std::shared_ptr<Transport> MakeTcpTransport(const std::string&, uint16_t) {
  return std::make_shared<UnreachableTransport>();
}

}  // namespace halvo
