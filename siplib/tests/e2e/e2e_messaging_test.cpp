// Messaging and presence between phone-engine accounts through kamailio's
// registrar, proxy and presence server: MESSAGE with its delivery report
// (the final answer the receiving account gives once the engine took or
// refused the message), a dialog-event (busy lamp) subscription that sees
// the watched account's call go from set-up to confirmed to terminated as
// the proxy publishes it, and a message-summary subscription notified of a
// voicemail system's PUBLISH (from sipp).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "MessageSummary.h"
#include "Rtp_Session.h"
#include "Sip_OutgoingTextMessage.h"
#include "Sip_Subscription.h"
#include "SipWarning.h"
#include "e2e_register_support.h"

using namespace e2e_register;
using siphone_rtp_test::Account;
using siphone_rtp_test::Basic;
using siphone_rtp_test::Phones;

namespace {

// Registrar and proxy with the presence server for the dialog and
// message-summary events; the proxy publishes the dialogs of the INVITEs
// it routes to the presence server, that is itself.
class MessagingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Registrar::Options o;
    o.modules = {"dialog", "presence", "presence_dialoginfo", "presence_mwi", "pua", "pua_dialoginfo"};
    o.tables = {"presentity", "active_watchers", "watchers", "xcap", "pua"};
    // The domain is the proxy's own: only dialogs of its own users are published.
    o.parameters =
        "alias=\"example.com\"\n"
        "modparam(\"presence\", \"db_url\", \"DBURL\")\n"
        "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:PORT\")\n"
        "modparam(\"pua\", \"db_url\", \"DBURL\")\n"
        "modparam(\"pua\", \"outbound_proxy\", \"sip:127.0.0.1:PORT\")\n";
    o.requests =
        "  if (is_method(\"PUBLISH|SUBSCRIBE\")) {\n"
        "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
        "    xlog(\"L_ALERT\", \"PRESENCE $rm $ru event=$hdr(Event) from $si:$sp\\n\");\n"
        "    if (is_method(\"PUBLISH\")) { handle_publish(); } else { handle_subscribe(); }\n"
        "    t_release();\n"
        "    exit;\n"
        "  }\n";
    o.invite = "    dlg_manage();\n";
    const std::string why = registrar.start(o);
    if (!why.empty() && why[0] == '!') FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* user : {"alice", "bob", "carol"}) {
      Account& a = addAccount(p, user, registrar.port, "udp", [](Siphone::UserAgent<Siphone::Sip>::Settings& s) {
        s.sip.Optional.Allow.Message = true;
      });
      ASSERT_TRUE(registers(p, a)) << describe(a) << registrar.output();
    }
  }
  Account& account(const std::string& user) {
    for (auto& a : p.accounts)
      if (a->user == user) return *a;
    throw std::runtime_error("no account " + user);
  }
  // A subscription of `from` to the event of `user`'s address; the NOTIFY
  // bodies go to `bodies`.
  kivo::auto_ptr<::Sip::Subscription> subscribe(Account& from, const std::string& user, const char* event,
                                                 const char* type, std::vector<std::string>& bodies) {
    auto q = kivo::auto_ptr<::Sip::Subscription::Parameters>(new ::Sip::Subscription::Parameters);
    q->target.user = kivo::stable_string(user.c_str());
    q->target.host = kivo::stable_string("example.com");
    q->to = q->target;
    q->event = event;
    q->accept.push_back(kivo::string(type));
    return from.agent->createSubscription(
        std::move(q), ::Sip::Subscription::TextNotifyCallback([&bodies](kivo::string, kivo::string body) {
          bodies.push_back(std::string(body.view()));
        }));
  }

  Registrar registrar{"e2e_messaging"};
  Phones p;
};

kivo::auto_ptr<::Sip::TextMessage> text(const std::string& to, const std::string& body) {
  kivo::auto_ptr<::Sip::TextMessage> m = ::Sip::TextMessage::create();
  m->peer.user = kivo::stable_string(to.c_str());
  m->peer.host = kivo::stable_string("example.com");
  m->setText(kivo::convert::utf_8, kivo::string_ref(body.data(), int32_t(body.size())), kivo::convert::utf_8);
  return m;
}

// The delivery report follows what the receiving engine did with the
// message: taken (200, Delivered), refused (486, Error), or nobody there
// to take it (the proxy's 404, Error).
TEST_F(MessagingE2e, AMessageReportsWhatTheReceiverDidWithIt) {
  struct Case {
    const char* to;
    const char* refusal;  // the receiver's code; "" takes it
    int32_t state;
    const char* code;
  };
  const Case cases[] = {{"bob", "", ::Sip::OutgoingTextMessage::Delivered, "200"},
                        {"bob", "486", ::Sip::OutgoingTextMessage::Error, "486"},
                        {"dave", "", ::Sip::OutgoingTextMessage::Error, "404"}};
  Account& alice = account("alice");
  Account& bob = account("bob");
  int n = 0;
  for (const Case& c : cases) {
    const std::string body = "Hello " + std::string(c.to) + " #" + std::to_string(++n) + " \xC3\xA4";
    SCOPED_TRACE(body);
    kivo::auto_ptr<::Sip::OutgoingTextMessage> sender = alice.agent->createOutgoingTextMessage(text(c.to, body));
    if (std::string(c.to) == "bob") {
      ASSERT_TRUE(p.pump([&] {
        return bob.agent->peekIncomingTextMessage() != nullptr || sender->state() != ::Sip::OutgoingTextMessage::Trying;
      }) && bob.agent->peekIncomingTextMessage() != nullptr)
          << sender->state() << " " << sender->responseCodeText().view() << " " << sender->error().to_string().c_str()
          << registrar.output();
      EXPECT_EQ(sender->state(), ::Sip::OutgoingTextMessage::Trying) << "answered before the engine took it";
      if (*c.refusal) {
        bob.agent->respondToIncomingTextMessage(kivo::string_ref(c.refusal), "Busy Here", ::Sip::Warning());
      } else {
        kivo::auto_ptr<::Sip::TextMessage> got = bob.agent->nextIncomingTextMessage();
        EXPECT_EQ(std::string(got->body.view()), body);
        EXPECT_EQ(std::string(got->peer.user.view()), "alice");
      }
    }
    ASSERT_TRUE(p.pump([&] { return sender->state() != ::Sip::OutgoingTextMessage::Trying; })) << registrar.output();
    EXPECT_EQ(sender->state(), c.state) << sender->error().to_string().c_str();
    EXPECT_EQ(std::string(sender->responseCodeText().view()), c.code);
  }
}

// The dialog states of a dialog-info body in order ("trying", "confirmed"...)
// with the entity's address first.
std::vector<std::string> dialogStates(const std::string& body) {
  std::vector<std::string> out;
  std::smatch m;
  if (std::regex_search(body, m, std::regex("entity=\"([^\"]*)\""))) out.push_back(m[1]);
  const std::regex state("<state[^>]*>([A-Za-z]+)</state>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), state); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

bool sawState(const std::vector<std::string>& bodies, size_t from, const std::string& state, size_t* at = nullptr) {
  for (size_t i = from; i < bodies.size(); ++i) {
    const std::vector<std::string> s = dialogStates(bodies[i]);
    if (std::find(s.begin() + (s.empty() ? 0 : 1), s.end(), state) != s.end()) {
      if (at) *at = i;
      return true;
    }
  }
  return false;
}

// alice watches bob's dialogs; bob calls carol, who answers, then bob hangs
// up: alice's NOTIFYs show bob's dialog confirmed, then terminated.
TEST_F(MessagingE2e, ABusyLampSubscriptionFollowsThePeersCall) {
  Account& alice = account("alice");
  Account& bob = account("bob");
  Account& carol = account("carol");
  std::vector<std::string> bodies;
  auto watch = subscribe(alice, "bob", "dialog", "application/dialog-info+xml", bodies);
  // The first NOTIFY has no body: nothing is published for bob yet.
  ASSERT_TRUE(p.pump([&] { return watch->state() == ::Sip::Subscription::Subscribed; }))
      << watch->state() << " " << watch->lastResponseCode().view() << " " << bodies.size() << " "
      << watch->error().to_string().c_str() << registrar.output();
  const size_t idle = bodies.size();
  EXPECT_FALSE(sawState(bodies, 0, "confirmed"));

  auto call = bob.agent->newCall(bob.agent->parseAddress("sip:carol@example.com"), 0, Rtp::Session::Media::Audio,
                                 kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] { return carol.agent->queuedCallCount() > 0 || Basic::isFinal(call->state()); }))
      << registrar.output();
  ASSERT_GT(carol.agent->queuedCallCount(), 0) << registrar.output();
  auto answered = carol.agent->nextIncomingCall();
  answered->acceptIncoming(0, Rtp::Session::Media::Audio, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }));
  ASSERT_EQ(call->state(), Basic::Established) << registrar.output();
  size_t confirmed = 0;
  ASSERT_TRUE(p.pump([&] { return sawState(bodies, idle, "confirmed", &confirmed); }))
      << (bodies.empty() ? "" : bodies.back()) << registrar.output();
  EXPECT_EQ(dialogStates(bodies[confirmed]).front(), "sip:bob@example.com") << bodies[confirmed];
  EXPECT_NE(bodies[confirmed].find("direction=\"initiator\""), std::string::npos) << bodies[confirmed];
  EXPECT_NE(bodies[confirmed].find("<identity>sip:carol@example.com</identity>"), std::string::npos) << bodies[confirmed];

  call.reset();  // the BYE
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(answered->state()); })) << registrar.output();
  ASSERT_TRUE(p.pump([&] { return sawState(bodies, confirmed + 1, "terminated"); }))
      << bodies.back() << registrar.output();
  EXPECT_EQ(watch->state(), ::Sip::Subscription::Subscribed);
}

// A voicemail system (sipp) publishes alice's message summary; alice's
// subscription is notified and the body reads as two new and eight old
// voice messages, none of them urgent new.
TEST_F(MessagingE2e, MessageWaitingIndicationFromTheVoicemailsPublish) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  Account& alice = account("alice");
  std::vector<std::string> bodies;
  auto mwi = subscribe(alice, "alice", "message-summary", "application/simple-message-summary", bodies);
  ASSERT_TRUE(p.pump([&] { return mwi->state() == ::Sip::Subscription::Subscribed; })) << registrar.output();
  const std::filesystem::path scenario = registrar.dir / "publish.xml";
  std::ofstream(scenario)
      << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"voicemail\">\n"
         "  <send retrans=\"500\"><![CDATA[\n"
         "PUBLISH sip:alice@example.com SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "Max-Forwards: 70\n"
         "From: <sip:voicemail@example.com>;tag=[pid]vm[call_number]\n"
         "To: <sip:alice@example.com>\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 PUBLISH\n"
         "Event: message-summary\n"
         "Expires: 300\n"
         "Content-Type: application/simple-message-summary\n"
         "Content-Length: [len]\n"
         "\n"
         "Messages-Waiting: yes\n"
         "Message-Account: sip:alice@example.com\n"
         "Voice-Message: 2/8 (0/2)\n"
         "]]></send>\n"
         "  <recv response=\"200\"/>\n"
         "</scenario>\n";
  test_peers::child_process sipp({"sipp", "127.0.0.1:" + std::to_string(registrar.port), "-sf", scenario.string(), "-i",
                                  "127.0.0.1", "-p", std::to_string(test_peers::free_loopback_port()), "-m", "1",
                                  "-nostdin", "-timeout", "30"},
                                 (registrar.dir / "sipp.out").string());
  MessageSummary summary;
  ASSERT_TRUE(p.pump([&] {
    for (const std::string& b : bodies)
      if (b.find("Messages-Waiting") != std::string::npos) {
        MessageSummary::parse(summary, kivo::string_ref(b.c_str()));
        return true;
      }
    return false;
  })) << registrar.output();
  ASSERT_TRUE(sipp.exited(20000));
  EXPECT_EQ(sipp.exit_code(), 0);
  EXPECT_TRUE(summary.messagesWaiting);
  EXPECT_EQ(std::string(summary.messageAccount.view()), "sip:alice@example.com");
  EXPECT_EQ(summary.voice.newMessages, 2);
  EXPECT_EQ(summary.voice.oldMessages, 8);
  EXPECT_EQ(summary.voice.newUrgent, 0);
  EXPECT_EQ(summary.voice.oldUrgent, 2);
}

}  // namespace
