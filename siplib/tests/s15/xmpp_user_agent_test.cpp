// Service discovery answers, the user agent's incoming-call queue and the
// call objects over a recording Jingle service.
#include <gtest/gtest.h>

#include "XmppUserAgent.h"
#include "platform/message_window.h"
#include "xmpp_services_support.h"

using namespace xmpp_test;

namespace {

TEST(XmppDisco, InfoAnswersWithoutTheNodeAndOtherRequestsAreUnavailable) {
  Account a;
  a.loginWithoutRoster();
  a.receive("<iq type='get' id='d1' from='bob@example.com/pc' to='chris@example.com/Vantrel'>"
            "<query xmlns='http://jabber.org/protocol/disco#info' node='http://x/caps#voice-v1'/></iq>");
  const tree* r = a.lastSent("iq");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(text(*r),
            "<iq from=\"chris@example.com/Vantrel\" to=\"bob@example.com/pc\" id=\"d1\" type=\"result\">"
            "<disco:query xmlns:disco=\"http://jabber.org/protocol/disco#info\"><disco:identity category=\"client\" "
            "type=\"phone\" name=\"Vantrel\"/><disco:feature var=\"http://jabber.org/protocol/disco#info\"/>"
            "<disco:feature var=\"urn:xmpp:receipts\"/></disco:query></iq>");
  for (const char* request :
       {"<iq type='get' id='d2' from='bob@example.com/pc'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>",
        "<iq type='set' id='d3' from='bob@example.com/pc'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>"}) {
    a.receive(request);
    r = a.lastSent("iq");
    EXPECT_EQ(attr(*r, "type"), "error") << request;
    EXPECT_NE(text(*r).find("<service-unavailable"), std::string::npos) << text(*r);
  }
}

class RecordingJingle final : public Xmpp::JingleService {
 public:
  kivo::string generateSessionId() override { return kivo::string(("s" + std::to_string(++ids)).c_str()); }
  void registerCall(kivo::string_ref id, Xmpp::Call* c) override { calls[std::string(id.view())] = c; }
  void unregisterCall(kivo::string_ref id) override { calls.erase(std::string(id.view())); }
  void registerIncomingCall(kivo::string_ref id, Xmpp::IncomingCall* c) override { offers[std::string(id.view())] = c; }
  void unregisterIncomingCall(kivo::string_ref id) override { offers.erase(std::string(id.view())); }
  void setIncomingCallHandler(kivo::callback<void(kivo::auto_ptr<Xmpp::IncomingCall>)> h) override {
    handler = std::move(h);
  }
  void sessionInitiate(Xmpp::Call& c, const Xmpp::SessionDescription&) override {
    log.push_back("sessionInitiate " + std::string(c.peer().toString(c.peer().resource).view()));
  }
  void sessionAccept(Xmpp::Call& c, const Xmpp::SessionDescription&) override {
    log.push_back("sessionAccept " + std::string(c.sessionId().view()));
  }
  void terminate(kivo::string_ref id, kivo::string_ref reason) override {
    log.push_back("terminate " + std::string(id.view()) + " " + std::string(reason.view()));
  }
  void sendSessionInfo(kivo::string_ref id, kivo::string_ref info) override {
    log.push_back("sessionInfo " + std::string(id.view()) + " " + std::string(info.view()));
  }
  void makeOffer(Xmpp::Call& c, const Xmpp::SessionDescription&) override {
    log.push_back("makeOffer " + std::string(c.sessionId().view()));
  }
  bool canMakeOffer(const Xmpp::Call&) const override { return true; }
  void acceptTheirOffer(Xmpp::Call&, const Xmpp::SessionDescription&) override { log.push_back("acceptTheirOffer"); }
  void rejectTheirOffer(Xmpp::Call&) override { log.push_back("rejectTheirOffer"); }

  int ids = 0;
  std::map<std::string, Xmpp::Call*> calls;
  std::map<std::string, Xmpp::IncomingCall*> offers;
  kivo::callback<void(kivo::auto_ptr<Xmpp::IncomingCall>)> handler;
  std::vector<std::string> log;
};

struct Agent {
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  RecordingJingle jingle;
  std::unique_ptr<Xmpp::UserAgent> ua;
  Agent() {
    kivo::auto_ptr<Xmpp::Settings> s(new Xmpp::Settings);
    s->accountId = "acc";
    s->userName = "chris";
    s->domain = "example.com";
    ua = std::make_unique<Xmpp::UserAgent>(t.comm, std::move(s), "test");
    ua->setJingle(&jingle);
    ua->shared().enterRegisteredForTest("chris@example.com/Vantrel");
  }
  void pump() {
    while (platform::pump_pending() > 0) {
    }
  }
  void offer(const char* from, const char* id) {
    Xmpp::Jid caller;
    caller.parse(from);
    jingle.handler(kivo::auto_ptr<Xmpp::IncomingCall>(new Xmpp::IncomingCall(
        ua->sharedRef(), caller, kivo::auto_ptr<Xmpp::SessionDescription>(new Xmpp::SessionDescription), id)));
  }
  kivo::auto_ptr<Xmpp::Call> call(const char* to) {
    kivo::auto_ptr<Xmpp::CallTarget> target(new Xmpp::CallTarget);
    target->jid.parse(to);
    return ua->newCall(std::move(target), "test");
  }
};

TEST(XmppUserAgent, OffersBeforeTheEngineRunsAreDeliveredInOrder) {
  Agent a;
  int notified = 0;
  a.offer("bob@example.com/pc", "j1");
  a.offer("dora@example.com/pc", "j2");
  a.ua->notifyIncomingCall(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
  a.pump();
  EXPECT_EQ(notified, 1);
  auto first = a.ua->nextIncomingCall();
  auto second = a.ua->nextIncomingCall();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::string(first->sessionId().view()), "j1");
  EXPECT_EQ(std::string(second->sessionId().view()), "j2");
  EXPECT_FALSE(a.ua->nextIncomingCall());
  EXPECT_EQ(a.jingle.offers.size(), 2u);
  // Accepted: Established from the first moment, registered as a call.
  auto call = first->accept(Xmpp::SessionDescription(), "test");
  EXPECT_EQ(call->state(), Xmpp::Call::Established);
  EXPECT_EQ(first->state(), Xmpp::IncomingCall::Accepted);
  EXPECT_EQ(a.jingle.calls["j1"], call.get());
  second->rejectBusy();
  EXPECT_EQ(second->state(), Xmpp::IncomingCall::Rejected);
  second.reset();
  EXPECT_EQ(a.jingle.offers.count("j2"), 0u);
  EXPECT_EQ(a.jingle.log, (std::vector<std::string>{"sessionAccept j1", "terminate j2 busy"}));
}

TEST(XmppUserAgent, DestroyingCallsEndsTheirSessions) {
  struct Case {
    Xmpp::Call::State state;
    const char* terminate;  // nullptr: nothing
  } cases[] = {
      {Xmpp::Call::Trying, "cancel"},     {Xmpp::Call::Ringing, "cancel"}, {Xmpp::Call::Established, "success"},
      {Xmpp::Call::Terminated, nullptr}, {Xmpp::Call::Error, nullptr},
  };
  for (const auto& c : cases) {
    Agent a;
    auto call = a.call("bob@example.com/pc");
    EXPECT_EQ(call->state(), Xmpp::Call::Trying);
    EXPECT_EQ(std::string(call->initiator().toString(call->initiator().resource).view()), "chris@example.com/Vantrel");
    if (c.state == Xmpp::Call::Established) call->setTheirAnswer(kivo::auto_ptr<Xmpp::SessionDescription>(new Xmpp::SessionDescription));
    else if (c.state == Xmpp::Call::Terminated) call->terminated("peer ended");
    else call->setState(c.state);
    a.jingle.log.clear();
    call.reset();
    EXPECT_EQ(a.jingle.log.size(), c.terminate ? 1u : 0u) << Xmpp::Call::stateText(c.state).view();
    if (c.terminate) EXPECT_EQ(a.jingle.log[0], std::string("terminate s1 ") + c.terminate);
    EXPECT_TRUE(a.jingle.calls.empty());
  }
}

TEST(XmppUserAgent, BareTargetNeedsAVoiceCapableResource) {
  Agent a;
  auto none = a.call("bob@example.com");
  EXPECT_EQ(none->state(), Xmpp::Call::Error);
  EXPECT_EQ(a.jingle.log, (std::vector<std::string>{"terminate s1 general-error"}));
  tree p("presence");
  p.attributes.set("from", kivo::string_ref("bob@example.com/phone"));
  p.add("jabber-caps:c").attributes.set("ext", kivo::string_ref("voice-v1 video-v1"));
  a.ua->shared().contacts().processPresence(kivo::auto_ptr<tree>(new tree(p)));
  a.jingle.log.clear();
  auto found = a.call("bob@example.com");
  EXPECT_EQ(found->state(), Xmpp::Call::Trying);
  EXPECT_EQ(a.jingle.log, (std::vector<std::string>{"sessionInitiate bob@example.com/phone"}));
}

TEST(XmppUserAgent, OffersAndAnswersDuringTheCall) {
  Agent a;
  auto call = a.call("bob@example.com/pc");
  int answered = 0, offered = 0;
  EXPECT_FALSE(call->canMakeOffer());
  call->setTheirAnswer(kivo::auto_ptr<Xmpp::SessionDescription>(new Xmpp::SessionDescription));
  EXPECT_TRUE(call->canMakeOffer());
  call->makeOffer(Xmpp::SessionDescription(), kivo::callback<void()>([&] { ++answered; }));
  EXPECT_FALSE(call->canMakeOffer());
  call->setTheirUpdatedAnswer(kivo::auto_ptr<Xmpp::SessionDescription>(new Xmpp::SessionDescription));
  a.pump();
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(call->canMakeOffer());
  call->setTheirOffer(kivo::auto_ptr<Xmpp::SessionDescription>(new Xmpp::SessionDescription));
  EXPECT_FALSE(call->canMakeOffer());
  // Installed while their offer waits: posted at once.
  call->setTheirOfferCallback(kivo::callback<void()>([&] { ++offered; }));
  a.pump();
  EXPECT_EQ(offered, 1);
  call->acceptTheirOffer(Xmpp::SessionDescription());
  EXPECT_TRUE(call->canMakeOffer());
  EXPECT_EQ(Xmpp::Call::stateText(9).view(), "!!!");
}

}  // namespace
