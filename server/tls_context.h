// TlsContext: halvod's TLS for accepted connections: its certificate chain
// and private key, loaded once at start, and the protocol versions it
// accepts (TLS 1.2 and later). Shared by every connection through
// shared_ptr; read-only once loaded, so any thread may use it. Exists only
// in builds with TLS (HALVO_HAVE_TLS; not the Windows build).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#if HALVO_HAVE_TLS
#include "asio.hpp"
#include "asio/ssl.hpp"
#endif

namespace halvod {

class TlsContext;

// True when this build of halvod can serve TLS.
bool TlsBuiltIn();

// Loads the certificate chain and its private key (PEM files). Throws
// std::string, one line, naming the file that failed and why.
std::shared_ptr<TlsContext> LoadTlsContext(const std::string& cert_file,
                                           const std::string& key_file);

// True when `first`, a connection's first byte, can begin a TLS handshake
// (a handshake record); the length prefix of a plaintext Hello is small
// and does not begin so in practice.
inline bool StartsTlsHandshake(uint8_t first) { return first == 0x16; }

#if HALVO_HAVE_TLS
class TlsContext {
 public:
  TlsContext() : context_(asio::ssl::context::tls_server) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  asio::ssl::context& context() { return context_; }

 private:
  asio::ssl::context context_;
};
#endif

}  // namespace halvod
