// HalvoClient: the method-server client object. It registers servers (host,
// port), asks them to import libraries, and hands out a HalvoProxy over the
// configured servers' catalogs. A server that cannot be reached surfaces as a
// thrown character text containing "Connection refused"; a server-side
// failure as a std::string whose detail lines are joined with "****".
// Not thread-safe: one thread at a time per client. Copying is not supported.
//
// Construction and destruction are inline, so that users compile them from
// this declaration.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "HalvoProxy.h"
#include "halvo_export.h"

class HALVO_EXPORT HalvoClient {
 public:
  HalvoClient() : m_name(), m_servers(), m_cursor(), m_flags(0), m_lastLibrary() {
    m_cursor = m_servers.begin();
  }
  virtual ~HalvoClient() {
    std::string().swap(m_lastLibrary);
    m_servers.clear();
    std::string().swap(m_name);
  }
  HalvoClient(const HalvoClient&) = delete;
  HalvoClient& operator=(const HalvoClient&) = delete;

  // Registers the server at host:port (a host registered again takes the new port).
  void AddConfigEntry(const std::string& host, uint16_t port);
  // Ask the server at host:port to import a native library (".dll"), a
  // library of the second format (".xol") or an instrument driver; each
  // answers the server's name for the imported library.
  std::string AddLibrary(const std::string& host, const std::string& path, uint16_t port);
  std::string ImportXolLib(const std::string& host, const std::string& path, uint16_t port);
  std::string ImportDriver(const std::string& host, const std::string& path, uint16_t port);
  // A proxy over the configured servers, in host order. Catalogs are fetched
  // when walked.
  HalvoProxy GetProxy();

  // How long any later operation of this process may wait for a server's
  // reply, in milliseconds (0: no limit). Until this is called, the
  // environment setting HALVO_CALL_TIMEOUT_MS decides (unset: no limit). An
  // operation past it fails with a character text naming the operation and
  // the deadline; the next operation connects again.
  static void SetCallTimeout(uint32_t milliseconds);

  // Whether later connections of this process use TLS, and the file of CA
  // certificates (PEM) that verify the server's certificate (empty: the
  // system's). The certificate must name the host as registered: a DNS name,
  // or an IP address. Until this is called, HALVO_TLS=1 (or 0) and
  // HALVO_TLS_CA=FILE decide (HALVO_TLS_CA alone turns TLS on). A build
  // without TLS (Windows) fails a connection asked to use it, naming why.
  static void SetTls(bool enabled, const std::string& caFile = std::string());
  // Whether the token (HALVO_TOKEN) may be sent unencrypted to a server that
  // is not on a loopback address. Refused by default; until this is called,
  // HALVO_ALLOW_PLAINTEXT=1 allows it.
  static void SetAllowPlaintext(bool allowed);

 private:
  std::string m_name;                                  // client name sent in the handshake
  std::map<std::string, uint16_t> m_servers;           // configured servers: host -> port
  std::map<std::string, uint16_t>::iterator m_cursor;  // last server registered
  uint8_t m_flags;                                     // bit 0: a server has been registered
  std::string m_lastLibrary;                           // name of the last imported library
};
