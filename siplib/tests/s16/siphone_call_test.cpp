// The phone-engine call over the SIP context's recording transport and a
// media session that walks its states by itself, in virtual time: the
// outgoing and incoming flows, the termination reasons and the first
// error, the offer/answer events after the call is up and the 491 back-off.
#include "siphone_support.h"

using namespace siphone_test;
using Basic = Siphone::Private::BasicCall;
using SipCall = Siphone::Call<Siphone::Sip>;

namespace {

std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

class SiphoneCallTest : public SiphoneFixture {
 protected:
  void SetUp() override { make_agent(); }
  void track(SipCall& call) {
    SipCall* c = &call;
    states.clear();
    state_notices.count = 0;
    state_notices.arm = [this, c](kivo::auto_ptr<kivo::message> m) {
      states.push_back(c->state());
      c->notifyStateChanged(std::move(m));
    };
    call.notifyStateChanged(state_notices.make());
  }
  std::string warning_of(const tree& m) const { return header_line(m, "Warning"); }
  std::vector<int32_t> states;
};

TEST_F(SiphoneCallTest, OutgoingCallPassesTryingRingingEstablished) {
  auto call = dial();
  ASSERT_TRUE(call);
  track(*call);
  EXPECT_EQ(call->state(), Basic::Trying);
  const tree* invite = last("INVITE");
  ASSERT_NE(invite, nullptr) << "the offer went out in the INVITE";
  EXPECT_NE(body_of(*invite).find("m=audio " + std::to_string(media().port)), std::string::npos) << body_of(*invite);
  EXPECT_EQ(call->callNumber(), 1u);
  respond("INVITE", "180", "Ringing");
  run();
  EXPECT_EQ(call->state(), Basic::Ringing);
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_EQ(media().state(), Siphone::MediaSession::NotInTransaction);
  EXPECT_EQ(states, (std::vector<int32_t>{Basic::Ringing, Basic::Established}));
  EXPECT_EQ(call->inviteResponseCode(), kivo::string_ref("200"));
  EXPECT_TRUE(call->error().empty());
}

TEST_F(SiphoneCallTest, FinalAnswersEndTheCallWithTheirReasons) {
  struct row {
    const char* code;
    const char* phrase;
    int32_t state;
    bool error;
  };
  const row rows[] = {
      {"486", "Busy Here", Basic::CalledPartyBusy, false},
      {"603", "Decline", Basic::CalledPartyBusy, false},
      {"380", "Alternative Service", Basic::RedirectedToAlternativeService, false},
      {"404", "Not Found", Basic::Error, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    auto call = dial();
    respond("INVITE", r.code, r.phrase);
    run();
    EXPECT_EQ(call->state(), r.state);
    EXPECT_EQ(call->session(), nullptr) << "the media session goes with the call's end";
    EXPECT_EQ(call->sipCall(), nullptr);
    EXPECT_EQ(call->error().empty(), !r.error);
    if (r.error) {
      EXPECT_NE(call->error()[0].domain, &kivo::generic_error::domain()) << "the SIP call's own errors";
    }
    const int32_t* totals = call->statisticsTotals();
    EXPECT_EQ(totals[0] + totals[1] + totals[2] + totals[3], 10) << "the session's last statistics are kept";
  }
}

TEST_F(SiphoneCallTest, TerminationReasonsSetTheirStatesAndEntries) {
  struct row {
    Basic::TerminateReason reason;
    int32_t state;
    int32_t code;  // -1: no entry
    const char* text;
  };
  const row rows[] = {
      {Basic::ReasonTerminated, Basic::Terminated, -1, ""},
      {Basic::ReasonUnauthorized, Basic::Unauthorized, -1, ""},
      {Basic::ReasonCalledPartyBusy, Basic::CalledPartyBusy, -1, ""},
      {Basic::ReasonRedirected, Basic::RedirectedToAlternativeService, -1, ""},
      {Basic::ReasonIncomingReplacedAnotherCall, Basic::IncomingReplacedAnotherCall, -1, ""},
      {Basic::ReasonReplacedByAnotherCall, Basic::Error, 3, "Replaced by another call."},
      {Basic::ReasonSignalingError, Basic::Error, 3, "Signaling error."},
      {Basic::ReasonLogicError, Basic::Error, 2, ""},
      {Basic::ReasonRtpError, Basic::Error, 3, "RTP error."},
      {Basic::ReasonBadRtpState, Basic::Error, 3, "Bad RTP state."},
      {Basic::ReasonRtpStartFailed, Basic::Error, 3, "RTP start failed."},
      {Basic::ReasonRtpUpdateFailed, Basic::Error, 3, "RTP update failed."},
      {Basic::TerminateReason(42), Basic::Error, 3, "!!!"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(str(Basic::reasonText(r.reason)));
    auto call = dial();
    track(*call);
    call->terminate(r.reason);
    run();
    EXPECT_EQ(call->state(), r.state);
    EXPECT_EQ(states, std::vector<int32_t>{r.state}) << "one notice";
    if (r.code < 0) {
      EXPECT_TRUE(call->error().empty());
    } else {
      ASSERT_EQ(call->error().size(), 1);
      EXPECT_EQ(call->error()[0].domain, &kivo::generic_error::domain());
      EXPECT_EQ(call->error()[0].code, r.code);
      EXPECT_EQ(str(call->error()[0].note), r.text);
    }
    EXPECT_EQ(call->session(), nullptr);
    // The first error stays: a later one neither replaces it nor notifies.
    call->terminate(Basic::ReasonBadRtpState);
    run();
    if (r.state == Basic::Error) {
      EXPECT_EQ(call->error().size(), 1);
      EXPECT_EQ(states.size(), 1u);
    }
  }
}

TEST_F(SiphoneCallTest, SettingTheCurrentStateNeitherLogsNorNotifies) {
  auto call = dial();
  track(*call);
  call->setState(Basic::Trying);
  run();
  EXPECT_EQ(state_notices.count, 0);
  call->setState(Basic::Ringing);
  run();
  EXPECT_EQ(state_notices.count, 1);
}

TEST_F(SiphoneCallTest, AMediaErrorAdoptsTheSessionsErrors) {
  auto call = connected();
  ASSERT_EQ(call->state(), Basic::Established);
  media().fail("media went away");
  run();
  EXPECT_EQ(call->state(), Basic::Error);
  ASSERT_EQ(call->error().size(), 1);
  EXPECT_EQ(str(call->error()[0].note), "media went away");
  EXPECT_EQ(call->error()[0].code, kivo::generic_error::protocol_error);
  EXPECT_NE(last("BYE"), nullptr) << "the dialog ends with the SIP call";
}

TEST_F(SiphoneCallTest, AnAnswerTheSessionCannotUseEndsWithRtpStartFailed) {
  for (const char* code : {"183", "200"}) {
    SCOPED_TRACE(code);
    auto call = dial();
    const std::string phrase = std::string(code) == "183" ? "Session Progress" : "OK";
    respond("INVITE", code, phrase, "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n",
            "peer-tag", true, sdp_text(0));
    run();
    EXPECT_EQ(call->state(), Basic::Error);
    ASSERT_FALSE(call->error().empty());
    EXPECT_EQ(str(call->error()[0].note), "RTP start failed.");
  }
}

TEST_F(SiphoneCallTest, IncomingCallIsAnsweredWithTheSessionsAnswer) {
  auto call = ring(sdp_text(6000));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->state(), Basic::IncomingActive);
  EXPECT_EQ(answer_code(1, "INVITE"), "") << "nothing is answered before the engine does";
  track(*call);
  call->acceptIncoming(1, 1, kivo::array<kivo::xml::tree>());
  EXPECT_EQ(media().hold, 1) << "the hold state is set before the answer is made";
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_EQ(states, (std::vector<int32_t>{Basic::Trying, Basic::Established}));
  const tree* ok = response("200");
  ASSERT_NE(ok, nullptr);
  EXPECT_NE(body_of(*ok).find("m=audio " + std::to_string(media().port)), std::string::npos);
  ASSERT_NE(call->sipCall(), nullptr);
  EXPECT_EQ(call->incomingCall(), nullptr);
}

TEST_F(SiphoneCallTest, AnIncomingCallEndsByHowItsInviteEnded) {
  enum { Reject, Busy, Redirect, Cancel };
  struct row {
    const char* name;
    int action;
    int32_t state;
    const char* code;
  };
  const row rows[] = {
      {"rejected", Reject, Basic::IncomingRejected, "603"},
      {"busy", Busy, Basic::IncomingRejected, "486"},
      {"redirected", Redirect, Basic::IncomingForwarded, "302"},
      {"cancelled", Cancel, Basic::IncomingMissed, "487"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peer_call_id = std::string("call-") + r.name;
    auto call = ring(sdp_text(6000));
    ASSERT_TRUE(call);
    switch (r.action) {
      case Reject:
        call->rejectIncoming("603", "Decline", Sip::Warning(), kivo::array<kivo::xml::tree>());
        break;
      case Busy:
        call->rejectBusy(Sip::Warning(), kivo::array<kivo::xml::tree>());
        break;
      case Redirect:
        call->redirectIncoming(*agent->parseAddress("sip:carol@example.com"));
        break;
      default:
        cancel();
        break;
    }
    run();
    EXPECT_EQ(call->state(), r.state);
    EXPECT_EQ(answer_code(1, "INVITE"), r.code);
    EXPECT_EQ(call->incomingCall(), nullptr);
  }
}

TEST_F(SiphoneCallTest, RejectingACancelledCallSendsNothingMore) {
  auto call = ring(sdp_text(6000));
  cancel();
  // The engine acts before the call has run its handler.
  call->rejectBusy(Sip::Warning(), kivo::array<kivo::xml::tree>());
  run();
  EXPECT_EQ(call->state(), Basic::IncomingMissed);
  EXPECT_EQ(response("486"), nullptr);
}

TEST_F(SiphoneCallTest, ADeletedPendingCallAnswers486WithItsWarning) {
  struct row {
    Sip::Warning warning;
    const char* text;
  };
  const row rows[] = {{Sip::Warning(), "Call object destroyed."},
                      {Sip::Warning(kivo::string_ref("Answered elsewhere.")), "Answered elsewhere."}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    peer_call_id = std::string("call-") + r.text;
    auto call = ring(sdp_text(6000));
    ASSERT_TRUE(call);
    call->setTerminationWarning(r.warning);
    call.reset();
    run();
    const tree* busy = response("486");
    ASSERT_NE(busy, nullptr);
    EXPECT_NE(warning_of(*busy).find(r.text), std::string::npos) << warning_of(*busy);
  }
}

TEST_F(SiphoneCallTest, AnUnusableInviteEndsTheCallAtOnce) {
  receive_invite("this is not a session description");
  run();
  auto call = agent->nextIncomingCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->state(), Basic::Error);
  ASSERT_FALSE(call->error().empty());
  EXPECT_EQ(str(call->error()[0].note), "Signaling error.");
}

TEST_F(SiphoneCallTest, DeletingAnOutgoingCallBeforeItsDialogSendsNothing) {
  auto call = agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>());
  // The hint addresses are not known yet: no INVITE has gone.
  call.reset();
  run();
  EXPECT_EQ(last("INVITE"), nullptr);
  EXPECT_EQ(last("CANCEL"), nullptr);
}

TEST_F(SiphoneCallTest, TheirOfferIsAnsweredOrRefusedWhileTheSessionIsBusy) {
  auto call = connected();
  ASSERT_EQ(call->state(), Basic::Established);
  // An offer while the session prepares one of ours: 488.
  media().heldSteps = true;
  media().prepareOurOffer();
  receive_in_dialog("INVITE", 2, sdp_text(6002));
  run();
  EXPECT_EQ(answer_code(2, "INVITE"), "488");
  EXPECT_EQ(call->state(), Basic::Established);
  // The session finishes its offer; the next offer of theirs is answered.
  media().heldSteps = false;
  media().advance();
  run();
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  ASSERT_EQ(media().state(), Siphone::MediaSession::NotInTransaction);
  receive_in_dialog("INVITE", 3, sdp_text(6004));
  run();
  EXPECT_EQ(answer_code(3, "INVITE"), "200");
  EXPECT_EQ(call->state(), Basic::Established);
}

TEST_F(SiphoneCallTest, AReinviteWithoutOfferGetsOurOfferInThe200) {
  auto call = connected();
  const int32_t before = media().offersStarted;
  receive_in_dialog("INVITE", 2);
  run();
  EXPECT_EQ(media().offersStarted, before + 1);
  const tree* ok = response("200");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(answer_code(2, "INVITE"), "200");
  EXPECT_NE(body_of(*ok).find("m=audio"), std::string::npos);
}

// The next offer after a 491 to our re-INVITE: 2100 to 4000 ms on a call we
// placed, 0 to 2000 ms on one we received, in steps of 10 ms.
TEST_F(SiphoneCallTest, A491DelaysTheNextOfferByOurSide) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "placed" : "received");
    for (int round = 0; round < 4; ++round) {
      peer_call_id = "call-491-" + std::to_string(ours) + "-" + std::to_string(round);
      kivo::auto_ptr<SipCall> call;
      if (ours) {
        call = connected();
      } else {
        call = ring(sdp_text(6000));
        call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
        run();
        receive("ACK sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKack" +
                std::to_string(round) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=" + peer_tag +
                "\r\nTo: <sip:alice@example.com>;tag=" +
                std::string(kivo::network::sip::layer::message::parameter_value(
                                (*response("200"))["Headers"]["To"], "tag").view()) +
                "\r\nCall-ID: " + peer_call_id + "\r\nCSeq: 1 ACK\r\n");
      }
      ASSERT_EQ(call->state(), Basic::Established);
      const size_t invites = sent("INVITE").size();
      const int32_t offers = media().offersStarted;
      media().forceOurOffer();
      run();
      ASSERT_EQ(sent("INVITE").size(), invites + 1) << "the re-INVITE";
      respond("INVITE", "491", "Request Pending");
      run();
      EXPECT_EQ(media().failedOffers, 1) << "the session rolls back";
      start = now();
      run_for(4500);
      EXPECT_EQ(media().offersStarted, offers + 2) << "one new offer after the back-off";
      // Later copies are the new re-INVITE's retransmissions.
      ASSERT_GE(sent("INVITE").size(), invites + 2);
      const int64_t at = sent_times("INVITE")[invites + 1];
      if (ours) {
        EXPECT_GE(at, 2100);
        EXPECT_LE(at, 4000);
      } else {
        EXPECT_LE(at, 2000);
      }
      EXPECT_EQ(at % 10, 0);
      call.reset();
      run();
    }
  }
}

}  // namespace

namespace {

TEST_F(SiphoneCallTest, TheSessionsMessagesAndReportsAreQueuedForTheEngine) {
  auto call = connected();
  notice_counter messages, reports;
  call->notifyIncomingMessage(messages.make());
  call->notifyMessageReport(reports.make());
  for (const char* body : {"one", "two"}) {
    kivo::auto_ptr<Siphone::MediaSession::TextMessage> m(new Siphone::MediaSession::TextMessage);
    m->body = kivo::string(body);
    media().inbox.push_back(std::move(m));
  }
  kivo::auto_ptr<Siphone::MediaSession::Report> r(new Siphone::MediaSession::Report);
  r->code = 200;
  media().reportbox.push_back(std::move(r));
  media().messageNotice.post();
  media().reportNotice.post();
  run();
  EXPECT_EQ(messages.count, 1) << "one notice until the engine installs it again";
  EXPECT_EQ(reports.count, 1);
  auto first = call->nextIncomingMessage();
  auto second = call->nextIncomingMessage();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(str(first->body), "one");
  EXPECT_EQ(str(second->body), "two");
  EXPECT_FALSE(call->nextIncomingMessage());
  auto report = call->nextMessageReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, 200);
  // The relay stays registered for the next arrivals.
  EXPECT_TRUE(media().messageNotice.has_message());
}

TEST_F(SiphoneCallTest, InstallingTheSessionNoticeTwiceRegistersTheRelayOnce) {
  auto call = connected();
  notice_counter first, second;
  call->notifySessionChanged(first.make());
  ASSERT_TRUE(media().sessionNotice.has_message());
  media().sessionNotice.set(kivo::auto_ptr<kivo::message>());  // what the session holds now is ours to watch
  call->notifySessionChanged(second.make());
  EXPECT_FALSE(media().sessionNotice.has_message()) << "not registered a second time";
}

TEST_F(SiphoneCallTest, AnInviteWithoutOfferGetsOurOfferAndTheAckCarriesTheAnswer) {
  auto call = ring("");
  ASSERT_TRUE(call);
  call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
  run();
  const tree* ok = response("200");
  ASSERT_NE(ok, nullptr);
  EXPECT_NE(body_of(*ok).find("m=audio " + std::to_string(media().port)), std::string::npos) << "our offer";
  EXPECT_EQ(call->state(), Basic::Trying);
  const std::string to_tag(kivo::network::sip::layer::message::parameter_value((*ok)["Headers"]["To"], "tag").view());
  receive("ACK sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKack\r\nMax-Forwards: 70\r\n"
          "From: <sip:bob@example.org>;tag=" + peer_tag + "\r\nTo: <sip:alice@example.com>;tag=" + to_tag +
          "\r\nCall-ID: " + peer_call_id + "\r\nCSeq: 1 ACK\r\nContent-Type: application/sdp\r\n",
          sdp_text(6000));
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_EQ(media().state(), Siphone::MediaSession::NotInTransaction);
}

}  // namespace

namespace {

TEST_F(SiphoneCallTest, AnEarlySessionAnswersIn183AndTheAcceptFinishesIt) {
  auto call = ring(sdp_text(6000));
  ASSERT_TRUE(call);
  call->startEarlySession(0, 1);
  EXPECT_EQ(call->state(), Basic::IncomingActiveStartingEarlySession);
  run();
  EXPECT_EQ(call->state(), Basic::IncomingActiveWithEarlySession);
  const tree* progress = response("183");
  ASSERT_NE(progress, nullptr);
  EXPECT_NE(body_of(*progress).find("m=audio " + std::to_string(media().port)), std::string::npos);
  ASSERT_FALSE(media().concluded.empty());
  EXPECT_FALSE(media().concluded.back()) << "the early session stays open";
  call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_EQ(answer_code(1, "INVITE"), "200");
  EXPECT_TRUE(media().concluded.back());
}

TEST_F(SiphoneCallTest, AnEarlySessionOutsideIncomingActiveIsALogicError) {
  auto call = ring(sdp_text(6000));
  call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
  run();
  ASSERT_EQ(call->state(), Basic::Established);
  call->startEarlySession(0, 1);
  EXPECT_EQ(call->state(), Basic::Established) << "the answered INVITE is gone: nothing to do";
  peer_call_id = "call-early-2";
  auto second = ring(sdp_text(6000));
  call.reset();
  second->startEarlySession(0, 1);
  second->startEarlySession(0, 1);
  EXPECT_EQ(second->state(), Basic::Error);
  ASSERT_EQ(second->error().size(), 1);
  EXPECT_EQ(second->error()[0].code, kivo::generic_error::precondition_violation);
}

}  // namespace

namespace {

TEST_F(SiphoneCallTest, DeletingAnEstablishedCallSendsAByeWithTheEnginesWarning) {
  auto call = dial();
  ASSERT_NE(call->sipCall(), nullptr);
  EXPECT_FALSE(call->sipCall()->canWriteINFO()) << "no INFO before the dialog is up";
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  ASSERT_EQ(call->state(), Basic::Established);
  EXPECT_TRUE(call->sipCall()->canWriteINFO());
  call->setTerminationWarning(Sip::Warning(kivo::string_ref("Hung up by the user.")));
  call.reset();
  run();
  const tree* bye = last("BYE");
  ASSERT_NE(bye, nullptr);
  EXPECT_NE(header_line(*bye, "Warning").find("Hung up by the user."), std::string::npos) << header_line(*bye, "Warning");
}

}  // namespace
