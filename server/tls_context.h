// TlsContext: halvod's TLS for accepted connections: its certificate chain
// and private key, loaded once at start, and the protocol versions it
// accepts (TLS 1.2 and later). Shared by every connection through
// shared_ptr; read-only once loaded, so any thread may use it. Exists only
// in builds with TLS (HALVO_HAVE_TLS; not the Windows build).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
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

// How long before its end a certificate is logged as ending soon.
constexpr std::chrono::hours kTlsExpiryNotice{24 * 30};

// A warning for the operator when the certificate `tls` serves has ended,
// or ends within kTlsExpiryNotice, at `now`; empty otherwise (and for null).
std::string TlsExpiryWarning(const TlsContext* tls, std::chrono::system_clock::time_point now);

// True when the first `n` bytes a client sent (n >= 1; three are enough)
// can begin a TLS handshake: a handshake record of TLS 1.0 to 1.3. A
// plaintext Hello never begins so: read as a length prefix, those bytes
// announce a frame of 64 KiB or more.
inline bool StartsTlsHandshake(const uint8_t* p, size_t n) {
  return n >= 1 && p[0] == 0x16 && (n < 2 || p[1] == 0x03) && (n < 3 || (p[2] >= 1 && p[2] <= 4));
}

#if HALVO_HAVE_TLS
class TlsContext {
 public:
  TlsContext() : context_(asio::ssl::context::tls_server) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  asio::ssl::context& context() { return context_; }

  // The certificate file and the end of its first certificate's validity
  // (set by LoadTlsContext).
  std::string cert_file;
  std::time_t not_after = 0;

 private:
  asio::ssl::context context_;
};
#endif

}  // namespace halvod
