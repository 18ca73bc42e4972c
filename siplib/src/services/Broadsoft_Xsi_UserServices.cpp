#include "Broadsoft_Xsi_UserServices.h"

#include "kivo_str.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft::Xsi {

using kivo::string;
using kivo::string_ref;

namespace {

// The service names in value order from 1, spelled as the server spells them.
const char* const userServiceNames[KnownUserService::count] = {
    "AccountCodes",
    "AgentCallCenterAssignedStatus",
    "AlternateNumbers",
    "AnonymousCallRejection",
    "AttendantConsole",
    "AutomaticCallback",
    "AutomaticHoldRetrieve",
    "BargeInExempt",
    "BroadWorksAnywhere",
    "BroadworksMobility",
    "BusyLampField",
    "BwReceptionist",
    "CallCenter",
    "CallCenterMonitoring",
    "CallForwardingAlways",
    "CallForwardingBusy",
    "CallForwardingNoAnswer",
    "CallForwardingNotReachable",
    "CallForwardingSelective",
    "CallingLineIDBlockingOverride",
    "CallingLineIDDeliveryBlocking",
    "CallingNameDelivery",
    "CallingNameRetrieval",
    "CallingNumberDelivery",
    "CallingPartyCategory",
    "CallMeNow",
    "CallNotify",
    "CallPark",
    "CallRecording",
    "CallTransfer",
    "CallWaiting",
    "ChargeNumber",
    "CommPilotCallManager",
    "CommPilotExpress",
    "ConnectedLineIdentificationPresentation",
    "ConnectedLineIdentificationRestriction",
    "CustomRingbackUser",
    "DirectedCallPickupWithBargeIn",
    "DoNotDisturb",
    "Executive",
    "ExecutiveAssistant",
    "ExternalCallingLineIDDelivery",
    "FaxMessaging",
    "FlexibleSeatingGuest",
    "GroupNightForwarding",
    "HotelingHost",
    "HotelingGuest",
    "InCallServiceActivation",
    "IntegratedIMP",
    "InterceptUser",
    "InternalCallingLineIDDelivery",
    "LegacyAutomaticCallback",
    "MeetMeConference",
    "MusicOnHold",
    "MwiDeliveryToMobileEndpoint",
    "OutgoingMwi",
    "OutlookIntegration",
    "PriorityAlert",
    "Privacy",
    "PushTotalk",
    "RemoteOffice",
    "SecurityClassification",
    "SelectiveCallAcceptance",
    "SelectiveCallRejection",
    "SequentialRing",
    "SimultaneousRingPersonal",
    "SpeedDial100",
    "SpeedDial8",
    "ThirdPartyVoicemailSupport",
    "VoiceMessaging",
    "VoicePortal",
};

// Byte order after ASCII lower-casing; a text sorts before a longer one it begins.
int compareUrisIgnoringCase(string_ref a, string_ref b) noexcept { return kivo::str::compare_ignoring_case(a, b); }

bool endsWithIgnoringCase(string_ref text, string_ref tail) noexcept {
  if (text.count() < tail.count()) return false;
  return compareUrisIgnoringCase(text.skip(text.count() - tail.count()), tail) == 0;
}

}  // namespace

string_ref KnownUserService::name(KnownUserService s) noexcept {
  return s.value >= 1 && s.value <= count ? string_ref(userServiceNames[s.value - 1]) : string_ref("Unspecified");
}

string KnownUserService::toPath(KnownUserService s) {
  string path("/services/");
  path.append(name(s));
  return path;
}

kivo::optional<KnownUserService> KnownUserService::fromUri(string_ref uri) {
  for (int32_t v = 1; v <= count; ++v)
    if (endsWithIgnoringCase(uri, toPath(KnownUserService(v)).ref())) return KnownUserService(v);
  return kivo::optional<KnownUserService>();
}

// ---------------------------------------------------------------- the reader

UserServices::UserServices(const Hidden::SharedRef& shared)
    : shared_(shared), notification_(shared->getMessageSource().route()) {}

UserServices::~UserServices() {
  request_.reset();
  notification_.reset();
}

void UserServices::setState(State s) {
  if (s == state_) return;
  state_ = s;
  notification_.post();
}

void UserServices::refresh() {
  if (state_ != Idle && state_ != Ready) return;
  kivo::auto_ptr<Hidden::Action> action(new Hidden::Action);
  action->method.assign("GET");
  action->path = shared_->userPath("/services");
  request_ = shared_->queueAction(std::move(action), Hidden::Shared::Completion(this, &UserServices::onServicesRead));
  setState(Loading);
}

void UserServices::onServicesRead(kivo::auto_ptr<Hidden::Action> action) {
  request_.reset();
  kivo::xml::tree root;
  if (!action || !action->succeeded() || !kivo::xml::parse(root, kivo::as_text(action->responseBody.ref())) ||
      root.name.ref() != string_ref("Services")) {
    setState(Failed);
    return;
  }
  kivo::array<Service> list;
  for (int32_t i = 0; i < root.child_count(); ++i) {
    const kivo::xml::tree& child = root.child(i);
    const kivo::xml::tree& uri = child["uri"];
    if (child.name.ref() != string_ref("service") || uri.data.empty()) continue;
    int32_t at = 0;
    while (at < list.size() && compareUrisIgnoringCase(list[at].uri.ref(), uri.data.ref()) < 0) ++at;
    if (at < list.size() && compareUrisIgnoringCase(list[at].uri.ref(), uri.data.ref()) == 0) continue;
    list.insert(at, Service{child["name"].data, uri.data});
  }
  services_ = static_cast<kivo::array<Service>&&>(list);
  setState(Ready);
}

KnownUserServices UserServices::knownServices() const {
  KnownUserServices set;
  for (const Service& s : services_)
    if (auto v = KnownUserService::fromUri(s.uri.ref()); v.has_value()) set.insert(v.value());
  return set;
}

}  // namespace Broadsoft::Xsi
