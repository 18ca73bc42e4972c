// Phone-engine calls of two XMPP accounts whose stanzas are passed to each
// other as the server would, over the self-walking fake media session in
// virtual time: the outgoing and incoming flows, hang-up and declining
// with their Jingle reasons, the termination reasons of a Jingle call, the
// bound on untaken calls, network changes and the presence object.
#include <gtest/gtest.h>

#include "Presence.h"
#include "XmppContacts.h"
#include "XmppMessaging.h"
#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "siphone_xmpp_support.h"

using namespace siphone_xmpp_test;
using Basic = Siphone::Private::BasicCall;
using siphone_test::FakeMediaSession;

namespace {

std::string text(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

kivo::auto_ptr<Xmpp::Jid> jidOf(const std::string& s) {
  kivo::auto_ptr<Xmpp::Jid> j(new Xmpp::Jid);
  j->parse(kivo::string_ref(s.c_str()));
  return j;
}

// A session-initiate of a peer of ours with one audio content whose
// raw-UDP candidate is complete at once, and any further contents.
std::string initiate(const std::string& id, const std::string& from, const std::string& sid,
                     const std::string& moreContents = "") {
  return "<iq type='set' id='" + id + "' from='" + from + "' to='bob@example.com/Vantrel'>"
         "<jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' initiator='" + from + "' sid='" + sid + "'>"
         "<content creator='initiator' name='audio'>"
         "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
         "<payload-type id='0' name='PCMU' clockrate='8000'/></description>"
         "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' generation='0' id='c1' "
         "ip='10.0.0.7' port='5004'/></transport></content>" + moreContents + "</jingle></iq>";
}

class SiphoneXmppCallTest : public ::testing::Test, public XmppFixture {};

TEST_F(SiphoneXmppCallTest, CallBetweenTwoAccountsReachesEstablishedOnBothSides) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state(), Basic::Trying);
  run();
  ASSERT_EQ(alice->sentActions("session-initiate").size(), 1u);
  ASSERT_NE(out->jingleCall(), nullptr);
  EXPECT_EQ(text(Xmpp::Call::stateText(out->jingleCall()->state())), "Trying");

  ASSERT_EQ(bob->ua->queuedCallCount(), 1);
  kivo::auto_ptr<XmppCall> in = takeIncoming();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->state(), Basic::IncomingActive);
  EXPECT_EQ(text(in->remoteParty().toString(in->remoteParty().resource)), alice->jid);
  EXPECT_EQ(in->jingleCall(), nullptr);
  FakeMediaSession* answering = mediaOf(*in);
  ASSERT_NE(answering, nullptr);
  EXPECT_EQ(answering->state(), Siphone::MediaSession::NotInitialized) << "no media before the user answers";

  in->ringing();
  run();
  EXPECT_EQ(out->state(), Basic::Ringing);

  in->acceptIncoming(1, 1, {});
  run();
  EXPECT_EQ(in->state(), Basic::Established);
  EXPECT_EQ(out->state(), Basic::Established);
  EXPECT_EQ(answering->holdState(), 1) << "hold applied before the answer";
  EXPECT_EQ(answering->answersTaken.size(), 1u);
  ASSERT_NE(in->jingleCall(), nullptr);
  EXPECT_EQ(in->incomingCall(), nullptr);
  FakeMediaSession* offering = mediaOf(*out);
  ASSERT_NE(offering, nullptr);
  EXPECT_EQ(offering->state(), Siphone::MediaSession::NotInTransaction) << "the answer reached the caller's media";
  EXPECT_TRUE(out->error().empty());
  EXPECT_TRUE(in->error().empty());
  EXPECT_EQ(text(XmppCall::stateText(out->state())), "Established");
}

TEST_F(SiphoneXmppCallTest, HangingUpEndsTheOtherSideTerminated) {
  for (bool callerHangsUp : {true, false}) {
    SCOPED_TRACE(callerHangsUp ? "caller" : "callee");
    kivo::auto_ptr<XmppCall> out, in;
    establish(out, in);
    ASSERT_TRUE(out && in);
    ASSERT_EQ(in->state(), Basic::Established);
    kivo::auto_ptr<XmppCall>& gone = callerHangsUp ? out : in;
    kivo::auto_ptr<XmppCall>& left = callerHangsUp ? in : out;
    XmppPhone& hangsUp = callerHangsUp ? *alice : *bob;
    gone.reset();
    run();
    EXPECT_EQ(hangsUp.lastTerminateReason(), "success");
    EXPECT_EQ(left->state(), Basic::Terminated);
    EXPECT_TRUE(left->error().empty());
    EXPECT_EQ(left->session(), nullptr);
    EXPECT_EQ(left->jingleCall(), nullptr);
    const int32_t* totals = left->statisticsTotals();
    EXPECT_EQ(totals[0] + totals[1] + totals[2] + totals[3], 10) << "the last statistics are kept";
    EXPECT_EQ(alice->ua->core().jingle().sessionCount(), 0);
    EXPECT_EQ(bob->ua->core().jingle().sessionCount(), 0);
  }
}

TEST_F(SiphoneXmppCallTest, DecliningSendsItsReasonAndLeavesTheCallState) {
  struct row {
    const char* name;
    void (XmppCall::*decline)();
    const char* reason;
  };
  const row rows[] = {{"busy", &XmppCall::rejectBusy, "busy"},
                      {"not acceptable", &XmppCall::rejectNotAcceptable, "failed-application"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
    run();
    kivo::auto_ptr<XmppCall> in = takeIncoming();
    ASSERT_TRUE(in);
    ((*in).*r.decline)();
    run();
    EXPECT_EQ(bob->lastTerminateReason(), r.reason);
    EXPECT_EQ(in->state(), Basic::IncomingActive) << "declining leaves the state to the engine";
    EXPECT_EQ(in->incomingCall()->state(), Xmpp::IncomingCall::Rejected);
    // The caller's Jingle call ends in error: a signalling error without a
    // stack of its own.
    EXPECT_EQ(out->state(), Basic::Error);
    ASSERT_EQ(out->error().size(), 1);
    EXPECT_EQ(out->error()[0].domain, &kivo::generic_error::domain());
    EXPECT_EQ(out->error()[0].code, 3);
    EXPECT_EQ(text(out->error()[0].note), "Signaling error.");
    const size_t terminates = bob->sentActions("session-terminate").size();
    in.reset();
    run();
    EXPECT_EQ(bob->sentActions("session-terminate").size(), terminates) << "a declined session is not ended twice";
  }
}

TEST_F(SiphoneXmppCallTest, DeletingAPendingIncomingCallDeclinesItBusy) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  run();
  kivo::auto_ptr<XmppCall> in = takeIncoming();
  ASSERT_TRUE(in);
  in.reset();
  run();
  EXPECT_EQ(bob->lastTerminateReason(), "busy");
  EXPECT_EQ(out->state(), Basic::Error);
}

TEST_F(SiphoneXmppCallTest, ACallerWhoGivesUpBeforeTheAnswerLeavesAMissedCall) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  run();
  kivo::auto_ptr<XmppCall> in = takeIncoming();
  ASSERT_TRUE(in);
  in->ringing();
  run();
  out.reset();
  run();
  EXPECT_EQ(alice->lastTerminateReason(), "cancel");
  EXPECT_EQ(alice->ua->core().jingle().sessionCount(), 0);
  EXPECT_EQ(in->state(), Basic::IncomingMissed);
  EXPECT_TRUE(in->error().empty());
  EXPECT_EQ(in->session(), nullptr);
  // Answering or declining afterwards sends nothing.
  in->acceptIncoming(0, 1, {});
  in->rejectBusy();
  run();
  EXPECT_TRUE(bob->sentActions("session-accept").empty());
  EXPECT_TRUE(bob->sentActions("session-terminate").empty());
}

TEST_F(SiphoneXmppCallTest, AMediaSessionThatCannotAnswerDeclinesFailedApplication) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  run();
  kivo::auto_ptr<XmppCall> in = takeIncoming();
  ASSERT_TRUE(in);
  // Every offer is unusable to the answering side from now on.
  factory->poison = "m=audio ";
  in->acceptIncoming(0, 1, {});
  run();
  EXPECT_EQ(in->state(), Basic::Error);
  ASSERT_EQ(in->error().size(), 1);
  EXPECT_EQ(text(in->error()[0].note), "No acceptable media stream.") << "the media session's own error";
  EXPECT_EQ(bob->lastTerminateReason(), "failed-application");
  EXPECT_EQ(out->state(), Basic::Error);
}

TEST_F(SiphoneXmppCallTest, ATargetWithoutAVoiceResourceFailsWithoutSending) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf("carol@example.com"), 0, 1);
  run();
  EXPECT_TRUE(alice->sentActions("session-initiate").empty());
  EXPECT_EQ(out->state(), Basic::Error);
  ASSERT_EQ(out->error().size(), 1);
  EXPECT_EQ(text(out->error()[0].note), "Signaling error.");
  EXPECT_EQ(out->session(), nullptr);
}

TEST_F(SiphoneXmppCallTest, TerminationReasonsOfAJingleCall) {
  struct row {
    Basic::TerminateReason reason;
    int32_t state;
    int32_t code;  // -1: no entry
    const char* text;
    const char* sent;  // the Jingle reason the peer gets
  };
  const row rows[] = {
      {Basic::ReasonTerminated, Basic::Terminated, -1, "", "success"},
      {Basic::ReasonSignalingError, Basic::Error, 3, "Signaling error.", "success"},
      {Basic::ReasonLogicError, Basic::Error, 2, "", "success"},
      {Basic::ReasonRtpError, Basic::Error, 3, "RTP error.", "success"},
      {Basic::ReasonRtpUpdateFailed, Basic::Error, 3, "RTP update failed.", "success"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(text(Basic::reasonText(r.reason)));
    kivo::auto_ptr<XmppCall> out, in;
    establish(out, in);
    ASSERT_TRUE(out && in);
    out->terminate(r.reason);
    run();
    EXPECT_EQ(out->state(), r.state);
    if (r.code < 0) {
      EXPECT_TRUE(out->error().empty());
    } else {
      ASSERT_EQ(out->error().size(), 1);
      EXPECT_EQ(out->error()[0].domain, &kivo::generic_error::domain());
      EXPECT_EQ(out->error()[0].code, r.code);
      EXPECT_EQ(text(out->error()[0].note), r.text);
    }
    EXPECT_EQ(out->session(), nullptr);
    EXPECT_EQ(out->jingleCall(), nullptr) << "the session ends with the call's signalling";
    EXPECT_EQ(alice->lastTerminateReason(), r.sent);
    EXPECT_EQ(in->state(), Basic::Terminated);
  }
}

TEST_F(SiphoneXmppCallTest, OurReofferIsAnsweredAndTheirsIsAnswered) {
  kivo::auto_ptr<XmppCall> out, in;
  establish(out, in);
  ASSERT_TRUE(out && in);
  FakeMediaSession* caller = mediaOf(*out);
  FakeMediaSession* callee = mediaOf(*in);
  ASSERT_TRUE(caller && callee);
  for (FakeMediaSession* offering : {caller, callee}) {
    SCOPED_TRACE(offering == caller ? "caller" : "callee");
    FakeMediaSession* answering = offering == caller ? callee : caller;
    const size_t answers = answering->answersTaken.size();
    // A new port: the peer sees a changed offer and settles on it.
    offering->port += 100;
    offering->forceOurOffer();
    advance(Xmpp::Jingle::SettleLongMs);
    EXPECT_EQ(offering->state(), Siphone::MediaSession::NotInTransaction);
    EXPECT_EQ(offering->failedOffers, 0) << "their answer came back";
    EXPECT_EQ(answering->answersTaken.size(), answers + 1);
    EXPECT_EQ(out->state(), Basic::Established);
    EXPECT_EQ(in->state(), Basic::Established);
  }
}

TEST_F(SiphoneXmppCallTest, ANewOfferBeforeTheAnswerIsRolledBackNotSentAsASecondSession) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  run();
  FakeMediaSession* offering = mediaOf(*out);
  ASSERT_NE(offering, nullptr);
  offering->forceOurOffer();
  run();
  EXPECT_EQ(offering->failedOffers, 1);
  EXPECT_EQ(alice->sentActions("session-initiate").size(), 1u);
  EXPECT_EQ(bob->ua->queuedCallCount(), 1);
  EXPECT_EQ(out->state(), Basic::Trying);
  // The call still completes on its one session.
  kivo::auto_ptr<XmppCall> in = takeIncoming();
  ASSERT_TRUE(in);
  in->acceptIncoming(0, 1, {});
  run();
  EXPECT_EQ(out->state(), Basic::Established);
  EXPECT_EQ(in->state(), Basic::Established);
}

TEST_F(SiphoneXmppCallTest, UntakenCallsAreBoundedAndTheNextIsDeclinedBusy) {
  const std::string peer = "dave@example.com/pc";
  for (int i = 0; i < XmppAgent::maxQueuedCalls; ++i) bob->receive(initiate("i" + std::to_string(i), peer, "s" + std::to_string(i)));
  pump();
  EXPECT_EQ(bob->ua->queuedCallCount(), XmppAgent::maxQueuedCalls);
  const int32_t sessions = factory->created;
  EXPECT_TRUE(bob->sentActions("session-terminate").empty());
  bob->receive(initiate("over", peer, "s-over"));
  pump();
  EXPECT_EQ(bob->ua->queuedCallCount(), XmppAgent::maxQueuedCalls);
  EXPECT_EQ(factory->created, sessions) << "no media for the refused call";
  ASSERT_EQ(bob->sentActions("session-terminate").size(), 1u);
  EXPECT_EQ(attrOf(*bob->sentActions("session-terminate")[0]->find("jin:jingle"), "sid"), "s-over");
  EXPECT_EQ(bob->lastTerminateReason(), "busy");
  // Taking one makes room again.
  kivo::auto_ptr<XmppCall> first = takeIncoming();
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->remoteParty().toString(first->remoteParty().resource)), peer) << "oldest first";
  bob->receive(initiate("more", peer, "s-more"));
  pump();
  EXPECT_EQ(bob->ua->queuedCallCount(), XmppAgent::maxQueuedCalls);
  EXPECT_EQ(bob->sentActions("session-terminate").size(), 1u);
}

TEST_F(SiphoneXmppCallTest, DestroyingTheUserAgentDropsQueuedOffersSilently) {
  kivo::auto_ptr<XmppCall> out = alice->ua->newCall(jidOf(bob->jid), 0, 1);
  run();
  ASSERT_EQ(bob->ua->queuedCallCount(), 1);
  bob->ua.reset();
  pump();
  EXPECT_TRUE(bob->sentActions("session-terminate").empty()) << "nothing is sent to the caller";
  EXPECT_EQ(out->state(), Basic::Trying);
}

TEST_F(SiphoneXmppCallTest, IncomingCallNoticeFiresOncePerInstallation) {
  int notices = 0;
  auto notice = [&notices] { return kivo::make_fun_message(KIVO_HERE, [&notices] { ++notices; }); };
  bob->ua->notifyIncomingCall(notice());
  bob->receive(initiate("a", "dave@example.com/pc", "sa"));
  bob->receive(initiate("b", "dave@example.com/pc", "sb"));
  pump();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(bob->ua->queuedCallCount(), 2);
  // Installed again on a non-empty queue it fires at once; installed twice
  // before it ran, only the second message stays.
  bob->ua->notifyIncomingCall(notice());
  bob->ua->notifyIncomingCall(notice());
  pump();
  EXPECT_EQ(notices, 2);
  EXPECT_NE(bob->ua->peekIncomingCall(), nullptr);
}

TEST_F(SiphoneXmppCallTest, ACallKeepsItsAccountsStackAfterTheUserAgentIsGone) {
  kivo::auto_ptr<XmppCall> out, in;
  establish(out, in);
  ASSERT_TRUE(out && in);
  alice->ua.reset();
  run();
  EXPECT_EQ(out->state(), Basic::Established) << "the connection lives on with the call";
  in.reset();
  run();
  EXPECT_EQ(bob->lastTerminateReason(), "success");
  EXPECT_EQ(out->state(), Basic::Terminated);
  out.reset();
}

TEST_F(SiphoneXmppCallTest, TextMessagesGoThroughTheAccountsConnection) {
  int notices = 0;
  bob->ua->notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [&notices] { ++notices; }));
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->type = Xmpp::TextMessage::Chat;
  m->peer.parse(kivo::string_ref(bob->jid.c_str()));
  m->body = "Hello Bob";
  kivo::auto_ptr<Xmpp::OutgoingTextMessage> sent = alice->ua->sendTextMessage(std::move(m));
  ASSERT_TRUE(sent);
  run();
  EXPECT_EQ(notices, 1);
  kivo::auto_ptr<Xmpp::TextMessage> got = bob->ua->nextIncomingTextMessage();
  ASSERT_TRUE(got);
  EXPECT_EQ(text(got->body), "Hello Bob");
  EXPECT_EQ(text(got->peer.toString(got->peer.resource)), alice->jid);
  EXPECT_FALSE(bob->ua->nextIncomingTextMessage());
}

TEST_F(SiphoneXmppCallTest, NetworkChangesReachOnlyTheAccountsCalls) {
  kivo::auto_ptr<XmppCall> out, in;
  establish(out, in);
  ASSERT_TRUE(out && in);
  FakeMediaSession* caller = mediaOf(*out);
  FakeMediaSession* callee = mediaOf(*in);
  alice->ua->networkParametersChanged();
  alice->ua->networkParametersChanged();
  pump();
  EXPECT_EQ(caller->networkChanges, 1) << "a burst gives one renegotiation";
  EXPECT_EQ(callee->networkChanges, 0);
  EXPECT_TRUE(out->signallingChannel().localText.empty()) << "a Jingle call has no hint addresses";
}

TEST_F(SiphoneXmppCallTest, TheRosterAndContactsPresenceGoIntoThePresenceObject) {
  Presence presence(kivo::string("bob"));
  bob->ua->setPresence(&presence);
  // However the test ends, the account lets go of the object first.
  std::unique_ptr<XmppAgent, void (*)(XmppAgent*)> unset(bob->ua.get(), [](XmppAgent* ua) { ua->setPresence(nullptr); });
  EXPECT_NE(bob->ua->connection().presence(), nullptr);
  // A login with the object in place: the roster request, answered.
  bob->ua->connection().enterRegisteredForTest(bob->jid.c_str());
  pump();
  const tree* get = nullptr;
  for (const auto& s : bob->out)
    if (attrOf(*s, "type") == "get" && std::string(tree::to_string(*s).view()).find("jabber:iq:roster") != std::string::npos)
      get = s.get();
  ASSERT_NE(get, nullptr);
  bob->receive("<iq type='result' id='" + attrOf(*get, "id") +
               "'><query xmlns='jabber:iq:roster'><item jid='nurse@example.com' name='Nurse'/></query></iq>");
  advance(1500);
  Presence::ListEntry entry;
  Xmpp::PresenceStore::Path path;
  for (const char* part : {"acc", Xmpp::Contacts::DefaultListId, "xmpp:nurse@example.com"}) path.push_back(kivo::string(part));
  ASSERT_TRUE(presence.listEntry(path, entry));
  EXPECT_EQ(entry.displayName, kivo::string("Nurse"));
  auto openTuples = [&presence] {
    int n = 0;
    if (const kivo::pidf::presence* d = presence.entityPresence("xmpp:nurse@example.com"))
      for (const auto& t : d->tuples) n += t->status.basic == kivo::string_ref("open");
    return n;
  };
  EXPECT_EQ(openTuples(), 0);
  bob->receive("<presence from='nurse@example.com/pc'><show>away</show></presence>");
  advance(1500);
  EXPECT_EQ(openTuples(), 1);
  // Unset, the account lets go of the object.
  unset.reset();
  EXPECT_EQ(bob->ua->connection().presence(), nullptr);
  bob->receive("<presence from='nurse@example.com/pc' type='unavailable'/>");
  advance(1500);
}

// Whether their offer has video: the engine's media context lists VP8 and
// both accounts want it on the first network type only.
class SiphoneXmppVideoOfferTest : public ::testing::Test, public XmppFixture {
 public:
  SiphoneXmppVideoOfferTest() : XmppFixture(siphone_test::vp8VideoCodecs()) {
    for (XmppPhone* p : {alice.get(), bob.get()}) {
      auto& perNetwork = p->ua->settings().rtp.PerNetworkType;
      perNetwork[0].Codecs.Video.clear();
      perNetwork[0].Codecs.Video.push_back(siphone_test::vp8Setting());
      perNetwork[1].Codecs.Video.clear();
    }
  }
};

TEST_F(SiphoneXmppVideoOfferTest, TheirOfferIsReadFromTheWaitingSessionOrTheJingleCall) {
  const std::string peer = "dave@example.com/pc";
  const std::string video =
      "<content creator='initiator' name='video'>"
      "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'>"
      "<payload-type id='96' name='VP8' clockrate='90000'/></description>"
      "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' generation='0' id='c2' "
      "ip='10.0.0.7' port='5006'/></transport></content>";
  bob->receive(initiate("v", peer, "sv", video));
  bob->receive(initiate("a", peer, "sa"));
  pump();
  kivo::auto_ptr<XmppCall> withVideo = takeIncoming();
  kivo::auto_ptr<XmppCall> audioOnly = takeIncoming();
  kivo::auto_ptr<XmppCall> ours = alice->ua->newCall(jidOf(bob->jid), 0, 3);
  run();
  ASSERT_TRUE(withVideo && audioOnly && ours);
  ASSERT_NE(withVideo->incomingCall(), nullptr);
  ASSERT_NE(ours->jingleCall(), nullptr);

  struct Row {
    const char* what;
    XmppCall* call;
    int32_t networkType;
    bool has;
  };
  const Row waiting[] = {
      {"the waiting offer with video", withVideo.get(), 0, true},
      {"no video wanted on the other network type", withVideo.get(), 1, false},
      {"an audio-only offer", audioOnly.get(), 0, false},
      {"our own call: no offer of theirs", ours.get(), 0, false},
  };
  for (const Row& row : waiting) EXPECT_EQ(row.call->theirOfferHasMedia(row.networkType), row.has) << row.what;

  // Once answered the offer lives on in the Jingle call.
  withVideo->acceptIncoming(0, 3, {});
  pump();
  ASSERT_EQ(withVideo->incomingCall(), nullptr);
  ASSERT_NE(withVideo->jingleCall(), nullptr);
  EXPECT_TRUE(withVideo->theirOfferHasMedia(0)) << "the accepted offer";
  EXPECT_FALSE(withVideo->theirOfferHasMedia(1));
}

}  // namespace
