#include "SipSettings.h"

#include "SipText.h"

#include <utility>

#include "kivo_convert.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_umts_sms_national_language.h"

namespace Sip {

namespace {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

string_ref yesNo(bool v) { return v ? string_ref("Yes") : string_ref("No"); }

void setNumber(tree& e, string_ref name, int32_t v) { e.attributes.set(name, string_ref(kivo::convert::int_to_text(v))); }


string joinedList(const kivo::array<string>& list, string_ref separator) {
  string out;
  for (int32_t i = 0; i < list.size(); ++i) {
    if (i) out.append(separator);
    out.append(list[i]);
  }
  return out;
}

string callerIdOrder(const Settings::CallerIdList& list) {
  string out;
  for (int32_t i = 0; i < list.size(); ++i) {
    if (i) out.append(", ");
    out.append(Settings::callerIdSourceName(list[i]));
  }
  return out;
}

void copyRoutes(tree& into, const RouteList& routes) {
  for (const tree& r : routes) into.add(r);
}

}  // namespace

void RegistrationRecord::swap(RegistrationRecord& o) noexcept {
  Rinstance.swap(o.Rinstance);
  CallId.swap(o.CallId);
  SeqNo.swap(o.SeqNo);
  RegisteredContacts.swap(o.RegisteredContacts);
}

tree& RegistrationRecord::toLoggingXml(tree& element) const {
  element.attributes.set("Rinstance", string_ref(Rinstance));
  element.attributes.set("CallId", string_ref(CallId));
  element.attributes.set("SeqNo", string_ref(SeqNo));
  tree& contacts = element["RegisteredContacts"];
  for (const auto& c : RegisteredContacts.children) contacts.add(*c);
  return element;
}

Settings::Options::Options() {
  using S = CallerIdSource;
  for (int32_t v : {S::PAssertedIdentity, S::From, S::RemotePartyId, S::PPreferredIdentity})
    RemoteContactForIncomingCall.push_back(v);
  for (int32_t v : {S::PAssertedIdentity, S::To, S::RemotePartyId, S::PPreferredIdentity})
    RemoteContactForOutgoingCall.push_back(v);
}

void Settings::Options::swap(Options& o) noexcept {
  std::swap(*this, o);
}

void Settings::swap(Settings& o) noexcept {
  AccountId.swap(o.AccountId);
  UserName.swap(o.UserName);
  Domain.swap(o.Domain);
  ProxyUserName.swap(o.ProxyUserName);
  ProxyPassword.swap(o.ProxyPassword);
  RouteSet.swap(o.RouteSet);
  Optional.swap(o.Optional);
}

string_ref Settings::interopVariantName(int32_t v) noexcept {
  string_ref t = interopVariantText(v);
  return t.empty() ? string_ref("!!!") : t;
}

string_ref Settings::interopVariantText(int32_t v) noexcept {
  switch (v) {
    case InteropVariant::Standard: return "Standard";
    case InteropVariant::Cisco: return "Cisco";
    case InteropVariant::IpMultimediaSubsystem: return "IpMultimediaSubsystem";
    default: return string_ref();
  }
}

string_ref Settings::digestVariantName(int32_t v) noexcept {
  switch (v) {
    case DigestAuthentication::Variants::Standard: return "Standard";
    case DigestAuthentication::Variants::MagicJack: return "MagicJack";
    default: return "!!!";
  }
}

string_ref Settings::callerIdSourceName(int32_t v) noexcept {
  switch (v) {
    case CallerIdSource::None: return "None";
    case CallerIdSource::From: return "From";
    case CallerIdSource::To: return "To";
    case CallerIdSource::PAssertedIdentity: return "P-Asserted-Identity";
    case CallerIdSource::PPreferredIdentity: return "P-Preferred-Identity";
    case CallerIdSource::RemotePartyId: return "Remote-Party-ID";
    default: return "!!!";
  }
}

string_ref Settings::presenceModeName(int32_t v) noexcept {
  switch (v) {
    case PresenceMode::None: return "None";
    case PresenceMode::Publish: return "Publish";
    case PresenceMode::P2P: return "P2P";
    default: return string_ref();
  }
}

// ---- route set

void Settings::writeRoute(RouteList& routes, int32_t index, const kivo::network::address& a, string_ref transport,
                          uint16_t flags) {
  tree& route = routes[index];
  route.name = kivo::stable_string(string_ref("Route"));
  route.attributes.set("role", (flags & 0xFF) ? string_ref("outbound-proxy") : string_ref());
  tree& uri = route["Uri"];
  const bool has_ip = a.ipv4 != 0 || !a.ipv6.is_unspecified();
  const string host = has_ip ? kivo::network::sip::layer::sip_ip_text(a, true) : a.host;
  uri.attributes.set("host", string_ref(host));
  if (!a.host.empty() && a.host != host)
    uri.attributes.set("host-name", string_ref(a.host));
  else if (int32_t i = text::indexOf(uri, "host-name"); i >= 0)
    uri.attributes.remove(i);
  uri.attributes.set("port", a.port ? string_ref(kivo::convert::uint_to_text(a.port)) : string_ref());
  string t(transport);
  text::lowerInPlace(t);
  uri.attributes.set("transport", string_ref(t));
  tree& params = uri["Params"];
  string_ref wire = t == "tcp" || t == "tls" ? string_ref("tcp") : t == "tls+sip:" ? string_ref("tls") : string_ref("udp");
  params.attributes.set("transport", wire);
  const int32_t lr = text::indexOf(params, "lr");
  if (flags & 0xFF00) {
    if (lr < 0) params.attributes.set("lr", string_ref());
  } else if (lr >= 0) {
    params.attributes.remove(lr);
  }
}

void Settings::addRoute(RouteList& routes, const kivo::network::address& a, string_ref transport, uint16_t flags) {
  routes.push_back(tree(string_ref("Route")));
  writeRoute(routes, routes.size() - 1, a, transport, flags);
  const int32_t n = routes.size();
  if (n >= 2 && routes[n - 1] == routes[n - 2]) routes.pop_back();
}

void Settings::insertRoute(RouteList& routes, int32_t index, const kivo::network::address& a, string_ref transport,
                           uint16_t flags) {
  routes.insert(index, tree(string_ref("Route")));
  writeRoute(routes, index, a, transport, flags);
}

Settings::RouteInfo Settings::readRoute(const RouteList& routes, int32_t index) {
  RouteInfo info;
  const tree& route = routes[index];
  const tree& uri = route["Uri"];
  info.Address = kivo::network::address::from_string(uri.attributes["host"].value);
  uint16_t port = 0;
  if (!kivo::network::parse_port(uri.attributes["port"].value, port)) port = 0;
  info.Address.port = port;
  if (info.Address.host.empty()) info.Address.host = string(uri.attributes["host-name"].value);
  info.Transport = string(uri.attributes["transport"].value);
  info.OutboundProxy = route.attributes["role"].value == string_ref("outbound-proxy");
  info.LooseRouting = text::indexOf(uri["Params"], "lr") >= 0;
  return info;
}

string Settings::routeHost(const RouteList& routes, int32_t index) {
  return string(routes[index]["Uri"].attributes["host"].value);
}

string Settings::routeTransport(const RouteList& routes, int32_t index) {
  return string(routes[index]["Uri"].attributes["transport"].value);
}

bool Settings::isOutboundProxyRoute(const RouteList& routes, int32_t index) {
  return routes[index].attributes["role"].value == string_ref("outbound-proxy");
}

// ---- dump

tree& Settings::toLoggingXml(tree& element) const {
  element.attributes.set("AccountId", string_ref(AccountId));
  element.attributes.set("UserName", string_ref(UserName));
  element.attributes.set("Domain", string_ref(Domain));
  element.attributes.set("ProxyUserName", string_ref(ProxyUserName));
  element.attributes.set("ProxyPassword", ProxyPassword.empty() ? string_ref("Empty") : string_ref("Not Empty"));
  copyRoutes(element["RouteSet"], RouteSet);

  const Options& o = Optional;
  tree& opt = element["Optional"];
  opt.attributes.set("InteropVariant", interopVariantName(o.InteropVariant));
  opt.attributes.set("DomainPort", string_ref(o.DomainPort));
  opt.attributes.set("UserDisplayName", string_ref(o.UserDisplayName));
  opt.attributes.set("InviteUserName", string_ref(o.InviteUserName));
  opt.attributes.set("RemotePartyId", string_ref(o.RemotePartyId));
  opt.attributes.set("AssertedIdentity", string_ref(o.AssertedIdentity));
  opt.attributes.set("PreferredIdentity", string_ref(o.PreferredIdentity));
  opt.attributes.set("RequiredRemoteUserAgent", string_ref(o.RequiredRemoteUserAgent));
  opt.attributes.set("RequiredRemoteServer", string_ref(o.RequiredRemoteServer));
  opt.attributes.set("PreferredRegistrationExpires", string_ref(o.PreferredRegistrationExpires));
  opt.attributes.set("PreferredSubscriptionExpires", string_ref(o.PreferredSubscriptionExpires));
  setNumber(opt, "RegistrationRefreshFactorInPercents", o.RegistrationRefreshFactorInPercents);
  const std::pair<const char*, bool> flags[] = {
      {"UseRegisterResponseContact", o.UseRegisterResponseContact},
      {"UseGlobalContact", o.UseGlobalContact},
      {"SendAuthenticationPreemptively", o.SendAuthenticationPreemptively},
      {"UseStaleViaWhenUnregisteringStaleContact", o.UseStaleViaWhenUnregisteringStaleContact},
      {"UseContactHostPortInVia", o.UseContactHostPortInVia},
      {"EnableSdesOverUnencryptedChannel", o.EnableSdesOverUnencryptedChannel},
      {"EnableToHeaderMismatch", o.EnableToHeaderMismatch},
      {"EnableEarlySessionForIncomingCalls", o.EnableEarlySessionForIncomingCalls},
      {"EnableEarlySessionUpdates", o.EnableEarlySessionUpdates},
      {"EnableIncorrectLegacy2xxAckBehavior", o.EnableIncorrectLegacy2xxAckBehavior},
      {"EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall",
       o.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall},
      {"EnableDnsNaptrForInterdomainCalls", o.EnableDnsNaptrForInterdomainCalls},
      {"EnableBroadsoftRemoteControl", o.EnableBroadsoftRemoteControl},
      {"EnableChangingRemoteContactViaUpdateRequest", o.EnableChangingRemoteContactViaUpdateRequest},
      {"WaitForRegistrationBeforeOtherRequests", o.WaitForRegistrationBeforeOtherRequests},
      {"WaitForTransferConfirmation", o.WaitForTransferConfirmation},
      {"HonorAllowHeader", o.HonorAllowHeader},
  };
  for (const auto& f : flags) opt.attributes.set(f.first, yesNo(f.second));

  o.Capabilities.write_attributes(opt["Capabilities"], true);

  tree& codes = opt["AdditionalResponseCodes"];
  codes.attributes.set("CalledPartyBusy", string_ref(joinedList(o.AdditionalResponseCodes.CalledPartyBusy, ",")));
  codes.attributes.set("Unauthorized", string_ref(joinedList(o.AdditionalResponseCodes.Unauthorized, ",")));

  tree& cisco = opt["Cisco"];
  cisco.attributes.set("EnableFeatureHold", yesNo(o.Cisco.EnableFeatureHold));
  cisco.attributes.set("EnableSessionPersistency", yesNo(o.Cisco.EnableSessionPersistency));
  setNumber(cisco, "PauseBetweenActiveServerSelectionCyclesInMilliseconds",
             o.Cisco.PauseBetweenActiveServerSelectionCyclesInMilliseconds);
  setNumber(cisco, "PauseBetweenStandbyServerSelectionCyclesInMilliseconds",
             o.Cisco.PauseBetweenStandbyServerSelectionCyclesInMilliseconds);
  setNumber(cisco, "PauseBetweenStandbyServerVerificationCyclesInMilliseconds",
             o.Cisco.PauseBetweenStandbyServerVerificationCyclesInMilliseconds);
  setNumber(cisco, "PauseBetweenFallbackServerSelectionCyclesInMilliseconds",
             o.Cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
  tree& redundant = cisco["RedundantRouteSets"];
  for (const RouteList& set : o.Cisco.RedundantRouteSets) copyRoutes(redundant.add("RouteSet"), set);

  tree& sms = opt["IpMultimediaSubsystem"]["ShortMessageService"];
  sms.attributes.set("ServiceCentreUri", string_ref(o.IpMultimediaSubsystem.ServiceCentreUri));
  sms.attributes.set("ServiceCentreNumber", string_ref(o.IpMultimediaSubsystem.ServiceCentreNumber));
  sms.attributes.set("NationalLanguageIdentifier", kivo::protocol::umts::short_message::codec::national_language_name(
                                                       o.IpMultimediaSubsystem.NationalLanguageIdentifier));
  sms.attributes.set("RequestStatusReport", yesNo(o.IpMultimediaSubsystem.RequestStatusReport));
  sms.attributes.set("EnableDataCodingUcs2", yesNo(o.IpMultimediaSubsystem.EnableDataCodingUcs2));

  const TransportLayer& t = o.TransportLayer;
  tree& tl = opt["TransportLayer"];
  tl.attributes.set("UserAgent", string_ref(t.UserAgent));
  tl.attributes.set("LocalAddress", string_ref(t.LocalAddress.to_string()));
  tl.attributes.set("EnableUdpMessagesFromUnknownAddresses", yesNo(t.EnableUdpMessagesFromUnknownAddresses));
  tl.attributes.set("EnableDnsAaaa", yesNo(t.EnableDnsAaaa));
  tl["MessageFormat"]["IsUserUnreservedOverride"].attributes.set("Hash",
                                                                 yesNo(t.MessageFormat.IsUserUnreservedOverride.Hash));
  tree& stun = tl["Stun"];
  stun.attributes.set("ServerAddress", string_ref(t.Stun.ServerAddress.to_string()));
  stun.attributes.set("IgnoreSymmetricNat", yesNo(t.Stun.IgnoreSymmetricNat));
  tree& tls = tl["Tls"];
  if (t.Tls) t.Tls->to_xml(tls);

  tree& preferred = opt["PreferredContact"];
  preferred.attributes.set("Host", string_ref(o.PreferredContact.Host));
  preferred.attributes.set("Port", string_ref(o.PreferredContact.Port));

  o.RegistrationState.toLoggingXml(opt["RegistrationState"]);
  opt["RemoteContactForIncomingCall"].attributes.set("Order", string_ref(callerIdOrder(o.RemoteContactForIncomingCall)));
  opt["RemoteContactForOutgoingCall"].attributes.set("Order", string_ref(callerIdOrder(o.RemoteContactForOutgoingCall)));
  opt["Presence"].attributes.set("Mode", presenceModeName(o.Presence));
  tree& digest = opt["DigestAuthentication"];
  digest.attributes.set("Variant", digestVariantName(o.DigestAuthentication.Variant));
  setNumber(digest, "MaxNonceChangeCountWithoutStaleFlag", o.DigestAuthentication.MaxNonceChangeCountWithoutStaleFlag);
  opt["Allow"].attributes.set("Message", yesNo(o.Allow.Message));
  return element;
}

}  // namespace Sip
