// TestCertificates: a throwaway CA and a server certificate it signed, made
// with OpenSSL in a temporary folder for a TLS test, and removed with it.
// The server certificate names the given IP addresses (and nothing else).
#pragma once

#include <string>
#include <vector>

namespace halvod_test {

class TestCertificates {
 public:
  // Makes the CA, the server's key and its certificate for `addresses`,
  // valid from an hour ago until `valid_seconds` from now (negative: ended
  // already). Throws std::string when OpenSSL fails.
  explicit TestCertificates(const std::vector<std::string>& addresses = {"127.0.0.1"},
                            long valid_seconds = 7 * 24 * 3600);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_file() const { return ca_file_; }      // the CA's certificate (PEM)
  const std::string& cert_file() const { return cert_file_; }  // the server's certificate (PEM)
  const std::string& key_file() const { return key_file_; }    // the server's private key (PEM)
  const std::string& other_key_file() const { return other_key_file_; }  // a key of no certificate
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_, other_key_file_;
};

}  // namespace halvod_test
