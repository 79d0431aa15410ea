// TLS between the client and a real halvod on 127.0.0.1, with a CA and a
// server certificate made by the test: calls over TLS (with and without a
// call deadline, large replies), a certificate that does not verify, either
// side speaking plaintext to the other, the setters over the environment,
// and halvod's own checks of its TLS files and of listening beyond loopback.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/wire/messages.h"
#include "tests/testing/e2e_support.h"
#include "tests/testing/raw_client.h"
#include "tests/testing/test_certificates.h"

namespace halvod_test {
namespace {

const char* const kSettings[] = {"HALVO_TLS", "HALVO_TLS_CA", "HALVO_ALLOW_PLAINTEXT",
                                 "HALVO_TOKEN", "HALVO_CALL_TIMEOUT_MS"};

// One TLS server for the suite; every test starts with no client setting.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    ServerOptions o;
    o.extra_args = {"--tls-cert",       certs_->cert_file(), "--tls-key",
                    certs_->key_file(), "--token-env",       "HALVOD_TLS_TOKEN"};
    o.extra_env = {"HALVOD_TLS_TOKEN=tls-test-token"};
    server_ = new ServerProcess(o);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
  }
  void SetUp() override {
    for (const char* name : kSettings) unsetenv(name);
    setenv("HALVO_TOKEN", "tls-test-token", 1);
  }
  void TearDown() override {
    for (const char* name : kSettings) unsetenv(name);
  }

  static double Gain(const std::string& host, double a, double b) {
    KsInstClient dsp("dsp.dll", "Dsp", host.c_str(), server_->port());
    KsMethodInterface call;
    dsp.GetKsMethod(call, "Gain", 2, 0);
    call << a << b;
    call.Call();
    double out = 0;
    call >> out;
    return out;
  }
  static std::string Connect(const std::string& host = kLoopback) {
    return Thrown([&] { KsInstClient dsp("dsp.dll", "Dsp", host.c_str(), server_->port()); });
  }

  static inline TestCertificates* certs_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
};

TEST_F(Tls, ServesCallsToAClientWithTheCa) {
  setenv("HALVO_TLS_CA", certs_->ca_file().c_str(), 1);
  EXPECT_EQ(Gain(kLoopback, 2.5, 4), 10.0);

  // A reply far larger than a TLS record, read in place as in plaintext.
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server_->port());
  KsMethodInterface ramp;
  dsp.GetKsMethod(ramp, "Ramp", 1, 0);
  for (int round = 0; round < 2; ++round) {
    ramp << 1000000;
    ramp.Call();
    Array result;
    ramp >> result;
    ASSERT_EQ(result.getSize(), 1000000);
    EXPECT_EQ(result.getDoubleElement(999999), 999999.0);
    result.free();
  }

  // With a call deadline, whose waits take another path.
  setenv("HALVO_CALL_TIMEOUT_MS", "20000", 1);
  EXPECT_EQ(Gain(kLoopback, 3, 3), 9.0);
}

TEST_F(Tls, ACertificateThatDoesNotVerifyIsRefused) {
  const std::string where = "127.0.0.1:" + std::to_string(server_->port());
  struct Case {
    const char* tls;
    std::string ca;
    std::string host;
    std::string thrown;  // what the start of the text must be
  } cases[] = {
      // The system's CAs do not know the test's CA.
      {"1", "", kLoopback,
       "string:CM Error: TLS handshake with " + where +
           " failed: the server's certificate was refused: unable to get local issuer "
           "certificate (checked against the system's CAs; HALVO_TLS_CA=FILE names the CA that "
           "signed it)"},
      // The certificate names 127.0.0.1, not "localhost".
      {nullptr, certs_->ca_file(), "localhost",
       "string:CM Error: TLS handshake with localhost:" + std::to_string(server_->port()) +
           " failed: the server's certificate was refused: hostname mismatch"},
      // A CA file that is not there.
      {nullptr, certs_->dir() + "/missing.pem", kLoopback,
       "string:CM Error: cannot read the CA certificates in " + certs_->dir() +
           "/missing.pem (HALVO_TLS_CA): "},
  };
  for (const Case& c : cases) {
    unsetenv("HALVO_TLS");
    unsetenv("HALVO_TLS_CA");
    if (c.tls != nullptr) setenv("HALVO_TLS", c.tls, 1);
    if (!c.ca.empty()) setenv("HALVO_TLS_CA", c.ca.c_str(), 1);
    const std::string thrown = Connect(c.host);
    EXPECT_EQ(thrown.substr(0, c.thrown.size()), c.thrown) << thrown;
  }
  EXPECT_TRUE(LogShows(*server_, "TLS handshake failed"));
  EXPECT_EQ(server_->Log().find("tls-test-token"), std::string::npos) << "the log shows a token";
}

TEST_F(Tls, APlaintextClientIsToldWhyAtOnce) {
  EXPECT_EQ(Connect(),
            "string:CM Error: this method server accepts only TLS connections, and the client "
            "spoke plaintext (client settings: HALVO_TLS=1, HALVO_TLS_CA=FILE)");
  EXPECT_TRUE(LogShows(*server_, "accepts only TLS connections"));
  // The server goes on serving TLS clients.
  setenv("HALVO_TLS_CA", certs_->ca_file().c_str(), 1);
  EXPECT_EQ(Gain(kLoopback, 1, 5), 5.0);
}

// A plaintext frame whose length prefix starts with the handshake record's
// type is still told, in plaintext, that TLS is required.
TEST_F(Tls, PlaintextThatResemblesAHandshakeStillGetsAnAnswer) {
  RawClient lookalike(server_->port());
  ASSERT_TRUE(lookalike.connected());
  std::vector<uint8_t> bytes = {0x16, 0x01, 0x00, 0x00};  // a 278-byte frame
  bytes.resize(4 + 278, 0);
  lookalike.SendBytes(bytes);
  RawClient::Reply reply = lookalike.ReadFrame();
  ASSERT_NE(reply.frame, nullptr);
  EXPECT_EQ(halvo::wire::ReadError(*reply.frame).text,
            "this method server accepts only TLS connections, and the client spoke plaintext "
            "(client settings: HALVO_TLS=1, HALVO_TLS_CA=FILE)");
  EXPECT_TRUE(lookalike.WaitClosed());
}

// Last of the suite in a process: the setters stay in force once called.
TEST_F(Tls, SettersWinOverTheEnvironment) {
  setenv("HALVO_TLS", "0", 1);
  HalvoClient::SetTls(true, certs_->ca_file());
  EXPECT_EQ(Gain(kLoopback, 2, 2), 4.0);
  HalvoClient::SetTls(false);
  setenv("HALVO_TLS_CA", certs_->ca_file().c_str(), 1);
  EXPECT_NE(Connect().find("accepts only TLS connections"), std::string::npos);
  HalvoClient::SetAllowPlaintext(false);
}

TEST(TlsClient, APlaintextServerFailsTheHandshakeClearly) {
  TestCertificates certs;
  ServerProcess server;
  setenv("HALVO_TLS_CA", certs.ca_file().c_str(), 1);
  const std::string thrown =
      Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, server.port()); });
  unsetenv("HALVO_TLS_CA");
  EXPECT_EQ(thrown,
            "string:CM Error: TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
                " failed: the server closed the connection during the TLS handshake "
                "(does it listen with TLS, halvod --tls-cert?)");
  EXPECT_TRUE(LogShows(server, "the client speaks TLS, but this server listens without it"));
}

// Renewing a certificate: its files replaced under the same names, then
// SIGHUP. Connections accepted from then on are served with the new one.
TEST(TlsReload, ARenewedCertificateServesNewConnectionsAfterSighup) {
  for (const char* name : kSettings) unsetenv(name);
  TestCertificates old_certs, new_certs;
  const std::string cert = old_certs.dir() + "/served-cert.pem";
  const std::string key = old_certs.dir() + "/served-key.pem";
  auto install = [&](const TestCertificates& from) {
    std::filesystem::copy_file(from.cert_file(), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(from.key_file(), key,
                               std::filesystem::copy_options::overwrite_existing);
  };
  install(old_certs);
  ServerOptions o;
  o.extra_args = {"--tls-cert", cert, "--tls-key", key};
  ServerProcess server(o);
  ASSERT_NE(server.port(), 0);
  auto connects_with = [&](const TestCertificates& ca) {
    setenv("HALVO_TLS_CA", ca.ca_file().c_str(), 1);
    return Thrown([&] { KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port()); });
  };
  EXPECT_EQ(connects_with(old_certs), "nothing");
  EXPECT_NE(connects_with(new_certs), "nothing");

  install(new_certs);
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Log().find("reloaded: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(server.Log().find("reloaded: "), std::string::npos) << server.Log();
  EXPECT_EQ(connects_with(new_certs), "nothing") << server.Log();
  EXPECT_NE(connects_with(old_certs), "nothing");
  for (const char* name : kSettings) unsetenv(name);
}

TEST(TlsCommandLine, CertificatesAreCheckedAndLoopbackIsTheDefaultBoundary) {
  TestCertificates certs;
  const std::string not_pem = certs.dir() + "/not.pem";
  std::ofstream(not_pem) << "not a certificate\n";
  const std::vector<std::string> token_env = {"HALVOD_TLS_TOKEN=t"};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string reason;
  } cases[] = {
      {{"--listen", "0.0.0.0", "--token-env", "HALVOD_TLS_TOKEN"},
       2,
       "not a loopback address, so TLS is required (--tls-cert FILE --tls-key FILE), or "
       "--allow-plaintext"},
      {{"--tls-cert", certs.cert_file()}, 2, "TLS needs both --tls-cert and --tls-key"},
      {{"--tls-cert", not_pem, "--tls-key", certs.key_file()},
       1,
       "--tls-cert " + not_pem + ": cannot load the certificate chain"},
      {{"--tls-cert", certs.cert_file(), "--tls-key", not_pem},
       1,
       "--tls-key " + not_pem + ": cannot load the private key"},
      {{"--tls-cert", certs.cert_file(), "--tls-key", certs.other_key_file()},
       1,
       "the key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    std::string err;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", "0"});
    EXPECT_EQ(RunHalvod(args, &err, token_env), c.status) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
  }
}

// A certificate that has ended, or ends within 30 days, is logged at start
// and again at every reload; one far from its end is not.
TEST(TlsExpiry, AnEndedOrEndingCertificateIsLoggedAtStartAndReload) {
  struct Case {
    long valid_seconds;
    const char* says;  // empty: no warning
  } cases[] = {
      {-120, " expired on "},
      {5 * 24 * 3600 + 3600, " expires on "},
      {400 * 24 * 3600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valid_seconds);
    TestCertificates certs({"127.0.0.1"}, c.valid_seconds);
    ServerOptions o;
    o.extra_args = {"--tls-cert", certs.cert_file(), "--tls-key", certs.key_file()};
    ServerProcess server(o);
    const std::string line = "TLS certificate " + certs.cert_file() + (*c.says ? c.says : " ");
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(LogShows(server, "reloaded: ")) << server.Log();
    const std::string log = server.Log();
    size_t seen = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++seen;
    EXPECT_EQ(seen, *c.says == '\0' ? 0u : 2u) << log;
    if (c.valid_seconds > 0 && *c.says != '\0') {
      EXPECT_NE(log.find(", in 5 days"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace halvod_test
