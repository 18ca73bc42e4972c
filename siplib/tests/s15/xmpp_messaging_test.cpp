// Text messages with receipts in virtual time: the sent stanza, receipts and
// errors (only from the message's peer), the 2-second rule, the incoming
// queue and its bound.
#include <gtest/gtest.h>

#include "xmpp_services_support.h"

using namespace xmpp_test;
using State = Xmpp::OutgoingTextMessage::State;

namespace {

kivo::auto_ptr<Xmpp::TextMessage> chatTo(const char* to, const char* body = "hello") {
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->type = Xmpp::TextMessage::Chat;
  m->peer.parse(to);
  m->body = body;
  return m;
}

struct Sent {
  std::unique_ptr<Xmpp::OutgoingTextMessage> message;
  int notifications = 0;
  void arm() {
    message->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [this] {
      ++notifications;
      arm();
    }));
  }
};

std::unique_ptr<Sent> send(Account& a, const char* to = "bob@example.com") {
  auto s = std::make_unique<Sent>();
  s->message = std::make_unique<Xmpp::OutgoingTextMessage>(*a.shared, chatTo(to));
  s->arm();
  a.pump();
  return s;
}

TEST(XmppMessaging, SentStanzaCarriesTheReceiptRequestAndOnlyNonEmptyTexts) {
  Account a;
  a.loginWithoutRoster();
  auto m = chatTo("bob@example.com/pc");
  m->thread = "t1";
  Xmpp::OutgoingTextMessage sent(*a.shared, std::move(m));
  const tree* s = a.lastSent("message");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text(*s), "<message id=\"" + std::string(sent.id().view()) +
                          "\" to=\"bob@example.com/pc\" from=\"chris@example.com/Vantrel\" type=\"chat\"><body>hello</body><thread>t1</thread>"
                          "<receipts:request xmlns:receipts=\"urn:xmpp:receipts\"/></message>");
  EXPECT_EQ(sent.state(), State::Pending);
}

// Receipt at 500 ms, errors before and after the timer, answers from others.
TEST(XmppMessaging, ReceiptsErrorsAndTheTwoSecondRule) {
  struct Case {
    const char* name;
    int64_t answerAfterMs;       // <0: no answer
    const char* answer;          // "%ID%" is the message's id
    State::Enum stateAfterAnswer;
    int notificationsAfterAnswer;
    State::Enum finalState;      // at 4 s
    const char* queuedBodyPrefix;  // nullptr: nothing queued
  } cases[] = {
      {"receipt at 500 ms", 500,
       "<message from='bob@example.com/pc' id='%ID%'><received xmlns='urn:xmpp:receipts' id='%ID%'/></message>",
       State::Delivered, 1, State::Delivered, nullptr},
      {"no answer", -1, "", State::Pending, 0, State::Delivered, nullptr},
      {"error at 1 s", 1000,
       "<message from='bob@example.com' id='%ID%' type='error'><body>hello</body><error type='cancel'>"
       "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></message>",
       State::Failed, 1, State::Failed, nullptr},
      {"error at 3 s", 3000,
       "<message from='bob@example.com' id='%ID%' type='error'><body>hello</body></message>", State::Delivered, 1,
       State::Delivered, "The following message could not be delivered:\nhello"},
      {"receipt from a third JID", 500,
       "<message from='mallory@example.com/x' id='%ID%'><received xmlns='urn:xmpp:receipts' id='%ID%'/></message>",
       State::Pending, 0, State::Delivered, nullptr},
      {"error from a third JID", 500,
       "<message from='mallory@example.com' id='%ID%' type='error'/>", State::Pending, 0, State::Delivered,
       "A message could not be delivered."},
      {"peer in other letter case", 500,
       "<message from='BOB@Example.COM/pc' id='%ID%'><received xmlns='urn:xmpp:receipts'/></message>",
       State::Delivered, 1, State::Delivered, nullptr},
      {"receipt for an unknown id", 500,
       "<message from='bob@example.com/pc' id='other'><received xmlns='urn:xmpp:receipts'/></message>",
       State::Pending, 0, State::Delivered, nullptr},
  };
  for (const auto& c : cases) {
    Account a;
    a.loginWithoutRoster();
    auto s = send(a);
    std::string answer = c.answer;
    const std::string id(s->message->id().view());
    for (size_t at; (at = answer.find("%ID%")) != std::string::npos;) answer.replace(at, 4, id);
    if (c.answerAfterMs >= 0) {
      a.advance(c.answerAfterMs);
      a.receive(answer);
    } else {
      a.advance(1999);
    }
    EXPECT_EQ(s->message->state(), c.stateAfterAnswer) << c.name;
    EXPECT_EQ(s->notifications, c.notificationsAfterAnswer) << c.name;
    a.advance(4000 - std::max<int64_t>(c.answerAfterMs, 1999));
    EXPECT_EQ(s->message->state(), c.finalState) << c.name;
    EXPECT_EQ(s->notifications, c.finalState == State::Pending ? 0 : 1) << c.name;
    auto queued = a.shared->messaging().nextIncomingTextMessage();
    if (c.queuedBodyPrefix) {
      ASSERT_TRUE(queued) << c.name;
      EXPECT_EQ(queued->type, Xmpp::TextMessage::Error) << c.name;
      EXPECT_EQ(std::string(queued->body.view()).rfind(c.queuedBodyPrefix, 0), 0u) << c.name;
    } else {
      EXPECT_FALSE(queued) << c.name;
    }
  }
}

TEST(XmppMessaging, SendingWhileRegisteringFailsOnALaterTurnWithoutWriting) {
  Account a;
  a.shared->openStreamForTest();
  Sent s;
  s.message = std::make_unique<Xmpp::OutgoingTextMessage>(*a.shared, chatTo("bob@example.com"));
  s.arm();
  EXPECT_EQ(s.message->state(), State::Pending);
  a.pump();
  EXPECT_EQ(s.message->state(), State::Failed);
  EXPECT_EQ(s.notifications, 1);
  EXPECT_EQ(a.lastSent("message"), nullptr);
}

TEST(XmppMessaging, IncomingMessagesAreReadAndQueuedInOrder) {
  Account a;
  a.loginWithoutRoster();
  int notified = 0;
  a.shared->messaging().notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
  a.receive("<message from='bob@example.com/pc' id='m1' type='chat'><subject>s</subject><body>one</body>"
            "<thread>th</thread><request xmlns='urn:xmpp:receipts'/></message>"
            "<message from='bob@example.com/pc' type='Chat'><body>two</body></message>"
            "<message from='bob@example.com/pc'><request xmlns='urn:xmpp:receipts'/></message>"
            "<message from='bob@example.com/pc' type='headline'><body>three</body></message>");
  EXPECT_EQ(a.shared->messaging().queuedCount(), 3);
  EXPECT_EQ(notified, 1);  // one-shot
  // Installed again on a non-empty queue: posted at once.
  a.shared->messaging().notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }));
  a.pump();
  EXPECT_EQ(notified, 2);
  auto one = a.shared->messaging().nextIncomingTextMessage();
  EXPECT_EQ(one->type, Xmpp::TextMessage::Chat);
  EXPECT_EQ(std::string(one->peer.toString(one->peer.resource).view()), "bob@example.com/pc");
  EXPECT_EQ(std::string(one->subject.view()), "s");
  EXPECT_EQ(std::string(one->thread.view()), "th");
  EXPECT_EQ(std::string(one->id.view()), "m1");
  EXPECT_TRUE(one->receiptRequested);
  auto two = a.shared->messaging().nextIncomingTextMessage();
  EXPECT_EQ(two->type, Xmpp::TextMessage::Normal);  // "Chat" is not a type
  EXPECT_FALSE(two->receiptRequested);
  EXPECT_EQ(std::string(a.shared->messaging().nextIncomingTextMessage()->body.view()), "three");
  EXPECT_FALSE(a.shared->messaging().nextIncomingTextMessage());
  // This side never sends receipts.
  EXPECT_EQ(a.lastSent("message"), nullptr);
}

// The queue holds 1024 messages; the next is refused with an error and not
// queued; an error stanza is never answered with an error.
TEST(XmppMessaging, IncomingQueueIsBounded) {
  Account a;
  a.loginWithoutRoster();
  std::string burst;
  for (int i = 0; i < Xmpp::Messaging::MaxQueued; ++i)
    burst += "<message from='bob@example.com/pc' id='n" + std::to_string(i) + "'><body>b</body></message>";
  a.receive(burst);
  EXPECT_EQ(a.shared->messaging().queuedCount(), Xmpp::Messaging::MaxQueued);
  EXPECT_EQ(a.lastSent("message"), nullptr);
  a.receive("<message from='bob@example.com/pc' id='over'><body>b</body></message>"
            "<message from='bob@example.com/pc' id='err' type='error'><body>b</body></message>");
  EXPECT_EQ(a.shared->messaging().queuedCount(), Xmpp::Messaging::MaxQueued);
  ASSERT_EQ(a.sent("message").size(), 1u);
  EXPECT_EQ(text(*a.lastSent("message")),
            "<message to=\"bob@example.com/pc\" id=\"over\" type=\"error\"><error type=\"wait\">"
            "<resource-constraint xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></message>");
  a.shared->messaging().nextIncomingTextMessage();
  a.receive("<message from='bob@example.com/pc' id='fits'><body>b</body></message>");
  EXPECT_EQ(a.shared->messaging().queuedCount(), Xmpp::Messaging::MaxQueued);
  EXPECT_EQ(a.sent("message").size(), 1u);
}

// A message that outlives its connection stays readable.
TEST(XmppMessaging, MessageOutlivesItsConnection) {
  Account a;
  a.loginWithoutRoster();
  auto s = send(a);
  a.shared.reset();
  EXPECT_EQ(s->message->state(), State::Pending);
  EXPECT_EQ(std::string(s->message->message().body.view()), "hello");
}

}  // namespace
