// The per-account user agent over the real transaction layer and the
// recording transport: what it builds, queued incoming calls (with their
// cap), CANCEL and OPTIONS answers, typed addresses and its teardown.
#include "Presence.h"
#include "Sip_UserAgent.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

class UserAgentTest : public SipContextFixture {
 protected:
  ~UserAgentTest() override { agent.reset(); }
  void build(int presenceMode = 0) {
    settings->AccountId = "acc";
    settings->Optional.Presence = presenceMode;
    agent.reset(new Sip::UserAgent(nullptr, &registry,
                                   kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport),
                                   std::move(settings), "Test"));
    agent->notifyIncomingCall(notice());
    run();
  }
  kivo::auto_ptr<kivo::message> notice() {
    return kivo::make_fun_message(KIVO_HERE, [this] { ++notices; });
  }
  void invite(const std::string& callId, const std::string& branch) {
    receive("INVITE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK" + branch +
            "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=f" + callId +
            "\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + callId +
            "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20:5060>\r\n");
  }
  std::string lastCode(const std::string& method) const {
    std::string code;
    for (auto& s : transport->sent) {
      const tree& m = *s.message;
      if (m.name == kivo::string_ref("Response") && attr(m["Headers"]["CSeq"], "method") == method) code = attr(m, "code");
    }
    return code;
  }
  std::string address(const char* typed) {
    Sip::Address a;
    EXPECT_TRUE(agent->parseAddress(a, typed));
    return std::string(a.scheme.view()) + "|" + std::string(a.user.view()) + "|" + std::string(a.host.view()) + "|" +
           std::string(a.port.view());
  }

  kivo::auto_ptr<Sip::UserAgent> agent;
  int notices = 0;
};

}  // namespace

TEST_F(UserAgentTest, BuildsThePresencePackageOfTheAccountsMode) {
  struct Case {
    int mode;
    bool publishing, p2p;
  };
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{7, false, false}}) {
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    build(c.mode);
    EXPECT_EQ(dynamic_cast<Sip::PublishPresencePackage*>(agent->presencePackage()) != nullptr, c.publishing) << c.mode;
    EXPECT_EQ(dynamic_cast<Sip::P2PPresencePackage*>(agent->presencePackage()) != nullptr, c.p2p) << c.mode;
    ASSERT_NE(agent->registration(), nullptr);
    agent.reset();
  }
}

TEST_F(UserAgentTest, IncomingCallsQueueInArrivalOrderAndGrowTheRing) {
  build();
  invite("c1", "a1");
  invite("c2", "a2");
  EXPECT_EQ(notices, 1);  // one-shot until installed again
  invite("c3", "a3");
  EXPECT_EQ(agent->queuedCallCount(), 3);
  auto first = agent->takeIncomingCall();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->callId().view()), "c1");
  invite("c4", "a4");
  invite("c5", "a5");
  for (const char* id : {"c2", "c3", "c4", "c5"}) {
    auto call = agent->takeIncomingCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(std::string(call->callId().view()), id);
  }
  EXPECT_EQ(agent->queuedCallCount(), 0);
  agent->notifyIncomingCall(notice());
  run();
  EXPECT_EQ(notices, 1);  // nothing waits: not posted
  invite("c6", "a6");
  EXPECT_EQ(notices, 2);
}

TEST_F(UserAgentTest, CallsBeyondTheQueueCapAreBusy) {
  build();
  for (int i = 0; i < Sip::UserAgent::maxQueuedCalls; ++i) invite("q" + std::to_string(i), "b" + std::to_string(i));
  EXPECT_EQ(agent->queuedCallCount(), Sip::UserAgent::maxQueuedCalls);
  EXPECT_NE(lastCode("INVITE"), "486");
  invite("over", "over");
  EXPECT_EQ(lastCode("INVITE"), "486");
  EXPECT_EQ(agent->queuedCallCount(), Sip::UserAgent::maxQueuedCalls);
}

TEST_F(UserAgentTest, CancelOfALiveCallIs200ElseCallDoesNotExist) {
  build();
  invite("c1", "x1");
  receive("CANCEL sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKnothing\r\n"
          "Max-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=fc9\r\nTo: <sip:alice@example.com>\r\nCall-ID: c9\r\n"
          "CSeq: 1 CANCEL\r\n");
  EXPECT_EQ(lastCode("CANCEL"), "481");
  receive("CANCEL sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKx1\r\n"
          "Max-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=fc1\r\nTo: <sip:alice@example.com>\r\nCall-ID: c1\r\n"
          "CSeq: 1 CANCEL\r\n");
  EXPECT_EQ(lastCode("CANCEL"), "200");
}

TEST_F(UserAgentTest, OptionsAreAnsweredAndFeatureTagsRecorded) {
  build();
  receive("OPTIONS sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKo1\r\n"
          "Max-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=o1\r\nTo: <sip:alice@example.com>\r\nCall-ID: o1\r\n"
          "CSeq: 1 OPTIONS\r\nContact: <sip:bob@192.0.2.20:5060>\r\n");
  EXPECT_EQ(lastCode("OPTIONS"), "200");
  const tree* answer = nullptr;
  for (auto& s : transport->sent)
    if (s.message->name == kivo::string_ref("Response")) answer = s.message.get();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(header_line(*answer, "Accept"), "Accept: application/sdp");
  EXPECT_EQ(header_line(*answer, "Allow"), "Allow: ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER") << wire(*answer);
  EXPECT_TRUE(agent->peerCapabilities().capabilitiesOf("sip:bob@example.org").entries().empty());
  receive("OPTIONS sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKo2\r\n"
          "Max-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=o2\r\nTo: <sip:alice@example.com>\r\nCall-ID: o2\r\n"
          "CSeq: 1 OPTIONS\r\nContact: <sip:bob@192.0.2.20:5060>;+sip.instance=\"<urn:uuid:1>\";video\r\n");
  const auto& tags = agent->peerCapabilities().capabilitiesOf("sip:bob@example.org");
  EXPECT_TRUE(tags.find("sip.instance"));
  EXPECT_TRUE(tags.find("sip.video"));
}

TEST_F(UserAgentTest, TypedAddresses) {
  settings->Optional.DomainPort = "5061";
  build();
  EXPECT_EQ(address("1234"), "sip|1234|example.com|5061");
  EXPECT_EQ(address("sips:bob@other.org"), "sips|bob|other.org|");
  EXPECT_EQ(address("bob"), "sip|bob|example.com|5061");
  EXPECT_EQ(address("<sip:carol@example.com>"), "sip|carol|example.com|5061");
  EXPECT_EQ(address("sip:bad@@[x"), "|sip:bad@@[x|example.com|5061");
}

TEST_F(UserAgentTest, TeardownWithdrawsQueuedCallsWithoutAnAnswer) {
  build();
  invite("c1", "t1");
  const std::string before = lastCode("INVITE");
  agent.reset();
  run();
  EXPECT_EQ(lastCode("INVITE"), before);
  EXPECT_NE(lastCode("INVITE"), "480");
}

TEST_F(UserAgentTest, RegistrationKeepsTheOwnTupleOpenWhileRegistered) {
  build();
  Presence store("vantrel", route_);
  agent->setPresence(&store);
  run();
  EXPECT_EQ(store.basicStatus("acc"), 1);
  agent->registration()->doRegisterWithServer();
  run();
  respond("REGISTER", "200", "OK", "Expires: 600\r\n");
  EXPECT_EQ(store.basicStatus("acc"), 0);
  const kivo::pidf::tuple* t = kivo::pidf::find_by_id(store.ownDocument().tuples, "acc");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->contact.view()), "sip:alice@example.com");
  agent->setPresence(nullptr);
  agent.reset();
}
