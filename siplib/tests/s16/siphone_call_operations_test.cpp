// The engine's operations on a phone-engine call over the recording SIP
// transport and the fake media session, in virtual time: answering,
// declining and early sessions per call state, transfer offers, in-call
// INFO both ways, the media readings and the header access.
#include "Rtp_Video.h"
#include "siphone_support.h"

using namespace siphone_test;
using Basic = Siphone::Private::BasicCall;
using SipCall = Siphone::Call<Siphone::Sip>;
using Headers = kivo::array<kivo::xml::tree>;

namespace {

std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

// A ring-back source that tells when it is destroyed.
struct ToneSource final : ToneGenerator::IndependentAudioSourceAdapter {
  explicit ToneSource(int* destroyed) : destroyed(destroyed) {}
  ~ToneSource() override { ++*destroyed; }
  int32_t audioDataSourceRead(int32_t, short*, int32_t, int32_t, kivo::time::ntp_timestamp) override { return 0; }
  void audioDataSourceReset() override {}
  int* destroyed;
};

class SiphoneOperationsTest : public SiphoneFixture {
 protected:
  void SetUp() override { make_agent(); }
  // A new account as the settings now stand (for rows that change them).
  void remake() {
    if (shared) shared->releaseReference();
    shared = nullptr;
    agent.reset();
    transport->sent.clear();
    make_agent();
  }
  const tree* request_with_cseq(const std::string& method, int index) const {
    const auto all = sent(method);
    return index < int(all.size()) ? all[size_t(index)] : nullptr;
  }
};

// ------------------------------------------------- operations per state

TEST_F(SiphoneOperationsTest, AnsweringOperationsInTheWrongStateEndTheCall) {
  enum Action { Accept, Early, Reject, Redirect };
  struct row {
    const char* name;
    Action action;
    bool cancelFirst;     // the caller gave up before the engine acted
    int32_t forcedState;  // -1: the call stays as it rang in
    bool sessionStarted;  // the media session left NotInitialized already
    int32_t state;
    int32_t errorCode;  // -1: no error entry
    const char* note;
    const char* ourResponse;  // "" none to the INVITE
  };
  const int32_t pre = kivo::generic_error::precondition_violation;
  const int32_t sub = kivo::generic_error::subcomponent_failure;
  const row rows[] = {
      // The ended call turns its still pending INVITE down.
      {"accept while ringing out", Accept, false, Basic::Ringing, false, Basic::Error, pre, "", "488"},
      {"early session while trying", Early, false, Basic::Trying, false, Basic::Error, pre, "", "488"},
      {"early session with a started session", Early, false, -1, true, Basic::Error, sub, "Bad RTP state.", "488"},
      {"accept after the cancel", Accept, true, -1, false, Basic::IncomingMissed, -1, "", "487"},
      {"early session after the cancel", Early, true, -1, false, Basic::IncomingMissed, -1, "", "487"},
      {"reject after the cancel", Reject, true, -1, false, Basic::IncomingMissed, -1, "", "487"},
      {"redirect after the cancel", Redirect, true, -1, false, Basic::IncomingMissed, -1, "", "487"},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    peer_call_id = "call-state-" + std::to_string(++n);
    auto call = ring(sdp_text(6000));
    ASSERT_TRUE(call);
    if (r.cancelFirst) cancel();
    if (r.forcedState >= 0) call->setState(Basic::State(r.forcedState));
    if (r.sessionStarted) media().enter(Siphone::MediaSession::PreparingOurAnswer);
    int destroyed = 0;
    switch (r.action) {
      case Accept:
        call->acceptIncoming(0, 1, Headers());
        break;
      case Early:
        call->startEarlySession(0, 1, kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter>(new ToneSource(&destroyed)));
        break;
      case Reject:
        call->rejectIncoming("603", "Decline", Sip::Warning(), Headers());
        break;
      case Redirect:
        call->redirectIncoming(*agent->parseAddress("sip:carol@example.com"));
        break;
    }
    run();
    EXPECT_EQ(call->state(), r.state) << str(Basic::stateText(call->state()));
    if (r.errorCode < 0) {
      EXPECT_TRUE(call->error().empty());
    } else {
      ASSERT_EQ(call->error().size(), 1);
      EXPECT_EQ(call->error()[0].code, r.errorCode);
      EXPECT_EQ(str(call->error()[0].note), r.note);
    }
    EXPECT_EQ(answer_code(1, "INVITE"), r.ourResponse);
    EXPECT_EQ(response("183"), nullptr) << "no early answer went out";
    if (r.action == Early) EXPECT_EQ(destroyed, 1) << "an unused ring-back source is dropped";
    call.reset();
    run();
  }
}

TEST_F(SiphoneOperationsTest, TheHoldStateOfTheAnswerIsSetBeforeTheAnswerIsMade) {
  struct row {
    int32_t given;
    int32_t session;
  };
  const row rows[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    peer_call_id = "call-hold-" + std::to_string(++n);
    auto call = ring(sdp_text(6000));
    ASSERT_TRUE(call);
    FakeMediaSession& session = media();
    call->acceptIncoming(r.given, 3, Headers());
    EXPECT_EQ(session.hold, r.session);
    EXPECT_EQ(session.media, 3);
    EXPECT_EQ(call->desiredMedia(), 3);
    EXPECT_EQ(session.state(), Siphone::MediaSession::NotInitialized)
        << "the media waits for the signalling channel's addresses";
    run();
    EXPECT_EQ(call->state(), Basic::Established);
    EXPECT_EQ(call->holdState() & 0xffffffffu, uint64_t(r.session));
    call.reset();
    run();
  }
}

TEST_F(SiphoneOperationsTest, AnEarlySessionPlaysTheRingBackSourceAndAnswersIn183) {
  auto call = ring(sdp_text(6000));
  ASSERT_TRUE(call);
  int destroyed = 0;
  ToneSource* source = new ToneSource(&destroyed);
  call->startEarlySession(0, 1, kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter>(source));
  EXPECT_EQ(media().rbt.get(), source) << "the session owns the source";
  run();
  EXPECT_EQ(call->state(), Basic::IncomingActiveWithEarlySession);
  ASSERT_NE(response("183"), nullptr);
  EXPECT_EQ(destroyed, 0);
  call->acceptIncoming(0, 1, Headers());
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  call.reset();
  run();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(SiphoneOperationsTest, EarlySessionsAreOfferedOnlyForAFreshInviteWithAnOffer) {
  struct row {
    const char* name;
    bool setting;
    const char* body;
    const char* extra;
    bool accepted;  // answered before asking
    bool expected;
  };
  const row rows[] = {
      {"offer", true, "sdp", "", false, true},
      {"setting off", false, "sdp", "", false, false},
      {"no offer", true, "", "", false, false},
      {"replacing", true, "sdp", "Replaces: other-call;to-tag=a;from-tag=b\r\n", false, false},
      {"answered", true, "sdp", "", true, false},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    settings->Optional.EnableEarlySessionForIncomingCalls = r.setting;
    remake();
    peer_call_id = "call-early-" + std::to_string(++n);
    auto call = ring(std::string(r.body) == "sdp" ? sdp_text(6000) : std::string(), r.extra);
    ASSERT_TRUE(call);
    if (r.accepted) call->acceptIncoming(0, 1, Headers());
    EXPECT_EQ(call->canUseEarlySession(), r.expected);
    call.reset();
    run();
  }
}

// ------------------------------------------------------ transfer offers

TEST_F(SiphoneOperationsTest, AReferWithoutTheEnginesNotificationIsRefused) {
  auto call = connected();
  ASSERT_EQ(call->state(), Basic::Established);
  receive_in_dialog("REFER", 2, "", "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.org>\r\n");
  run();
  EXPECT_EQ(answer_code(2, "REFER"), "488");
  EXPECT_EQ(call->state(), Basic::Established);
  EXPECT_EQ(sent("INVITE").size(), 1u) << "nothing follows the REFER by itself";
}

TEST_F(SiphoneOperationsTest, AnOfferedTransferWaitsForTheEngineAndPlacesTheCallWhenAccepted) {
  // Installed before the dialog exists, and twice: one registration.
  auto call = dial();
  notice_counter offered, replaced;
  call->notifyTransferOffered(replaced.make());
  call->notifyTransferOffered(offered.make());
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  ASSERT_EQ(call->state(), Basic::Established);
  receive_in_dialog("REFER", 2, "", "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.org>\r\n");
  run();
  EXPECT_EQ(offered.count, 1);
  EXPECT_EQ(replaced.count, 0) << "the replaced notification was withdrawn";
  EXPECT_EQ(answer_code(2, "REFER"), "") << "the engine decides";
  auto target = call->transferOffer();
  ASSERT_TRUE(target);
  EXPECT_EQ(str(target->user), "carol");
  EXPECT_EQ(str(target->host), "example.com");
  const size_t invites = sent("INVITE").size();
  auto transferred = call->acceptTransferOffer(1, 1);
  ASSERT_TRUE(transferred);
  run();
  EXPECT_EQ(answer_code(2, "REFER"), "202");
  ASSERT_EQ(sent("INVITE").size(), invites + 1);
  const tree& invite = *last("INVITE");
  EXPECT_NE(header_line(invite, "To").find("carol@example.com"), std::string::npos) << header_line(invite, "To");
  EXPECT_NE(header_line(invite, "Referred-By").find("bob@example.org"), std::string::npos);
  EXPECT_EQ(media().hold, 1) << "the new call's session has the given hold state";
}

TEST_F(SiphoneOperationsTest, TheEngineRejectsAnOfferedTransfer) {
  auto call = connected();
  notice_counter offered;
  call->notifyTransferOffered(offered.make());
  receive_in_dialog("REFER", 2, "", "Refer-To: <sip:carol@example.com>\r\nReferred-By: <sip:bob@example.org>\r\n");
  run();
  ASSERT_EQ(offered.count, 1);
  call->rejectTransferOffer();
  run();
  EXPECT_EQ(answer_code(2, "REFER"), "488");
  // The notification fired once; the next REFER finds none installed.
  receive_in_dialog("REFER", 3, "", "Refer-To: <sip:dave@example.com>\r\nReferred-By: <sip:bob@example.org>\r\n");
  run();
  EXPECT_EQ(answer_code(3, "REFER"), "488");
  EXPECT_EQ(offered.count, 1);
}

TEST_F(SiphoneOperationsTest, WithoutASipCallTransferOperationsDoNothing) {
  auto call = ring(sdp_text(6000));
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->transferOffer());
  EXPECT_FALSE(call->acceptTransferOffer(0, 1));
  call->rejectTransferOffer();
  std::vector<bool> results;
  call->transferTo(*agent->parseAddress("sip:carol@example.com"), [&](bool ok) { results.push_back(ok); });
  EXPECT_TRUE(results.empty()) << "reported later, not from inside the call";
  run();
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(last("REFER"), nullptr);
}

// -------------------------------------------------------------- transfer

TEST_F(SiphoneOperationsTest, ABlindTransferSendsAReferToTheTarget) {
  auto call = connected();
  std::vector<bool> results;
  call->transferTo(*agent->parseAddress("sip:carol@example.com"), [&](bool ok) { results.push_back(ok); });
  run();
  const tree* refer = last("REFER");
  ASSERT_NE(refer, nullptr);
  const std::string referTo = header_line(*refer, "Refer-To");
  EXPECT_NE(referTo.find("sip:carol@example.com"), std::string::npos) << referTo;
  EXPECT_EQ(referTo.find("Replaces"), std::string::npos) << referTo;
  respond("REFER", "202", "Accepted");
  EXPECT_TRUE(results.empty()) << "the result comes with the transferee's report";
}

TEST_F(SiphoneOperationsTest, AnAttendedTransferToACallThatIsNotUpReportsFalseOnce) {
  auto first = connected();
  ASSERT_EQ(first->state(), Basic::Established);
  peer_call_id = "call-attended";
  auto second = ring(sdp_text(6010));
  ASSERT_TRUE(second);
  second->ringing();
  run();
  EXPECT_NE(response("180"), nullptr);
  std::vector<bool> results;
  first->transferTo(*second, [&](bool ok) { results.push_back(ok); });
  EXPECT_TRUE(results.empty()) << "asynchronous";
  run();
  run_for(40000);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(last("REFER"), nullptr);
}

TEST_F(SiphoneOperationsTest, AnAttendedTransferNamesTheOtherDialogInTheRefer) {
  auto first = connected();
  auto second = dial();
  respond("INVITE", "200", "OK", "Contact: <sip:carol@192.0.2.31:5070>\r\nContent-Type: application/sdp\r\n",
          "carol-tag", true, sdp_text(6002));
  run();
  ASSERT_EQ(second->state(), Basic::Established);
  first->transferTo(*second, [](bool) {});
  run();
  const tree* refer = last("REFER");
  ASSERT_NE(refer, nullptr);
  const std::string referTo = header_line(*refer, "Refer-To");
  const std::string party = "sip:" + str(second->remoteParty().user) + "@" + str(second->remoteParty().host);
  EXPECT_NE(referTo.find(party), std::string::npos) << "the other call's peer " << party << ": " << referTo;
  EXPECT_NE(referTo.find("Replaces="), std::string::npos) << referTo;
  EXPECT_NE(referTo.find(str(second->callId())), std::string::npos) << referTo;
}

// ---------------------------------------------------------------- INFO

TEST_F(SiphoneOperationsTest, DtmfAndFastUpdateGoOutAsInfo) {
  auto call = dial();
  call->requestVideoFastUpdate();
  run();
  EXPECT_EQ(last("INFO"), nullptr) << "not before the dialog is up";
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  call->sendDtmf('#', 160);
  call->requestVideoFastUpdate();
  run();
  const auto infos = sent("INFO");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(header_line(*infos[0], "Content-Type"), "Content-Type: application/dtmf-relay");
  EXPECT_EQ(body_of(*infos[0]), "Signal=#\r\nDuration=160\r\n");
  EXPECT_EQ(header_line(*infos[1], "Content-Type"), "Content-Type: application/media_control+xml");
  const std::string xml = body_of(*infos[1]);
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder>"
            "<picture_fast_update/></to_encoder></vc_primitive></media_control>");
  EXPECT_EQ(xml.size(), 146u);
}

TEST_F(SiphoneOperationsTest, TheSessionsFastUpdateRequestGoesToThePeer) {
  auto call = connected();
  media().fastUpdateNotice.post();
  run();
  ASSERT_EQ(sent("INFO").size(), 1u);
  EXPECT_EQ(header_line(*last("INFO"), "Content-Type"), "Content-Type: application/media_control+xml");
}

TEST_F(SiphoneOperationsTest, OnlyTheExactFastUpdateInfoAsksForAKeyFrame) {
  const std::string fast =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
      "</to_encoder></vc_primitive></media_control>";
  struct row {
    const char* name;
    const char* type;
    std::string body;
    int32_t requests;
  };
  const row rows[] = {
      {"exact", "application/media_control+xml", fast, 1},
      {"spaced and indented", "application/media_control+xml",
       "<media_control>\n  <vc_primitive>\n    <to_encoder>\n      <picture_fast_update></picture_fast_update>\n"
       "    </to_encoder>\n  </vc_primitive>\n</media_control>\n",
       1},
      // The SIP codec reads media types in lower case (they are case
      // insensitive on the wire): the letter case of the peer's type
      // does not reach the call.
      {"type in other case", "Application/Media_Control+XML", fast, 1},
      {"longer type", "application/media_control+xml2", fast, 0},
      {"shorter type", "application/media_control", fast, 0},
      {"other type", "application/dtmf-relay", fast, 0},
      {"other root", "application/media_control+xml",
       "<control><vc_primitive><to_encoder><picture_fast_update/></to_encoder></vc_primitive></control>", 0},
      {"other path", "application/media_control+xml",
       "<media_control><vc_primitive><picture_fast_update/></vc_primitive></media_control>", 0},
      {"unfinished", "application/media_control+xml", "<media_control><vc_primitive><to_encoder><picture_fast_update/>",
       0},
      {"not xml", "application/media_control+xml", "picture_fast_update", 0},
      {"empty", "application/media_control+xml", "", 0},
      {"deep", "application/media_control+xml", std::string(2000, '<'), 0},
  };
  auto call = connected();
  ASSERT_EQ(call->state(), Basic::Established);
  int cseq = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const int32_t before = media().keyFrameRequests;
    receive_in_dialog("INFO", ++cseq, r.body, std::string("Content-Type: ") + r.type + "\r\n");
    run();
    EXPECT_EQ(answer_code(cseq, "INFO"), "200");
    EXPECT_EQ(media().keyFrameRequests - before, r.requests);
    EXPECT_EQ(call->state(), Basic::Established);
  }
}

TEST_F(SiphoneOperationsTest, InfoGoesOnlyWhereDigitsStayAsSafeAsTheMedia) {
  using Mode = Rtp::Settings::SecurityMode;
  struct row {
    const char* name;
    int32_t sdes, zrtp, dtls;
    bool tls;
    int32_t mediaState;  // the session's audio security state
    bool established;
    bool expected;
  };
  const row rows[] = {
      {"not up yet", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, 0, false, false},
      {"plain media, plain signalling", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, 0, true, true},
      {"required SDES over UDP", Mode::Required, Mode::Disabled, Mode::Disabled, false, 0, true, false},
      {"required ZRTP over UDP", Mode::Disabled, Mode::Required, Mode::Disabled, false, 0, true, false},
      {"required DTLS over UDP", Mode::Disabled, Mode::Disabled, Mode::Required, false, 0, true, false},
      {"required SDES over TLS", Mode::Required, Mode::Disabled, Mode::Disabled, true, 0, true, true},
      {"best effort, encrypted, over UDP", Mode::BestEffort, Mode::Disabled, Mode::Disabled, false, 2, true, false},
      {"best effort, key exchange, over UDP", Mode::Disabled, Mode::BestEffort, Mode::Disabled, false, 1, true, true},
      {"disabled, encrypted anyway, over UDP", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, 2, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    settings->RouteSet.clear();
    settings->RouteSet.push_back(sip_context_test::route("192.0.2.10", "5060", r.tls ? "tls" : "udp"));
    remake();
    Rtp::Settings::Srtp_& srtp = agent->settings().rtp.Srtp.Outgoing;
    srtp.Sdes.Mode = r.sdes;
    srtp.Zrtp.Mode = r.zrtp;
    srtp.Dtls.Mode = r.dtls;
    auto call = r.established ? connected() : dial();
    ASSERT_TRUE(call);
    ASSERT_EQ(call->state(), r.established ? Basic::Established : Basic::Trying);
    media().audioSecurity.state = r.mediaState;
    EXPECT_EQ(call->canSendInfo(), r.expected);
    call.reset();
    run();
  }
}

// ------------------------------------------------------ media readings

TEST_F(SiphoneOperationsTest, EnergyPeriodsAreQuantizedForTheAudioLayer) {
  struct row {
    double seconds;
    int32_t expected;
  };
  const row rows[] = {{0.25, 125}, {0, 0}, {1.0, 500}, {0.02, 10}, {Basic::defaultEnergyUpdatePeriod(), 125}};
  for (const row& r : rows) EXPECT_EQ(SipCall::quantizeEnergyUpdatePeriod(r.seconds), r.expected) << r.seconds;
}

TEST_F(SiphoneOperationsTest, MediaOperationsReachTheSessionOrGiveTheEmptyValues) {
  auto call = connected();
  FakeMediaSession& session = media();
  EXPECT_EQ(session.energyPeriod, 0.25);
  call->setOutgoingAudioEnergyUpdatePeriod(0.5);
  EXPECT_EQ(session.outgoingEnergyPeriod, 0.5);
  EXPECT_EQ(session.energyPeriod, 0.25) << "the incoming period stays";
  EXPECT_EQ(call->outgoingAudioEnergyUpdatePeriod(), 0.5);
  call->setIncomingAudioEnergyUpdatePeriod(0.1);
  EXPECT_EQ(session.energyPeriod, 0.1);
  session.incomingEnergy = 7;
  session.outgoingEnergy = 9;
  EXPECT_EQ(call->incomingAudioEnergy(), 7);
  EXPECT_EQ(call->outgoingAudioEnergy(), 9);
  call->hold();
  session.theirHold = 1;
  EXPECT_EQ(call->holdState(), (uint64_t(1) << 32) | 1u);
  call->unhold();
  EXPECT_EQ(call->holdState(), uint64_t(1) << 32);
  call->setDesiredMedia(5);
  EXPECT_EQ(session.media, 5);
  EXPECT_EQ(call->desiredMedia(), 5);
  EXPECT_FALSE(call->hasTelephoneEvent());
  session.telephoneEvent = 101;
  EXPECT_TRUE(call->hasTelephoneEvent());
  session.telephoneEvent = 0;
  EXPECT_TRUE(call->hasTelephoneEvent());
  session.media_status.audio.incomingCodec = kivo::string("0");
  EXPECT_EQ(str(call->mediaStatus().audio.incomingCodec), "0");
  session.audioSecurity.state = 2;
  EXPECT_EQ(call->securityStatus().first.state, 2);
  const Siphone::MediaSession::Statistics s = call->statistics();
  EXPECT_EQ(s.totals[0], 1);
  EXPECT_EQ(s.totals[3], 4);
  const int32_t offers = session.offersStarted;
  call->forceOurOffer();
  EXPECT_EQ(session.offersStarted, offers + 1);

  // The call ends: no session any more.
  call->terminate(Basic::ReasonTerminated);
  run();
  ASSERT_EQ(call->session(), nullptr);
  EXPECT_EQ(call->holdState(), 1u);
  EXPECT_EQ(call->incomingAudioEnergy(), 0);
  EXPECT_FALSE(call->hasTelephoneEvent());
  const auto security = call->securityStatus();
  for (const auto* record : {&security.first, &security.second}) {
    EXPECT_EQ(record->state, 0);
    for (int32_t state : record->secretStates) EXPECT_EQ(state, 2);
    EXPECT_TRUE(record->cipherSuite.name.empty());
  }
  EXPECT_EQ(call->mediaStatus(), Rtp::Session::MediaStatus());
  EXPECT_EQ(call->natTraversalStatus(), Rtp::Session::NatTraversalStatus());
  const Siphone::MediaSession::Statistics none = call->statistics();
  EXPECT_EQ(none.totals[0] + none.totals[1] + none.totals[2] + none.totals[3], 0);
  call->setDesiredMedia(9);
  EXPECT_EQ(call->desiredMedia(), 9);
  int destroyed = 0;
  call->setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(new ToneSource(&destroyed)));
  EXPECT_EQ(destroyed, 1) << "without a session the source is destroyed";
}

TEST_F(SiphoneOperationsTest, StatisticsAddTheEarlierSessionsCounters) {
  auto call = connected();
  peer_call_id = "call-replacing";
  peer_tag = "carol-tag";
  // A replacement keeps the first session's counters in the call.
  const std::string replaces = str(call->callId()) + ";to-tag=" + our_tag + ";from-tag=peer-tag";
  receive_invite(sdp_text(6010), "Replaces: " + replaces + "\r\n");
  run();
  ASSERT_EQ(call->state(), Basic::Established);
  const Siphone::MediaSession::Statistics s = call->statistics();
  EXPECT_EQ(s.totals[0], 2);
  EXPECT_EQ(s.totals[3], 8);
}

TEST_F(SiphoneOperationsTest, ActivatingAGroupSwitchesTheNewestMembersSessionGroup) {
  auto a = connected();
  peer_call_id = "call-group";
  auto b = ring(sdp_text(6000));
  ASSERT_TRUE(b);
  b->join(*a);
  ASSERT_TRUE(b->callGroup());
  FakeMediaSession* sa = static_cast<FakeMediaSession*>(a->session());
  FakeMediaSession* sb = static_cast<FakeMediaSession*>(b->session());
  sa->groupActive = sb->groupActive = true;
  b->callGroup()->activate(false);
  EXPECT_EQ(b->callGroup()->activation, 0);
  EXPECT_FALSE(sb->groupActive) << "the newest member with a session";
  EXPECT_TRUE(sa->groupActive) << "one switch covers the group";
  b->terminate(Basic::ReasonTerminated);
  a->callGroup()->activate(true);
  EXPECT_EQ(a->callGroup()->activation, 1);
  EXPECT_TRUE(sa->groupActive) << "b has no session any more: a is used";
}

// -------------------------------------------------- headers and identity

TEST_F(SiphoneOperationsTest, HeadersComeFromTheDialogTheInviteOrWhatWasKept) {
  auto call = ring(sdp_text(6000), "X-Tag: ringing\r\n");
  ASSERT_TRUE(call);
  EXPECT_EQ(str(call->callId()), peer_call_id);
  const kivo::xml::tree* header = call->findSipHeader("X-Tag");
  ASSERT_NE(header, nullptr) << "the INVITE's headers while it rings";
  EXPECT_EQ(call->findSipHeader("X-Missing"), nullptr);
  EXPECT_NE(call->sipHeaders().find("Call-ID"), nullptr);
  call->acceptIncoming(0, 1, Headers());
  run();
  ASSERT_NE(call->sipCall(), nullptr);
  EXPECT_EQ(str(call->callId()), peer_call_id);
  EXPECT_EQ(&call->sipHeaders(), &call->sipCall()->sipHeaders());
  call->terminate(Basic::ReasonTerminated);
  run();
  EXPECT_EQ(str(call->callId()), "");
  EXPECT_EQ(&call->sipHeaders(), &call->finalHeaders());
  EXPECT_NE(call->findSipHeader("Call-ID"), nullptr) << "kept at the end";
}

TEST_F(SiphoneOperationsTest, TheAccountIdComesFromTheAccountsSettings) {
  settings->AccountId = kivo::string("account-7");
  remake();
  auto call = dial();
  EXPECT_EQ(str(call->accountId()), "account-7");
}

TEST_F(SiphoneOperationsTest, TheirOfferIsReadFromTheInviteOrTheDialog) {
  // An engine whose media context knows VP8, and an account that wants it
  // on the first network type.
  if (shared) shared->releaseReference();
  shared = nullptr;
  agent.reset();
  factory = new FakeMediaFactory(route_);
  engine.reset(new Siphone::Engine(network, {}, vp8VideoCodecs(), kivo::auto_ptr<Siphone::MediaFactory>(factory)));
  make_agent();
  agent->settings().rtp.PerNetworkType[0].Codecs.Video.clear();
  agent->settings().rtp.PerNetworkType[0].Codecs.Video.push_back(vp8Setting());
  agent->settings().rtp.PerNetworkType[1].Codecs.Video.clear();

  auto call = ring(sdp_text(6000, "m=video 6002 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"));
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->theirOfferHasMedia(0)) << "the INVITE's offer";
  EXPECT_FALSE(call->theirOfferHasMedia(1)) << "no video wanted on the other network type";
  peer_call_id = "call-audio-only";
  auto audio = ring(sdp_text(6000));
  EXPECT_FALSE(audio->theirOfferHasMedia(0));
  auto placed = dial();
  EXPECT_FALSE(placed->theirOfferHasMedia(0)) << "no offer of theirs";
}

TEST_F(SiphoneOperationsTest, RingingGoesOutOnlyWhileTheInviteIsPending) {
  auto call = ring(sdp_text(6000));
  call->ringing();
  run();
  EXPECT_NE(response("180"), nullptr);
  transport->sent.clear();
  cancel();
  run();
  call->ringing();
  run();
  EXPECT_EQ(response("180"), nullptr);
}

TEST_F(SiphoneOperationsTest, DestroyingWithAReasonCarriesItInTheBye) {
  auto call = connected();
  SipCall::destroyWithReason(call, Sip::Warning(kivo::string_ref("Moved to another device.")));
  EXPECT_FALSE(call);
  run();
  const tree* bye = last("BYE");
  ASSERT_NE(bye, nullptr);
  EXPECT_NE(header_line(*bye, "Warning").find("Moved to another device."), std::string::npos);
  kivo::auto_ptr<SipCall> empty;
  SipCall::destroyWithReason(empty, Sip::Warning());
  EXPECT_FALSE(empty);
}

}  // namespace

namespace {

TEST_F(SiphoneOperationsTest, AReplacedCallThatStillRangInWaitsForTheUserAgain) {
  peer_call_id = "call-ringing";
  auto call = ring(sdp_text(6000));
  ASSERT_TRUE(call);
  call->ringing();
  run();
  const tree* ringing = response("180");
  ASSERT_NE(ringing, nullptr);
  const std::string ourTag(
      kivo::network::sip::layer::message::parameter_value((*ringing)["Headers"]["To"], "tag").view());
  ASSERT_FALSE(ourTag.empty());
  peer_call_id = "call-replacing";
  peer_tag = "carol-tag";
  receive_invite(sdp_text(6010), "Replaces: call-ringing;to-tag=" + ourTag + ";from-tag=peer-tag\r\n");
  run();
  EXPECT_EQ(agent->queuedCallCount(), 0);
  EXPECT_EQ(call->state(), Basic::IncomingActive) << "the new INVITE waits for the user";
  ASSERT_FALSE(call->error().empty());
  EXPECT_EQ(str(call->error()[0].note), "Replaced by another call.");
  ASSERT_NE(call->incomingCall(), nullptr);
  EXPECT_EQ(str(call->callId()), "call-replacing");
  EXPECT_EQ(response("200"), nullptr) << "nothing answered without the user";
  call->acceptIncoming(0, 1, Headers());
  run();
  EXPECT_EQ(call->state(), Basic::Established);
  const tree* ok = response("200");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(header_line(*ok, "Call-ID"), "Call-ID: call-replacing");
}

}  // namespace
