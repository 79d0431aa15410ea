/*
 * Sets up a client-side TLS stream over the caller's socket and turns handshake failures into
 * advice. The constructor chooses the CAs and ties the certificate check to the configured host;
 * the handshake itself is run by the caller through stream(). Explain is meant for afterwards,
 * since it reads the verification result left in the same SSL object.
 */
#include "halvo/tls_channel.h"

#if HALVO_HAVE_TLS

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "halvo/wire/failure.h"

namespace halvo {

TlsChannel::TlsChannel(asio::ip::tcp::socket& socket, const std::string& host,
                       const std::string& ca_file)
    : context_(asio::ssl::context::tls_client), stream_(socket, context_), ca_file_(ca_file) {
  asio::error_code ec;
  context_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  // A given file replaces the system's CAs rather than adding to them. If it cannot be loaded, the
  // constructor throws, so the message can name the file.
  if (ca_file.empty()) {
    context_.set_default_verify_paths(ec);
  } else {
    context_.load_verify_file(ca_file, ec);
    if (ec) {
      throw wire::Failed("cannot read the CA certificates in " + ca_file +
                         " (HALVO_TLS_CA): " + ec.message());
    }
  }
  stream_.set_verify_mode(asio::ssl::verify_peer, ec);
  // The name checked is the host as configured: an address is checked
  // against the certificate's IP entries, a name against its DNS entries
  // (and sent as the server name).
  SSL* ssl = stream_.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  asio::error_code not_address;
  // Parsing serves only as a test: an error means host is a DNS name.
  asio::ip::make_address(host, not_address);
  if (!not_address) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must fill a whole label: *.lab.test can match, w*.lab.test cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
}

std::string TlsChannel::Explain(const asio::error_code& ec) const {
  SSL* ssl = const_cast<Stream&>(stream_).native_handle();
  const long verify = SSL_get_verify_result(ssl);
  // Checked before ec because it says why the certificate was refused. The result is also
  // X509_V_OK when no certificate arrived, and then ec decides the wording.
  if (verify != X509_V_OK) {
    const std::string which = ca_file_.empty() ? "the system's CAs" : "the CAs in " + ca_file_;
    return std::string("the server's certificate was refused: ") +
           X509_verify_cert_error_string(verify) + " (checked against " + which +
           "; HALVO_TLS_CA=FILE names the CA that signed it)";
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return "the server closed the connection during the TLS handshake (does it listen with "
           "TLS, halvod --tls-cert?)";
  }
  return ec.message() + " (does the server listen with TLS, halvod --tls-cert?)";
}

}  // namespace halvo

#endif  // HALVO_HAVE_TLS
