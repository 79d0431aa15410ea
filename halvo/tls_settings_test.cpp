/*
 * Checks how connection security is chosen from environment variables and setters, and to which
 * addresses a token may go in plaintext. The first half changes process-wide state, so its fixture
 * clears the setters and the three variables around the test. The second half builds its
 * ConnectionSecurity values by hand and depends on neither.
 */
#include "halvo/tls_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace halvo {
namespace {

void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);  // an empty value removes it, which reads as unset too
#else
  // The last argument replaces a value that is already set.
  setenv(name, value, 1);
#endif
}

void UnsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Each test starts from the environment alone.
class Security : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Both layers have to go: a setting left by a setter would win over the variables the next case
  // sets.
  static void Clear() {
    ForgetSecuritySettings();
    for (const char* name : {"HALVO_TLS", "HALVO_TLS_CA", "HALVO_ALLOW_PLAINTEXT"}) UnsetEnv(name);
  }
};

TEST_F(Security, EnvironmentDecidesUntilASetterIsCalled) {
  struct Case {
    const char* tls;
    const char* ca;
    const char* plaintext;
    bool want_tls;
    bool want_plaintext;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, false},   // nothing set: plaintext, token kept
      {"1", nullptr, nullptr, true, false},        // the system's CAs
      {nullptr, "/ca.pem", nullptr, true, false},  // a CA alone turns TLS on
      {"0", "/ca.pem", nullptr, false, false},     // unless TLS is turned off by name
      {"", nullptr, "1", false, true},             // empty is unset
      {nullptr, nullptr, "0", false, false},
  };
  for (const Case& c : cases) {
    // SetUp runs once per test, not once per row. Without this, the row with an empty HALVO_TLS
    // would still see /ca.pem from the row before and turn TLS on.
    Clear();
    if (c.tls != nullptr) SetEnv("HALVO_TLS", c.tls);
    if (c.ca != nullptr) SetEnv("HALVO_TLS_CA", c.ca);
    if (c.plaintext != nullptr) SetEnv("HALVO_ALLOW_PLAINTEXT", c.plaintext);
    ConnectionSecurity s = CurrentSecurity();
    EXPECT_EQ(s.tls, c.want_tls) << (c.tls ? c.tls : "-") << " " << (c.ca ? c.ca : "-");
    EXPECT_EQ(s.ca_file, c.ca != nullptr ? c.ca : "");
    EXPECT_EQ(s.allow_plaintext, c.want_plaintext);
  }

  SetEnv("HALVO_TLS", "yes");
  // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the std::string; a
  // call that returns normally fails the test as well.
  EXPECT_THROW(
      {
        try {
          CurrentSecurity();
        } catch (const std::string& why) {
          EXPECT_EQ(why, "HALVO_TLS=yes: expected 1 or 0");
          throw;
        }
      },
      std::string);

  // The setters win over the environment, even over a bad setting.
  SetTlsSetting(false, "");
  SetAllowPlaintextSetting(true);
  // HALVO_TLS=yes is still in the environment, so returning at all shows that the bad value no
  // longer counts.
  ConnectionSecurity s = CurrentSecurity();
  EXPECT_FALSE(s.tls);
  EXPECT_TRUE(s.allow_plaintext);
  SetTlsSetting(true, "/other.pem");
  s = CurrentSecurity();
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.ca_file, "/other.pem");
}

TEST(PlaintextToken, KeptFromEveryAddressButLoopbackUnlessTlsOrAllowed) {
  ConnectionSecurity plain, tls, allowed;
  tls.tls = true;
  allowed.allow_plaintext = true;
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.3.4.5", true},         {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.0.2.10", false},       {"10.0.0.1", false},
      {"2001:db8::1", false},     {"::ffff:192.0.2.1", false}, {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    const asio::ip::address a = asio::ip::make_address(c.address);
    EXPECT_EQ(IsLoopback(a), c.loopback) << c.address;
    // An empty refusal means the token may go, so with neither TLS nor permission it has to be
    // empty for exactly the loopback rows.
    EXPECT_EQ(PlaintextTokenRefusal(a, "lab", 4790, plain).empty(), c.loopback) << c.address;
    EXPECT_EQ(PlaintextTokenRefusal(a, "lab", 4790, tls), "") << c.address;
    EXPECT_EQ(PlaintextTokenRefusal(a, "lab", 4790, allowed), "") << c.address;
  }
  // The text names lab:4790, the host as the caller gave it, not the numeric address that decided
  // the refusal.
  EXPECT_EQ(PlaintextTokenRefusal(asio::ip::make_address("192.0.2.10"), "lab", 4790, plain),
            "the halvo client will not send its token (HALVO_TOKEN) unencrypted to lab:4790, "
            "which is not a loopback address: use TLS (HALVO_TLS=1, HALVO_TLS_CA=FILE), or allow "
            "plaintext on a trusted network (HALVO_ALLOW_PLAINTEXT=1)");
}

}  // namespace
}  // namespace halvo
