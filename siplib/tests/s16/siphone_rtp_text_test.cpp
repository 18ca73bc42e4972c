// Text messages inside a call between two accounts of one phone engine:
// each account's MSRP user agent authenticates at kamailio's MSRP relay,
// the calls' RTP sessions offer and answer a "message" line with the
// relay's path, and messages sent in the call arrive at the other account's
// call with a delivery report at the sender's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Rtp_MsrpTransport.h"
#include "http_support.h"
#include "msrp_kamailio_support.h"
#include "siphone_rtp_support.h"
#include "test_peers.h"

namespace siphone_rtp_test {
namespace {

using S = Rtp::Session;
using M = Rtp::Private::IMsrpSession;
using Call = Siphone::Call<Siphone::Sip>;

const kivo::sdp::media_description* messageLine(const kivo::sdp::session_description& d) {
  for (const auto& m : d.media)
    if (m->line.media == "message") return m.get();
  return nullptr;
}

kivo::auto_ptr<Msrp::Core::Chunk> textChunk(const std::string& body) {
  kivo::auto_ptr<Msrp::Core::Chunk> c(new Msrp::Core::Chunk);
  c->messageId = Msrp::Core::newMessageId();
  EXPECT_TRUE(c->contentType.parse("text/plain; charset=UTF-8"));
  c->body = kivo::string_ref(body.c_str());
  c->total = int64_t(body.size());
  return c;
}

class InCallText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    const std::vector<std::string>& modules = msrp_kamailio_test::relayModules();
    if (const std::string m = test_peers::kamailio_server::missing_module(modules); !m.empty())
      GTEST_SKIP() << "the kamailio module " << m << " is not installed";
    dir = http_test::temp_dir();
    // The relay may lose its port to another test before it binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = test_peers::free_loopback_port(SOCK_STREAM);
      relay = std::make_unique<test_peers::kamailio_server>(
          std::filesystem::path(dir), port, modules,
          msrp_kamailio_test::relayConfig(port) + "request_route { sl_send_reply(\"403\", \"No SIP Here\"); exit; }\n");
      if (relay->running() && http_test::wait_for_port(uint16_t(port), 10000)) break;
      relay.reset();
    }
    ASSERT_TRUE(relay) << "kamailio did not start";
  }
  void TearDown() override {
    relay.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string output() const { return relay ? relay->output() : std::string(); }

  std::string dir;
  int port = 0;
  std::unique_ptr<test_peers::kamailio_server> relay;
};

// A call made for audio and text gets its text stream with the first
// message: the sender's session offers a message line in a re-INVITE, both
// sides bind over the relay, and the queued messages go out one after the
// other. Messages both ways arrive whole at the other call, and each
// sender's call gets one delivered report per message, in the order sent.
TEST_F(InCallText, MessagesAndReportsPassTheRelayBothWays) {
  Phones p;
  const Msrp::Core::RelaySettings aliceRelay = msrp_kamailio_test::relayAccount(port, "alice");
  const Msrp::Core::RelaySettings bobRelay = msrp_kamailio_test::relayAccount(port, "bob");
  Account& bob = p.addAccount("bob", 9, "", &bobRelay);
  Account& alice = p.addAccount("alice", bob.port, "", &aliceRelay);
  const int32_t media = S::Media::Audio | S::Media::TextMessage;

  kivo::auto_ptr<Call> caller = alice.agent->newCall(
      alice.agent->parseAddress(kivo::string_ref(("sip:bob@127.0.0.1:" + std::to_string(bob.port)).c_str())), 0, media,
      kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] { return bob.agent->queuedCallCount() > 0 || Basic::isFinal(caller->state()); })) << output();
  ASSERT_GT(bob.agent->queuedCallCount(), 0) << int(caller->state()) << output();
  kivo::auto_ptr<Call> callee = bob.agent->nextIncomingCall();
  callee->acceptIncoming(0, media, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] {
    return (caller->state() == Basic::Established && callee->state() == Basic::Established) ||
           Basic::isFinal(caller->state()) || Basic::isFinal(callee->state());
  }));
  ASSERT_EQ(caller->state(), Basic::Established) << output();
  ASSERT_EQ(callee->state(), Basic::Established);
  S& a = Phones::rtp(*caller);
  S& b = Phones::rtp(*callee);
  // The text stream comes with the first message: none is offered before.
  EXPECT_FALSE(messageLine(a.ourSdp));
  EXPECT_FALSE(a.text.session);

  struct Direction {
    Call* from;
    Call* to;
    std::vector<std::string> bodies;
  };
  Direction directions[] = {{caller.get(), callee.get(), {"Hello Bob", std::string(5000, 'x') + "end"}},
                            {callee.get(), caller.get(), {"Hello Alice \xC3\xA9"}}};
  for (Direction& d : directions) {
    SCOPED_TRACE(d.bodies[0]);
    std::vector<std::string> ids;
    for (const std::string& body : d.bodies) {
      kivo::auto_ptr<Msrp::Core::Chunk> c = textChunk(body);
      ids.emplace_back(c->messageId.c_str());
      Phones::rtp(*d.from).queueOutgoingTextMessage(std::move(c));
    }
    std::vector<std::string> received;
    std::vector<kivo::auto_ptr<Siphone::MediaSession::Report>> reports;
    ASSERT_TRUE(p.pump([&] {
      while (auto m = d.to->nextIncomingMessage()) {
        EXPECT_EQ(std::string(m->contentType.c_str()), "text/plain;charset=UTF-8");
        received.emplace_back(m->body.c_str(), size_t(m->body.size()));
      }
      while (auto r = d.from->nextMessageReport()) reports.push_back(std::move(r));
      return received.size() >= d.bodies.size() && reports.size() >= d.bodies.size();
    })) << received.size() << " " << reports.size() << "\n" << output();
    EXPECT_EQ(received, d.bodies);
    ASSERT_EQ(reports.size(), d.bodies.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(std::string(reports[i]->text.c_str()), ids[i]);
      EXPECT_EQ(reports[i]->code, 1);
      EXPECT_EQ(reports[i]->detail, 0);
    }
  }

  // The call stays up with audio and text; each side's message line carries
  // its relay path (the relay's URI, then its own) with the relay's port and
  // address, and the stream uses the path the other side wrote.
  EXPECT_EQ(caller->state(), Basic::Established);
  EXPECT_EQ(callee->state(), Basic::Established);
  for (S* s : {&a, &b}) {
    ASSERT_TRUE(s->text.session && s->text.session->state() == M::Established);
    const kivo::sdp::media_description* line = messageLine(s->ourSdp);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::string(line->line.protocol.c_str()), "TCP/MSRP");
    ASSERT_EQ(line->attributes.msrp.path.size(), 2);
    const std::string relayUri = line->attributes.msrp.path[0].c_str();
    EXPECT_EQ(relayUri.rfind("msrp://127.0.0.1:" + std::to_string(port) + "/", 0), 0u) << relayUri;
    EXPECT_EQ(std::string(line->line.port.c_str()), std::to_string(port));
    const kivo::sdp::connection* c =
        !line->connections.empty() ? line->connections[0].get() : s->ourSdp.connection.get();
    ASSERT_TRUE(c);
    EXPECT_EQ(std::string(c->address.c_str()), "127.0.0.1");
    const kivo::sdp::media_description* theirs = messageLine(s->theirSdp);
    ASSERT_TRUE(theirs);
    const kivo::array<kivo::string> used = s->text.session->peerPath();
    ASSERT_EQ(used.size(), theirs->attributes.msrp.path.size());
    for (int32_t i = 0; i < used.size(); ++i) EXPECT_EQ(used[i], theirs->attributes.msrp.path[i]);
  }

  caller.reset();  // the BYE
  ASSERT_TRUE(p.pump([&] { return Basic::isFinal(callee->state()); }));
}

// The relay refuses alice's credentials: her text stream's MSRP session
// fails while her session prepares the offer that would carry it, so the
// queued message is reported undelivered (reason 2), no message line goes
// out, and the call stays up.
TEST_F(InCallText, ARefusedRelayLoginFailsTheQueuedMessageAndKeepsTheCall) {
  Phones p;
  Msrp::Core::RelaySettings aliceRelay = msrp_kamailio_test::relayAccount(port, "alice");
  const char* wrong = "not-it";
  aliceRelay.relays[0].Password.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(wrong), 6));
  Account& bob = p.addAccount("bob", 9);
  Account& alice = p.addAccount("alice", bob.port, "", &aliceRelay);
  const int32_t media = S::Media::Audio | S::Media::TextMessage;
  kivo::auto_ptr<Call> caller = alice.agent->newCall(
      alice.agent->parseAddress(kivo::string_ref(("sip:bob@127.0.0.1:" + std::to_string(bob.port)).c_str())), 0, media,
      kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] { return bob.agent->queuedCallCount() > 0 || Basic::isFinal(caller->state()); }));
  ASSERT_GT(bob.agent->queuedCallCount(), 0);
  kivo::auto_ptr<Call> callee = bob.agent->nextIncomingCall();
  callee->acceptIncoming(0, media, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(p.pump([&] { return caller->state() == Basic::Established && callee->state() == Basic::Established; }));

  kivo::auto_ptr<Msrp::Core::Chunk> c = textChunk("lost");
  const std::string id = c->messageId.c_str();
  S& a = Phones::rtp(*caller);
  a.queueOutgoingTextMessage(std::move(c));
  kivo::auto_ptr<Siphone::MediaSession::Report> report;
  ASSERT_TRUE(p.pump([&] { return bool(report = caller->nextMessageReport()); })) << output();
  EXPECT_EQ(std::string(report->text.c_str()), id);
  EXPECT_EQ(report->code, 0);
  EXPECT_EQ(report->detail, 2);
  ASSERT_TRUE(p.pump([&] { return a.state() == S::NotInTransaction; }));
  EXPECT_FALSE(a.text.session);
  EXPECT_FALSE(messageLine(a.ourSdp) && messageLine(a.ourSdp)->line.port != kivo::string_ref("0"));
  EXPECT_FALSE(callee->nextIncomingMessage());
  EXPECT_EQ(caller->state(), Basic::Established);
  EXPECT_EQ(callee->state(), Basic::Established);
}

// The MSRP core's URI reader: MSRP URIs in their canonical text form, the
// rest refused.
TEST(MsrpTransportCore, ReadsMsrpUris) {
  struct Row {
    const char* text;
    bool ok;
  };
  const Row rows[] = {
      {"msrp://127.0.0.1:2855/abc;tcp", true},
      {"msrps://relay.example.com:2856/s1;tcp", true},
      {"msrp://[2001:db8::1]:12000/x;tcp", true},
      {"sip:alice@example.com", false},
      {"msrp://", false},
      {"", false},
  };
  Phones p;
  Msrp::Core::UserAgent agent(p.network, Msrp::Core::RelaySettings(), "T");
  Rtp::Private::MsrpTransportCore core(agent);
  EXPECT_EQ(core.binaryStorage(), nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    kivo::string uri;
    EXPECT_EQ(core.parseUri(row.text, uri), row.ok);
    if (!row.ok) continue;
    Msrp::Core::Uri u;
    ASSERT_TRUE(u.parse(row.text));
    EXPECT_EQ(uri, u.toString());
  }
}

}  // namespace
}  // namespace siphone_rtp_test
