#pragma once
// The key groups of the engine key set: the preferences of one outside
// integration each (NAT bridge, CardDAV, web-service contacts, Office 365,
// Google, BLF, web requests, tones, messaging activation, the local push
// server). Each group constructs its keys in order and destroys them in
// reverse; the keys register in the container under their names.
#include "BasicKey.h"

namespace PreferenceKeys {

struct NatBridgeKeys {
  explicit NatBridgeKeys(Container& c);
  Key<kivo::array<uint8_t>> natBridgeReceipt;
  Key<kivo::string> natBridgeUsername;
  Key<kivo::string> natBridgePassword;
};

struct CardDavKeys {
  explicit CardDavKeys(Container& c);
  Key<kivo::string> cardDavUsername;
  Key<kivo::string> cardDavPassword;
  Key<kivo::string> cardDavPrincipalUrl;
  Key<int32_t> cardDavRefresh;
};

struct WsContactsKeys {
  explicit WsContactsKeys(Container& c);
  Key<kivo::string> wsContactsUrl;
  Key<kivo::string> wsContactsMethod;
  Key<kivo::string> wsContactsPostData;
  Key<kivo::string> wsContactsContentType;
  Key<kivo::string> wsContactsCustomHeaders;
  Key<kivo::string> wsContactsAuthUsername;
  Key<kivo::string> wsContactsAuthPassword;
  Key<kivo::string> wsContactsBadTokenStatusCode;
  Key<int32_t> wsContactsTimeout;
  Key<kivo::string> wsContactsXPath;
  Key<kivo::string> wsContactNodeName;
  Key<kivo::string> wsContactsKeywordMapping;
  Key<int32_t> wsContactsRefresh;
  Key<bool> wsContactsLogging;
};

struct Office365Keys {
  explicit Office365Keys(Container& c);
  Key<kivo::string> office365ClientId;
  Key<kivo::string> office365RedirectUrl;
  Key<kivo::string> office365AuthorizationCode;
  Key<kivo::string> office365AccessToken;
  Key<kivo::string> office365RefreshToken;
  Key<double> office365AccessTokenExpiry;
  Key<int32_t> office365Refresh;
  Key<bool> office365AskForLogin;
  Key<bool> office365IsCloned;
  Key<kivo::small_string_map> office365ContactsDeltaUpdateToken;
  Key<kivo::small_string_map> office365CalendarEventsDeltaUpdateToken;
};

struct GoogleKeys {
  explicit GoogleKeys(Container& c);
  Key<kivo::string> googleClientId;
  Key<kivo::string> googleRedirectUrl;
  Key<kivo::string> googleAuthorizationCode;
  Key<kivo::string> googleCodeVerifier;
  // The client secret is the provider's contract with the vendor and ships
  // with no build: it comes from provisioning or the outside-party secrets.
  Key<kivo::string> googleClientSecret;
  Key<kivo::string> googleAccessToken;
  Key<kivo::string> googleRefreshToken;
  Key<double> googleAccessTokenExpiry;
  Key<int32_t> googleRefresh;
  Key<bool> googleAskForLogin;
};

struct BlfKeys {
  explicit BlfKeys(Container& c);
  Key<bool> blfContactsEnabled;
  Key<bool> enableBlfLogging;
};

// An outgoing web-service request kept in preferences: eight keys named by a
// prefix and the suffixes "Url", "Method", "PostData", "ContentType",
// "CustomHeaders", "AuthUsername", "AuthPassword" and "Timeout". The method
// is "", "GET" or "POST".
struct WebRequestKeys {
  WebRequestKeys(Container& c, kivo::string_ref prefix, int32_t timeout = 30);
  Key<kivo::string> url;
  Key<kivo::string> method;
  Key<kivo::string> postData;
  Key<kivo::string> contentType;
  Key<kivo::string> customHeaders;
  Key<kivo::string> authUsername;
  Key<kivo::string> authPassword;
  Key<int32_t> timeout;
};

struct TonesKeys {
  explicit TonesKeys(Container& c);
  Key<kivo::string> callTone;
  Key<kivo::string> textTone;
};

struct MsgActivationKeys {
  explicit MsgActivationKeys(Container& c);
  WebRequestKeys endpoint;  // "msgActivationEndpoint..."
  Key<kivo::string> msgActivationPageUrl;
  Key<kivo::string> msgActivationState;
};

struct LocalPelcorKeys {
  explicit LocalPelcorKeys(Container& c);
  Key<int32_t> localPelcorListeningPort;
  Key<int32_t> localPelcorHttpListeningPort;
  Key<kivo::array<uint8_t>> localPelcorCommProtectionKey;
};

// "", "GET" or "POST".
kivo::auto_ptr<KeyValidator> makeMethodValidator();

}  // namespace PreferenceKeys
