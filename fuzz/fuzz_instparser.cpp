// Instrument strings as a component hands them over: any bytes, cut at the
// first NUL. The copy is exactly as long as the text, so ASan reports any
// read past its end; the checks are what every parse must give.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "KsInstParser.h"
#include "fuzz/fuzz_check.h"

namespace {

struct Fields {
  std::string resource, host, interface_name, address, remainder;
  int port, board;

  bool operator==(const Fields& o) const {
    return resource == o.resource && host == o.host && interface_name == o.interface_name &&
           address == o.address && remainder == o.remainder && port == o.port && board == o.board;
  }
};

Fields Read(KsInstParser& p) {
  return Fields{p.m_resource.consolidate(),
                p.m_host.consolidate(),
                p.m_interfaceName.consolidate(),
                p.m_address.consolidate(),
                p.m_remainder.consolidate(),
                p.m_port,
                p.m_boardNum};
}

bool Lacks(const std::string& text, const char* characters) {
  return text.find_first_of(characters) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size != 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';
  const size_t length = std::strlen(text.get());

  KsInstParser fresh;
  FUZZ_CHECK(fresh.set(text.get()) == nullptr);
  const Fields f = Read(fresh);

  // The groups are pieces of the text without their brackets.
  FUZZ_CHECK(f.resource.size() + f.host.size() <= length);
  FUZZ_CHECK(Lacks(f.resource, "[]") && Lacks(f.host, "[]"));
  // The resource's parts are disjoint pieces of it, separators dropped (the
  // remainder may repeat the address).
  FUZZ_CHECK(f.interface_name.size() + f.address.size() <= f.resource.size());
  FUZZ_CHECK(f.remainder.size() <= f.resource.size());
  FUZZ_CHECK(Lacks(f.interface_name, ":") && Lacks(f.address, ":") && Lacks(f.remainder, ":"));
  FUZZ_CHECK(f.board >= -128 - '0' && f.board <= 127 - '0');
  if (f.resource.empty() || f.resource[0] == ':') {
    FUZZ_CHECK(f.interface_name.empty() && f.board == 0);
  }

  // Every parse starts from a reset: a parser that held another string
  // answers the same.
  KsInstParser used("[GPIB0::20::INSTR][somehost][4790]");
  FUZZ_CHECK(used.set(text.get()) == nullptr);
  FUZZ_CHECK(Read(used) == f);
  return 0;
}
