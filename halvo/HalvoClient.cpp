/*
 * Records the servers a client works with, imports libraries on a single server and opens the
 * session behind a proxy. AddConfigEntry only stores a host and port, which GetProxy later passes
 * to a new Session. The import methods take their own host and port and do not look at the stored
 * ones.
 */
#include "HalvoClient.h"

#include "halvo/contract_edge.h"
#include "halvo/model.h"
#include "halvo/session.h"
#include "halvo/transport.h"

namespace {

std::string Import(halvo::ImportKind kind, halvo::Op op, const void* client,
                   const std::string& host, const std::string& path, uint16_t port) {
  halvo::Value p = halvo::Value::Text(path);
  halvo::Notify(halvo::ObserverFor(host, port), client, op, &p);
  return halvo::AtContractEdge([&] { return halvo::TransportFor(host, port)->Import(kind, path); });
}

}  // namespace

void HalvoClient::AddConfigEntry(const std::string& host, uint16_t port) {
  halvo::Value h = halvo::Value::Text(host);
  halvo::Notify(halvo::ObserverFor(host, port), this, halvo::Op::kAddConfigEntry, &h);
  // The host is the key, so adding it again with another port replaces the first port.
  m_servers[host] = port;
  m_cursor = m_servers.find(host);
  m_flags |= 1;
}

std::string HalvoClient::AddLibrary(const std::string& host, const std::string& path,
                                    uint16_t port) {
  // Assigned only once Import returns; if it throws, the name of the previous library stays.
  m_lastLibrary =
      Import(halvo::ImportKind::kNative, halvo::Op::kAddLibrary, this, host, path, port);
  return m_lastLibrary;
}

std::string HalvoClient::ImportXolLib(const std::string& host, const std::string& path,
                                      uint16_t port) {
  m_lastLibrary = Import(halvo::ImportKind::kXol, halvo::Op::kImportXolLib, this, host, path, port);
  return m_lastLibrary;
}

std::string HalvoClient::ImportDriver(const std::string& host, const std::string& path,
                                      uint16_t port) {
  m_lastLibrary =
      Import(halvo::ImportKind::kDriver, halvo::Op::kImportDriver, this, host, path, port);
  return m_lastLibrary;
}

void HalvoClient::SetCallTimeout(uint32_t milliseconds) {
  halvo::SetCallDeadline(std::chrono::milliseconds(milliseconds));
}

HalvoProxy HalvoClient::GetProxy() {
  // The session gets a copy of the list, so servers added later appear only in a proxy made after
  // that.
  std::vector<std::pair<std::string, uint16_t>> servers(m_servers.begin(), m_servers.end());
  for (const auto& s : servers) {
    if (halvo::Observer* o = halvo::ObserverFor(s.first, s.second)) {
      o->Before(this, halvo::Op::kGetProxy, nullptr);
      // One call is reported once, to the first observer found, however many servers have one.
      break;
    }
  }
  return HalvoProxy(
      halvo::AtContractEdge([&] { return std::make_shared<halvo::Session>(servers); }));
}
