// Two of our XMPP accounts call each other through prosody on loopback
// with the fake media session: the call reaches Established on both sides,
// a hang-up ends the other side Terminated, and a busy decline ends the
// caller's call with a signalling error.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SiphoneXmppUserAgent.h"
#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "siphone_support.h"
#include "xmpp_prosody_support.h"

namespace {

using Basic = Siphone::Private::BasicCall;
using XmppCall = Siphone::Call<Siphone::Xmpp>;
using XmppAgent = Siphone::UserAgent<Siphone::Xmpp>;

kivo::auto_ptr<XmppAgent> account(Siphone::Engine& engine, const char* user, uint16_t port) {
  kivo::auto_ptr<XmppAgent::Settings> s(new XmppAgent::Settings);
  s->xmpp.accountId = user;
  s->xmpp.userName = user;
  s->xmpp.password = "secret";
  s->xmpp.domain = "127.0.0.1";
  s->xmpp.proxyPort = std::to_string(port).c_str();
  kivo::auto_ptr<XmppAgent> ua = XmppAgent::create(engine, std::move(s), "");
  ua->connection().registerWithServer();
  return ua;
}

kivo::auto_ptr<Xmpp::Jid> bobJid() {
  kivo::auto_ptr<Xmpp::Jid> j(new Xmpp::Jid);
  j->parse("bob@127.0.0.1/Vantrel");
  return j;
}

TEST(SiphoneXmppProsody, TwoAccountsCallEachOtherWithTheFakeMedia) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl"))
    GTEST_SKIP() << "prosody or openssl missing";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  siphone_test::FakeMediaFactory* factory = new siphone_test::FakeMediaFactory(t.comm.dispatcher());
  Siphone::Engine engine(t.comm, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(factory));
  kivo::auto_ptr<XmppAgent> alice = account(engine, "alice", server.port);
  kivo::auto_ptr<XmppAgent> bob = account(engine, "bob", server.port);
  ASSERT_TRUE(http_test::pump_until([&] {
    return alice->connection().state() == Xmpp::Shared::Registered && bob->connection().state() == Xmpp::Shared::Registered;
  }, 30000)) << server.log();

  // Answered, then Alice hangs up.
  kivo::auto_ptr<XmppCall> out = alice->newCall(bobJid(), 0, 1);
  ASSERT_TRUE(http_test::pump_until([&] { return bob->peekIncomingCall() != nullptr; }, 20000)) << server.log();
  kivo::auto_ptr<XmppCall> in = bob->nextIncomingCall();
  EXPECT_EQ(in->state(), Basic::IncomingActive);
  EXPECT_EQ(std::string(in->remoteParty().toString(in->remoteParty().resource).view()), "alice@127.0.0.1/Vantrel");
  in->ringing();
  ASSERT_TRUE(http_test::pump_until([&] { return out->state() == Basic::Ringing; }, 20000)) << server.log();
  in->acceptIncoming(0, 1, {});
  ASSERT_TRUE(http_test::pump_until([&] {
    return in->state() == Basic::Established && out->state() == Basic::Established &&
           out->session()->state() == Siphone::MediaSession::NotInTransaction;
  }, 20000)) << Basic::stateText(out->state()).view() << " " << Basic::stateText(in->state()).view() << "\n" << server.log();
  EXPECT_TRUE(out->error().empty());
  EXPECT_TRUE(in->error().empty());
  out.reset();
  ASSERT_TRUE(http_test::pump_until([&] {
    return in->state() == Basic::Terminated && alice->core().jingle().sessionCount() == 0 &&
           bob->core().jingle().sessionCount() == 0;
  }, 20000)) << Basic::stateText(in->state()).view() << "\n" << server.log();
  EXPECT_TRUE(in->error().empty());
  in.reset();

  // Declined busy: the caller's call ends in a signalling error.
  out = alice->newCall(bobJid(), 0, 1);
  ASSERT_TRUE(http_test::pump_until([&] { return bob->peekIncomingCall() != nullptr; }, 20000)) << server.log();
  in = bob->nextIncomingCall();
  in->rejectBusy();
  ASSERT_TRUE(http_test::pump_until([&] { return out->state() == Basic::Error; }, 20000)) << server.log();
  ASSERT_EQ(out->error().size(), 1);
  EXPECT_EQ(std::string(out->error()[0].note.view()), "Signaling error.");
  EXPECT_EQ(in->state(), Basic::IncomingActive);
  out.reset();
  in.reset();
  alice->connection().unregisterFromServer();
  bob->connection().unregisterFromServer();
  http_test::pump_until([&] {
    return alice->connection().state() == Xmpp::Shared::NotRegistered && bob->connection().state() == Xmpp::Shared::NotRegistered;
  }, 10000);
}

}  // namespace
