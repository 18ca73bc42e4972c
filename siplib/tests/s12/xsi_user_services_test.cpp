// The user's assigned services: the reviewed table of the 71 service
// names, the mapping of uris onto them, and the read against a python3 XSI
// server with its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "xsi_support.h"

namespace {

using Broadsoft::Xsi::KnownUserService;
using Broadsoft::Xsi::UserServices;

// Reviewed against the server's documentation, in value order from 1.
const char* const reviewedNames[] = {
    "AccountCodes", "AgentCallCenterAssignedStatus", "AlternateNumbers", "AnonymousCallRejection",
    "AttendantConsole", "AutomaticCallback", "AutomaticHoldRetrieve", "BargeInExempt", "BroadWorksAnywhere",
    "BroadworksMobility", "BusyLampField", "BwReceptionist", "CallCenter", "CallCenterMonitoring",
    "CallForwardingAlways", "CallForwardingBusy", "CallForwardingNoAnswer", "CallForwardingNotReachable",
    "CallForwardingSelective", "CallingLineIDBlockingOverride", "CallingLineIDDeliveryBlocking",
    "CallingNameDelivery", "CallingNameRetrieval", "CallingNumberDelivery", "CallingPartyCategory", "CallMeNow",
    "CallNotify", "CallPark", "CallRecording", "CallTransfer", "CallWaiting", "ChargeNumber", "CommPilotCallManager",
    "CommPilotExpress", "ConnectedLineIdentificationPresentation", "ConnectedLineIdentificationRestriction",
    "CustomRingbackUser", "DirectedCallPickupWithBargeIn", "DoNotDisturb", "Executive", "ExecutiveAssistant",
    "ExternalCallingLineIDDelivery", "FaxMessaging", "FlexibleSeatingGuest", "GroupNightForwarding", "HotelingHost",
    "HotelingGuest", "InCallServiceActivation", "IntegratedIMP", "InterceptUser", "InternalCallingLineIDDelivery",
    "LegacyAutomaticCallback", "MeetMeConference", "MusicOnHold", "MwiDeliveryToMobileEndpoint", "OutgoingMwi",
    "OutlookIntegration", "PriorityAlert", "Privacy", "PushTotalk", "RemoteOffice", "SecurityClassification",
    "SelectiveCallAcceptance", "SelectiveCallRejection", "SequentialRing", "SimultaneousRingPersonal",
    "SpeedDial100", "SpeedDial8", "ThirdPartyVoicemailSupport", "VoiceMessaging", "VoicePortal",
};
static_assert(sizeof reviewedNames / sizeof reviewedNames[0] == 71);

TEST(XsiUserServices, EveryValueHasItsPathAndEveryPathMapsBack) {
  for (int v = 1; v <= 71; ++v) {
    const std::string path = "/services/" + std::string(reviewedNames[v - 1]);
    EXPECT_EQ(xsi_test::text(KnownUserService::toPath(KnownUserService(v)).ref()), path) << v;
    auto back = KnownUserService::fromUri(kivo::string_ref(("/com.broadsoft.xsi-actions/v2.0/user/u" + path).c_str()));
    ASSERT_TRUE(back.has_value()) << path;
    EXPECT_EQ(back.value().value, v) << path;
  }
  for (int v : {0, -1, 72})
    EXPECT_EQ(xsi_test::text(KnownUserService::toPath(KnownUserService(v)).ref()), "/services/Unspecified");
}

TEST(XsiUserServices, UrisMapBySuffixIgnoringCase) {
  struct Case {
    const char* uri;
    int value;  // 0: none
  };
  const Case cases[] = {
      {"/v2.0/user/u/services/callforwardingalways", 15},
      {"/v2.0/user/u/SERVICES/CALLFORWARDINGALWAYS", 15},
      {"/v2.0/user/u/services/callforwardingalwaysx", 0},
      {"/services/SpeedDial8", 68},
      {"/services/SpeedDial100", 67},
      {"services/CallWaiting", 0},
      {"/services/Unspecified", 0},
      {"", 0},
  };
  for (const Case& k : cases) {
    auto v = KnownUserService::fromUri(kivo::string_ref(k.uri));
    EXPECT_EQ(v.has_value() ? v.value().value : 0, k.value) << k.uri;
  }
}

std::string servicesDocument(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string d = "<Services xmlns=\"http://schema.broadsoft.com/xsi\">";
  for (const auto& e : entries) d += "<service><name>" + e.first + "</name><uri>" + e.second + "</uri></service>";
  return d + "</Services>";
}

TEST(XsiUserServices, TheReadKeepsOneEntryPerUriSortedAndTheSetSortedByValue) {
  xsi_test::FakeXsi server;
  REQUIRE_SERVER(server);
  const std::string base = "/v2.0/user/alice/services/";
  server.script("GET", xsi_test::userPath("/services"),
                {{200, "<Services><service><name>Busy Lamp Field</name><uri>" + base + "BusyLampField</uri></service>"
                       "<service><name>none</name></service>"
                       "<other><name>x</name><uri>" + base + "CallWaiting</uri></other>"
                       "<service><name>Anywhere</name><uri>" + base + "BroadWorksAnywhere</uri></service>"
                       "<service><name>again</name><uri>" + base + "busylampfield</uri></service>"
                       "<service><name>Custom</name><uri>" + base + "Custom</uri></service></Services>"}});
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  UserServices& u = f.client->userServices;
  int notified = 0;
  u.notification().set(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
  u.refresh();
  EXPECT_EQ(u.state(), UserServices::Loading);
  u.refresh();  // changes nothing while the read runs
  ASSERT_TRUE(xsi_test::waitFor([&] { return u.state() != UserServices::Loading; }));
  EXPECT_EQ(u.state(), UserServices::Ready);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(notified, 1) << "Idle to Loading and Loading to Ready arrive as one delivery";
  std::vector<std::string> names;
  for (const auto& s : u.services()) names.push_back(xsi_test::text(s.name.ref()));
  EXPECT_EQ(names, (std::vector<std::string>{"Anywhere", "Busy Lamp Field", "Custom"}));
  std::vector<int> set;
  for (const auto& v : u.knownServices()) set.push_back(v.value);
  EXPECT_EQ(set, (std::vector<int>{9, 11}));
}

TEST(XsiUserServices, ReadsWithoutAServicesDocumentFailAndKeepTheOldList) {
  struct Case {
    const char* name;
    xsi_test::Answer answer;
    UserServices::State state;
    int entries;
  };
  const Case cases[] = {
      {"empty list", {200, "<Services/>"}, UserServices::Ready, 0},
      {"error status", {500, servicesDocument({{"a", "/services/CallWaiting"}})}, UserServices::Failed, 1},
      {"wrong root", {200, "<ErrorInfo><errorCode>4410</errorCode></ErrorInfo>"}, UserServices::Failed, 1},
      {"not XML", {200, "<Services><service>"}, UserServices::Failed, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    xsi_test::FakeXsi server;
    REQUIRE_SERVER(server);
    server.script("GET", xsi_test::userPath("/services"), {{200, servicesDocument({{"a", "/services/CallWaiting"}})}, k.answer});
    xsi_test::Fixture f;
    f.make(xsi_test::settingsFor(server.url()));
    UserServices& u = f.client->userServices;
    u.refresh();
    ASSERT_TRUE(xsi_test::waitFor([&] { return u.state() == UserServices::Ready; }));
    ASSERT_EQ(u.services().size(), 1);
    u.refresh();
    ASSERT_TRUE(xsi_test::waitFor([&] { return u.state() != UserServices::Loading; }));
    EXPECT_EQ(u.state(), k.state);
    EXPECT_EQ(u.services().size(), k.entries);
    if (k.state == UserServices::Failed) {
      u.refresh();
      EXPECT_EQ(u.state(), UserServices::Failed) << "a failed reader reads no more";
    }
  }
}

TEST(XsiUserServices, NoServerMeansFailed) {
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor("http://127.0.0.1:" + std::to_string(http_test::free_port())));
  UserServices& u = f.client->userServices;
  u.refresh();
  ASSERT_TRUE(xsi_test::waitFor([&] { return u.state() != UserServices::Loading; }));
  EXPECT_EQ(u.state(), UserServices::Failed);
}

}  // namespace
