// Connection security of the halvo client: whether connections use TLS, the
// CA certificates that verify the server, and whether the shared token may
// travel unencrypted to a server beyond loopback (by default it may not).
// HalvoClient::SetTls and SetAllowPlaintext win once called; until then the
// environment decides, read when a connection opens:
//   HALVO_TLS=1|0            TLS on or off (unset: on when HALVO_TLS_CA is set)
//   HALVO_TLS_CA=FILE        CA certificates (PEM); unset: the system's
//   HALVO_ALLOW_PLAINTEXT=1  the token may be sent in the clear beyond loopback
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "asio.hpp"

namespace halvo {

struct ConnectionSecurity {
  bool tls = false;
  std::string ca_file;  // empty: the system's trusted CAs
  bool allow_plaintext = false;
};

// The settings for a connection opened now. Throws std::string naming an
// environment setting that is not valid.
ConnectionSecurity CurrentSecurity();

// What HalvoClient's setters set; ForgetSecuritySettings hands the decision
// back to the environment (tests).
void SetTlsSetting(bool enabled, const std::string& ca_file);
void SetAllowPlaintextSetting(bool allowed);
void ForgetSecuritySettings();

// True when this build of the client speaks TLS (not the Windows build).
bool TlsBuiltIn();

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool IsLoopback(const asio::ip::address& address);

// Why a greeting carrying a token must not go in plaintext to `address`
// (reached as host:port), or empty when it may: it may over TLS, to a
// loopback address, or when plaintext is allowed.
std::string PlaintextTokenRefusal(const asio::ip::address& address, const std::string& host,
                                  uint16_t port, const ConnectionSecurity& security);

}  // namespace halvo
