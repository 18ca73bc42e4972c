#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "DesktopKeys.h"
#include "FakeAccountServices.h"
#include "RtpSettings.h"
#include "Settings.h"
#include "SuiteNames.h"
#include "kivo_net_tls_options.h"
#include "platform/clock.h"
#include "prefs_test_support.h"

using namespace PreferenceKeys;
using namespace prefs_test;

namespace {

enum class Kind { none, set, list, enumeration };

struct Row {
  const char* name;
  const char* type;
  const char* defaultText;  // nullptr: computed when the set is built
  bool readOnly;
  Kind validator;
  std::vector<const char*> allowed;
};

// Every key of the engine key set: name, type, default text, read-only,
// and the allowed values of its validator.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
    {"showGSMButton", "bool", "off", false, Kind::none, {}},
    {"webAccessEnabled", "bool", "off", false, Kind::none, {}},
    {"recordAllCalls", "bool", "off", false, Kind::none, {}},
    {"recordMultichannel", "bool", "off", false, Kind::none, {}},
    {"sipTrafficLogging", "bool", "off", false, Kind::none, {}},
    {"sipMessageCapture", "bool", "off", false, Kind::none, {}},
    {"echoSuppressionEnabled", "bool", "off", false, Kind::none, {}},
    {"autoSearchContacts", "bool", "off", false, Kind::none, {}},
    {"applicationWindowAlwaysOnTop", "bool", "off", false, Kind::none, {}},
    {"vmButtonAlwaysVisible", "bool", "off", false, Kind::none, {}},
    {"noQuickDial", "bool", "off", false, Kind::none, {}},
    {"eposEnabled", "bool", "off", false, Kind::none, {}},
    {"downloadUpdatesAutomatically", "bool", "off", false, Kind::none, {}},
    {"audioDebug", "bool", "off", false, Kind::none, {}},
    {"saveSoundPreferences", "bool", "off", false, Kind::none, {}},
    {"showIgnoreButtonWithHeadset", "bool", "off", false, Kind::none, {}},
    {"dnd", "bool", "off", false, Kind::none, {}},
    {"supportRemoteControl", "bool", "off", false, Kind::none, {}},
    {"forwardingEnabled", "bool", "off", false, Kind::none, {}},
    {"adhocForwarding", "bool", "off", false, Kind::none, {}},
    {"keyAgreementEnablePreShared", "bool", "off", false, Kind::none, {}},
    {"keyAgreementEnableECC", "bool", "off", false, Kind::none, {}},
    {"noDNSCache", "bool", "off", false, Kind::none, {}},
    {"useLegacyRtpUdpSocket", "bool", "off", false, Kind::none, {}},
    {"bnsIncoming", "bool", "off", false, Kind::none, {}},
    {"bnsOutgoing", "bool", "off", false, Kind::none, {}},
    {"playDTMFEvenIfMuted", "bool", "off", false, Kind::none, {}},
    {"allowWebViewPermissions", "bool", "off", false, Kind::none, {}},
    {"autoSendVideo", "bool", "off", false, Kind::none, {}},
    {"allowAutoAnswer", "bool", "off", false, Kind::none, {}},
    {"musicOnHoldEnabled", "bool", "off", false, Kind::none, {}},
    {"norec", "bool", "off", false, Kind::none, {}},
    {"externalBrowserTab", "bool", "off", false, Kind::none, {}},
    {"networkMeterEnabled", "bool", "off", false, Kind::none, {}},
    {"eulaAgreed", "bool", "off", false, Kind::none, {}},
    {"displayContactsWithoutNumbers", "bool", "off", false, Kind::none, {}},
    {"immediateDnd", "bool", "off", false, Kind::none, {}},
    {"t9ContactsSearch", "bool", "off", false, Kind::none, {}},
    {"followNativeSortOrder", "bool", "off", false, Kind::none, {}},
    {"openLinksInBrowserTab", "bool", "off", false, Kind::none, {}},
    {"collectDiagnosticData", "bool", "off", false, Kind::none, {}},
    {"callBackUsingSameAccount", "bool", "off", false, Kind::none, {}},
    {"quillenSmartContacts", "bool", "off", false, Kind::none, {}},
    {"detectJailbreak", "bool", "off", false, Kind::none, {}},
    {"allowCommandPushes", "bool", "off", false, Kind::none, {}},
    {"messageAutoDeleteEnabled", "bool", "off", false, Kind::none, {}},
    {"messageProtectionEnabled", "bool", "off", false, Kind::none, {}},
    {"conferencingEnabled", "bool", "off", false, Kind::none, {}},
    {"wendixMessagingEnabled", "bool", "off", false, Kind::none, {}},
    {"webviewDebug", "bool", "off", false, Kind::none, {}},
    {"recordWarningBeep", "bool", "on", false, Kind::none, {}},
    {"echoSuppressionForSpeakerEnabled", "bool", "on", false, Kind::none, {}},
    {"echoSuppressionForHandsetEnabled", "bool", "on", false, Kind::none, {}},
    {"showContactsWithoutNumber", "bool", "on", false, Kind::none, {}},
    {"supportBluetooth", "bool", "on", false, Kind::none, {}},
    {"headsetIntegrationEnabled", "bool", "on", false, Kind::none, {}},
    {"useBNAFirst", "bool", "on", false, Kind::none, {}},
    {"audioClient2Features", "bool", "on", false, Kind::none, {}},
    {"useAudioCategories", "bool", "on", false, Kind::none, {}},
    {"setAsDefaultCallingApp", "bool", "on", false, Kind::none, {}},
    {"autoAcceptTransfers", "bool", "on", false, Kind::none, {}},
    {"showVantrel", "bool", "on", false, Kind::none, {}},
    {"verifyCerts", "bool", "on", false, Kind::none, {}},
    {"preferBase256Sas", "bool", "on", false, Kind::none, {}},
    {"videoSpeakerMode", "bool", "on", false, Kind::none, {}},
    {"autoReceiveVideo", "bool", "on", false, Kind::none, {}},
    {"useSecureStorage", "bool", "on", false, Kind::none, {}},
    {"allowCallsWithoutMicrophone", "bool", "on", false, Kind::none, {}},
    {"vibrateDuringRinging", "bool", "on", false, Kind::none, {}},
    {"showGsmCallOption", "bool", "on", false, Kind::none, {}},
    {"allowUserToEditThemes", "bool", "on", false, Kind::none, {}},
    {"allowDoubleTapToAnswer", "bool", "on", false, Kind::none, {}},
    {"incomingEventsUpdateStreamParty", "bool", "on", false, Kind::none, {}},
    {"showSendLogToVantrel", "bool", "on", false, Kind::none, {}},
    {"smartContactsPermitted", "bool", "on", false, Kind::none, {}},
    {"collectCrashLogs", "bool", "on", false, Kind::none, {}},
    {"showMissedCallNotifications", "bool", "on", false, Kind::none, {}},
    {"talkTimeMonth", "int", "-1", false, Kind::none, {}},
    {"deleteRecordedAudioAfterWeeks", "int", "0", false, Kind::none, {}},
    {"totalTalkTimeInSeconds", "int", "0", false, Kind::none, {}},
    {"prevMonthTalkTimeInSeconds", "int", "0", false, Kind::none, {}},
    {"thisMonthTalkTimeInSeconds", "int", "0", false, Kind::none, {}},
    {"prevMonthCallCount", "int", "0", false, Kind::none, {}},
    {"thisMonthCallCount", "int", "0", false, Kind::none, {}},
    {"totalCallCount", "int", "0", false, Kind::none, {}},
    {"sipTosByte", "int", "0", false, Kind::none, {}},
    {"audioPacketFragmentation", "int", "0", false, Kind::none, {}},
    {"lastMigr", "int", "0", false, Kind::none, {}},
    {"networkMeterCheckInterval", "int", "0", false, Kind::none, {}},
    {"curContactIndexVersion", "int", "0", false, Kind::none, {}},
    {"holdBtnTimeout", "int", "1", false, Kind::none, {}},
    {"volumeBoostMicrophone", "int", "1", false, Kind::none, {}},
    {"volumeBoostPlayback", "int", "1", false, Kind::none, {}},
    {"rfc2833EventEndFrames", "int", "1", false, Kind::none, {}},
    {"locationPolicyIntervalSeconds", "int", "2", false, Kind::none, {}},
    {"minNumberSuffixForContactMatch", "int", "9", false, Kind::none, {}},
    {"keypadVolume", "int", "10", false, Kind::none, {}},
    {"zrtpMaxRetransmissionCount", "int", "10", false, Kind::none, {}},
    {"zrtProtocolTimeout", "int", "15", false, Kind::none, {}},
    {"maxActiveSipSubscribeTransactions", "int", "15", false, Kind::none, {}},
    {"networkMeterPacketCount", "int", "25", false, Kind::none, {}},
    {"diagnosticRecSavePeriodInSec", "int", "60", false, Kind::none, {}},
    {"regLocationPolicyIntervalSeconds", "int", "60", false, Kind::none, {}},
    {"volumePlayback", "int", "100", false, Kind::none, {}},
    {"volumeRingtone", "int", "100", false, Kind::none, {}},
    {"volumeMicrophone", "int", "100", false, Kind::none, {}},
    {"audioBufferDurationCapture", "int", "100", false, Kind::none, {}},
    {"rtcpTosByte", "int", "104", false, Kind::none, {}},
    {"videoRtpTosByte", "int", "136", false, Kind::none, {}},
    {"rtpTosByte", "int", "184", false, Kind::none, {}},
    {"dtmfGap", "int", "125", false, Kind::none, {}},
    {"dtmfDuration", "int", "250", false, Kind::none, {}},
    {"dtmfPause", "int", "1000", false, Kind::none, {}},
    {"networkMeterTime", "int", "1000", false, Kind::none, {}},
    {"dtmfAmplitude", "int", "8192", false, Kind::none, {}},
    {"networkMeterGracefulTime", "int", "500", false, Kind::none, {}},
    {"minRsaKeySize", "int", "1024", false, Kind::none, {}},
    {"minDhKeySize", "int", "1024", false, Kind::none, {}},
    {"genericSmsFetchInterval", "int", "8000", false, Kind::none, {}},
    {"genericSmsFetchInBackgroundInterval", "int", "30000", false, Kind::none, {}},
    {"recordingOpusBitrate", "int", "65536", false, Kind::none, {}},
    {"maxApplicationLogSize", "int", "4194304", false, Kind::none, {}},
    {"webAccessPort", "uint", "6051", false, Kind::none, {}},
    {"eposPort", "ushort", "8001", false, Kind::none, {}},
    {"agcf", "float", "1.000000", false, Kind::none, {}},
    {"locationPermissionText", "string", "", false, Kind::none, {}},
    {"lastDialedUri", "string", "", false, Kind::none, {}},
    {"nrTestingNumber", "string", "", false, Kind::none, {}},
    {"countryCode", "string", "", false, Kind::none, {}},
    {"areaCode", "string", "", false, Kind::none, {}},
    {"ringTone", "string", "", false, Kind::none, {}},
    {"preferredInputDeviceUid", "string", "", false, Kind::none, {}},
    {"preferredInputDeviceName", "string", "", false, Kind::none, {}},
    {"preferredOutputDeviceUid", "string", "", false, Kind::none, {}},
    {"preferredOutputDeviceName", "string", "", false, Kind::none, {}},
    {"preferredRingtoneDeviceUid", "string", "", false, Kind::none, {}},
    {"preferredRingtoneDeviceName", "string", "", false, Kind::none, {}},
    {"whitelabelUpdaterCheckUrl", "string", "", false, Kind::none, {}},
    {"whitelabelUpdaterDownloadUrl", "string", "", false, Kind::none, {}},
    {"genericUpdaterCheckUrl", "string", "", false, Kind::none, {}},
    {"genericUpdaterDownloadUrl", "string", "", false, Kind::none, {}},
    {"welcomeWizardVersion", "string", "", false, Kind::none, {}},
    {"upgradeURLs", "string", "", false, Kind::none, {}},
    {"upgradeCheckHours", "string", "", false, Kind::none, {}},
    {"tabOrder2", "string", "", false, Kind::none, {}},
    {"messagingContactFilters", "string", "", false, Kind::none, {}},
    {"webUserAgent", "string", "", false, Kind::none, {}},
    {"contactListDialActions", "string", "", false, Kind::none, {}},
    {"contactListDialActionsSmart", "string", "", false, Kind::none, {}},
    {"userAgentOverride", "string", "", false, Kind::none, {}},
    {"forwardingNumber", "string", "", false, Kind::none, {}},
    {"gsmInterruptionTone", "string", "", false, Kind::none, {}},
    {"callInterceptPrefix", "string", "", false, Kind::none, {}},
    {"mohTone", "string", "", false, Kind::none, {}},
    {"iddPrefix", "string", "", false, Kind::none, {}},
    {"allowedWiFiSSIDs", "string", "", false, Kind::none, {}},
    {"disallowedWifiSsids", "string", "", false, Kind::none, {}},
    {"trustedRootCerts", "string", "", false, Kind::none, {}},
    {"customDnsServers", "string", "", false, Kind::none, {}},
    {"contactStorageLocale", "string", "", false, Kind::none, {}},
    {"ssoHost", "string", "", false, Kind::none, {}},
    {"lastKnownSsoToken", "string", "", false, Kind::none, {}},
    {"contactSyncHost", "string", "", false, Kind::none, {}},
    {"contactIndexChecksum", "string", "", false, Kind::none, {}},
    {"lastKnownContactSources", "string", "", false, Kind::none, {}},
    {"defaultUriDialAction", "string", "", false, Kind::none, {}},
    {"conferencingUIHost", "string", "", false, Kind::none, {}},
    {"wendixMessagingUIHost", "string", "", false, Kind::none, {}},
    {"conferencingManagementHost", "string", "", false, Kind::none, {}},
    {"wendixMessagingManagementHost", "string", "", false, Kind::none, {}},
    {"conferencingType", "string", "", false, Kind::none, {}},
    {"conferencingRegion", "string", "", false, Kind::none, {}},
    {"webAccessPIN", "string", "2953", false, Kind::none, {}},
    {"initialTab", "string", "Keypad", false, Kind::none, {}},
    {"genericUpdaterMode", "string", "disabled", false, Kind::none, {}},
    {"webviewNavBarActions", "string", "back,next,refresh,home", false, Kind::none, {}},
    {"activeCallsSectionOrder", "string", "active,onHold,incoming,transfer", false, Kind::none, {}},
    {"initialWizardSteps", "string", "EULA,DefaultApplication,LocationPermission,MicrophonePermission,CameraPermission,ScreenSharingPermission,NotificationPermission,ContactsPermission,BluetoothPermission", false, Kind::none, {}},
    {"contactDetailDialActions", "string", "voiceCall,videoCall,text", false, Kind::none, {}},
    {"contactDetailDialActionsSmart", "string", "voiceCall,videoCall,text", false, Kind::none, {}},
    {"minTlsVersion", "string", "1.0", false, Kind::none, {}},
    {"maxTlsVersion", "string", "1.2", false, Kind::none, {}},
    {"minDtlsVersion", "string", "1.0", false, Kind::none, {}},
    {"maxDtlsVersion", "string", "1.2", false, Kind::none, {}},
    {"contactMatchOrder", "string", "contacts,smartContacts,buddies,qd,displayName", false, Kind::none, {}},
    {"recordingStorage", "string", "%recording(external)%", false, Kind::none, {}},
    {"rejectHereCode", "string", "486", false, Kind::none, {}},
    {"rejectHerePhrase", "string", "Busy Here", false, Kind::none, {}},
    {"rejectEverywhereCode", "string", "603", false, Kind::none, {}},
    {"rejectEverywherePhrase", "string", "Decline", false, Kind::none, {}},
    {"networkConstraint", "string", "unspecified", false, Kind::none, {}},
    {"networkMeterStun", "string", "stun.vantrel.example", false, Kind::none, {}},
    {"jitsiMeetUrlScheme", "string", "meet.vantrel.example", false, Kind::none, {}},
    {"jitsiMeetConferenceActivityType", "string", "vantrel.JitsiMeet.conference", false, Kind::none, {}},
    {"locationPolicy", "string", "none", false, Kind::list, {"required", "optionalWithWait", "optional", "none"}},
    {"regLocationPolicy", "string", "none", false, Kind::list, {"required", "optionalWithWait", "optional", "none"}},
    {"wo", "string", "off", false, Kind::set, {"prefer3G", "on", "off"}},
    {"whitelabelUpdaterMode", "string", "disabled", false, Kind::set, {"enabled", "notifyNewVersionOnly", "disabled"}},
    {"webviewNavBarMode", "string", "off", false, Kind::list, {"sticky", "revealing", "off"}},
    {"incomingCallDisplayMode", "string", "all", false, Kind::list, {"none", "notification", "all"}},
    {"zrtpAcceptableSecurityLevel", "string", "high", false, Kind::set, {"custom", "ultra", "high", "low"}},
    {"pgMode", "string", "always", false, Kind::set, {"off", "idle", "always"}},
    {"gsmCallInterruptionBehavior", "string", "hold", false, Kind::set, {"message", "silentHold", "holdWithMusic", "music", "hold", "none"}},
    {"sipCallInterruptionBehavior", "string", "none", false, Kind::set, {"reject", "none"}},
    {"gsmInterruptionEvent", "string", "ringing", false, Kind::set, {"answered", "ringing"}},
    {"smartContactsVideoFilter", "string", "smartOnly", false, Kind::set, {"allowAll", "excludeLong", "smartOnly"}},
    {"invitationMode", "string", "none", false, Kind::set, {"sms", "none"}},
    {"showSmsTab", "string", "auto", false, Kind::set, {"always", "never", "auto"}},
    {"contactSourceType", "string", "ab", false, Kind::list, {"broadsoft", "google", "office365", "ws", "dav", "mockup", "ab"}},
    {"contactSortOrder", "string", "firstLast", false, Kind::set, {"firstLast", "lastFirst"}},
    {"syncContactSources", "string", "", false, Kind::list, {"google", "office365", "ws", "dav", "mockup", "ab"}},
    {"networkChangeResetStrategy", "string", "if_needed", false, Kind::set, {"always", "if_different", "if_needed"}},
    {"recordingFormat", "string", "ulaw", false, Kind::set, {"opus", "pcm16", "ulaw"}},
    {"tlsEnabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"tlsDisabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"tlsEnabledNamedEllipticCurves", "string", nullptr, false, Kind::none, {}},
    {"tlsDisabledNamedEllipticCurves", "string", nullptr, false, Kind::none, {}},
    {"sdesEnabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"sdesDisabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"dtlsEnabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"dtlsDisabledCipherSuites", "string", nullptr, false, Kind::none, {}},
    {"dtlsEnabledNamedEllipticCurves", "string", nullptr, false, Kind::none, {}},
    {"dtlsDisabledNamedEllipticCurves", "string", nullptr, false, Kind::none, {}},
    {"zrtpEnabledKeyAgreements", "string", nullptr, false, Kind::none, {}},
    {"zrtpDisabledKeyAgreements", "string", nullptr, false, Kind::none, {}},
    {"zrtpEnabledAuthentications", "string", nullptr, false, Kind::none, {}},
    {"zrtpDisabledAuthentications", "string", nullptr, false, Kind::none, {}},
    {"zrtpEnabledCiphers", "string", nullptr, false, Kind::none, {}},
    {"zrtpDisabledCiphers", "string", nullptr, false, Kind::none, {}},
    {"instSalt", "string", nullptr, false, Kind::none, {}},
    {"quickdialMode", "QuickdialMode", "editable", false, Kind::enumeration, {"disabled", "readOnly", "blfReadOnly", "editable"}},
    {"icm", "IncomingCallsMode", "push", false, Kind::set, {"push", "keepAwake", "off", "localPush"}},
    {"ringerSettingOverride", "RingerSetting", "11", false, Kind::none, {}},
    {"dialActionOnTap", "DialActionId", "autoCall", false, Kind::none, {}},
    {"dialActionOnDoubleTap", "DialActionId", "off", false, Kind::none, {}},
    {"dialActionOnLongPress", "DialActionId", "options", false, Kind::none, {}},
    {"messageActionOnTap", "DialActionId", "text", false, Kind::none, {}},
    {"messageActionOnDoubleTap", "DialActionId", "off", false, Kind::none, {}},
    {"messageActionOnLongPress", "DialActionId", "options", false, Kind::none, {}},
    {"gsmDialActionOnTap", "DialActionId", "gsmCall", false, Kind::none, {}},
    {"gsmDialActionOnDoubleTap", "DialActionId", "off", false, Kind::none, {}},
    {"gsmDialActionOnLongPress", "DialActionId", "gsmOptions", false, Kind::none, {}},
    {"doNotDisturb", "xml", "<doNotDisturb/>", false, Kind::none, {}},
    {"gsmInterruptionMsg", "path", "", false, Kind::none, {}},
    {"mohFile", "path", "", false, Kind::none, {}},
    {"vmcheck", "bool", "off", true, Kind::none, {}},
    {"noFlags", "bool", "off", true, Kind::none, {}},
    {"pelcorDisabled", "bool", "off", true, Kind::none, {}},
    {"isBusiness", "bool", "off", true, Kind::none, {}},
    {"rateAppEnabled", "bool", "off", true, Kind::none, {}},
    {"sendReachabilityStatusHeader", "bool", "off", true, Kind::none, {}},
    {"showDialerCallButtonAnimation", "bool", "off", true, Kind::none, {}},
    {"enableContactIndexLogging", "bool", "off", true, Kind::none, {}},
    {"pushNotificationsEnabled", "bool", "on", true, Kind::none, {}},
    {"retryAfterForbidden", "bool", "on", true, Kind::none, {}},
    {"useLegacyStream", "bool", "on", true, Kind::none, {}},
    {"showImmediateDnd", "bool", "on", true, Kind::none, {}},
    {"allowNativeContacts", "bool", "on", true, Kind::none, {}},
    {"longPress1CallsVoicemail", "bool", "on", true, Kind::none, {}},
    {"maxNumberOfConcurrentCalls", "int", "0", true, Kind::none, {}},
    {"rateAfterCallCount", "int", "10", true, Kind::none, {}},
    {"maxAccounts", "int", "65535", true, Kind::none, {}},
    {"reqContactIndexVersion", "int", "3", true, Kind::none, {}},
    {"pushAppIdPrefix", "string", "", true, Kind::none, {}},
    {"activationCode", "string", "", true, Kind::none, {}},
    {"sentryDsn", "string", "", true, Kind::none, {}},
    {"eulaUrl", "string", "", true, Kind::none, {}},
    {"editNumberField", "string", "", true, Kind::none, {}},
    {"peekPasswordOption", "string", "", true, Kind::none, {}},
    {"allCodecs", "string", "0,8,9,3,102,18,103,109", true, Kind::none, {}},
    {"allVideoCodecs", "string", "99,108", true, Kind::none, {}},
    {"historyStorageType", "string", "sql", true, Kind::none, {}},
    {"providerAPI", "string", "https://providers.vantrel.example/api", true, Kind::none, {}},
    {"defaultCC", "string", nullptr, true, Kind::none, {}},
    {"iddFormattingMap", "small_string_map", "%2B=1%00%00;", true, Kind::none, {}},
    {"bsftContactsRefresh", "int", "3600", false, Kind::none, {}},
    {"callRecordingsUploaderUrl", "string", "", false, Kind::none, {}},
    {"natBridgeReceipt", "blob", "", false, Kind::none, {}},
    {"natBridgeUsername", "string", "", false, Kind::none, {}},
    {"natBridgePassword", "string", "", false, Kind::none, {}},
    {"cardDavUsername", "string", "", false, Kind::none, {}},
    {"cardDavPassword", "string", "", false, Kind::none, {}},
    {"cardDavPrincipalUrl", "string", "", false, Kind::none, {}},
    {"cardDavRefresh", "int", "180", false, Kind::none, {}},
    {"wsContactsUrl", "string", "", false, Kind::none, {}},
    {"wsContactsMethod", "string", "", false, Kind::set, {"", "GET", "POST"}},
    {"wsContactsPostData", "string", "", false, Kind::none, {}},
    {"wsContactsContentType", "string", "", false, Kind::none, {}},
    {"wsContactsCustomHeaders", "string", "", false, Kind::none, {}},
    {"wsContactsAuthUsername", "string", "", false, Kind::none, {}},
    {"wsContactsAuthPassword", "string", "", false, Kind::none, {}},
    {"wsContactsBadTokenStatusCode", "string", "", false, Kind::none, {}},
    {"wsContactsTimeout", "int", "0", false, Kind::none, {}},
    {"wsContactsXPath", "string", "", false, Kind::none, {}},
    {"wsContactNodeName", "string", "contact", false, Kind::none, {}},
    {"wsContactsKeywordMapping", "string", "", false, Kind::none, {}},
    {"wsContactsRefresh", "int", "180", false, Kind::none, {}},
    {"wsContactsLogging", "bool", "off", false, Kind::none, {}},
    {"office365ClientId", "string", "3c1d8e52-a07f-4b19-9e64-d2f05c7ab83e", false, Kind::none, {}},
    {"office365RedirectUrl", "string", "office365contactsync://oauth2/callback", false, Kind::none, {}},
    {"office365AuthorizationCode", "string", "", false, Kind::none, {}},
    {"office365AccessToken", "string", "", false, Kind::none, {}},
    {"office365RefreshToken", "string", "", false, Kind::none, {}},
    {"office365AccessTokenExpiry", "double", "0.000000", false, Kind::none, {}},
    {"office365Refresh", "int", "3600", false, Kind::none, {}},
    {"office365AskForLogin", "bool", "off", false, Kind::none, {}},
    {"office365IsCloned", "bool", "off", false, Kind::none, {}},
    {"office365ContactsDeltaUpdateToken", "small_string_map", "", false, Kind::none, {}},
    {"office365CalendarEventsDeltaUpdateToken", "small_string_map", "", false, Kind::none, {}},
    {"googleClientId", "string", "415093827761-qk2wtz8hnb3xv0mlpe6ajd5cyrsgfo9u.apps.googleusercontent.com", false, Kind::none, {}},
    {"googleRedirectUrl", "string", "com.googleusercontent.apps.415093827761-qk2wtz8hnb3xv0mlpe6ajd5cyrsgfo9u:/oauth2/callback", false, Kind::none, {}},
    {"googleAuthorizationCode", "string", "", false, Kind::none, {}},
    {"googleCodeVerifier", "string", "", false, Kind::none, {}},
    {"googleClientSecret", "string", "", false, Kind::none, {}},
    {"googleAccessToken", "string", "", false, Kind::none, {}},
    {"googleRefreshToken", "string", "", false, Kind::none, {}},
    {"googleAccessTokenExpiry", "double", "0.000000", false, Kind::none, {}},
    {"googleRefresh", "int", "3600", false, Kind::none, {}},
    {"googleAskForLogin", "bool", "off", false, Kind::none, {}},
    {"blfContactsEnabled", "bool", "off", false, Kind::none, {}},
    {"enableBlfLogging", "bool", "off", false, Kind::none, {}},
    {"globalExtProvUrl", "string", "", false, Kind::none, {}},
    {"globalExtProvMethod", "string", "", false, Kind::set, {"", "GET", "POST"}},
    {"globalExtProvPostData", "string", "", false, Kind::none, {}},
    {"globalExtProvContentType", "string", "", false, Kind::none, {}},
    {"globalExtProvCustomHeaders", "string", "", false, Kind::none, {}},
    {"globalExtProvAuthUsername", "string", "", false, Kind::none, {}},
    {"globalExtProvAuthPassword", "string", "", false, Kind::none, {}},
    {"globalExtProvTimeout", "int", "30", false, Kind::none, {}},
    {"callTone", "string", "", false, Kind::none, {}},
    {"textTone", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointUrl", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointMethod", "string", "", false, Kind::set, {"", "GET", "POST"}},
    {"msgActivationEndpointPostData", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointContentType", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointCustomHeaders", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointAuthUsername", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointAuthPassword", "string", "", false, Kind::none, {}},
    {"msgActivationEndpointTimeout", "int", "30", false, Kind::none, {}},
    {"msgActivationPageUrl", "string", "", false, Kind::none, {}},
    {"msgActivationState", "string", "disabled", false, Kind::set, {"disabled", "active", "inactive"}},
    {"localPelcorListeningPort", "int", "4998", false, Kind::none, {}},
    {"localPelcorHttpListeningPort", "int", "5000", false, Kind::none, {}},
    {"localPelcorCommProtectionKey", "blob", "", false, Kind::none, {}},
  };
  return rows;
}

// Sets one environment variable for a scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
    tzset();
  }
  ~EnvScope() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string joined(const kivo::array<kivo::network::tls_options::entry>& list, bool enabled) {
  std::string out;
  for (const auto& e : list)
    if (e.enabled_by_default == enabled) out += (out.empty() ? "" : ",") + str(e.name.ref());
  return out;
}

}  // namespace

TEST(KeySet, EveryKeyWithItsTypeDefaultAndNameUniqueIgnoringCase) {
  MemoryContainer c;
  KeysBase keys(c);
  ASSERT_EQ(table().size(), 344u);
  EXPECT_EQ(c.keyCount(), 344);
  std::set<std::string> folded;
  for (const Row& r : table()) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(folded.insert(lower(r.name)).second);
    BasicKey* k = c.findKey(r.name);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(str(k->getTypeName()), r.type);
    EXPECT_EQ(k->isReadOnly(), r.readOnly);
    if (r.defaultText) {
      EXPECT_EQ(str(k->getDefaultValue().ref()), r.defaultText);
    }
  }
  Keys desktop(c);
  EXPECT_EQ(c.keyCount(), 365);
  EXPECT_EQ(str(desktop.aecType.getDefaultValue().ref()), "AEC3");
  EXPECT_EQ(str(desktop.msSoundCardI2OLatency.getDefaultValue().ref()), "30");
}

TEST(KeySet, ProvisionedValuesOutsideAKeysVocabularyAreIgnored) {
  MemoryContainer c;
  KeysBase keys(c);
  int checked = 0;
  for (const Row& r : table()) {
    if (r.validator == Kind::none) continue;
    SCOPED_TRACE(r.name);
    ++checked;
    BasicKey& k = *c.findKey(r.name);
    for (const char* value : r.allowed) {
      EXPECT_TRUE(k.isValid(value)) << value;
      k.setValueFromString(value);
      EXPECT_EQ(str(k.getValueAsString().ref()), value);
    }
    const std::string before = str(k.getValueAsString().ref());
    for (const char* bad : {"bogus", "PUT", "auto", "enabled", "a,,b"}) {
      if (std::find_if(r.allowed.begin(), r.allowed.end(), [&](const char* a) { return std::string(a) == bad; }) !=
          r.allowed.end())
        continue;
      EXPECT_FALSE(k.isValid(bad)) << bad;
      k.setValueFromString(bad);
      EXPECT_EQ(str(k.getValueAsString().ref()), before);
    }
    // Exact comparison, except the enumeration's names.
    const std::string upper = [&] {
      std::string u = r.allowed.back();
      for (char& ch : u) ch = char(std::toupper(static_cast<unsigned char>(ch)));
      return u;
    }();
    if (upper != r.allowed.back()) {
      EXPECT_EQ(k.isValid(upper.c_str()), r.validator == Kind::enumeration) << upper;
    }
    if (r.validator == Kind::list) {
      EXPECT_TRUE(k.isValid(""));
      const std::string two = std::string(" ") + r.allowed[0] + " , " + r.allowed.back() + " ";
      EXPECT_TRUE(k.isValid(two.c_str())) << two;
      const std::string gap = std::string(r.allowed[0]) + ",," + r.allowed.back();
      EXPECT_FALSE(k.isValid(gap.c_str())) << gap;
    }
  }
  EXPECT_EQ(checked, 25);
  // The incoming-calls mode names "auto" too, but provisioning may not choose it.
  EXPECT_FALSE(keys.icm.isValid("auto"));
  EXPECT_TRUE(keys.globalExtProv.method.isValid(""));
  EXPECT_FALSE(keys.globalExtProv.method.isValid("post"));
}

TEST(KeySet, ComputedDefaults) {
  MemoryContainer c;
  std::string salt;
  {
    EnvScope lang("LANG", "de_AT.UTF-8"), all("LC_ALL", nullptr), address("LC_ADDRESS", nullptr);
    KeysBase keys(c);
    EXPECT_EQ(str(keys.defaultCC.getValueAsString().ref()), "43");
    salt = str(keys.instSalt.getDefaultValue().ref());
    EXPECT_EQ(salt.size(), 16u);
  }
  {
    EnvScope lang("LANG", "C"), all("LC_ALL", nullptr), address("LC_ADDRESS", nullptr);
    KeysBase keys(c);
    EXPECT_EQ(keys.defaultCC.getValueAsString().size(), 0);
    EXPECT_NE(str(keys.instSalt.getDefaultValue().ref()), salt);

    const kivo::network::tls_options tls;
    EXPECT_EQ(str(keys.tlsEnabledCipherSuites.getDefaultValue().ref()), joined(tls.cipher_suites, true));
    EXPECT_EQ(str(keys.tlsDisabledCipherSuites.getDefaultValue().ref()), joined(tls.cipher_suites, false));
    EXPECT_EQ(str(keys.tlsEnabledNamedEllipticCurves.getDefaultValue().ref()), joined(tls.elliptic_curves, true));
    EXPECT_EQ(str(keys.tlsDisabledNamedEllipticCurves.getDefaultValue().ref()), joined(tls.elliptic_curves, false));
    const Rtp::Settings::Srtp_ srtp;
    EXPECT_EQ(str(keys.sdesEnabledCipherSuites.getDefaultValue().ref()), joined(srtp.Sdes.CipherSuites, true));
    EXPECT_EQ(str(keys.dtlsDisabledCipherSuites.getDefaultValue().ref()), joined(srtp.Dtls.CipherSuites, false));
    EXPECT_EQ(str(keys.dtlsEnabledNamedEllipticCurves.getDefaultValue().ref()),
              joined(srtp.Dtls.TlsOptions.elliptic_curves, true));
    EXPECT_EQ(str(keys.zrtpEnabledKeyAgreements.getDefaultValue().ref()), joined(srtp.Zrtp.KeyAgreements, true));
    EXPECT_EQ(str(keys.zrtpDisabledAuthentications.getDefaultValue().ref()), joined(srtp.Zrtp.Authentications, false));
    EXPECT_EQ(str(keys.zrtpEnabledCiphers.getDefaultValue().ref()), joined(srtp.Zrtp.Ciphers, true));
    EXPECT_NE(str(keys.tlsEnabledCipherSuites.getDefaultValue().ref()).find(','), std::string::npos);
    EXPECT_NE(str(keys.zrtpEnabledKeyAgreements.getDefaultValue().ref()).find("DH_P3072"), std::string::npos)
        << str(keys.zrtpEnabledKeyAgreements.getDefaultValue().ref());
  }
}

TEST(KeySet, ReadOnlyKeysKeepTheirDefaultUntilProvisioningReplacesIt) {
  MemoryContainer c;
  KeysBase keys(c);
  keys.maxAccounts.setValueFromString("3");
  EXPECT_EQ(str(keys.maxAccounts.getValueAsString().ref()), "65535");
  keys.maxAccounts.setDefaultValue("3");
  EXPECT_EQ(keys.maxAccounts.get(), 3);
  EXPECT_EQ(keys.iddFormattingMap.get().size(), 1);
  EXPECT_EQ(str(keys.iddFormattingMap.get().at_index(0).value.ref()), std::string("1\0\0", 3));
  // The built-in web-access password stays a plain setting, the feature off.
  EXPECT_EQ(str(keys.webAccessPIN.getDefaultValue().ref()), "2953");
  EXPECT_FALSE(KeyText<bool>::read(keys.webAccessEnabled.getDefaultValue().ref()));
}

TEST(KeySet, CallCountersRollOnceWhenTheUtcMonthChanges) {
  platform::scoped_virtual_time vt;
  auto at = [&](int64_t unixSeconds) { vt.time().set_realtime_ns(unixSeconds * 1000000000LL); };
  for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    EnvScope tz("TZ", zone);
    MemoryContainer c;
    KeysBase keys(c);
    for (BasicKey* k : {static_cast<BasicKey*>(&keys.talkTimeMonth), static_cast<BasicKey*>(&keys.thisMonthCallCount),
                        static_cast<BasicKey*>(&keys.thisMonthTalkTimeInSeconds), static_cast<BasicKey*>(&keys.prevMonthCallCount),
                        static_cast<BasicKey*>(&keys.prevMonthTalkTimeInSeconds), static_cast<BasicKey*>(&keys.totalCallCount)})
      c.values[str(k->getName())] = str(k->getDefaultValue().ref());

    at(1706702400);  // 2024-01-31 12:00 UTC: already February in Kiritimati, still January in Los Angeles
    keys.rollDailyCounters();
    EXPECT_EQ(c.values["talkTimeMonth"], "1");
    EXPECT_EQ(c.values["prevMonthCallCount"], "0");
    EXPECT_EQ(c.values["thisMonthCallCount"], "0");

    c.values["thisMonthCallCount"] = "7";
    c.values["thisMonthTalkTimeInSeconds"] = "360";
    c.values["totalCallCount"] = "9";
    at(1706745540);  // 2024-01-31 23:59 UTC
    keys.rollDailyCounters();
    EXPECT_EQ(c.values["thisMonthCallCount"], "7");

    at(1706745660);  // 2024-02-01 00:01 UTC
    const int writes = c.writes;
    keys.rollDailyCounters();
    EXPECT_EQ(c.values["talkTimeMonth"], "2");
    EXPECT_EQ(c.values["prevMonthCallCount"], "7");
    EXPECT_EQ(c.values["prevMonthTalkTimeInSeconds"], "360");
    EXPECT_EQ(c.values["thisMonthCallCount"], "0");
    EXPECT_EQ(c.values["thisMonthTalkTimeInSeconds"], "0");
    EXPECT_EQ(c.values["totalCallCount"], "9");
    keys.rollDailyCounters();
    EXPECT_EQ(c.writes, writes + 5);

    // Twelve months on, the month number is the same: nothing moves.
    c.values["thisMonthCallCount"] = "4";
    at(1738368060);  // 2025-02-01 00:01 UTC
    keys.rollDailyCounters();
    EXPECT_EQ(c.values["thisMonthCallCount"], "4");
    // A stored counter that is not a number counts as 0.
    c.values["thisMonthCallCount"] = "x";
    at(1740787260);  // 2025-03-01 00:01 UTC
    keys.rollDailyCounters();
    EXPECT_EQ(c.values["prevMonthCallCount"], "0");
    EXPECT_EQ(c.values["talkTimeMonth"], "3");
  }
}

using KeySetStore = ScratchTest;

TEST_F(KeySetStore, AFirstLoadOfTheDesktopKeySetWritesEveryDefault) {
  fakes::FakeAccountServices services;
  Settings s(kpath(dir), services, "installation");
  Keys keys(s);
  ASSERT_TRUE(s.load());
  EXPECT_TRUE(s.isCreated());
  EXPECT_EQ(s.document()["preferences"].child_count(), 365);
  EXPECT_EQ(str(s.getValue("agcf").ref()), "1.000000");
  EXPECT_EQ(str(s.getValue("iddFormattingMap").ref()), "%2B=1%00%00;");
  EXPECT_EQ(str(s.getValue("doNotDisturb").ref()), "<doNotDisturb/>");
  EXPECT_EQ(str(s.getValue("ringerSettingOverride").ref()), "11");
  EXPECT_EQ(keys.talkTimeMonth.get(), -1);
  EXPECT_EQ(keys.quickdialMode.get().value(), int32_t(Data::QuickdialMode::Editable));
  EXPECT_TRUE(keys.quickdialMode.isValid("READONLY"));
}

TEST(KeySet, SuiteTextsAndAFailingKeyAbortsTheSet) {
  kivo::array<kivo::network::tls_options::entry> list;
  for (const auto& [name, on] : std::vector<std::pair<const char*, bool>>{{"a", true}, {"b", false}, {"c", true}, {"d", false}, {"e", false}}) {
    kivo::network::tls_options::entry e;
    e.name = kivo::string(name);
    e.enabled_by_default = on;
    list.push_back(e);
  }
  EXPECT_EQ(str(Softphone::enabledSuiteNames(list.ref()).ref()), "a,c");
  EXPECT_EQ(str(Softphone::disabledSuiteNames(list.ref(), "").ref()), "b,d,e");
  EXPECT_EQ(str(Softphone::disabledSuiteNames(list.ref(), " d ,,B").ref()), "b,e");
  EXPECT_EQ(str(Softphone::enabledSuiteNames(kivo::array_const_ref<kivo::network::tls_options::entry>()).ref()), "");

  MemoryContainer c;
  c.failAdd = true;
  try {
    KeysBase keys(c);
    ADD_FAILURE() << "no error";
  } catch (const kivo::exception& e) {
    EXPECT_NE(str(e.describe().ref()).find(".. while creating key showGSMButton"), std::string::npos);
  }
}
