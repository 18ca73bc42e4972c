// Engine enumerations, the SSO-token test, the empty command-URI service,
// the security suite defaults and the TLS version texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandUriService.h"
#include "EngineEnumerations.h"
#include "RtpSettings.h"
#include "SecuritySuiteNames.h"

namespace {

std::string s(kivo::string_ref t) { return std::string(t.data(), size_t(t.count())); }

TEST(EngineEnumerations, IncomingCallsModeTextsBothWays) {
  using Softphone::IncomingCallsMode;
  const struct {
    const char* text;
    int value;
  } from[] = {{"auto", 0},  {"push", 1}, {"keepAwake", 2}, {"off", 3},  {"localPush", 4},
              {"Push", 3},  {"auto ", 3}, {"", 3},          {"KEEPAWAKE", 3}};
  for (const auto& c : from) EXPECT_EQ(int(IncomingCallsMode::fromString(c.text)), c.value) << c.text;
  const struct {
    int value;
    const char* text;
  } to[] = {{0, "auto"}, {1, "push"}, {2, "keepAwake"}, {3, "off"}, {4, "localPush"}, {7, "off"}, {-1, "off"}};
  for (const auto& c : to)
    EXPECT_EQ(s(IncomingCallsMode::toString(IncomingCallsMode(IncomingCallsMode::Value(c.value)))), c.text) << c.value;
}

TEST(EngineEnumerations, PermissionTexts) {
  const char* texts[] = {"Unknown",          "Microphone",    "Camera",   "Location",  "Screen Sharing",
                         "Default Call App", "Notifications", "Contacts", "Bluetooth", "<invalid>"};
  for (int v = 0; v < 10; ++v)
    EXPECT_EQ(s(Softphone::Permission::toString(Softphone::Permission::Type(v))), texts[v]) << v;
  EXPECT_EQ(s(Softphone::Permission::toString(Softphone::Permission::Type(-3))), "<invalid>");
}

TEST(EngineEnumerations, UsesSsoTokenLooksOnlyAtTheThreeTemplates) {
  using Softphone::WebService::usesSsoToken;
  EXPECT_TRUE(usesSsoToken("https://h/api?t=%ssoToken%", "", ""));
  EXPECT_TRUE(usesSsoToken("", "token=%ssoToken%&x=1", ""));
  EXPECT_TRUE(usesSsoToken("", "", "Authorization: Bearer %ssoToken%"));
  EXPECT_FALSE(usesSsoToken("https://h/api?t=%SsoToken%", "", ""));
  EXPECT_FALSE(usesSsoToken("https://h/api", "user=%user%", "X: %ssoToken"));
}

TEST(EngineEnumerations, TheEmptyCommandUriServiceHandlesNoScheme) {
  Softphone::CommandUri::EmptyCommandUriServiceImpl service;
  EXPECT_TRUE(service.handledSchemes().empty());
}

Softphone::SuiteList list(std::initializer_list<std::pair<const char*, bool>> entries) {
  Softphone::SuiteList out;
  for (const auto& [name, on] : entries) out.push_back({kivo::string(name), on, false});
  return out;
}

TEST(SecuritySuites, EnabledAndDisabledNames) {
  const auto abc = list({{"A", true}, {"B", false}, {"C", true}});
  EXPECT_EQ(s(Softphone::enabledSuiteNames(abc)), "A,C");
  EXPECT_EQ(s(Softphone::disabledSuiteNames(abc, "")), "B");
  EXPECT_EQ(s(Softphone::disabledSuiteNames(abc, "  B , D")), "");
  EXPECT_EQ(s(Softphone::disabledSuiteNames(abc, "b,,")), "B");
  EXPECT_EQ(s(Softphone::disabledSuiteNames(list({{"A", true}, {"C", true}}), "")), "");
  EXPECT_EQ(s(Softphone::enabledSuiteNames(list({{"A", false}, {"B", false}}))), "");
  EXPECT_EQ(s(Softphone::disabledSuiteNames(list({{"A", false}, {"B", false}}), "")), "A,B");
}

TEST(SecuritySuites, ParseTlsVersion) {
  namespace tls = kivo::protocol::tls;
  const struct {
    const char* text;
    tls::protocol_version expected;
  } cases[] = {{"1.0", tls::tls_1_0}, {"1.1", tls::tls_1_1}, {"1.2", tls::tls_1_2}, {"1.3", tls::tls_1_1},
               {"x1.2", tls::tls_1_1}, {"1.20", tls::tls_1_1}, {"", tls::tls_1_1}, {" 1.2", tls::tls_1_1}};
  for (const auto& c : cases) EXPECT_TRUE(Softphone::parseTlsVersion(c.text, tls::tls_1_1) == c.expected) << c.text;
}

// The sixteen defaults, in key order, against the lists they come from.
TEST(SecuritySuites, TheSixteenDefaultsFollowTheBuiltInLists) {
  const auto defaults = Softphone::securitySuiteDefaults();
  ASSERT_EQ(defaults.size(), 16);
  const char* keys[] = {"tlsEnabledCipherSuites",        "tlsDisabledCipherSuites",
                        "tlsEnabledNamedEllipticCurves", "tlsDisabledNamedEllipticCurves",
                        "sdesEnabledCipherSuites",       "sdesDisabledCipherSuites",
                        "dtlsEnabledCipherSuites",       "dtlsDisabledCipherSuites",
                        "dtlsEnabledNamedEllipticCurves", "dtlsDisabledNamedEllipticCurves",
                        "zrtpEnabledKeyAgreements",      "zrtpDisabledKeyAgreements",
                        "zrtpEnabledAuthentications",    "zrtpDisabledAuthentications",
                        "zrtpEnabledCiphers",            "zrtpDisabledCiphers"};
  for (int i = 0; i < 16; ++i) EXPECT_STREQ(defaults[i].key, keys[i]);
  auto value = [&](int i) { return s(defaults[i].value.ref()); };
  EXPECT_EQ(value(4), "AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32");
  EXPECT_EQ(value(5),
            "AES_192_CM_HMAC_SHA1_80,AES_192_CM_HMAC_SHA1_32,AES_256_CM_HMAC_SHA1_80,AES_256_CM_HMAC_SHA1_32,"
            "AEAD_AES_128_GCM,AEAD_AES_256_GCM");
  EXPECT_EQ(value(6), "AEAD_AES_256_GCM,AEAD_AES_128_GCM,AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32");
  EXPECT_EQ(value(7), "");
  EXPECT_EQ(value(10), "DH_P3072,ECDH_P384,ECDH_P256");
  EXPECT_EQ(value(11), "ECDH_P521,DH_P2048");
  EXPECT_EQ(value(12), "HMAC_SHA1_80,HMAC_SHA1_32");
  EXPECT_EQ(value(13), "");
  EXPECT_EQ(value(14), "AES_256_CM,AES_192_CM,AES_128_CM");
  EXPECT_EQ(value(15), "");

  // The TLS and DTLS lists: the enabled and the disabled text together name
  // every entry once, each text in list order, split by the flag.
  auto check = [&](int enabledAt, const Softphone::SuiteList& l, int expectEnabled) {
    SCOPED_TRACE(keys[enabledAt]);
    std::string on, off;
    int count = 0;
    for (const auto& e : l) {
      std::string& text = e.enabled_by_default ? on : off;
      text += (text.empty() ? "" : ",") + s(e.name.ref());
      count += e.enabled_by_default;
    }
    EXPECT_EQ(value(enabledAt), on);
    EXPECT_EQ(value(enabledAt + 1), off);
    if (expectEnabled >= 0) EXPECT_EQ(count, expectEnabled);
  };
  const kivo::network::tls_options tls;
  check(0, tls.cipher_suites, 24);
  check(2, tls.elliptic_curves, 7);
  check(8, Rtp::Settings::defaultDtlsParameters().elliptic_curves, -1);
}

}  // namespace
