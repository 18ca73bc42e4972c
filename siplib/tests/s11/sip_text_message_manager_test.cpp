// The text message manager over the account context: received MESSAGEs
// wait as TextMessages and are answered only when taken or refused; the
// engine is told once per drain; push-server times correct the receive time.
#include "Sip_TextMessageManager.h"
#include "kivo_time.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

class TextMessageManagerTest : public SipContextFixture {
 protected:
  void start(bool allow = true) {
    settings->Optional.Allow.Message = allow;
    make();
    manager.reset(new Sip::TextMessageManager(*shared));
    arm();
  }
  void arm() {
    manager->notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [this] { ++notices; }));
  }
  // A MESSAGE from bob with a body; `extra` are further header lines.
  void deliver(int n, const std::string& extra = "", const std::string& body = "hi",
               const std::string& contentType = "Content-Type: text/plain\r\n") {
    const std::string text = "MESSAGE sip:alice@example.com SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKm" + std::to_string(n) + "\r\n"
                             "Max-Forwards: 70\r\n"
                             "From: \"Bob\" <sip:bob@example.org>;tag=bob-tag\r\n"
                             "To: <sip:alice@example.com>\r\n"
                             "Call-ID: call-" + std::to_string(n) + "\r\n"
                             "CSeq: 1 MESSAGE\r\n" + contentType + extra +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Owned parsed = sip_transaction_test::parse(text, "udp", "192.0.2.20", "5060");
    ASSERT_TRUE(parsed) << text;
    transport->request_callback(std::move(parsed));
    run();
  }
  std::vector<std::string> answeredCallIds(const std::string& code) {
    std::vector<std::string> out;
    for (const tree* r : sent(code)) out.push_back(std::string((*r)["Headers"]["Call-ID"].data.view()));
    return out;
  }

  kivo::auto_ptr<Sip::TextMessageManager> manager;
  int notices = 0;
};

}  // namespace

TEST_F(TextMessageManagerTest, MessagesWaitAndAreAnsweredWhenTakenInOrder) {
  start();
  deliver(1, "", "first");
  deliver(2, "", "second");
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(count("200"), 0u);
  ASSERT_TRUE(manager->hasIncomingTextMessage());
  EXPECT_EQ(manager->peekIncomingTextMessage().body, kivo::string_ref("first"));
  kivo::auto_ptr<Sip::TextMessage> m = manager->nextIncomingTextMessage();
  run();
  EXPECT_EQ(m->body, kivo::string_ref("first"));
  EXPECT_EQ(m->peer.user, kivo::string_ref("bob"));
  EXPECT_EQ(m->peer.host, kivo::string_ref("example.org"));
  EXPECT_EQ(m->peer.displayName, kivo::string_ref("Bob"));
  ASSERT_NE(m->headers.find("Call-ID"), nullptr);
  EXPECT_EQ(answeredCallIds("200"), std::vector<std::string>{"call-1"});
  // Installed again with a message still waiting: posted at once.
  arm();
  run();
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(manager->nextIncomingTextMessage()->body, kivo::string_ref("second"));
  run();
  EXPECT_EQ(answeredCallIds("200"), (std::vector<std::string>{"call-1", "call-2"}));
  EXPECT_FALSE(manager->hasIncomingTextMessage());
  arm();
  run();
  EXPECT_EQ(notices, 2);
}

TEST_F(TextMessageManagerTest, WithoutTheMessageOptionNoHandlerExists) {
  start(false);
  deliver(1);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(count("501"), 1u);
}

TEST_F(TextMessageManagerTest, MissingContentTypeIsPlainText) {
  start();
  deliver(1, "", "x", "");
  const Sip::TextMessage& m = manager->peekIncomingTextMessage();
  EXPECT_EQ(m.contentType.type, kivo::string_ref("text/plain"));
  EXPECT_TRUE(m.contentType.parameters.empty());
  EXPECT_EQ(m.charset(), kivo::string_ref("UTF-8"));
}

TEST_F(TextMessageManagerTest, PushServerTimesCorrectTheReceiveTime) {
  struct Case {
    const char* headers;
    double earlierSeconds;  // expected correction
  } cases[] = {
      {"X-Pelcor-Timestamp: 100\r\nX-Pelcor-Timestamp-Now: 160\r\n", 60},
      {"X-Pelcor-Timestamp: 100\r\nX-Pelcor-Precise-Timestamp: 100.5\r\nX-Pelcor-Timestamp-Now: 160\r\n", 59.5},
      {"X-Pelcor-Timestamp: 100\r\n", 0},
      {"X-Pelcor-Timestamp: 160\r\nX-Pelcor-Timestamp-Now: 100\r\n", 0},
      {"X-Pelcor-Timestamp: 0\r\nX-Pelcor-Timestamp-Now: 1e300\r\n", 0},
      {"X-Pelcor-Timestamp: 0\r\nX-Pelcor-Timestamp-Now: 2592001\r\n", 0},
      {"X-Pelcor-Timestamp: 0\r\nX-Pelcor-Timestamp-Now: 2592000\r\n", 2592000},
      {"X-Pelcor-Timestamp: -5\r\nX-Pelcor-Timestamp-Now: 10\r\n", 0},
      {"X-Pelcor-Timestamp: 1x\r\nX-Pelcor-Timestamp-Now: 10\r\n", 0},
      {"X-Pelcor-Timestamp: nan\r\nX-Pelcor-Timestamp-Now: inf\r\n", 0},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const int64_t before = kivo::time::now_utc();
    deliver(++n, c.headers);
    const int64_t after = kivo::time::now_utc();
    kivo::auto_ptr<Sip::TextMessage> m = manager->nextIncomingTextMessage();
    const int64_t correction = int64_t(c.earlierSeconds * 1e6);
    EXPECT_GE(m->timestamp, before - correction);
    EXPECT_LE(m->timestamp, after - correction);
  }
}

TEST_F(TextMessageManagerTest, RefusalReplacesRepeatedHeadersAndAddsTheWarningLast) {
  start();
  deliver(1);
  kivo::array<tree> extra;
  extra.push_back(tree(kivo::string_ref("call-id"), kivo::string_ref("replaced")));
  extra.push_back(tree(kivo::string_ref("X-One"), kivo::string_ref("1")));
  extra.push_back(tree(kivo::string_ref("X-Two"), kivo::string_ref("2")));
  manager->respondToIncomingTextMessage("488", "Not Acceptable Here", Sip::Warning(kivo::string_ref("too long")),
                                        extra);
  run();
  ASSERT_EQ(count("488"), 1u);
  const std::string text = wire(*last("488"));
  EXPECT_EQ(text.find("call-1"), std::string::npos) << text;
  const size_t one = text.find("X-One: 1"), two = text.find("X-Two: 2"), warning = text.find("Warning: 399");
  ASSERT_NE(one, std::string::npos) << text;
  EXPECT_LT(one, two);
  EXPECT_LT(two, warning);
  EXPECT_NE(warning, std::string::npos) << text;
  EXPECT_FALSE(manager->hasIncomingTextMessage());
}

TEST_F(TextMessageManagerTest, AFullQueueAnswersBusyAtOnce) {
  start();
  for (int i = 0; i < Sip::TextMessageManager::MaxQueuedMessages; ++i) deliver(i);
  EXPECT_EQ(count("486"), 0u);
  deliver(5000);
  EXPECT_EQ(answeredCallIds("486"), std::vector<std::string>{"call-5000"});
  manager->nextIncomingTextMessage();
  deliver(5001);
  EXPECT_EQ(count("486"), 1u);
  EXPECT_EQ(notices, 1);
}
