/*
 * Builds the TLS server context from the operator's PEM files and words a warning when that
 * certificate is near or past its end. LoadTlsContext sets the protocol options, then loads the
 * chain, then the key, and stores the file name and end time that TlsExpiryWarning later reads.
 * Failures are thrown as one-line strings naming the option and file. Without HALVO_HAVE_TLS,
 * loading throws at once and the warning is empty.
 */
#include "server/tls_context.h"

#if HALVO_HAVE_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace halvod {

bool TlsBuiltIn() {
#if HALVO_HAVE_TLS
  return true;
#else
  return false;
#endif
}

#if HALVO_HAVE_TLS

namespace {

// The reason OpenSSL gave last, or `fallback`.
std::string Reason(const asio::error_code& ec) {
  // Peeks the newest error, then empties the thread's queue, so that an old entry cannot be
  // reported as the reason of a later failure.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    const char* why = ERR_reason_error_string(code);
    if (why != nullptr) return why;
  }
  return ec.message();
}

}  // namespace

std::shared_ptr<TlsContext> LoadTlsContext(const std::string& cert_file,
                                           const std::string& key_file) {
  auto tls = std::make_shared<TlsContext>();
  asio::ssl::context& c = tls->context();
  asio::error_code ec;
  c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                ec);
  SSL_CTX* native = c.native_handle();
  // Sessions are never resumed: no tickets, which would also reach a client
  // as bytes it did not ask for.
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // Needed besides the option above: in TLS 1.3 that option alone still lets the server send
  // tickets for sessions it keeps itself.
  SSL_CTX_set_num_tickets(native, 0);
  c.use_certificate_chain_file(cert_file, ec);
  if (ec)
    throw "--tls-cert " + cert_file + ": cannot load the certificate chain (" + Reason(ec) + ")";
  // The chain must be in place first, because OpenSSL compares the key with the loaded certificate
  // here; a mismatch gets its own message below.
  c.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec && ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
    ERR_clear_error();
    throw "--tls-key " + key_file + ": the key does not belong to the certificate in " + cert_file;
  }
  if (ec) throw "--tls-key " + key_file + ": cannot load the private key (" + Reason(ec) + ")";
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    throw "--tls-key " + key_file + ": the key does not belong to the certificate in " + cert_file;
  }
  tls->cert_file = cert_file;
  struct tm end {};
  const X509* leaf = SSL_CTX_get0_certificate(native);
  if (leaf != nullptr && ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) == 1) {
    // The certificate's time is UTC, hence timegm and not mktime, which would shift it by the
    // local zone. If the time cannot be read, not_after stays 0 and no warning is given.
    tls->not_after = timegm(&end);
  }
  return tls;
}

std::string TlsExpiryWarning(const TlsContext* tls, std::chrono::system_clock::time_point now) {
  if (tls == nullptr || tls->not_after == 0) return std::string();
  const auto end = std::chrono::system_clock::from_time_t(tls->not_after);
  char date[32];
  struct tm utc {};
  gmtime_r(&tls->not_after, &utc);
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &utc);
  // Tested before the notice period, since a negative remainder would also pass that test.
  if (end <= now) {
    return "TLS certificate " + tls->cert_file + " expired on " + date +
           "; clients that check it refuse every connection until it is renewed";
  }
  if (end - now <= kTlsExpiryNotice) {
    // Whole days, rounded down: 47 hours left gives "1 day", 23 hours gives "0 days".
    const auto days = std::chrono::duration_cast<std::chrono::hours>(end - now).count() / 24;
    return "TLS certificate " + tls->cert_file + " expires on " + date + ", in " +
           std::to_string(days) + (days == 1 ? " day" : " days") + "; renew it before then";
  }
  return std::string();
}

#else

std::shared_ptr<TlsContext> LoadTlsContext(const std::string&, const std::string&) {
  throw std::string("--tls-cert: TLS is not available in this build of halvod");
}

std::string TlsExpiryWarning(const TlsContext*, std::chrono::system_clock::time_point) {
  return std::string();
}

#endif

}  // namespace halvod
