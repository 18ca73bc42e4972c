#include "KeyGroups.h"

namespace PreferenceKeys {

namespace {

const kivo::string none;

kivo::string named(kivo::string_ref prefix, const char* suffix) {
  kivo::string name(prefix);
  name.append(suffix);
  return name;
}

}  // namespace

kivo::auto_ptr<KeyValidator> makeMethodValidator() { return makeSetValidator({"", "GET", "POST"}); }

NatBridgeKeys::NatBridgeKeys(Container& c)
    : natBridgeReceipt(c, "natBridgeReceipt", kivo::array<uint8_t>()),
      natBridgeUsername(c, "natBridgeUsername", none),
      natBridgePassword(c, "natBridgePassword", none) {}

CardDavKeys::CardDavKeys(Container& c)
    : cardDavUsername(c, "cardDavUsername", none),
      cardDavPassword(c, "cardDavPassword", none),
      cardDavPrincipalUrl(c, "cardDavPrincipalUrl", none),
      cardDavRefresh(c, "cardDavRefresh", 180) {}

WsContactsKeys::WsContactsKeys(Container& c)
    : wsContactsUrl(c, "wsContactsUrl", none),
      wsContactsMethod(c, "wsContactsMethod", none, makeMethodValidator()),
      wsContactsPostData(c, "wsContactsPostData", none),
      wsContactsContentType(c, "wsContactsContentType", none),
      wsContactsCustomHeaders(c, "wsContactsCustomHeaders", none),
      wsContactsAuthUsername(c, "wsContactsAuthUsername", none),
      wsContactsAuthPassword(c, "wsContactsAuthPassword", none),
      wsContactsBadTokenStatusCode(c, "wsContactsBadTokenStatusCode", none),
      wsContactsTimeout(c, "wsContactsTimeout", 0),
      wsContactsXPath(c, "wsContactsXPath", none),
      wsContactNodeName(c, "wsContactNodeName", kivo::string("contact")),
      wsContactsKeywordMapping(c, "wsContactsKeywordMapping", none),
      wsContactsRefresh(c, "wsContactsRefresh", 180),
      wsContactsLogging(c, "wsContactsLogging", false) {}

Office365Keys::Office365Keys(Container& c)
    : office365ClientId(c, "office365ClientId", kivo::string("3c1d8e52-a07f-4b19-9e64-d2f05c7ab83e")),
      office365RedirectUrl(c, "office365RedirectUrl", kivo::string("office365contactsync://oauth2/callback")),
      office365AuthorizationCode(c, "office365AuthorizationCode", none),
      office365AccessToken(c, "office365AccessToken", none),
      office365RefreshToken(c, "office365RefreshToken", none),
      office365AccessTokenExpiry(c, "office365AccessTokenExpiry", 0.0),
      office365Refresh(c, "office365Refresh", 3600),
      office365AskForLogin(c, "office365AskForLogin", false),
      office365IsCloned(c, "office365IsCloned", false),
      office365ContactsDeltaUpdateToken(c, "office365ContactsDeltaUpdateToken", kivo::small_string_map()),
      office365CalendarEventsDeltaUpdateToken(c, "office365CalendarEventsDeltaUpdateToken", kivo::small_string_map()) {}

GoogleKeys::GoogleKeys(Container& c)
    : googleClientId(c, "googleClientId",
                     kivo::string("415093827761-qk2wtz8hnb3xv0mlpe6ajd5cyrsgfo9u.apps.googleusercontent.com")),
      googleRedirectUrl(c, "googleRedirectUrl",
                        kivo::string("com.googleusercontent.apps.415093827761-qk2wtz8hnb3xv0mlpe6ajd5cyrsgfo9u:/oauth2/"
                                     "callback")),
      googleAuthorizationCode(c, "googleAuthorizationCode", none),
      googleCodeVerifier(c, "googleCodeVerifier", none),
      googleClientSecret(c, "googleClientSecret", none),
      googleAccessToken(c, "googleAccessToken", none),
      googleRefreshToken(c, "googleRefreshToken", none),
      googleAccessTokenExpiry(c, "googleAccessTokenExpiry", 0.0),
      googleRefresh(c, "googleRefresh", 3600),
      googleAskForLogin(c, "googleAskForLogin", false) {}

BlfKeys::BlfKeys(Container& c)
    : blfContactsEnabled(c, "blfContactsEnabled", false), enableBlfLogging(c, "enableBlfLogging", false) {}

WebRequestKeys::WebRequestKeys(Container& c, kivo::string_ref prefix, int32_t timeoutDefault)
    : url(c, named(prefix, "Url").ref(), none),
      method(c, named(prefix, "Method").ref(), none, makeMethodValidator()),
      postData(c, named(prefix, "PostData").ref(), none),
      contentType(c, named(prefix, "ContentType").ref(), none),
      customHeaders(c, named(prefix, "CustomHeaders").ref(), none),
      authUsername(c, named(prefix, "AuthUsername").ref(), none),
      authPassword(c, named(prefix, "AuthPassword").ref(), none),
      timeout(c, named(prefix, "Timeout").ref(), timeoutDefault) {}

TonesKeys::TonesKeys(Container& c) : callTone(c, "callTone", none), textTone(c, "textTone", none) {}

MsgActivationKeys::MsgActivationKeys(Container& c)
    : endpoint(c, "msgActivationEndpoint"),
      msgActivationPageUrl(c, "msgActivationPageUrl", none),
      msgActivationState(c, "msgActivationState", kivo::string("disabled"),
                         makeSetValidator({"disabled", "active", "inactive"})) {}

LocalPelcorKeys::LocalPelcorKeys(Container& c)
    : localPelcorListeningPort(c, "localPelcorListeningPort", 4998),
      localPelcorHttpListeningPort(c, "localPelcorHttpListeningPort", 5000),
      localPelcorCommProtectionKey(c, "localPelcorCommProtectionKey", kivo::array<uint8_t>()) {}

}  // namespace PreferenceKeys
