// The account settings record: defaults as dumped, the password never
// written, the route-set operations and the enumeration texts.
#include "SipText.h"
#include "SipSettings.h"
#include "SipWarning.h"
#include "kivo_exception.h"

namespace {

using kivo::xml::tree;

std::string at(const tree& root, std::initializer_list<const char*> path, const char* attribute) {
  const tree* n = &root;
  for (const char* p : path) n = &(*n)[p];
  return std::string(n->attributes[attribute].value.view());
}

}  // namespace

TEST(SipSettings, DefaultDump) {
  Sip::Settings s;
  tree dump(kivo::string_ref("Sip"));
  s.toLoggingXml(dump);
  struct row {
    std::initializer_list<const char*> path;
    const char* attribute;
    const char* expected;
  };
  const row rows[] = {
      {{}, "ProxyPassword", "Empty"},
      {{"Optional"}, "InteropVariant", "Standard"},
      {{"Optional"}, "PreferredRegistrationExpires", "300"},
      {{"Optional"}, "PreferredSubscriptionExpires", "300"},
      {{"Optional"}, "RegistrationRefreshFactorInPercents", "100"},
      {{"Optional"}, "EnableToHeaderMismatch", "Yes"},
      {{"Optional"}, "UseGlobalContact", "No"},
      {{"Optional"}, "HonorAllowHeader", "No"},
      {{"Optional", "RegistrationState"}, "SeqNo", "1"},
      {{"Optional", "RemoteContactForIncomingCall"}, "Order",
       "P-Asserted-Identity, From, Remote-Party-ID, P-Preferred-Identity"},
      {{"Optional", "RemoteContactForOutgoingCall"}, "Order",
       "P-Asserted-Identity, To, Remote-Party-ID, P-Preferred-Identity"},
      {{"Optional", "TransportLayer", "MessageFormat", "IsUserUnreservedOverride"}, "Hash", "Yes"},
      {{"Optional", "TransportLayer"}, "EnableDnsAaaa", "Yes"},
      {{"Optional", "IpMultimediaSubsystem", "ShortMessageService"}, "RequestStatusReport", "Yes"},
      {{"Optional", "IpMultimediaSubsystem", "ShortMessageService"}, "EnableDataCodingUcs2", "Yes"},
      {{"Optional", "IpMultimediaSubsystem", "ShortMessageService"}, "NationalLanguageIdentifier", "Unspecified"},
      {{"Optional", "Cisco"}, "PauseBetweenActiveServerSelectionCyclesInMilliseconds", "15000"},
      {{"Optional", "Cisco"}, "PauseBetweenStandbyServerSelectionCyclesInMilliseconds", "30000"},
      {{"Optional", "Cisco"}, "PauseBetweenStandbyServerVerificationCyclesInMilliseconds", "60000"},
      {{"Optional", "Cisco"}, "PauseBetweenFallbackServerSelectionCyclesInMilliseconds", "30000"},
      {{"Optional", "Presence"}, "Mode", "None"},
      {{"Optional", "DigestAuthentication"}, "Variant", "Standard"},
      {{"Optional", "Allow"}, "Message", "No"},
  };
  for (const row& r : rows) EXPECT_EQ(at(dump, r.path, r.attribute), r.expected) << r.attribute;
  // The TLS child is always there, empty without options.
  EXPECT_NE(dump["Optional"]["TransportLayer"].find("Tls"), nullptr);
}

TEST(SipSettings, PasswordIsNeverWritten) {
  Sip::Settings s;
  s.ProxyPassword = "hunter2-very-secret";
  tree dump(kivo::string_ref("Sip"));
  s.toLoggingXml(dump);
  EXPECT_EQ(at(dump, {}, "ProxyPassword"), "Not Empty");
  EXPECT_EQ(std::string(tree::to_string(dump).view()).find("hunter2"), std::string::npos);
}

TEST(SipSettings, OutOfTableValuesAndEmptyLists) {
  Sip::Settings s;
  s.Optional.InteropVariant = 7;
  s.Optional.Presence = 7;
  s.Optional.IpMultimediaSubsystem.NationalLanguageIdentifier = 14;
  s.Optional.RemoteContactForIncomingCall.clear();
  s.Optional.AdditionalResponseCodes.Unauthorized.push_back(kivo::string("488"));
  s.Optional.AdditionalResponseCodes.Unauthorized.push_back(kivo::string("499"));
  tree dump(kivo::string_ref("Sip"));
  s.toLoggingXml(dump);
  EXPECT_EQ(at(dump, {"Optional"}, "InteropVariant"), "!!!");
  EXPECT_EQ(at(dump, {"Optional", "Presence"}, "Mode"), "");
  EXPECT_EQ(at(dump, {"Optional", "IpMultimediaSubsystem", "ShortMessageService"}, "NationalLanguageIdentifier"), "!!!");
  EXPECT_EQ(at(dump, {"Optional", "RemoteContactForIncomingCall"}, "Order"), "");
  EXPECT_EQ(at(dump, {"Optional", "AdditionalResponseCodes"}, "Unauthorized"), "488,499");
  EXPECT_EQ(std::string(Sip::Settings::interopVariantText(7).view()), "");
  EXPECT_EQ(std::string(Sip::Settings::callerIdSourceName(6).view()), "!!!");
  EXPECT_EQ(std::string(Sip::Settings::digestVariantName(1).view()), "MagicJack");
}

TEST(SipSettings, CallerIdListsHoldFour) {
  Sip::Settings s;
  EXPECT_THROW(s.Optional.RemoteContactForOutgoingCall.push_back(Sip::Settings::CallerIdSource::None), kivo::exception);
  EXPECT_EQ(s.Optional.RemoteContactForOutgoingCall.size(), 4);
}

TEST(SipSettings, RouteWriting) {
  struct row {
    const char* address;
    const char* transport;
    uint16_t flags;
    const char* host;
    const char* host_name;  // null: absent
    const char* port;
    const char* stored_transport;
    const char* params_transport;
    bool lr;
    const char* role;
  };
  const row rows[] = {
      {"proxy.example.com:5061", "TLS", 0x0101, "proxy.example.com", nullptr, "5061", "tls", "tcp", true, "outbound-proxy"},
      {"192.0.2.1", "tls+sip:", 0x0000, "192.0.2.1", nullptr, "", "tls+sip:", "tls", false, ""},
      {"[2001:db8::1]:5060", "tcp", 0x0100, "[2001:db8::1]", nullptr, "5060", "tcp", "tcp", true, ""},
      {"10.0.0.1:5060", "sctp", 0x0001, "10.0.0.1", nullptr, "5060", "sctp", "udp", false, "outbound-proxy"},
  };
  for (const row& r : rows) {
    Sip::RouteList routes;
    Sip::Settings::addRoute(routes, kivo::network::address::from_string(r.address), r.transport, r.flags);
    ASSERT_EQ(routes.size(), 1);
    const tree& uri = routes[0]["Uri"];
    EXPECT_EQ(at(routes[0], {}, "role"), r.role) << r.address;
    EXPECT_EQ(at(uri, {}, "host"), r.host) << r.address;
    EXPECT_EQ(Sip::text::indexOf(uri, "host-name") >= 0, r.host_name != nullptr) << r.address;
    EXPECT_EQ(at(uri, {}, "port"), r.port) << r.address;
    EXPECT_EQ(at(uri, {}, "transport"), r.stored_transport) << r.address;
    EXPECT_EQ(at(uri, {"Params"}, "transport"), r.params_transport) << r.address;
    EXPECT_EQ(Sip::text::indexOf(uri["Params"], "lr") >= 0, r.lr) << r.address;
    Sip::Settings::RouteInfo back = Sip::Settings::readRoute(routes, 0);
    EXPECT_EQ(back.OutboundProxy, std::string(r.role) == "outbound-proxy");
    EXPECT_EQ(back.LooseRouting, r.lr);
  }
}

TEST(SipSettings, RouteWithIpAndNameKeepsBoth) {
  kivo::network::address a = kivo::network::address::from_string("192.0.2.5:5060");
  a.host = "sbc.example.com";
  Sip::RouteList routes;
  Sip::Settings::addRoute(routes, a, "udp", 0);
  EXPECT_EQ(at(routes[0]["Uri"], {}, "host"), "192.0.2.5");
  EXPECT_EQ(at(routes[0]["Uri"], {}, "host-name"), "sbc.example.com");
  Sip::Settings::RouteInfo back = Sip::Settings::readRoute(routes, 0);
  EXPECT_EQ(back.Address.ipv4, a.ipv4);
  EXPECT_EQ(back.Address.port, 5060);
  EXPECT_EQ(std::string(back.Address.host.view()), "sbc.example.com");
}

TEST(SipSettings, AddRouteDropsAnAdjacentTwinInsertKeepsIt) {
  const auto a = kivo::network::address::from_string("proxy.example.com:5060");
  Sip::RouteList added, inserted;
  Sip::Settings::addRoute(added, a, "udp", 0x0101);
  Sip::Settings::addRoute(added, a, "udp", 0x0101);
  EXPECT_EQ(added.size(), 1);
  Sip::Settings::insertRoute(inserted, 0, a, "udp", 0x0101);
  Sip::Settings::insertRoute(inserted, 0, a, "udp", 0x0101);
  EXPECT_EQ(inserted.size(), 2);
}

TEST(SipSettings, PortZeroAndMalformedPortsReadAsZero) {
  Sip::RouteList routes;
  Sip::Settings::addRoute(routes, kivo::network::address::from_string("proxy.example.com"), "udp", 0);
  EXPECT_EQ(at(routes[0]["Uri"], {}, "port"), "");
  EXPECT_EQ(Sip::Settings::readRoute(routes, 0).Address.port, 0);
  for (const char* bad : {"50a", "70000", "-1", "5060 "}) {
    routes[0]["Uri"].attributes.set("port", bad);
    EXPECT_EQ(Sip::Settings::readRoute(routes, 0).Address.port, 0) << bad;
  }
}

TEST(SipSettings, SwapExchangesEverything) {
  Sip::Settings a, b;
  a.UserName = "alice";
  a.Optional.DomainPort = "5070";
  a.Optional.RegistrationState.SeqNo = "7";
  b.Optional.Cisco.EnableFeatureHold = true;
  a.swap(b);
  EXPECT_EQ(std::string(b.UserName.view()), "alice");
  EXPECT_EQ(std::string(b.Optional.DomainPort.view()), "5070");
  EXPECT_EQ(std::string(b.Optional.RegistrationState.SeqNo.view()), "7");
  EXPECT_TRUE(a.Optional.Cisco.EnableFeatureHold);
  EXPECT_TRUE(a.UserName.empty());
}

TEST(SipWarning, CodesAndTexts) {
  struct row {
    int32_t code;
    const char* text;
  };
  const row rows[] = {{0, ""}, {300, "Incompatible Network Protocol"}, {307, "Session Description Parameter Not Understood"},
                      {381, "SIPS Required"}, {399, "Miscellaneous Warning"}, {308, "Unknown Warning Code"}};
  for (const row& r : rows) {
    Sip::Warning w(r.code);
    EXPECT_EQ(w.code, r.code);
    EXPECT_EQ(std::string(w.text.view()), r.text) << r.code;
  }
  EXPECT_TRUE(Sip::Warning(0).isEmpty());
  EXPECT_EQ(std::string(Sip::Warning::description(0).view()), "Unspecified");
  Sip::Warning empty{kivo::string_ref("")};
  EXPECT_EQ(empty.code, 0);
  Sip::Warning free{kivo::string_ref("Codec mismatch")};
  EXPECT_EQ(free.code, 399);
  EXPECT_EQ(std::string(free.text.view()), "Codec mismatch");
}

TEST(SipWarning, WritesOneEntryPerCallAndNothingWhenEmpty) {
  tree message(kivo::string_ref("Request"));
  Sip::Warning().write(message);
  EXPECT_EQ(message.find("Headers"), nullptr);
  Sip::Warning(307).write(message);
  Sip::Warning(kivo::string_ref("second")).write(message);
  const tree& list = message["Headers"]["Warning-List"];
  ASSERT_EQ(list.child_count(), 2);
  EXPECT_EQ(at(list.child(0), {}, "code"), "307");
  EXPECT_EQ(at(list.child(1), {}, "phrase"), "second");
}
