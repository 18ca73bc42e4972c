// Two of our own accounts call each other through a real server on
// loopback: session-initiate, ringing, session-accept with the answer's SDP
// handed to the caller, and session-terminate "success" on hang-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "kivo_sdp.h"
#include "xmpp_prosody_support.h"

namespace {

struct Phone {
  std::unique_ptr<Xmpp::UserAgent> ua;
  std::unique_ptr<Xmpp::Jingle> jingle;
  Phone(http_test::comm_fixture& t, const char* user, uint16_t port) {
    kivo::auto_ptr<Xmpp::Settings> s(new Xmpp::Settings);
    s->accountId = user;
    s->userName = user;
    s->password = "secret";
    s->domain = "127.0.0.1";
    s->proxyPort = std::to_string(port).c_str();
    ua = std::make_unique<Xmpp::UserAgent>(t.comm, std::move(s), "prosody");
    jingle = std::make_unique<Xmpp::Jingle>(ua->sharedRef());
    ua->setJingle(jingle.get());
  }
  ~Phone() {
    jingle.reset();
    ua.reset();
  }
};

kivo::sdp::session_description sdpOf(const std::string& text) {
  kivo::sdp::session_description d;
  EXPECT_TRUE(kivo::sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return d;
}

const std::string Head = "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(JingleProsody, TwoAccountsCallEachOther) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl"))
    GTEST_SKIP() << "prosody or openssl missing";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  Phone alice(t, "alice", server.port), bob(t, "bob", server.port);
  alice.ua->shared().registerWithServer();
  bob.ua->shared().registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] {
    return alice.ua->shared().state() == Xmpp::Shared::Registered && bob.ua->shared().state() == Xmpp::Shared::Registered;
  }, 30000)) << server.log();

  std::vector<kivo::xml::tree> sent;
  alice.ua->shared().setSentStanzaTapForTest(
      kivo::callback<void(const kivo::xml::tree&)>([&](const kivo::xml::tree& st) { sent.push_back(st); }));
  kivo::auto_ptr<Xmpp::CallTarget> target(new Xmpp::CallTarget);
  target->jid.parse("bob@127.0.0.1/Vantrel");
  target->offer = sdpOf(Head + "m=audio 40000 RTP/AVP 0 8\r\nc=IN IP4 127.0.0.1\r\n"
                               "a=legacy-candidate:1 user pass UDP 127.0.0.1 40000 local 0 1.0 0\r\n"
                               "a=legacy-candidate:2 user pass UDP 127.0.0.1 40001 local 0 1.0 0\r\n");
  kivo::auto_ptr<Xmpp::Call> out = alice.ua->newCall(std::move(target), "prosody");
  // The p2p candidates are held back from the session-initiate and follow
  // in a transport-info.
  ASSERT_GE(sent.size(), 2u);
  const kivo::xml::tree* initiate = sent[sent.size() - 2].find("jin:jingle");
  const kivo::xml::tree* info = sent.back().find("jin:jingle");
  ASSERT_TRUE(initiate && info);
  EXPECT_EQ(std::string(initiate->attributes["action"].value.view()), "session-initiate");
  const kivo::xml::tree* held = initiate->find("jin:content", "p2p:transport");
  ASSERT_NE(held, nullptr) << kivo::xml::tree::to_string(*initiate).view();
  EXPECT_EQ(held->child_count(), 0);
  EXPECT_EQ(std::string(held->attributes["vantrel:expect-more-candidates"].value.view()), "true");
  EXPECT_EQ(std::string(info->attributes["action"].value.view()), "transport-info");
  const kivo::xml::tree* full = info->find("jin:content", "p2p:transport");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->child_count(), 2);
  ASSERT_TRUE(http_test::pump_until([&] { return bob.ua->peekIncomingCall() != nullptr; }, 20000)) << server.log();
  kivo::auto_ptr<Xmpp::IncomingCall> in = bob.ua->nextIncomingCall();
  EXPECT_EQ(std::string(in->caller().toString(in->caller().resource).view()), "alice@127.0.0.1/Vantrel");
  const std::string offer(kivo::sdp::to_text(*in->theirOffer()).view());
  EXPECT_NE(offer.find("m=audio 40000 RTP/AVP 0 8"), std::string::npos) << offer;

  in->ringing();
  ASSERT_TRUE(http_test::pump_until([&] { return out->state() == Xmpp::Call::Ringing; }, 20000)) << server.log();
  kivo::auto_ptr<Xmpp::Call> answered =
      in->accept(sdpOf(Head + "m=audio 40002 RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n"), "prosody");
  ASSERT_TRUE(http_test::pump_until([&] { return out->state() == Xmpp::Call::Established; }, 20000))
      << Xmpp::Call::stateText(out->state()).view() << "\n" << server.log();
  const std::string answer(kivo::sdp::to_text(*out->theirAnswer()).view());
  EXPECT_NE(answer.find("m=audio 40002 RTP/AVP 0"), std::string::npos) << answer;
  ASSERT_TRUE(http_test::pump_until([&] {
    const Xmpp::Jingle::Session* s = bob.jingle->findSession(answered->sessionId());
    return s && s->state == Xmpp::Jingle::Session::Idle;
  }, 20000));

  // Hang-up on Alice's side: "success" reaches Bob, both records go.
  out.reset();
  ASSERT_TRUE(http_test::pump_until([&] {
    return answered->state() == Xmpp::Call::Terminated && alice.jingle->sessionCount() == 0 &&
           bob.jingle->sessionCount() == 0;
  }, 20000)) << server.log();
}

// A peer of another make rings and then declines: the call ends in Error
// and nothing is sent back for the session.
TEST(JingleProsody, PeerOfAnotherMakeDeclinesWhileRinging) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl") ||
      std::system("/usr/bin/python3 -c 'import slixmpp' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "prosody, openssl or python3-slixmpp missing";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  const std::string peerLog = server.dir + "/peer.txt";
  http_test::write_file(peerLog, "");
  http_test::child peer("exec /usr/bin/python3 " SOFTPHONE_TEST_DATA_DIR "/xmpp_slix_jingle.py bob@127.0.0.1/slix secret " +
                        std::to_string(server.port) + " " + peerLog + " >" + server.dir + "/peer_out.txt 2>&1");
  Phone alice(t, "alice", server.port);
  alice.ua->shared().registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] {
    return alice.ua->shared().state() == Xmpp::Shared::Registered &&
           http_test::read_file(peerLog).find("started") != std::string::npos;
  }, 30000)) << http_test::read_file(server.dir + "/peer_out.txt") << server.log();

  kivo::auto_ptr<Xmpp::CallTarget> target(new Xmpp::CallTarget);
  target->jid.parse("bob@127.0.0.1/slix");
  target->offer = sdpOf(Head + "m=audio 40000 RTP/AVP 0\r\nc=IN IP4 127.0.0.1\r\n");
  kivo::auto_ptr<Xmpp::Call> out = alice.ua->newCall(std::move(target), "prosody");
  bool rang = false;
  ASSERT_TRUE(http_test::pump_until([&] {
    rang = rang || out->state() == Xmpp::Call::Ringing;
    return out->state() == Xmpp::Call::Error;
  }, 20000)) << http_test::read_file(peerLog) << http_test::read_file(server.dir + "/peer_out.txt");
  EXPECT_TRUE(rang);
  EXPECT_EQ(alice.jingle->sessionCount(), 0);
  const std::string seen = http_test::read_file(peerLog);
  EXPECT_NE(seen.find("jingle session-initiate " + std::string(out->sessionId().view()) + " alice@127.0.0.1/Vantrel"),
            std::string::npos) << seen;
  EXPECT_EQ(seen.find("session-terminate"), std::string::npos) << seen;
}

}  // namespace
