/*
 * Decides whether connections use TLS, which CA file applies and whether a token may travel
 * unencrypted. Values stored by the setters, including those reached through HalvoClient, win over
 * the environment, which CurrentSecurity reads afresh on each call that needs it.
 * PlaintextTokenRefusal then judges a peer address against the resulting ConnectionSecurity.
 */
#include "halvo/tls_settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "HalvoClient.h"

namespace halvo {

namespace {

const char* const kTlsSetting = "HALVO_TLS";
const char* const kCaSetting = "HALVO_TLS_CA";
const char* const kPlaintextSetting = "HALVO_ALLOW_PLAINTEXT";

std::mutex g_mu;
// Set by the setters; unset: the environment decides.
std::optional<std::pair<bool, std::string>> g_tls;
std::optional<bool> g_allow_plaintext;

// An on/off setting: unset or empty is `absent`, "1" on, "0" off.
std::optional<bool> Switch(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string value = text;
  if (value == "1") return true;
  if (value == "0") return false;
  // HALVO_TLS=yes, for instance, throws the text "HALVO_TLS=yes: expected 1 or 0" rather than
  // counting as off.
  throw std::string(name) + "=" + value + ": expected 1 or 0";
}

}  // namespace

ConnectionSecurity CurrentSecurity() {
  ConnectionSecurity s;
  std::optional<std::pair<bool, std::string>> tls;
  std::optional<bool> plaintext;
  {
    // Copies both settings under one lock; the environment is read after it is released.
    std::lock_guard<std::mutex> lock(g_mu);
    tls = g_tls;
    plaintext = g_allow_plaintext;
  }
  // The stored pair is taken whole: enabling TLS with an empty file leaves ca_file empty even if
  // HALVO_TLS_CA is set.
  if (tls) {
    s.tls = tls->first;
    s.ca_file = tls->second;
  } else {
    const char* ca = std::getenv(kCaSetting);
    if (ca != nullptr) s.ca_file = ca;
    // Naming a CA file turns TLS on by itself, but an explicit HALVO_TLS=0 still keeps it off.
    s.tls = Switch(kTlsSetting).value_or(!s.ca_file.empty());
  }
  s.allow_plaintext = plaintext ? *plaintext : Switch(kPlaintextSetting).value_or(false);
  return s;
}

void SetTlsSetting(bool enabled, const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_tls = std::make_pair(enabled, ca_file);
}

void SetAllowPlaintextSetting(bool allowed) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_allow_plaintext = allowed;
}

void ForgetSecuritySettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_tls.reset();
  g_allow_plaintext.reset();
}

bool TlsBuiltIn() {
#if HALVO_HAVE_TLS
  return true;
#else
  return false;
#endif
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    // An IPv4 peer can appear as a mapped IPv6 address, which the IPv6 loopback test would not
    // recognise, so it is unwrapped first.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  }
  return address.is_loopback();
}

std::string PlaintextTokenRefusal(const asio::ip::address& address, const std::string& host,
                                  uint16_t port, const ConnectionSecurity& security) {
  // An empty string means the token may be sent. The verdict rests on address; host and port only
  // fill in the message, so a host name that sounds local gains nothing.
  if (security.tls || security.allow_plaintext || IsLoopback(address)) return std::string();
  return "the halvo client will not send its token (HALVO_TOKEN) unencrypted to " + host + ":" +
         std::to_string(port) + ", which is not a loopback address: use TLS (HALVO_TLS=1, " +
         "HALVO_TLS_CA=FILE), or allow plaintext on a trusted network (HALVO_ALLOW_PLAINTEXT=1)";
}

}  // namespace halvo

void HalvoClient::SetTls(bool enabled, const std::string& caFile) {
  halvo::SetTlsSetting(enabled, caFile);
}

void HalvoClient::SetAllowPlaintext(bool allowed) { halvo::SetAllowPlaintextSetting(allowed); }
