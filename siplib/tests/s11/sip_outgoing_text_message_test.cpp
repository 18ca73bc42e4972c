// The plain MESSAGE sender over the account context and the real
// transaction layer: the request it builds, the states its responses lead
// to, redirections, and failures of the transaction.
#include "Sip_OutgoingTextMessage.h"
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

class OutgoingTextMessageTest : public SipContextFixture {
 protected:
  kivo::auto_ptr<Sip::TextMessage> message(const char* host = "example.com") {
    kivo::auto_ptr<Sip::TextMessage> m = Sip::TextMessage::create();
    m->peer.user = kivo::stable_string("bob");
    m->peer.host = kivo::stable_string(host);
    m->setText(kivo::convert::utf_8, "hello", kivo::convert::utf_8);
    return m;
  }
  void start(kivo::auto_ptr<Sip::TextMessage> m = {}) {
    if (!shared) make();
    sender.reset(new Sip::OutgoingTextMessage::Standard(*shared, m ? std::move(m) : message(), {}));
    arm();
    run();
  }
  void arm() {
    sender->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [this] { ++stateMessages; }));
  }
  std::string header(const tree& request, const char* name) { return std::string(request["Headers"][name].data.view()); }

  kivo::auto_ptr<Sip::OutgoingTextMessage> sender;
  int stateMessages = 0;
};

std::string cseqOf(const tree& m) { return std::string(m["Headers"]["CSeq"].data.view()); }

}  // namespace

TEST_F(OutgoingTextMessageTest, RequestCarriesTargetTimesCallIdAndExtraHeaders) {
  kivo::auto_ptr<Sip::TextMessage> m = message();
  m->pelcor.Timestamp = "1700000000.25";
  m->pelcor.TimestampNow = "1700000007";
  m->headers.add("Call-ID", "given-call-id");
  m->headers.add("X-Extra", "one");
  m->headers.add("X-Extra", "two");
  m->headers.add("To", "ignored");
  start(std::move(m));
  ASSERT_EQ(count("MESSAGE"), 1u);
  const tree& r = *last("MESSAGE");
  EXPECT_EQ(attr(r, "uri"), "sip:bob@example.com");
  EXPECT_EQ(header(r, "X-Pelcor-Timestamp"), "1700000000");
  EXPECT_EQ(header(r, "X-Pelcor-Precise-Timestamp"), "1700000000.25");
  EXPECT_EQ(header(r, "X-Pelcor-Timestamp-Now"), "1700000007");
  EXPECT_EQ(r["Headers"].find("X-Pelcor-Precise-Timestamp-Now"), nullptr) << wire(r);
  EXPECT_EQ(header(r, "Call-ID"), "given-call-id");
  EXPECT_EQ(cseqOf(r), "1");
  const std::string text = wire(r);
  EXPECT_NE(text.find("X-Extra: one\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-Extra: two\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ignored"), std::string::npos) << text;
  EXPECT_NE(text.find("Content-Type: text/plain;charset=utf-8\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 5), "hello");
}

TEST_F(OutgoingTextMessageTest, EmptyTimesAndEmptyCallIdAddNothingOfTheirOwn) {
  kivo::auto_ptr<Sip::TextMessage> m = message();
  m->headers.add("Call-ID");
  start(std::move(m));
  const tree& r = *last("MESSAGE");
  EXPECT_FALSE(header(r, "Call-ID").empty());
  EXPECT_EQ(r["Headers"].find("X-Pelcor-Timestamp"), nullptr);
  EXPECT_EQ(r["Headers"].find_index("Call-ID", r["Headers"].find_index("Call-ID")), -1);
}

TEST_F(OutgoingTextMessageTest, FinalResponsesDecideTheState) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> responses;
    int32_t state;
    const char* errorText;  // part of the error note
  } cases[] = {
      {{{"180", "Ringing"}, {"200", "OK"}}, Sip::OutgoingTextMessage::Delivered, ""},
      {{{"202", "Accepted"}}, Sip::OutgoingTextMessage::Delivered, ""},
      {{{"403", "Forbidden"}}, Sip::OutgoingTextMessage::Unauthorized, ""},
      {{{"404", "Not Found"}}, Sip::OutgoingTextMessage::Error, "SIP/2.0 404 Not Found\n"},
      {{{"302", "Moved"}}, Sip::OutgoingTextMessage::Error, "Missing Contact header."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.responses.back().first);
    results.clear();
    if (shared) shared->releaseReference();
    shared = nullptr;
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    stateMessages = 0;
    start();
    for (const auto& [code, phrase] : c.responses) {
      EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Trying);
      respond("MESSAGE", code, phrase);
      EXPECT_EQ(sender->responseCodeText(), code);
    }
    EXPECT_EQ(sender->state(), c.state);
    EXPECT_EQ(stateMessages, 1);
    if (c.state == Sip::OutgoingTextMessage::Error) {
      ASSERT_FALSE(sender->error().empty());
      EXPECT_NE(std::string(sender->error().top().note.view()).find(c.errorText), std::string::npos)
          << sender->error().top().note.view();
      EXPECT_EQ(std::string(sender->error().top().note.view()).find('\r'), std::string::npos);
    } else {
      EXPECT_TRUE(sender->error().empty());
    }
    EXPECT_NE(sender->responseHeader("CSeq"), nullptr);
    sender.reset();
  }
}

TEST_F(OutgoingTextMessageTest, ThreeRedirectionsAreFollowedAndTheFourthFails) {
  settings->RouteSet.clear();
  settings->RouteSet.push_back(route("192.0.2.10", "5060", "udp", /*outbound=*/false));
  start();
  const char* contacts[] = {"<sip:bob@192.0.2.31:5070>", "<sip:bob@192.0.2.32>", "<sip:bob@192.0.2.33:5999>"};
  const char* expectedPorts[] = {"5070", "5060", "5999"};
  for (int i = 0; i < 3; ++i) {
    respond("MESSAGE", "302", "Moved Temporarily", std::string("Contact: ") + contacts[i] + "\r\n");
    ASSERT_EQ(count("MESSAGE"), size_t(i + 2));
    const tree& next = *last("MESSAGE");
    EXPECT_EQ(cseqOf(next), std::to_string(i + 2));
    EXPECT_EQ(attr(next, "host"), "192.0.2.3" + std::to_string(i + 1));
    EXPECT_EQ(attr(next, "port"), expectedPorts[i]);
    EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Trying);
  }
  respond("MESSAGE", "302", "Moved Temporarily", "Contact: <sip:bob@192.0.2.34>\r\n");
  EXPECT_EQ(count("MESSAGE"), 4u);
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Error);
  EXPECT_TRUE(sender->error().contains(kivo::network::sip::error::domain(), kivo::network::sip::error::redirection_failure));
  EXPECT_EQ(sender->error().top().note, kivo::string_ref("Too many redirections."));
}

TEST_F(OutgoingTextMessageTest, RedirectedMessagePassesTheOutboundProxy) {
  start();  // the fixture's route is an outbound proxy
  respond("MESSAGE", "302", "Moved Temporarily", "Contact: <sip:bob@198.51.100.7:5080>\r\n");
  ASSERT_EQ(count("MESSAGE"), 2u);
  const tree& next = *last("MESSAGE");
  EXPECT_EQ(attr(next, "host"), "192.0.2.10");
  EXPECT_EQ(attr(next, "uri"), "sip:bob@198.51.100.7:5080");
  EXPECT_NE(wire(next).find("Route: <sip:192.0.2.10:5060"), std::string::npos) << wire(next);
}

TEST_F(OutgoingTextMessageTest, OnlyAnotherDomainMovesTheDestination) {
  struct Case {
    const char* host;
    const char* destination;
  } cases[] = {{"EXAMPLE.com", "192.0.2.10"}, {"example.com", "192.0.2.10"}, {"198.51.100.9", "198.51.100.9"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (!shared) make();
    sender.reset(new Sip::OutgoingTextMessage::Standard(*shared, message(c.host), {}));
    run();
    EXPECT_EQ(attr(*last("MESSAGE"), "host"), c.destination);
  }
}

TEST_F(OutgoingTextMessageTest, TransactionTimeoutBecomesTheError) {
  start();
  run_for(64000);
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Error);
  EXPECT_TRUE(sender->error().contains(kivo::network::sip::error::domain(),
                                       kivo::network::sip::error::transaction_timed_out));
  EXPECT_EQ(stateMessages, 1);
}

TEST_F(OutgoingTextMessageTest, DestroyedSenderGetsNoFurtherCallback) {
  start();
  const tree request = *last("MESSAGE");
  sender.reset();
  respond_to(request, "200", "OK");
  EXPECT_EQ(stateMessages, 0);
}

TEST_F(OutgoingTextMessageTest, RecordValues) {
  Sip::TextMessage m;
  EXPECT_EQ(m.charset(), kivo::string_ref("UTF-8"));
  EXPECT_EQ(m.setText(kivo::convert::iso_8859_1, "caf\xC3\xA9", kivo::convert::utf_8), 0);
  EXPECT_EQ(m.body, kivo::string_ref("caf\xE9"));
  EXPECT_EQ(m.charset(), kivo::string_ref("iso-8859-1"));
  const std::pair<int32_t, const char*> names[] = {
      {0, "Trying"}, {1, "Delivered"}, {2, "Unauthorized"}, {3, "Error"}, {4, "!!!"}};
  for (const auto& [state, name] : names)
    EXPECT_EQ(Sip::OutgoingTextMessage::stateName(state), kivo::string_ref(name));
}

TEST_F(OutgoingTextMessageTest, AChallengeIsAnsweredWithTheNextSequenceNumber) {
  settings->ProxyUserName = "alice";
  settings->ProxyPassword = "secret";
  start();
  respond("MESSAGE", "407", "Proxy Authentication Required",
          "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5\r\n");
  ASSERT_EQ(count("MESSAGE"), 2u);
  const tree& retry = *last("MESSAGE");
  EXPECT_EQ(cseqOf(retry), "2");
  EXPECT_NE(wire(retry).find("Proxy-Authorization: Digest"), std::string::npos);
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Trying);
  respond("MESSAGE", "200", "OK");
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Delivered);
  EXPECT_EQ(sender->responseCodeText(), kivo::string_ref("200"));
}
