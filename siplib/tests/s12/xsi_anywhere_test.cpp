// The Anywhere service against a python3 XSI server: the documents read
// and written, results that always arrive later, dropped handles, and
// location paths from the server that are refused without a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "xsi_support.h"

namespace {

using Broadsoft::Xsi::Anywhere;

const std::string anywherePath = xsi_test::userPath("/services/BroadWorksAnywhere");

struct AnywhereFixture {
  xsi_test::FakeXsi server;
  xsi_test::Fixture f;
  explicit AnywhereFixture(int delay_ms = 0) : server("", delay_ms) {
    if (server.running()) f.make(xsi_test::settingsFor(server.url()));
  }
  Anywhere& anywhere() { return f.client->anywhere; }
};

// Results of success operations, in arrival order.
struct Flags {
  std::vector<bool> got;
  Anywhere::SuccessCallback callback() {
    return Anywhere::SuccessCallback([this](bool ok) { got.push_back(ok); });
  }
};

TEST(XsiAnywhere, TheServiceSettingsKeepOnlyUsableLocationsInOrder) {
  AnywhereFixture a;
  REQUIRE_SERVER(a.server);
  a.server.script("GET", anywherePath,
                  {{200,
                    "<BroadWorksAnywhere xmlns=\"http://schema.broadsoft.com/xsi\">"
                    "<alertAllLocationsForClickToDialCalls>TRUE</alertAllLocationsForClickToDialCalls>"
                    "<alertAllLocationsForGroupPagingCalls>yes</alertAllLocationsForGroupPagingCalls>"
                    "<locations>"
                    "<location><phoneNumber>111</phoneNumber><locationUri>/l/111</locationUri>"
                    "<description>Desk</description><active>true</active></location>"
                    "<location><phoneNumber>222</phoneNumber></location>"
                    "<location><phoneNumber></phoneNumber><locationUri>/l/x</locationUri></location>"
                    "<other><phoneNumber>9</phoneNumber><locationUri>/l/9</locationUri></other>"
                    "<location><phoneNumber>333</phoneNumber><locationUri>/l/333</locationUri><active/></location>"
                    "</locations></BroadWorksAnywhere>"}});
  kivo::auto_ptr<Anywhere::ServiceSettings> got;
  bool called = false;
  kivo::handle2 h = a.anywhere().getServiceSettings([&](kivo::auto_ptr<Anywhere::ServiceSettings> s) {
    got = std::move(s);
    called = true;
  });
  EXPECT_FALSE(called);
  ASSERT_TRUE(xsi_test::waitFor([&] { return called; }));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->alertAllLocationsForClickToDialCalls);
  EXPECT_FALSE(got->alertAllLocationsForGroupPagingCalls);
  ASSERT_EQ(got->locations.size(), 2);
  EXPECT_EQ(xsi_test::text(got->locations[0].locationUri.ref()) + " " + xsi_test::text(got->locations[0].phoneNumber.ref()) +
                " " + xsi_test::text(got->locations[0].description.ref()),
            "/l/111 111 Desk");
  EXPECT_TRUE(got->locations[0].active);
  EXPECT_EQ(xsi_test::text(got->locations[1].phoneNumber.ref()), "333");
  EXPECT_FALSE(got->locations[1].active);
}

TEST(XsiAnywhere, ReadsFailWithAnEmptyRecord) {
  struct Case {
    const char* name;
    xsi_test::Answer answer;
  };
  const Case cases[] = {
      {"404", {404, "<BroadWorksAnywhere/>"}},
      {"location document", {200, "<BroadWorksAnywhereLocation><phoneNumber>1</phoneNumber></BroadWorksAnywhereLocation>"}},
      {"not XML", {200, "<BroadWorksAnywhere>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AnywhereFixture a;
    REQUIRE_SERVER(a.server);
    a.server.script("GET", anywherePath, {k.answer});
    bool called = false, empty = false;
    kivo::handle2 h = a.anywhere().getServiceSettings([&](kivo::auto_ptr<Anywhere::ServiceSettings> s) {
      called = true;
      empty = !s;
    });
    ASSERT_TRUE(xsi_test::waitFor([&] { return called; }));
    EXPECT_TRUE(empty);
  }
}

TEST(XsiAnywhere, OneLocationIsReadFromItsOwnPath) {
  AnywhereFixture a;
  REQUIRE_SERVER(a.server);
  const std::string location = "/v2.0/user/alice/services/BroadWorksAnywhere/Location/%2B4930111";
  a.server.script("GET", "/com.broadsoft.xsi-actions" + location,
                  {{200,
                    "<BroadWorksAnywhereLocation xmlns=\"http://schema.broadsoft.com/xsi\"><phoneNumber>+4930111</phoneNumber>"
                    "<description>Home</description><outboundAlternateNumber>5</outboundAlternateNumber>"
                    "<active>false</active><broadworksCallControl>True</broadworksCallControl>"
                    "<useDiversionInhibitor>true</useDiversionInhibitor></BroadWorksAnywhereLocation>"}});
  kivo::auto_ptr<Anywhere::LocationSettings> got;
  bool called = false;
  kivo::handle2 h = a.anywhere().getLocationSettings(kivo::string_ref(location.c_str()),
                                                     [&](kivo::auto_ptr<Anywhere::LocationSettings> s) {
                                                       got = std::move(s);
                                                       called = true;
                                                     });
  ASSERT_TRUE(xsi_test::waitFor([&] { return called; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(xsi_test::text(got->phoneNumber.ref()), "+4930111");
  EXPECT_EQ(xsi_test::text(got->description.ref()), "Home");
  EXPECT_EQ(xsi_test::text(got->outboundAlternateNumber.ref()), "5");
  EXPECT_TRUE(got->locationUri.empty());
  EXPECT_FALSE(got->active);
  EXPECT_TRUE(got->broadworksCallControl);
  EXPECT_TRUE(got->useDiversionInhibitor);
  EXPECT_FALSE(got->answerConfirmationRequired);
}

TEST(XsiAnywhere, WritesSendTheirDocumentsAnd204IsSuccess) {
  AnywhereFixture a;
  REQUIRE_SERVER(a.server);
  const std::string location = "/v2.0/user/alice/services/BroadWorksAnywhere/Location/111";
  a.server.script("PUT", anywherePath, {{204, ""}});
  a.server.script("PUT", "/com.broadsoft.xsi-actions" + location, {{204, ""}});
  a.server.script("POST", anywherePath + "/Location", {{201, ""}});
  a.server.script("DELETE", "/com.broadsoft.xsi-actions" + location, {{404, ""}});
  Anywhere::LocationSettings l;
  l.locationUri.assign(kivo::string_ref(location.c_str()));
  l.phoneNumber.assign(kivo::string_ref("111"));
  l.active = true;
  l.answerConfirmationRequired = true;
  Anywhere::BasicServiceSettings basic;
  basic.alertAllLocationsForGroupPagingCalls = true;
  Flags flags;
  std::vector<kivo::handle2> handles;
  handles.push_back(a.anywhere().setServiceSettings(basic, flags.callback()));
  ASSERT_TRUE(xsi_test::waitFor([&] { return flags.got.size() == 1; }));
  handles.push_back(a.anywhere().putLocationSettings(l, flags.callback()));
  ASSERT_TRUE(xsi_test::waitFor([&] { return flags.got.size() == 2; }));
  handles.push_back(a.anywhere().postLocationSettings(l, flags.callback()));
  ASSERT_TRUE(xsi_test::waitFor([&] { return flags.got.size() == 3; }));
  handles.push_back(a.anywhere().removeLocationSettings(kivo::string_ref(location.c_str()), flags.callback()));
  ASSERT_TRUE(xsi_test::waitFor([&] { return flags.got.size() == 4; }));
  EXPECT_EQ(flags.got, (std::vector<bool>{true, true, true, false}));

  const auto sent = a.server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].body,
            "<BroadWorksAnywhere xmlns=\"http://schema.broadsoft.com/xsi\">\n"
            "  <alertAllLocationsForClickToDialCalls>false</alertAllLocationsForClickToDialCalls>\n"
            "  <alertAllLocationsForGroupPagingCalls>true</alertAllLocationsForGroupPagingCalls>\n"
            "</BroadWorksAnywhere>\n");
  EXPECT_EQ(sent[1].method + " " + sent[1].path, "PUT /com.broadsoft.xsi-actions" + location);
  EXPECT_EQ(sent[1].body,
            "<BroadWorksAnywhereLocation\n"
            "  xmlns=\"http://schema.broadsoft.com/xsi\"\n"
            "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
            "    <phoneNumber>111</phoneNumber>\n"
            "    <description xsi:nil=\"true\"/>\n"
            "    <active>true</active>\n"
            "    <outboundAlternateNumber xsi:nil=\"true\"/>\n"
            "    <broadworksCallControl>false</broadworksCallControl>\n"
            "    <useDiversionInhibitor>false</useDiversionInhibitor>\n"
            "    <answerConfirmationRequired>true</answerConfirmationRequired>\n"
            "</BroadWorksAnywhereLocation>\n");
  EXPECT_EQ(sent[2].method + " " + sent[2].path, "POST " + anywherePath + "/Location");
  EXPECT_EQ(sent[2].body.find("description"), std::string::npos) << "POST leaves out an empty description";
  EXPECT_EQ(sent[2].body.find("outboundAlternateNumber"), std::string::npos);
  EXPECT_EQ(sent[3].method + " " + sent[3].body, "DELETE ");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(xsi_test::wellFormed(sent[i].body)) << sent[i].body;
}

TEST(XsiAnywhere, LocationPathsThatLeaveTheTreeFailWithoutARequest) {
  AnywhereFixture a;
  REQUIRE_SERVER(a.server);
  Flags flags;
  int reads = 0, emptyReads = 0;
  std::vector<kivo::handle2> handles;
  for (const char* bad : {"a/../b?x", "\r\nX: 1", "/x/../../etc", "/x?y"}) {
    Anywhere::LocationSettings l;
    l.locationUri.assign(kivo::string_ref(bad));
    handles.push_back(a.anywhere().putLocationSettings(l, flags.callback()));
    handles.push_back(a.anywhere().removeLocationSettings(kivo::string_ref(bad), flags.callback()));
    handles.push_back(a.anywhere().getLocationSettings(kivo::string_ref(bad), [&](kivo::auto_ptr<Anywhere::LocationSettings> s) {
      ++reads;
      emptyReads += !s;
    }));
  }
  EXPECT_TRUE(flags.got.empty()) << "even a failure arrives later";
  ASSERT_TRUE(xsi_test::waitFor([&] { return flags.got.size() == 8 && reads == 4; }));
  for (bool ok : flags.got) EXPECT_FALSE(ok);
  EXPECT_EQ(emptyReads, 4);
  xsi_test::waitFor([] { return false; }, 200);
  EXPECT_TRUE(a.server.requests().empty());
}

TEST(XsiAnywhere, ADroppedHandleIsNeverCalledBack) {
  AnywhereFixture a(300);
  REQUIRE_SERVER(a.server);
  a.server.script("GET", anywherePath, {{200, "<BroadWorksAnywhere/>"}});
  bool dropped = false, kept = false;
  kivo::handle2 h1 = a.anywhere().getServiceSettings([&](kivo::auto_ptr<Anywhere::ServiceSettings>) { dropped = true; });
  kivo::handle2 h2 = a.anywhere().getServiceSettings([&](kivo::auto_ptr<Anywhere::ServiceSettings> s) { kept = bool(s); });
  ASSERT_TRUE(xsi_test::waitFor([&] { return !a.server.requests().empty(); }));
  h1.reset();
  ASSERT_TRUE(xsi_test::waitFor([&] { return kept; }));
  xsi_test::waitFor([] { return false; }, 400);
  EXPECT_FALSE(dropped);
}

}  // namespace
