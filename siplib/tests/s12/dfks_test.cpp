// Feature key synchronisation over the account context and the real
// transaction layer, in virtual time: the subscription it keeps, the values
// it reads from NOTIFY bodies, the CSTA requests it sends one at a time and
// the back-off of its restarts.
#include "Broadsoft_Dfks.h"
#include "Sip_Subscription.h"
#include "kivo_xml_parser.h"
#include "s11/sip_presence_support.h"

using namespace sip_presence_test;
using Broadsoft::Dfks;

namespace {

const char* kContact = "Contact: <sip:bob@192.0.2.20:5060>\r\n";
const char* kEventHeaders = "Event: as-feature-event\r\nSubscription-State: active;expires=600\r\n";

std::string dndEvent(const char* on) {
  return std::string("<DoNotDisturbEvent xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed3\">"
                     "<device>1000</device><doNotDisturbOn>") + on + "</doNotDisturbOn></DoNotDisturbEvent>";
}

std::string forwardingEvent(const char* type, const char* status, const char* to) {
  return std::string("<ForwardingEvent><forwardingType>") + type + "</forwardingType><forwardStatus>" + status +
         "</forwardStatus><forwardTo>" + to + "</forwardTo></ForwardingEvent>";
}

// A "SetForwarding" body: its type, its "activateForward" and its
// "forwardDN" ("" when the element must be absent).
void expectSetForwarding(const std::string& body, const char* type, const char* activate, const char* number) {
  tree request;
  ASSERT_TRUE(kivo::xml::parse(request, body)) << body;
  EXPECT_EQ(std::string(request.name.view()), "SetForwarding");
  EXPECT_EQ(std::string(request["device"].data.view()), "1000");
  EXPECT_EQ(std::string(request["forwardingType"].data.view()), type);
  EXPECT_EQ(std::string(request["activateForward"].data.view()), activate);
  EXPECT_EQ(request.find("forwardDN") != nullptr, *number != 0) << body;
  EXPECT_EQ(std::string(request["forwardDN"].data.view()), number);
}

class DfksTest : public SipPresenceFixture {
 protected:
  void start() {
    if (!shared) make();
    dfks.reset(new Dfks(shared->dispatcher()));
    values.arm = [this](kivo::auto_ptr<kivo::message> m) { dfks->notifyValuesChanged(std::move(m)); };
    dfks->notifyValuesChanged(values.make());
    dfks->start(*shared);
    run();
  }
  void accept() { respond("SUBSCRIBE", "200", "OK", std::string(kContact) + "Expires: 600\r\n"); }
  // In the dialog with that Call-ID (the only one when empty).
  void notifyOne(const std::string& body, const char* type = "application/x-as-feature-event+xml",
                 const std::string& callId = "") {
    receive_in_dialog("NOTIFY", ++cseq, std::string(kEventHeaders) + "Content-Type: " + type + "\r\n", body, callId);
    run();
  }
  void notifyMultipart(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string body;
    for (const auto& p : parts) body += "--b1\r\nContent-Type: " + p.first + "\r\n\r\n" + p.second + "\r\n";
    body += "--b1--\r\n";
    notifyOne(body, "Multipart/Mixed; Boundary=b1");
  }
  // Subscribed and synchronised, with the server's values read.
  void synchronize(const std::string& first = dndEvent("false")) {
    start();
    accept();
    notifyOne(first);
    ASSERT_EQ(dfks->state(), Dfks::Synchronized);
  }

  kivo::auto_ptr<Dfks> dfks;
  counter values;
  int cseq = 0;
};

}  // namespace

TEST_F(DfksTest, StartSubscribesToTheOwnAddressWithoutAcceptOrSupported) {
  start();
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
  ASSERT_EQ(distinct("SUBSCRIBE"), 1u);
  const tree& r = *last("SUBSCRIBE");
  EXPECT_EQ(attr(r, "uri"), "sip:alice@example.com");
  EXPECT_NE(header(r, "To").find("sip:alice@example.com"), std::string::npos);
  EXPECT_EQ(header(r, "Event"), "as-feature-event");
  EXPECT_EQ(header(r, "Accept"), "");
  dfks->start(*shared);  // only from Idle
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), 1u);
}

TEST_F(DfksTest, FirstNotifySynchronizesAndLaterOnesUpdateTheValues) {
  start();
  accept();
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
  // The first body only synchronises; its document is stored.
  notifyOne(dndEvent("true"));
  EXPECT_EQ(dfks->state(), Dfks::Synchronized);
  EXPECT_EQ(dfks->doNotDisturb(), Dfks::Unset);
  EXPECT_EQ(values.count, 0);
  notifyMultipart({{"application/x-as-feature-event+xml", forwardingEvent("forwardBusy", "true", "200")},
                   {"APPLICATION/X-AS-FEATURE-EVENT+XML", forwardingEvent("forwardImmediate", "false", "")}});
  EXPECT_EQ(dfks->doNotDisturb(), Dfks::On);
  EXPECT_EQ(dfks->forwardBusy().status, Dfks::On);
  EXPECT_EQ(std::string(dfks->forwardBusy().number.view()), "200");
  EXPECT_EQ(dfks->forwardImmediate().status, Dfks::Off);
  EXPECT_EQ(dfks->forwardNoAnswer().status, Dfks::Unset);
  EXPECT_EQ(values.count, 1);
  // The same values again: no notification.
  notifyOne(dndEvent("true"));
  EXPECT_EQ(values.count, 1);
}

TEST_F(DfksTest, DocumentsThatAreNotRecognisedChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    Dfks::Status dnd;  // after the NOTIFY, from "false" before
  };
  const Case cases[] = {
      {"recognised", {{"application/x-as-feature-event+xml", dndEvent("true")}}, Dfks::On},
      {"charset", {{"application/x-as-feature-event+xml; charset=utf-8", dndEvent("true")}}, Dfks::Off},
      {"upper-case TRUE", {{"application/x-as-feature-event+xml", dndEvent("TRUE")}}, Dfks::Unset},
      {"other root", {{"application/x-as-feature-event+xml", "<Other><doNotDisturbOn>true</doNotDisturbOn></Other>"}}, Dfks::Off},
      {"not XML", {{"application/x-as-feature-event+xml", "<DoNotDisturbEvent><doNotDisturbOn>true"}}, Dfks::Off},
  };
  synchronize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifyOne(dndEvent("false"));
    ASSERT_EQ(dfks->doNotDisturb(), Dfks::Off);
    notifyMultipart(c.parts);
    EXPECT_EQ(dfks->doNotDisturb(), c.dnd);
  }
}

TEST_F(DfksTest, AMultipartWithoutBoundaryLeavesEvenTheStateAlone) {
  start();
  accept();
  notifyOne("--b1\r\nContent-Type: application/x-as-feature-event+xml\r\n\r\n" + dndEvent("true") + "\r\n--b1--\r\n",
            "multipart/mixed");
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
  notifyOne("plain", "text/plain");  // another type still synchronises
  EXPECT_EQ(dfks->state(), Dfks::Synchronized);
}

TEST_F(DfksTest, RequestsGoOutOneAtATimeAndEqualOnesNotAtAll) {
  synchronize();
  notifyMultipart({{"application/x-as-feature-event+xml", dndEvent("false")},
                   {"application/x-as-feature-event+xml", forwardingEvent("forwardBusy", "true", "300")},
                   {"application/x-as-feature-event+xml", forwardingEvent("forwardImmediate", "true", "100")}});
  ASSERT_EQ(dfks->forwardImmediate().status, Dfks::On);
  const size_t before = distinct("SUBSCRIBE");
  Dfks::Forwarding same;
  same.status = Dfks::On;
  same.number = "100";
  dfks->setForwardImmediate(same);
  run();
  EXPECT_EQ(distinct("SUBSCRIBE"), before);
  EXPECT_EQ(dfks->state(), Dfks::Synchronized);

  dfks->setDoNotDisturb(Dfks::On);
  Dfks::Forwarding off;
  off.status = Dfks::Off;
  off.number = "300";
  dfks->setForwardBusy(off);
  run();
  EXPECT_EQ(dfks->state(), Dfks::Updating);
  ASSERT_EQ(distinct("SUBSCRIBE"), before + 1);
  const tree& first = *last("SUBSCRIBE");
  EXPECT_EQ(header(first, "Content-Type"), "application/x-as-feature-event+xml");
  tree request;
  ASSERT_TRUE(kivo::xml::parse(request, body(first))) << body(first);
  EXPECT_EQ(std::string(request.name.view()), "SetDoNotDisturb");
  EXPECT_EQ(std::string(request.attributes["xmlns"].value.view()),
            "http://www.ecma-international.org/standards/ecma-323/csta/ed3");
  EXPECT_EQ(std::string(request["device"].data.view()), "1000");
  EXPECT_EQ(std::string(request["doNotDisturbOn"].data.view()), "true");
  EXPECT_EQ(body(first).find("<?xml"), std::string::npos);
  accept();
  // The SUBSCRIBE that carried it succeeded: the forwarding follows.
  ASSERT_EQ(distinct("SUBSCRIBE"), before + 2);
  expectSetForwarding(body(*last("SUBSCRIBE")), "forwardBusy", "false", "");
  accept();
  EXPECT_EQ(dfks->state(), Dfks::Synchronized);
  EXPECT_EQ(distinct("SUBSCRIBE"), before + 2);
}

TEST_F(DfksTest, ForwardingOnCarriesTheNumber) {
  synchronize();
  const size_t before = distinct("SUBSCRIBE");
  Dfks::Forwarding on;
  on.status = Dfks::On;
  on.number = "+49 30 1234";
  dfks->setForwardNoAnswer(on);
  run();
  ASSERT_EQ(distinct("SUBSCRIBE"), before + 1);
  expectSetForwarding(body(*last("SUBSCRIBE")), "forwardNoAns", "true", "+49 30 1234");
}

TEST_F(DfksTest, FailuresInARowBackOffBySecondsAndSuccessResetsTheCount) {
  start();
  // The n-th failure in a row waits n - 1 seconds.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const size_t before = distinct("SUBSCRIBE");
    respond("SUBSCRIBE", "403", "Forbidden");
    EXPECT_EQ(dfks->state(), Dfks::Subscribing);
    if (i > 0) {
      run_for(i * 1000 - 1);
      ASSERT_EQ(distinct("SUBSCRIBE"), before);
    }
    run_for(2);
    ASSERT_EQ(distinct("SUBSCRIBE"), before + 1);
  }
  // A success resets the count: the next failure retries at once.
  accept();
  notifyOne(dndEvent("true"));
  ASSERT_EQ(dfks->state(), Dfks::Synchronized);
  const size_t before = distinct("SUBSCRIBE");
  receive_in_dialog("NOTIFY", ++cseq, "Event: as-feature-event\r\nSubscription-State: terminated;reason=noresource\r\n");
  run();
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
  EXPECT_EQ(distinct("SUBSCRIBE"), before + 1);
}

TEST_F(DfksTest, ARestartDiscardsARequestThatHadNotGoneOut) {
  synchronize();
  dfks->setDoNotDisturb(Dfks::On);
  run();
  const size_t withRequest = distinct("SUBSCRIBE");
  ASSERT_NE(body(*last("SUBSCRIBE")).find("SetDoNotDisturb"), std::string::npos);
  respond("SUBSCRIBE", "403", "Forbidden");
  run_for(1);
  // Whatever went out after the failure carries no request body.
  for (size_t i = withRequest; i < distinct("SUBSCRIBE"); ++i)
    EXPECT_EQ(body(*requests("SUBSCRIBE")[i]), "") << i;
  EXPECT_GT(distinct("SUBSCRIBE"), withRequest);
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
}

TEST_F(DfksTest, NoNotifyWithin30SecondsRestartsTheSubscription) {
  start();
  accept();
  const size_t before = distinct("SUBSCRIBE");
  run_for(29999);
  EXPECT_EQ(distinct("SUBSCRIBE"), before);
  run_for(2);
  // The old dialog's un-SUBSCRIBE, then a fresh SUBSCRIBE in a new dialog.
  ASSERT_EQ(distinct("SUBSCRIBE"), before + 2);
  EXPECT_EQ(header(*requests("SUBSCRIBE")[before], "Expires"), "0");
  const tree& fresh = *last("SUBSCRIBE");
  EXPECT_NE(header(fresh, "Expires"), "0");
  EXPECT_EQ(header(fresh, "To").find("tag="), std::string::npos);
  EXPECT_EQ(dfks->state(), Dfks::Subscribing);
  // A NOTIFY body withdraws the timer. The old dialog may still wait for
  // the answer to its un-SUBSCRIBE, so the NOTIFY names the new one.
  accept();
  notifyOne(dndEvent("false"), "application/x-as-feature-event+xml", header(fresh, "Call-ID"));
  run_for(31000);
  EXPECT_EQ(dfks->state(), Dfks::Synchronized);
}
