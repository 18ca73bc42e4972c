#include "KeysBase.h"

#include "CountryCode.h"
#include "RandomId.h"
#include "RtpSettings.h"
#include "SuiteNames.h"
#include "kivo_net_change_policy.h"
#include "kivo_net_interface_detector.h"
#include "kivo_net_tls_options.h"
#include "kivo_str.h"
#include "kivo_time.h"
#include "kivo_xml_tree.h"

namespace PreferenceKeys {

namespace {

void fromList(kivo::array_const_ref<kivo::network::tls_options::entry> list, kivo::string& enabled,
              kivo::string& disabled) {
  enabled = Softphone::enabledSuiteNames(list);
  disabled = Softphone::disabledSuiteNames(list, kivo::string_ref());
}

// The names of the three reset strategies.
kivo::auto_ptr<SetValidator<>> resetStrategies() {
  using kivo::network::change_policy;
  return makeSetValidator({kivo::network::change_policy_text(change_policy::always),
                           kivo::network::change_policy_text(change_policy::if_different),
                           kivo::network::change_policy_text(change_policy::if_needed)});
}

// The whole text as a decimal integer; 0 for anything else.
int32_t counter(BasicKey& key) { return KeyText<int32_t>::read(key.getValueAsString().ref()); }

}  // namespace

KeysBase::SuiteDefaults::SuiteDefaults() {
  const kivo::network::tls_options tls;
  fromList(tls.cipher_suites.ref(), tlsEnabledCipherSuites, tlsDisabledCipherSuites);
  fromList(tls.elliptic_curves.ref(), tlsEnabledNamedEllipticCurves, tlsDisabledNamedEllipticCurves);
  minRsaKeySize = tls.min_rsa_modulus_size_in_bits_default;
  minDhKeySize = tls.min_dh_modulus_size_in_bits_default;
  const Rtp::Settings::Srtp_ srtp;
  fromList(srtp.Sdes.CipherSuites.ref(), sdesEnabledCipherSuites, sdesDisabledCipherSuites);
  fromList(srtp.Dtls.CipherSuites.ref(), dtlsEnabledCipherSuites, dtlsDisabledCipherSuites);
  fromList(srtp.Dtls.TlsOptions.elliptic_curves.ref(), dtlsEnabledNamedEllipticCurves, dtlsDisabledNamedEllipticCurves);
  fromList(srtp.Zrtp.KeyAgreements.ref(), zrtpEnabledKeyAgreements, zrtpDisabledKeyAgreements);
  fromList(srtp.Zrtp.Authentications.ref(), zrtpEnabledAuthentications, zrtpDisabledAuthentications);
  fromList(srtp.Zrtp.Ciphers.ref(), zrtpEnabledCiphers, zrtpDisabledCiphers);
}

namespace {
// The built-in lists never change: their texts are worked out once.
const KeysBase::SuiteDefaults& suiteDefaults() {
  static const KeysBase::SuiteDefaults texts;
  return texts;
}
}  // namespace

KeysBase::ComputedDefaults::ComputedDefaults()
    : suites(suiteDefaults()),
      instSalt(Softphone::generateRandomId(16)),
      defaultCC(Softphone::Platform::defaultCountryCallingCode()) {}

KeysBase::KeysBase(Container& container)
    : container(container),
      d(),
      showGSMButton(container, "showGSMButton", false),
      webAccessEnabled(container, "webAccessEnabled", false),
      recordAllCalls(container, "recordAllCalls", false),
      recordMultichannel(container, "recordMultichannel", false),
      sipTrafficLogging(container, "sipTrafficLogging", false),
      sipMessageCapture(container, "sipMessageCapture", false),
      echoSuppressionEnabled(container, "echoSuppressionEnabled", false),
      autoSearchContacts(container, "autoSearchContacts", false),
      applicationWindowAlwaysOnTop(container, "applicationWindowAlwaysOnTop", false),
      vmButtonAlwaysVisible(container, "vmButtonAlwaysVisible", false),
      noQuickDial(container, "noQuickDial", false),
      eposEnabled(container, "eposEnabled", false),
      downloadUpdatesAutomatically(container, "downloadUpdatesAutomatically", false),
      audioDebug(container, "audioDebug", false),
      saveSoundPreferences(container, "saveSoundPreferences", false),
      showIgnoreButtonWithHeadset(container, "showIgnoreButtonWithHeadset", false),
      dnd(container, "dnd", false),
      supportRemoteControl(container, "supportRemoteControl", false),
      forwardingEnabled(container, "forwardingEnabled", false),
      adhocForwarding(container, "adhocForwarding", false),
      keyAgreementEnablePreShared(container, "keyAgreementEnablePreShared", false),
      keyAgreementEnableECC(container, "keyAgreementEnableECC", false),
      noDNSCache(container, "noDNSCache", false),
      useLegacyRtpUdpSocket(container, "useLegacyRtpUdpSocket", false),
      bnsIncoming(container, "bnsIncoming", false),
      bnsOutgoing(container, "bnsOutgoing", false),
      playDTMFEvenIfMuted(container, "playDTMFEvenIfMuted", false),
      allowWebViewPermissions(container, "allowWebViewPermissions", false),
      autoSendVideo(container, "autoSendVideo", false),
      allowAutoAnswer(container, "allowAutoAnswer", false),
      musicOnHoldEnabled(container, "musicOnHoldEnabled", false),
      norec(container, "norec", false),
      externalBrowserTab(container, "externalBrowserTab", false),
      networkMeterEnabled(container, "networkMeterEnabled", false),
      eulaAgreed(container, "eulaAgreed", false),
      displayContactsWithoutNumbers(container, "displayContactsWithoutNumbers", false),
      immediateDnd(container, "immediateDnd", false),
      t9ContactsSearch(container, "t9ContactsSearch", false),
      followNativeSortOrder(container, "followNativeSortOrder", false),
      openLinksInBrowserTab(container, "openLinksInBrowserTab", false),
      collectDiagnosticData(container, "collectDiagnosticData", false),
      callBackUsingSameAccount(container, "callBackUsingSameAccount", false),
      quillenSmartContacts(container, "quillenSmartContacts", false),
      detectJailbreak(container, "detectJailbreak", false),
      allowCommandPushes(container, "allowCommandPushes", false),
      messageAutoDeleteEnabled(container, "messageAutoDeleteEnabled", false),
      messageProtectionEnabled(container, "messageProtectionEnabled", false),
      conferencingEnabled(container, "conferencingEnabled", false),
      wendixMessagingEnabled(container, "wendixMessagingEnabled", false),
      webviewDebug(container, "webviewDebug", false),
      recordWarningBeep(container, "recordWarningBeep", true),
      echoSuppressionForSpeakerEnabled(container, "echoSuppressionForSpeakerEnabled", true),
      echoSuppressionForHandsetEnabled(container, "echoSuppressionForHandsetEnabled", true),
      showContactsWithoutNumber(container, "showContactsWithoutNumber", true),
      supportBluetooth(container, "supportBluetooth", true),
      headsetIntegrationEnabled(container, "headsetIntegrationEnabled", true),
      useBNAFirst(container, "useBNAFirst", true),
      audioClient2Features(container, "audioClient2Features", true),
      useAudioCategories(container, "useAudioCategories", true),
      setAsDefaultCallingApp(container, "setAsDefaultCallingApp", true),
      autoAcceptTransfers(container, "autoAcceptTransfers", true),
      showVantrel(container, "showVantrel", true),
      verifyCerts(container, "verifyCerts", true),
      preferBase256Sas(container, "preferBase256Sas", true),
      videoSpeakerMode(container, "videoSpeakerMode", true),
      autoReceiveVideo(container, "autoReceiveVideo", true),
      useSecureStorage(container, "useSecureStorage", true),
      allowCallsWithoutMicrophone(container, "allowCallsWithoutMicrophone", true),
      vibrateDuringRinging(container, "vibrateDuringRinging", true),
      showGsmCallOption(container, "showGsmCallOption", true),
      allowUserToEditThemes(container, "allowUserToEditThemes", true),
      allowDoubleTapToAnswer(container, "allowDoubleTapToAnswer", true),
      incomingEventsUpdateStreamParty(container, "incomingEventsUpdateStreamParty", true),
      showSendLogToVantrel(container, "showSendLogToVantrel", true),
      smartContactsPermitted(container, "smartContactsPermitted", true),
      collectCrashLogs(container, "collectCrashLogs", true),
      showMissedCallNotifications(container, "showMissedCallNotifications", true),
      talkTimeMonth(container, "talkTimeMonth", -1),
      deleteRecordedAudioAfterWeeks(container, "deleteRecordedAudioAfterWeeks", 0),
      totalTalkTimeInSeconds(container, "totalTalkTimeInSeconds", 0),
      prevMonthTalkTimeInSeconds(container, "prevMonthTalkTimeInSeconds", 0),
      thisMonthTalkTimeInSeconds(container, "thisMonthTalkTimeInSeconds", 0),
      prevMonthCallCount(container, "prevMonthCallCount", 0),
      thisMonthCallCount(container, "thisMonthCallCount", 0),
      totalCallCount(container, "totalCallCount", 0),
      sipTosByte(container, "sipTosByte", 0),
      audioPacketFragmentation(container, "audioPacketFragmentation", 0),
      lastMigr(container, "lastMigr", 0),
      networkMeterCheckInterval(container, "networkMeterCheckInterval", 0),
      curContactIndexVersion(container, "curContactIndexVersion", 0),
      holdBtnTimeout(container, "holdBtnTimeout", 1),
      volumeBoostMicrophone(container, "volumeBoostMicrophone", 1),
      volumeBoostPlayback(container, "volumeBoostPlayback", 1),
      rfc2833EventEndFrames(container, "rfc2833EventEndFrames", 1),
      locationPolicyIntervalSeconds(container, "locationPolicyIntervalSeconds", 2),
      minNumberSuffixForContactMatch(container, "minNumberSuffixForContactMatch", 9),
      keypadVolume(container, "keypadVolume", 10),
      zrtpMaxRetransmissionCount(container, "zrtpMaxRetransmissionCount", 10),
      zrtProtocolTimeout(container, "zrtProtocolTimeout", 15),
      maxActiveSipSubscribeTransactions(container, "maxActiveSipSubscribeTransactions", 15),
      networkMeterPacketCount(container, "networkMeterPacketCount", 25),
      diagnosticRecSavePeriodInSec(container, "diagnosticRecSavePeriodInSec", 60),
      regLocationPolicyIntervalSeconds(container, "regLocationPolicyIntervalSeconds", 60),
      volumePlayback(container, "volumePlayback", 100),
      volumeRingtone(container, "volumeRingtone", 100),
      volumeMicrophone(container, "volumeMicrophone", 100),
      audioBufferDurationCapture(container, "audioBufferDurationCapture", 100),
      rtcpTosByte(container, "rtcpTosByte", 104),
      videoRtpTosByte(container, "videoRtpTosByte", 136),
      rtpTosByte(container, "rtpTosByte", 184),
      dtmfGap(container, "dtmfGap", 125),
      dtmfDuration(container, "dtmfDuration", 250),
      dtmfPause(container, "dtmfPause", 1000),
      networkMeterTime(container, "networkMeterTime", 1000),
      dtmfAmplitude(container, "dtmfAmplitude", 8192),
      networkMeterGracefulTime(container, "networkMeterGracefulTime", 500),
      minRsaKeySize(container, "minRsaKeySize", d.suites.minRsaKeySize),
      minDhKeySize(container, "minDhKeySize", d.suites.minDhKeySize),
      genericSmsFetchInterval(container, "genericSmsFetchInterval", 8000),
      genericSmsFetchInBackgroundInterval(container, "genericSmsFetchInBackgroundInterval", 30000),
      recordingOpusBitrate(container, "recordingOpusBitrate", 65536),
      maxApplicationLogSize(container, "maxApplicationLogSize", 4194304),
      webAccessPort(container, "webAccessPort", 6051u),
      eposPort(container, "eposPort", uint16_t(8001)),
      agcf(container, "agcf", 1.0f),
      locationPermissionText(container, "locationPermissionText", kivo::string()),
      lastDialedUri(container, "lastDialedUri", kivo::string()),
      nrTestingNumber(container, "nrTestingNumber", kivo::string()),
      countryCode(container, "countryCode", kivo::string()),
      areaCode(container, "areaCode", kivo::string()),
      ringTone(container, "ringTone", kivo::string()),
      preferredInputDeviceUid(container, "preferredInputDeviceUid", kivo::string()),
      preferredInputDeviceName(container, "preferredInputDeviceName", kivo::string()),
      preferredOutputDeviceUid(container, "preferredOutputDeviceUid", kivo::string()),
      preferredOutputDeviceName(container, "preferredOutputDeviceName", kivo::string()),
      preferredRingtoneDeviceUid(container, "preferredRingtoneDeviceUid", kivo::string()),
      preferredRingtoneDeviceName(container, "preferredRingtoneDeviceName", kivo::string()),
      whitelabelUpdaterCheckUrl(container, "whitelabelUpdaterCheckUrl", kivo::string()),
      whitelabelUpdaterDownloadUrl(container, "whitelabelUpdaterDownloadUrl", kivo::string()),
      genericUpdaterCheckUrl(container, "genericUpdaterCheckUrl", kivo::string()),
      genericUpdaterDownloadUrl(container, "genericUpdaterDownloadUrl", kivo::string()),
      welcomeWizardVersion(container, "welcomeWizardVersion", kivo::string()),
      upgradeURLs(container, "upgradeURLs", kivo::string()),
      upgradeCheckHours(container, "upgradeCheckHours", kivo::string()),
      tabOrder2(container, "tabOrder2", kivo::string()),
      messagingContactFilters(container, "messagingContactFilters", kivo::string()),
      webUserAgent(container, "webUserAgent", kivo::string()),
      contactListDialActions(container, "contactListDialActions", kivo::string()),
      contactListDialActionsSmart(container, "contactListDialActionsSmart", kivo::string()),
      userAgentOverride(container, "userAgentOverride", kivo::string()),
      forwardingNumber(container, "forwardingNumber", kivo::string()),
      gsmInterruptionTone(container, "gsmInterruptionTone", kivo::string()),
      callInterceptPrefix(container, "callInterceptPrefix", kivo::string()),
      mohTone(container, "mohTone", kivo::string()),
      iddPrefix(container, "iddPrefix", kivo::string()),
      allowedWiFiSSIDs(container, "allowedWiFiSSIDs", kivo::string()),
      disallowedWifiSsids(container, "disallowedWifiSsids", kivo::string()),
      trustedRootCerts(container, "trustedRootCerts", kivo::string()),
      customDnsServers(container, "customDnsServers", kivo::string()),
      contactStorageLocale(container, "contactStorageLocale", kivo::string()),
      ssoHost(container, "ssoHost", kivo::string()),
      lastKnownSsoToken(container, "lastKnownSsoToken", kivo::string()),
      contactSyncHost(container, "contactSyncHost", kivo::string()),
      contactIndexChecksum(container, "contactIndexChecksum", kivo::string()),
      lastKnownContactSources(container, "lastKnownContactSources", kivo::string()),
      defaultUriDialAction(container, "defaultUriDialAction", kivo::string()),
      conferencingUIHost(container, "conferencingUIHost", kivo::string()),
      wendixMessagingUIHost(container, "wendixMessagingUIHost", kivo::string()),
      conferencingManagementHost(container, "conferencingManagementHost", kivo::string()),
      wendixMessagingManagementHost(container, "wendixMessagingManagementHost", kivo::string()),
      conferencingType(container, "conferencingType", kivo::string()),
      conferencingRegion(container, "conferencingRegion", kivo::string()),
      webAccessPIN(container, "webAccessPIN", kivo::string("2953")),
      initialTab(container, "initialTab", kivo::string("Keypad")),
      genericUpdaterMode(container, "genericUpdaterMode", kivo::string("disabled")),
      webviewNavBarActions(container, "webviewNavBarActions", kivo::string("back,next,refresh,home")),
      activeCallsSectionOrder(container, "activeCallsSectionOrder", kivo::string("active,onHold,incoming,transfer")),
      initialWizardSteps(container, "initialWizardSteps", kivo::string("EULA,DefaultApplication,LocationPermission,MicrophonePermission,CameraPermission,ScreenSharingPermission,NotificationPermission,ContactsPermission,BluetoothPermission")),
      contactDetailDialActions(container, "contactDetailDialActions", kivo::string("voiceCall,videoCall,text")),
      contactDetailDialActionsSmart(container, "contactDetailDialActionsSmart", kivo::string("voiceCall,videoCall,text")),
      minTlsVersion(container, "minTlsVersion", kivo::string("1.0")),
      maxTlsVersion(container, "maxTlsVersion", kivo::string("1.2")),
      minDtlsVersion(container, "minDtlsVersion", kivo::string("1.0")),
      maxDtlsVersion(container, "maxDtlsVersion", kivo::string("1.2")),
      contactMatchOrder(container, "contactMatchOrder", kivo::string("contacts,smartContacts,buddies,qd,displayName")),
      recordingStorage(container, "recordingStorage", kivo::string("%recording(external)%")),
      rejectHereCode(container, "rejectHereCode", kivo::string("486")),
      rejectHerePhrase(container, "rejectHerePhrase", kivo::string("Busy Here")),
      rejectEverywhereCode(container, "rejectEverywhereCode", kivo::string("603")),
      rejectEverywherePhrase(container, "rejectEverywherePhrase", kivo::string("Decline")),
      networkConstraint(container, "networkConstraint", kivo::string(kivo::network::interface_kind_name(0))),
      networkMeterStun(container, "networkMeterStun", kivo::string("stun.vantrel.example")),
      jitsiMeetUrlScheme(container, "jitsiMeetUrlScheme", kivo::string("meet.vantrel.example")),
      jitsiMeetConferenceActivityType(container, "jitsiMeetConferenceActivityType", kivo::string("vantrel.JitsiMeet.conference")),
      locationPolicy(container, "locationPolicy", kivo::string("none"), makeCollectionValidator(true, makeSetValidator({"required", "optionalWithWait", "optional", "none"}))),
      regLocationPolicy(container, "regLocationPolicy", kivo::string("none"), makeCollectionValidator(true, makeSetValidator({"required", "optionalWithWait", "optional", "none"}))),
      wo(container, "wo", kivo::string("off"), makeSetValidator({"prefer3G", "on", "off"})),
      whitelabelUpdaterMode(container, "whitelabelUpdaterMode", kivo::string("disabled"), makeSetValidator({"enabled", "notifyNewVersionOnly", "disabled"})),
      webviewNavBarMode(container, "webviewNavBarMode", kivo::string("off"), makeCollectionValidator(true, makeSetValidator({"sticky", "revealing", "off"}))),
      incomingCallDisplayMode(container, "incomingCallDisplayMode", kivo::string("all"), makeCollectionValidator(true, makeSetValidator({"none", "notification", "all"}))),
      zrtpAcceptableSecurityLevel(container, "zrtpAcceptableSecurityLevel", kivo::string("high"), makeSetValidator({"custom", "ultra", "high", "low"})),
      pgMode(container, "pgMode", kivo::string("always"), makeSetValidator({"off", "idle", "always"})),
      gsmCallInterruptionBehavior(container, "gsmCallInterruptionBehavior", kivo::string("hold"), makeSetValidator({"message", "silentHold", "holdWithMusic", "music", "hold", "none"})),
      sipCallInterruptionBehavior(container, "sipCallInterruptionBehavior", kivo::string("none"), makeSetValidator({"reject", "none"})),
      gsmInterruptionEvent(container, "gsmInterruptionEvent", kivo::string("ringing"), makeSetValidator({"answered", "ringing"})),
      smartContactsVideoFilter(container, "smartContactsVideoFilter", kivo::string("smartOnly"), makeSetValidator({"allowAll", "excludeLong", "smartOnly"})),
      invitationMode(container, "invitationMode", kivo::string("none"), makeSetValidator({"sms", "none"})),
      showSmsTab(container, "showSmsTab", kivo::string("auto"), makeSetValidator({"always", "never", "auto"})),
      contactSourceType(container, "contactSourceType", kivo::string("ab"), makeCollectionValidator(true, makeSetValidator({"broadsoft", "google", "office365", "ws", "dav", "mockup", "ab"}))),
      contactSortOrder(container, "contactSortOrder", kivo::string("firstLast"), makeSetValidator({"firstLast", "lastFirst"})),
      syncContactSources(container, "syncContactSources", kivo::string(), makeCollectionValidator(true, makeSetValidator({"google", "office365", "ws", "dav", "mockup", "ab"}))),
      networkChangeResetStrategy(container, "networkChangeResetStrategy", kivo::string(kivo::network::change_policy_text(kivo::network::change_policy::if_needed)), resetStrategies()),
      recordingFormat(container, "recordingFormat", kivo::string("ulaw"), makeSetValidator({"opus", "pcm16", "ulaw"})),
      tlsEnabledCipherSuites(container, "tlsEnabledCipherSuites", d.suites.tlsEnabledCipherSuites),
      tlsDisabledCipherSuites(container, "tlsDisabledCipherSuites", d.suites.tlsDisabledCipherSuites),
      tlsEnabledNamedEllipticCurves(container, "tlsEnabledNamedEllipticCurves", d.suites.tlsEnabledNamedEllipticCurves),
      tlsDisabledNamedEllipticCurves(container, "tlsDisabledNamedEllipticCurves", d.suites.tlsDisabledNamedEllipticCurves),
      sdesEnabledCipherSuites(container, "sdesEnabledCipherSuites", d.suites.sdesEnabledCipherSuites),
      sdesDisabledCipherSuites(container, "sdesDisabledCipherSuites", d.suites.sdesDisabledCipherSuites),
      dtlsEnabledCipherSuites(container, "dtlsEnabledCipherSuites", d.suites.dtlsEnabledCipherSuites),
      dtlsDisabledCipherSuites(container, "dtlsDisabledCipherSuites", d.suites.dtlsDisabledCipherSuites),
      dtlsEnabledNamedEllipticCurves(container, "dtlsEnabledNamedEllipticCurves", d.suites.dtlsEnabledNamedEllipticCurves),
      dtlsDisabledNamedEllipticCurves(container, "dtlsDisabledNamedEllipticCurves", d.suites.dtlsDisabledNamedEllipticCurves),
      zrtpEnabledKeyAgreements(container, "zrtpEnabledKeyAgreements", d.suites.zrtpEnabledKeyAgreements),
      zrtpDisabledKeyAgreements(container, "zrtpDisabledKeyAgreements", d.suites.zrtpDisabledKeyAgreements),
      zrtpEnabledAuthentications(container, "zrtpEnabledAuthentications", d.suites.zrtpEnabledAuthentications),
      zrtpDisabledAuthentications(container, "zrtpDisabledAuthentications", d.suites.zrtpDisabledAuthentications),
      zrtpEnabledCiphers(container, "zrtpEnabledCiphers", d.suites.zrtpEnabledCiphers),
      zrtpDisabledCiphers(container, "zrtpDisabledCiphers", d.suites.zrtpDisabledCiphers),
      instSalt(container, "instSalt", d.instSalt),
      quickdialMode(container, "quickdialMode", Data::QuickdialMode::defaultValue(), makeStringEnumValidator()),
      icm(container, "icm", Softphone::IncomingCallsPush, makeSetValidator({"push", "keepAwake", "off", "localPush"})),
      ringerSettingOverride(container, "ringerSettingOverride", Softphone::RingerSetting()),
      dialActionOnTap(container, "dialActionOnTap", Softphone::DialAction::Id("autoCall")),
      dialActionOnDoubleTap(container, "dialActionOnDoubleTap", Softphone::DialAction::Id("off")),
      dialActionOnLongPress(container, "dialActionOnLongPress", Softphone::DialAction::Id("options")),
      messageActionOnTap(container, "messageActionOnTap", Softphone::DialAction::Id("text")),
      messageActionOnDoubleTap(container, "messageActionOnDoubleTap", Softphone::DialAction::Id("off")),
      messageActionOnLongPress(container, "messageActionOnLongPress", Softphone::DialAction::Id("options")),
      gsmDialActionOnTap(container, "gsmDialActionOnTap", Softphone::DialAction::Id("gsmCall")),
      gsmDialActionOnDoubleTap(container, "gsmDialActionOnDoubleTap", Softphone::DialAction::Id("off")),
      gsmDialActionOnLongPress(container, "gsmDialActionOnLongPress", Softphone::DialAction::Id("gsmOptions")),
      doNotDisturb(container, "doNotDisturb", kivo::xml::tree("doNotDisturb")),
      gsmInterruptionMsg(container, "gsmInterruptionMsg", kivo::filesystem2::path()),
      mohFile(container, "mohFile", kivo::filesystem2::path()),
      vmcheck(container, "vmcheck", false),
      noFlags(container, "noFlags", false),
      pelcorDisabled(container, "pelcorDisabled", false),
      isBusiness(container, "isBusiness", false),
      rateAppEnabled(container, "rateAppEnabled", false),
      sendReachabilityStatusHeader(container, "sendReachabilityStatusHeader", false),
      showDialerCallButtonAnimation(container, "showDialerCallButtonAnimation", false),
      enableContactIndexLogging(container, "enableContactIndexLogging", false),
      pushNotificationsEnabled(container, "pushNotificationsEnabled", true),
      retryAfterForbidden(container, "retryAfterForbidden", true),
      useLegacyStream(container, "useLegacyStream", true),
      showImmediateDnd(container, "showImmediateDnd", true),
      allowNativeContacts(container, "allowNativeContacts", true),
      longPress1CallsVoicemail(container, "longPress1CallsVoicemail", true),
      maxNumberOfConcurrentCalls(container, "maxNumberOfConcurrentCalls", 0),
      rateAfterCallCount(container, "rateAfterCallCount", 10),
      maxAccounts(container, "maxAccounts", 65535),
      reqContactIndexVersion(container, "reqContactIndexVersion", 3),
      pushAppIdPrefix(container, "pushAppIdPrefix", kivo::string()),
      activationCode(container, "activationCode", kivo::string()),
      sentryDsn(container, "sentryDsn", kivo::string()),
      eulaUrl(container, "eulaUrl", kivo::string()),
      editNumberField(container, "editNumberField", kivo::string()),
      peekPasswordOption(container, "peekPasswordOption", kivo::string()),
      allCodecs(container, "allCodecs", kivo::string("0,8,9,3,102,18,103,109")),
      allVideoCodecs(container, "allVideoCodecs", kivo::string("99,108")),
      historyStorageType(container, "historyStorageType", kivo::string("sql")),
      providerAPI(container, "providerAPI", kivo::string("https://providers.vantrel.example/api")),
      defaultCC(container, "defaultCC", d.defaultCC),
      iddFormattingMap(container, "iddFormattingMap", KeyText<kivo::small_string_map>::read("%2B=1%00%00")),
      natBridge(container),
      cardDav(container),
      wsContacts(container),
      office365(container),
      google(container),
      bsftContactsRefresh(container, "bsftContactsRefresh", 3600),
      blf(container),
      globalExtProv(container, "globalExtProv"),
      callRecordingsUploaderUrl(container, "callRecordingsUploaderUrl", kivo::string()),
      tones(container),
      msgActivation(container),
      localPelcor(container)
{}

KeysBase::~KeysBase() = default;

void KeysBase::rollDailyCounters() {
  const int32_t month = kivo::time::now_parts().month;
  if (counter(talkTimeMonth) == month) return;
  setIntValue(talkTimeMonth, month);
  setIntValue(prevMonthTalkTimeInSeconds, counter(thisMonthTalkTimeInSeconds));
  setIntValue(thisMonthTalkTimeInSeconds, 0);
  setIntValue(prevMonthCallCount, counter(thisMonthCallCount));
  setIntValue(thisMonthCallCount, 0);
}

}  // namespace PreferenceKeys
