// Two of our XMPP accounts on prosody, in the phone engine with real RTP
// sessions: each logs in with PLAIN over STARTTLS and has its roster (Bob,
// stored on Alice's, reaches her presence object as a list entry); a
// message asks for a receipt and the receipt delivers it; a Jingle audio
// call between them is answered and its RTP flows both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Presence.h"
#include "SiphoneXmppUserAgent.h"
#include "XmppContacts.h"
#include "XmppMessaging.h"
#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "e2e_net_support.h"
#include "http_support.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "xmpp_prosody_support.h"

namespace e2e_net {
namespace {

using XmppAgent = Siphone::UserAgent<Siphone::Xmpp>;
using XmppCall = Siphone::Call<Siphone::Xmpp>;
using S = Rtp::Session;

// The account keeps its roster and presence in `presence`, which the
// application's presence object would be.
kivo::auto_ptr<XmppAgent> xmppAccount(Phones& p, const char* user, uint16_t port, Presence& presence) {
  kivo::auto_ptr<XmppAgent::Settings> s(new XmppAgent::Settings);
  s->xmpp.accountId = user;
  s->xmpp.userName = user;
  s->xmpp.password = "secret";
  s->xmpp.domain = "127.0.0.1";
  s->xmpp.proxyPort = std::to_string(port).c_str();
  audioOnlyPcmu(s->rtp);
  s->rtp.RtpPortRange.Start = 20000;
  s->rtp.RtpPortRange.End = 60000;
  kivo::auto_ptr<XmppAgent> ua = XmppAgent::create(p.engine, std::move(s), kivo::string_ref(user));
  ua->setPresence(&presence);
  ua->connection().registerWithServer();
  return ua;
}

TEST(E2eXmpp, LoginRosterReceiptAndJingleCallWithMedia) {
  for (const char* tool : {"prosody", "prosodyctl", "openssl"})
    if (!http_test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 20000)) << server.dir << "\n" << server.log();
  // Bob is on Alice's roster, stored as prosody keeps rosters: it reads
  // them from its data folder at login.
  const std::string rosters = server.dir + "/127%2e0%2e0%2e1/roster";
  std::filesystem::create_directories(rosters);
  std::ofstream(rosters + "/alice.dat") << "return {\n  [false] = { version = 1; };\n"
                                           "  [\"bob@127.0.0.1\"] = { subscription = \"both\"; groups = {}; name = \"Bob\"; };\n};\n";
  Phones p;
  const std::string ca = readFile(server.dir + "/cert.pem");
  p.network.set_certificate_store(
      kivo::public_key_cryptography::make_trusted_store(kivo::string_ref(ca.data(), int32_t(ca.size()))));
  Presence alicePresence(kivo::string("alice")), bobPresence(kivo::string("bob"));
  kivo::auto_ptr<XmppAgent> alice = xmppAccount(p, "alice", server.port, alicePresence);
  kivo::auto_ptr<XmppAgent> bob = xmppAccount(p, "bob", server.port, bobPresence);

  // Logged in over TLS with PLAIN, the roster in hand.
  ASSERT_TRUE(p.pump([&] {
    for (XmppAgent* a : {alice.get(), bob.get()})
      if (a->connection().state() != Xmpp::Shared::Registered ||
          a->connection().contacts().rosterState() != Xmpp::Contacts::Roster::Loaded)
        return false;
    return true;
  }, 30000)) << alice->connection().state() << " " << bob->connection().state() << "\n" << server.log();
  const std::string log = server.log();
  Presence::ListEntry bobEntry;
  const Presence::ListEntry::Path bobPath{kivo::string("alice"), kivo::string(Xmpp::Contacts::DefaultListId),
                                          kivo::string("xmpp:bob@127.0.0.1")};
  EXPECT_TRUE(p.pump([&] { return alicePresence.listEntry(bobPath, bobEntry); }, 10000))
      << "Bob from Alice's roster in her presence object";
  EXPECT_EQ(bobEntry.displayName, kivo::string("Bob"));
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // prosody offers no mechanism before the stream is encrypted.
  EXPECT_EQ(count("Stream encrypted (TLS"), 2u) << log;
  EXPECT_EQ(count("mechanism='PLAIN'"), 2u) << log;
  EXPECT_EQ(count("info\tAuthenticated as "), 2u) << log;

  // A message with a receipt request; Bob's receipt delivers it, well
  // before the rule that counts an unanswered message as delivered.
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->type = Xmpp::TextMessage::Chat;
  m->peer.parse("bob@127.0.0.1/Vantrel");
  m->body = "hello bob";
  const auto sentAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point settledAt;
  kivo::auto_ptr<Xmpp::OutgoingTextMessage> hello = alice->sendTextMessage(std::move(m));
  ASSERT_TRUE(hello);
  hello->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [&] { settledAt = std::chrono::steady_clock::now(); }));
  kivo::auto_ptr<Xmpp::TextMessage> got;
  ASSERT_TRUE(p.pump([&] { return bool(got = bob->nextIncomingTextMessage()); }, 20000)) << server.log();
  EXPECT_EQ(std::string(got->body.view()), "hello bob");
  EXPECT_TRUE(got->receiptRequested);
  EXPECT_EQ(std::string(got->peer.toString(got->peer.resource).view()), "alice@127.0.0.1/Vantrel");
  kivo::xml::tree receipt("message");
  receipt.attributes.set("to", kivo::string_ref(got->peer.toString(got->peer.resource)));
  // Our stack settles a receipt by the id of the receipt's own stanza:
  // both ids name the message.
  receipt.attributes.set("id", kivo::string_ref(got->id));
  kivo::xml::tree& received = receipt.add("receipts:received");
  received.attributes.set("xmlns:receipts", kivo::string_ref("urn:xmpp:receipts"));
  received.attributes.set("id", kivo::string_ref(got->id));
  bob->connection().sendStanza(receipt);
  ASSERT_TRUE(p.pump([&] { return hello->state() != Xmpp::OutgoingTextMessage::State::Pending; }, 20000));
  EXPECT_EQ(hello->state(), Xmpp::OutgoingTextMessage::State::Delivered);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(settledAt - sentAt).count(),
            int64_t(Xmpp::OutgoingTextMessage::DeliveryTimeoutMs))
      << "delivered by the receipt, not by the time-out\n" << server.log();

  // A Jingle audio call: answered, then RTP both ways.
  kivo::auto_ptr<Xmpp::Jid> callee(new Xmpp::Jid);
  callee->parse("bob@127.0.0.1/Vantrel");
  kivo::auto_ptr<XmppCall> out = alice->newCall(std::move(callee), 0, S::Media::Audio);
  ASSERT_TRUE(p.pump([&] { return bob->peekIncomingCall() != nullptr || Basic::isFinal(out->state()); }, 20000))
      << server.log();
  kivo::auto_ptr<XmppCall> in = bob->nextIncomingCall();
  ASSERT_TRUE(in) << Basic::stateText(out->state()).view();
  in->acceptIncoming(0, S::Media::Audio, {});
  ASSERT_TRUE(p.pump([&] {
    return (in->state() == Basic::Established && out->state() == Basic::Established &&
            out->session()->state() == Siphone::MediaSession::NotInTransaction &&
            in->session()->state() == Siphone::MediaSession::NotInTransaction) ||
           Basic::isFinal(out->state()) || Basic::isFinal(in->state());
  }, 20000)) << Basic::stateText(out->state()).view() << " " << Basic::stateText(in->state()).view() << "\n" << server.log();
  ASSERT_EQ(out->state(), Basic::Established);
  ASSERT_EQ(in->state(), Basic::Established);
  EXPECT_TRUE(talk(p, *out, *in)) << "RTP both ways";

  out.reset();
  ASSERT_TRUE(p.pump([&] { return in->state() == Basic::Terminated; }, 20000)) << server.log();
  in.reset();
  alice->connection().unregisterFromServer();
  bob->connection().unregisterFromServer();
  p.pump([&] {
    return alice->connection().state() == Xmpp::Shared::NotRegistered &&
           bob->connection().state() == Xmpp::Shared::NotRegistered;
  }, 10000);
}

}  // namespace
}  // namespace e2e_net
