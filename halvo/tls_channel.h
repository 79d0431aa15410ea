// TlsChannel: the client's TLS over a connected TCP socket it does not own.
// The server's certificate must chain to the configured CAs (the system's
// when none are given) and name the host as the client was configured with
// it: a DNS name, or an IP address. Only in builds with TLS (HALVO_HAVE_TLS).
// Used by one thread at a time, like the NetConnection that owns it.
#pragma once

#if HALVO_HAVE_TLS

#include <string>

#include "asio.hpp"
#include "asio/ssl.hpp"

namespace halvo {

class TlsChannel {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket&>;

  // Prepares a handshake with `host`. Throws wire::Failure (kFailed) when
  // the CA file cannot be read.
  TlsChannel(asio::ip::tcp::socket& socket, const std::string& host, const std::string& ca_file);
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  Stream& stream() { return stream_; }

  // A handshake failure in words, with what the certificate check found
  // and what to do about it.
  std::string Explain(const asio::error_code& ec) const;

 private:
  asio::ssl::context context_;
  Stream stream_;
  std::string ca_file_;
};

}  // namespace halvo

#endif  // HALVO_HAVE_TLS
