// Masking secrets out of texts bound for a log.
#include <gtest/gtest.h>

#include <string>

#include "MaskSecrets.h"

namespace {

std::string masked(const std::string& text) {
  const kivo::string out = Softphone::maskSecrets(kivo::string_ref(text.data(), int32_t(text.size())));
  return std::string(out.view());
}

TEST(MaskSecrets, EachFormOfSecretIsMaskedAndTheRestKept) {
  struct form {
    const char* in;
    const char* out;
  };
  const form forms[] = {
      // Headers: the scheme word of an authorization stays.
      {"Authorization: Digest username=\"a\", response=\"3f2c\"\r\n", "Authorization: Digest ***\r\n"},
      {"proxy-authorization: Basic YWxhZGRpbjpvcGVu", "proxy-authorization: Basic ***"},
      {"Authorization: opaque", "Authorization: ***"},
      {"Set-Cookie: id=a3fWa; Secure\nCookie: id=a3fWa", "Set-Cookie: ***\nCookie: ***"},
      {"X-Auth-Token: 12345\nX-Sentry-Auth: Sentry sentry_key=k\nContent-Type: text/plain",
       "X-Auth-Token: ***\nX-Sentry-Auth: ***\nContent-Type: text/plain"},
      // XML: elements and attributes so named, and secure="1" values.
      {"<cfg><password>p4ss</password><user>bob</user></cfg>", "<cfg><password>***</password><user>bob</user></cfg>"},
      {"<SsoToken>abc.def</SsoToken>", "<SsoToken>***</SsoToken>"},
      {"<key name=\"pin\" secure=\"1\">2953</key><key name=\"x\">1</key>",
       "<key name=\"pin\" secure=\"1\">***</key><key name=\"x\">1</key>"},
      {"<account id=\"a\" password='pw' user=\"u\"/>", "<account id=\"a\" password='***' user=\"u\"/>"},
      {"<password/><token></token>", "<password/><token></token>"},
      // JSON members.
      {"{\"access_token\": \"t0k\", \"expires_in\": 3600}", "{\"access_token\": \"***\", \"expires_in\": 3600}"},
      {"{\"DeviceToken\":12345,\"a\":[{\"password\":\"x\\\"y\"}]}", "{\"DeviceToken\":***,\"a\":[{\"password\":\"***\"}]}"},
      // Query strings, fragments, form bodies.
      {"https://h/p?code=1&client_secret=s3&state=z", "https://h/p?code=1&client_secret=***&state=z"},
      {"https://h/cb#access_token=frag&state=s1", "https://h/cb#access_token=***&state=s1"},
      {"username=bob&password=p%40ss&remember=1", "username=bob&password=***&remember=1"},
      // Nothing secret: unchanged.
      {"INVITE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n\r\nv=0", "INVITE sip:bob@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n\r\nv=0"},
      {"the token was refused", "the token was refused"},
      {"", ""},
  };
  for (const form& f : forms) EXPECT_EQ(masked(f.in), f.out) << f.in;
}

TEST(MaskSecrets, UnfinishedTextIsMaskedToItsEnd) {
  EXPECT_EQ(masked("{\"token\":\"abc"), "{\"token\":\"***");
  EXPECT_EQ(masked("<password>abc"), "<password>***");
  EXPECT_EQ(masked("password="), "password=");
  EXPECT_EQ(masked("<token secure=\"1"), "<token secure=\"1");
}

TEST(MaskSecrets, TheShortFormShowsFourCharacters) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"abcdefgh", "abcd***"}, {"abcd", "***"}, {"ab", "***"}, {"", "***"}, {"\xc3\xa9t\xc3\xa9s!", "\xc3\xa9t\xc3\xa9s***"}};
  for (const auto& c : cases) EXPECT_EQ(std::string(Softphone::maskShort(c.in).view()), c.out) << c.in;
}

}  // namespace
