#pragma once
// The configuration of one SIP account as the SIP stack sees it, with the
// last registration state, the route-set operations over its "Route"
// elements and the dump for the logs (which never writes the password).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_fixed_array.h"
#include "kivo_net_address.h"
#include "kivo_net_sip_feature_tags.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network {
class tls_options;
}

namespace Sip {

using RouteList = kivo::array<kivo::xml::tree>;

// The account's registration state; also kept by the registrations.
struct RegistrationRecord {
  kivo::string Rinstance;
  kivo::string CallId;
  kivo::string SeqNo = "1";
  kivo::xml::tree RegisteredContacts{kivo::string_ref("Contact-List")};

  void swap(RegistrationRecord& o) noexcept;
  // "Rinstance", "CallId", "SeqNo" and the child "RegisteredContacts".
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& element) const;
};

struct Settings {
  // Enumerations (32-bit values in the record).
  struct InteropVariant {
    enum : int32_t { Standard = 0, Cisco = 1, IpMultimediaSubsystem = 2 };
  };
  struct CallerIdSource {
    enum : int32_t { None = 0, From = 1, To = 2, PAssertedIdentity = 3, PPreferredIdentity = 4, RemotePartyId = 5 };
  };
  struct PresenceMode {
    enum : int32_t { None = 0, Publish = 1, P2P = 2 };
  };

  using CallerIdList = kivo::fixed_array<int32_t, 4>;

  struct Stun {
    kivo::network::address ServerAddress;
    bool IgnoreSymmetricNat = false;
  };

  struct TransportLayer {
    struct {
      struct {
        bool Hash = true;
      } IsUserUnreservedOverride;
    } MessageFormat;
    kivo::string UserAgent;
    Settings::Stun Stun;
    kivo::network::address LocalAddress;
    kivo::shared_ptr<kivo::network::tls_options> Tls;
    bool UseDiscoveredNamesToVerifyCertificates = false;
    bool EnableUdpMessagesFromUnknownAddresses = false;
    bool UdpPingsToAllKnownAddresses = false;
    bool EnableDnsAaaa = true;
  };

  struct PreferredContact {
    kivo::string Host;
    kivo::string Port;
  };

  struct AdditionalResponseCodes {
    kivo::array<kivo::string> CalledPartyBusy;
    kivo::array<kivo::string> Unauthorized;
  };

  struct Cisco {
    kivo::array<RouteList> RedundantRouteSets;
    int32_t PauseBetweenActiveServerSelectionCyclesInMilliseconds = 15000;
    int32_t PauseBetweenStandbyServerSelectionCyclesInMilliseconds = 30000;
    int32_t PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 60000;
    int32_t PauseBetweenFallbackServerSelectionCyclesInMilliseconds = 30000;
    bool EnableFeatureHold = false;
    bool EnableSessionPersistency = false;
  };

  struct ShortMessageService {
    kivo::string ServiceCentreUri;
    kivo::string ServiceCentreNumber;
    int32_t NationalLanguageIdentifier = 0;
    bool RequestStatusReport = true;
    bool EnableDataCodingUcs2 = true;
  };

  struct DigestAuthentication {
    struct Variants {
      enum : int32_t { Standard = 0, MagicJack = 1 };
    };
    int32_t Variant = Variants::Standard;
    int32_t MaxNonceChangeCountWithoutStaleFlag = 0;
  };

  struct AllowOptions {
    bool Message = false;
  };

  struct Options {
    Options();
    int32_t InteropVariant = InteropVariant::Standard;
    Settings::TransportLayer TransportLayer;
    kivo::string DomainPort;
    kivo::string UserDisplayName;
    kivo::string InviteUserName;
    kivo::string RemotePartyId;
    kivo::string AssertedIdentity;
    kivo::string PreferredIdentity;
    kivo::string RequiredRemoteUserAgent;
    kivo::string RequiredRemoteServer;
    kivo::string PreferredRegistrationExpires = "300";
    kivo::string PreferredSubscriptionExpires = "300";
    Settings::PreferredContact PreferredContact;
    RegistrationRecord RegistrationState;
    int32_t RegistrationRefreshFactorInPercents = 100;
    bool UseRegisterResponseContact = false;
    bool UseGlobalContact = false;
    bool SendAuthenticationPreemptively = false;
    bool UseStaleViaWhenUnregisteringStaleContact = false;
    bool UseContactHostPortInVia = false;
    bool EnableSdesOverUnencryptedChannel = false;
    bool EnableToHeaderMismatch = true;
    bool EnableEarlySessionForIncomingCalls = false;
    bool EnableEarlySessionUpdates = false;
    bool EnableIncorrectLegacy2xxAckBehavior = false;
    bool EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = true;
    bool EnableDnsNaptrForInterdomainCalls = false;
    bool EnableBroadsoftRemoteControl = false;
    bool EnableChangingRemoteContactViaUpdateRequest = true;
    bool WaitForRegistrationBeforeOtherRequests = false;
    bool WaitForTransferConfirmation = true;
    bool HonorAllowHeader = false;
    CallerIdList RemoteContactForIncomingCall;
    CallerIdList RemoteContactForOutgoingCall;
    int32_t Presence = PresenceMode::None;
    kivo::network::sip::feature_tags Capabilities;
    Settings::AdditionalResponseCodes AdditionalResponseCodes;
    Settings::Cisco Cisco;
    Settings::ShortMessageService IpMultimediaSubsystem;
    Settings::DigestAuthentication DigestAuthentication;
    AllowOptions Allow;

    void swap(Options& o) noexcept;
  };

  kivo::string AccountId;
  kivo::string UserName;
  kivo::string Domain;
  kivo::string ProxyUserName;
  kivo::string ProxyPassword;
  RouteList RouteSet;
  Options Optional;

  void swap(Settings& o) noexcept;
  // Writes every field into the element; the password only as "Empty" or
  // "Not Empty".
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& element) const;

  // Route-set operations. flags: low byte set = outbound proxy, high byte
  // set = loose routing.
  struct RouteInfo {
    kivo::network::address Address;
    kivo::string Transport;
    bool OutboundProxy = false;
    bool LooseRouting = false;
  };
  static void addRoute(RouteList& routes, const kivo::network::address& a, kivo::string_ref transport, uint16_t flags);
  static void insertRoute(RouteList& routes, int32_t index, const kivo::network::address& a, kivo::string_ref transport,
                          uint16_t flags);
  static void writeRoute(RouteList& routes, int32_t index, const kivo::network::address& a, kivo::string_ref transport,
                         uint16_t flags);
  static RouteInfo readRoute(const RouteList& routes, int32_t index);
  static kivo::string routeHost(const RouteList& routes, int32_t index);
  static kivo::string routeTransport(const RouteList& routes, int32_t index);
  static bool isOutboundProxyRoute(const RouteList& routes, int32_t index);

  // Enumeration texts; "!!!" (or, for presence modes, empty) outside the tables.
  static kivo::string_ref interopVariantName(int32_t v) noexcept;
  static kivo::string_ref interopVariantText(int32_t v) noexcept;  // the engine's form: empty outside the table
  static kivo::string_ref digestVariantName(int32_t v) noexcept;
  static kivo::string_ref callerIdSourceName(int32_t v) noexcept;
  static kivo::string_ref presenceModeName(int32_t v) noexcept;
};

}  // namespace Sip
