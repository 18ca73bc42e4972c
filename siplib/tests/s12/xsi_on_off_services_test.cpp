// The on/off services: the 22 reads served by nginx from static documents,
// the filter, and the writes of changed services against a python3 XSI
// server (what we write passes xmllint).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "xsi_support.h"

namespace {

using Manager = Broadsoft::Xsi::OnOffServicesManager;
using Broadsoft::Xsi::KnownUserService;
using Broadsoft::Xsi::KnownUserServices;

std::string serviceDocument(const std::string& root, const std::string& active, const std::string& extra = "") {
  return "<" + root + " xmlns=\"http://schema.broadsoft.com/xsi\"><active>" + active + "</active>" + extra + "</" +
         root + ">";
}

// Counts state notifications, re-installing its message each time.
struct StateWatch {
  Manager& m;
  std::vector<int> seen;
  explicit StateWatch(Manager& manager) : m(manager) { install(); }
  void install() {
    m.notification().set(kivo::make_fun_message(KIVO_HERE, [this] {
      seen.push_back(m.state());
      install();
    }));
  }
};

struct Row {
  const char* name;  // path suffix without "/"
  std::string document;  // "" : no document (nginx answers 404 with its HTML page)
  Manager::ServiceStatus status;
};

TEST(XsiOnOffServices, TwentyTwoReadsFromStaticDocuments) {
  http_test::nginx server("");
  if (!http_test::have_tool("nginx") && ::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(server.running());
  const Row rows[] = {
      {"AnonymousCallRejection", serviceDocument("AnonymousCallRejection", "true"), Manager::Active},
      {"AutomaticCallback", serviceDocument("AutomaticCallback", "FALSE"), Manager::Inactive},
      {"AutomaticHoldRetrieve",
       serviceDocument("AutomaticHoldRetrieve", "TRUE", "<recallTimerSeconds>120</recallTimerSeconds>"), Manager::Active},
      {"BargeInExempt", serviceDocument("BargeInExempt", "yes"), Manager::Error},
      {"CallForwardingAlways",
       serviceDocument("CallForwardingAlways", "true",
                       "<forwardToPhoneNumber>+4930111</forwardToPhoneNumber><ringSplash>True</ringSplash><extra>x</extra>"),
       Manager::Active},
      {"CallForwardingBusy",
       serviceDocument("CallForwardingBusy", "false",
                       "<forwardToPhoneNumber xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" xs:nil=\"true\"/>"),
       Manager::Inactive},
      {"CallForwardingNoAnswer",
       serviceDocument("CallForwardingNoAnswer", "true",
                       "<forwardToPhoneNumber>222</forwardToPhoneNumber><numberOfRings>many</numberOfRings>"),
       Manager::Active},
      {"CallForwardingNotReachable", "<ErrorInfo><summary>x</summary><errorCode>4410</errorCode></ErrorInfo>",
       Manager::Error4410},
      {"CallingLineIDBlockingOverride", "<ErrorInfo><errorCode>4411</errorCode></ErrorInfo>", Manager::Error},
      {"CallingLineIDDeliveryBlocking", serviceDocument("Wrong", "true"), Manager::Error},
      {"CallingNameRetrieval", "<CallingNameRetrieval><other/></CallingNameRetrieval>", Manager::Error},
      {"CallWaiting", "", Manager::Error},
      {"ConnectedLineIdentificationRestriction", serviceDocument("ConnectedLineIdentificationRestriction", "true"),
       Manager::Active},
      {"DoNotDisturb", serviceDocument("DoNotDisturb", "true", "<ringSplash>true</ringSplash>"), Manager::Active},
      {"ExternalCallingLineIDDelivery", "not xml at all", Manager::Error},
      {"FaxMessaging",
       serviceDocument("FaxMessaging", "true", "<phoneNumber>333</phoneNumber><extension>33</extension>"),
       Manager::Active},
      {"IntegratedIMP", serviceDocument("IntegratedIMPService", "true"), Manager::Active},
      {"InternalCallingLineIDDelivery", serviceDocument("InternalCallingLineIDDelivery", "false"), Manager::Inactive},
      {"LegacyAutomaticCallback", serviceDocument("LegacyAutomaticCallback", "true"), Manager::Active},
      {"MusicOnHold", serviceDocument("MusicOnHold", "false"), Manager::Inactive},
      {"MwiDeliveryToMobileEndpoint",
       serviceDocument("MwiDeliveryToMobileEndpoint", "true", "<mobilePhoneNumber>444</mobilePhoneNumber>"),
       Manager::Active},
      {"RemoteOffice", serviceDocument("RemoteOffice", "true", "<remoteOfficeNumber>555</remoteOfficeNumber>"),
       Manager::Active},
  };
  static_assert(sizeof rows / sizeof rows[0] == Manager::serviceCount);
  const std::string dir = server.dir() + "/www" + xsi_test::userPath("/services");
  std::system(("mkdir -p " + dir).c_str());
  for (const Row& r : rows)
    if (!r.document.empty()) http_test::write_file(dir + "/" + r.name, r.document);
  // The IntegratedIMP document under the wrong root reads as an error.
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor("http://127.0.0.1:" + std::to_string(server.port())));
  Manager& m = f.client->onOffServices;
  StateWatch watch(m);
  m.refresh();
  EXPECT_EQ(m.state(), Manager::Loading);
  EXPECT_EQ(m.pendingRequests(), 22);
  ASSERT_TRUE(xsi_test::waitFor([&] { return watch.seen.size() == 2; }));
  EXPECT_EQ(watch.seen, (std::vector<int>{Manager::Loading, Manager::Ready}));
  for (int i = 0; i < Manager::serviceCount; ++i) {
    EXPECT_EQ(std::string(Manager::table[i].pathSuffix), std::string("/") + rows[i].name);
    EXPECT_EQ(m.services().status[i], rows[i].status) << rows[i].name;
  }
  const Manager::Services& s = m.services();
  EXPECT_EQ(s.recallTimerSeconds, 120);
  EXPECT_EQ(xsi_test::text(s.alwaysForwardToPhoneNumber.ref()), "+4930111");
  EXPECT_TRUE(s.alwaysRingSplash);
  EXPECT_EQ(xsi_test::text(s.busyForwardToPhoneNumber.ref()), "");
  EXPECT_EQ(xsi_test::text(s.noAnswerForwardToPhoneNumber.ref()), "222");
  EXPECT_EQ(s.noAnswerNumberOfRings, 5) << "a count that is no number keeps the previous one";
  EXPECT_TRUE(s.doNotDisturbRingSplash);
  EXPECT_EQ(xsi_test::text(s.faxPhoneNumber.ref()) + "/" + xsi_test::text(s.faxExtension.ref()), "333/33");
  EXPECT_EQ(xsi_test::text(s.mobilePhoneNumber.ref()), "444");
  EXPECT_EQ(xsi_test::text(s.remoteOfficeNumber.ref()), "555");
}

TEST(XsiOnOffServices, TheFilterDecidesWhatIsReadAndItChangesOnlyWhenIdleOrReady) {
  xsi_test::FakeXsi server;
  REQUIRE_SERVER(server);
  server.script("GET", xsi_test::userPath("/services/ConnectedLineIdentificationRestriction"),
                {{200, serviceDocument("ConnectedLineIdentificationRestriction", "true")}});
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  Manager& m = f.client->onOffServices;
  StateWatch watch(m);

  m.setServiceFilter(KnownUserServices());
  m.refresh();
  EXPECT_EQ(m.state(), Manager::Ready) << "nothing admitted: Loading and Ready at once";
  EXPECT_EQ(m.pendingRequests(), 0);
  ASSERT_TRUE(xsi_test::waitFor([&] { return watch.seen.size() == 1; }));
  xsi_test::waitFor([] { return false; }, 100);
  EXPECT_EQ(watch.seen, (std::vector<int>{Manager::Ready}))
      << "the two changes reach the owner as one delivery of its message";

  KnownUserServices only36;
  only36.insert(KnownUserService(36));
  m.setServiceFilter(only36);
  m.refresh();
  KnownUserServices ignored;
  m.setServiceFilter(ignored);  // Loading: ignored
  ASSERT_TRUE(xsi_test::waitFor([&] { return m.state() == Manager::Ready; }));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, xsi_test::userPath("/services/ConnectedLineIdentificationRestriction"));
  EXPECT_EQ(m.services().status[12], Manager::Active);
  EXPECT_EQ(m.services().status[11], Manager::NotRead);
}

TEST(XsiOnOffServices, UpdatesWriteOnlyChangedAdmittedServices) {
  xsi_test::FakeXsi server;
  REQUIRE_SERVER(server);
  const std::string busy = xsi_test::userPath("/services/CallForwardingBusy");
  const std::string dnd = xsi_test::userPath("/services/DoNotDisturb");
  const std::string imp = xsi_test::userPath("/services/IntegratedIMP");
  const std::string wait = xsi_test::userPath("/services/CallWaiting");
  server.script("GET", busy, {{200, serviceDocument("CallForwardingBusy", "true", "<forwardToPhoneNumber>1</forwardToPhoneNumber>")}});
  server.script("GET", dnd, {{200, serviceDocument("DoNotDisturb", "false")}});
  server.script("GET", imp, {{200, serviceDocument("IntegratedIMPService", "false")}});
  server.script("GET", wait, {{200, serviceDocument("CallWaiting", "true")}});
  server.script("PUT", busy, {{204, ""}});
  server.script("PUT", dnd, {{500, ""}});
  server.script("PUT", imp, {{400, "<ErrorInfo><errorCode>4410</errorCode></ErrorInfo>"}});
  xsi_test::Fixture f;
  f.make(xsi_test::settingsFor(server.url()));
  Manager& m = f.client->onOffServices;
  KnownUserServices four;
  for (int v : {16, 39, 49, 31}) four.insert(KnownUserService(v));
  m.setServiceFilter(four);
  m.update(m.services());
  EXPECT_EQ(m.state(), Manager::Idle) << "no update before the first read";
  m.refresh();
  ASSERT_TRUE(xsi_test::waitFor([&] { return m.state() == Manager::Ready; }));

  StateWatch watch(m);
  m.update(m.services());
  EXPECT_EQ(m.state(), Manager::Ready) << "an unchanged record writes nothing";
  EXPECT_EQ(m.pendingRequests(), 0);

  Manager::Services desired = m.services();
  desired.busyForwardToPhoneNumber.clear();  // an empty number travels as a nil element
  desired.status[13] = Manager::Active;      // DoNotDisturb
  desired.status[16] = Manager::Active;      // IntegratedIMP
  desired.status[0] = Manager::Active;       // not admitted
  desired.status[11] = Manager::Error;       // never written
  m.update(desired);
  EXPECT_EQ(m.state(), Manager::Saving);
  EXPECT_EQ(m.services().status[13], Manager::Active) << "the record takes the desired values at once";
  ASSERT_TRUE(xsi_test::waitFor([&] { return m.state() == Manager::Ready; }));
  EXPECT_EQ(m.services().status[5], Manager::Active);
  EXPECT_EQ(m.services().status[13], Manager::Error);
  EXPECT_EQ(m.services().status[16], Manager::Error4410);
  EXPECT_EQ(m.services().status[11], Manager::Active);

  // The writes run side by side: find each by its path.
  std::map<std::string, std::string> puts;
  for (const auto& r : server.requests())
    if (r.method == "PUT") puts[r.path] = r.body;
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[busy],
            "<CallForwardingBusy xmlns=\"http://schema.broadsoft.com/xsi\">\n"
            "  <active>true</active>\n"
            "  <forwardToPhoneNumber\n"
            "    xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
            "    xs:nil=\"true\"/>\n"
            "</CallForwardingBusy>\n");
  EXPECT_NE(puts[dnd].find("<active>true</active>\n  <ringSplash>false</ringSplash>"), std::string::npos) << puts[dnd];
  EXPECT_EQ(puts[imp].rfind("<IntegratedIMPService xmlns=\"http://schema.broadsoft.com/xsi\">", 0), 0u) << puts[imp];
  for (const auto& p : puts) EXPECT_TRUE(xsi_test::wellFormed(p.second)) << p.second;
}

}  // namespace
