/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files into a fresh temporary directory, along with the server's key and a second key that
 * does not match the certificate. The authority is built first because its name, key identifier
 * and private key go into the server certificate. A failed step that is checked throws a
 * std::string. The files last as long as the object, whose destructor removes the directory.
 */
#include "tests/testing/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace halvod_test {

namespace {

struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::string("test certificates: ") + what + " failed";
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// OpenSSL builds the extension from its textual form. The context supplies both certificates,
// because "hash" is computed from the subject's public key and "keyid" is copied from the issuer's
// own key identifier; both must be in place before the call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (null: by itself).
Cert NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
             const std::string& san, long valid_seconds) {
  Cert cert(X509_new());
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour back keeps the certificate valid for a clock that runs slightly behind. The
  // end counts from now, so a `valid_seconds` of -60 gives one that expired a minute ago.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // When self-signed, the issuer name is copied from this same certificate, so its subject has to
  // be filled in by now.
  X509* signer = issuer != nullptr ? issuer : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  const bool ca = issuer == nullptr;
  AddExtension(x, signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(x, signer, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  if (!ca) {
    AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, san);
  }
  // Signing comes last since the signature covers all the fields and extensions set above.
  Check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void Write(const std::string& file, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(file.c_str(), "w");
  Check(out != nullptr, "opening a certificate file");
  // A null `cert` selects the key, which is written without encryption.
  bool ok = cert != nullptr
                ? PEM_write_bio_X509(out, cert) == 1
                : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(out);
  Check(ok, "writing PEM");
}

}  // namespace

TestCertificates::TestCertificates(const std::vector<std::string>& addresses, long valid_seconds) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/halvo-tls-XXXXXX";
  Check(mkdtemp(dir) != nullptr, "mkdtemp");
  dir_ = dir;
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server.key";
  other_key_file_ = dir_ + "/other.key";

  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "halvo test CA", 1, nullptr, nullptr, "", 400 * 24 * 3600);
  std::string san;
  // Two addresses a and b become "IP:a,IP:b".
  for (const std::string& a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "halvod test server", 2, ca.get(), ca_key.get(), san,
                        valid_seconds);
  Write(ca_file_, ca.get(), nullptr);
  Write(cert_file_, server.get(), nullptr);
  Write(key_file_, nullptr, server_key.get());
  Write(other_key_file_, nullptr, NewKey().get());
}

TestCertificates::~TestCertificates() {
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace halvod_test
