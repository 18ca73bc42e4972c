// Request descriptions read from a group of account keys.
#include <gtest/gtest.h>

#include <string>

#include "RequestSettings.h"
#include "kivo_xml_parser.h"

namespace {

using Softphone::WebService::RequestSettings;

TEST(WebServiceRequestSettings, KeysOfAPrefixAreReadAndNormalised) {
  struct row {
    const char* children;
    int32_t method;
    const char* content_type;
    uint32_t timeout;
    int32_t logging;
    bool has_url, uses_account, uses_sso;
  } rows[] = {
      {"<smsUrl>https://h/%account[username]%</smsUrl><smsPostData>a=1</smsPostData>", RequestSettings::Post,
       "application/x-www-form-urlencoded", 0, RequestSettings::None, true, true, false},
      {"<SMSURL>https://h/</SMSURL><smsMethod>PaTcH</smsMethod><smsTimeout>15</smsTimeout>"
       "<smsLogging>includeresponse</smsLogging><smsContentType>application/json</smsContentType>"
       "<smsCustomHeaders>X-T: %ssoToken%</smsCustomHeaders>",
       RequestSettings::Patch, "application/json", 15, RequestSettings::IncludeResponse, true, false, true},
      {"<smsUrl>https://h/</smsUrl><smsUrl>https://second/</smsUrl><smsMethod>fetch</smsMethod>"
       "<smsTimeout>-3</smsTimeout><smsLogging>FULL</smsLogging>",
       RequestSettings::Get, "application/x-www-form-urlencoded", 0, RequestSettings::Full, true, false, false},
      // Without a URL nothing is configured, whatever else the group holds.
      {"<smsPostData>%account[password]%</smsPostData><otherUrl>https://h/</otherUrl>", RequestSettings::Invalid,
       "application/x-www-form-urlencoded", 0, RequestSettings::None, false, false, false},
      {"<smsUrl>u</smsUrl><smsAuthPassword>%account[password]%</smsAuthPassword><smsTimeout>4294967296</smsTimeout>",
       RequestSettings::Get, "application/x-www-form-urlencoded", 0, RequestSettings::None, true, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.children);
    kivo::xml::tree account;
    ASSERT_TRUE(kivo::xml::parse(account, std::string("<account>") + r.children + "</account>"));
    const RequestSettings s = RequestSettings::fromKeys(account, "sms");
    EXPECT_EQ(int32_t(s.Method), r.method);
    EXPECT_EQ(std::string(s.ContentType.view()), r.content_type);
    EXPECT_EQ(s.Timeout, r.timeout);
    EXPECT_EQ(int32_t(s.Logging), r.logging);
    EXPECT_EQ(s.hasUrl, r.has_url);
    EXPECT_EQ(s.usesAccount(), r.uses_account);
    EXPECT_EQ(s.usesSsoToken(), r.uses_sso);
  }
  EXPECT_EQ(std::string(RequestSettings::fromKeys(kivo::xml::tree(), "x").Url.view()), "");
  const RequestSettings plain(kivo::string_ref("https://h/file"));
  EXPECT_EQ(int32_t(plain.Method), RequestSettings::Get);
  EXPECT_TRUE(plain.hasUrl);
  for (int32_t m : {0, 1, 6, 7, -1})
    EXPECT_EQ(std::string(RequestSettings::methodName(m).data(), size_t(RequestSettings::methodName(m).count())),
              m == 0 ? "invalid" : m == 1 ? "get" : m == 6 ? "patch" : "<invalid>");
}

}  // namespace
