// What a call with baresip through kamailio does besides plain G.711:
// encrypted media with SDES and DTLS-SRTP keys, hold and resume by
// re-INVITE, telephone events, a call cancelled before the answer, a busy
// callee, and Opus.
#include <gtest/gtest.h>

#include "e2e_calls_support.h"

namespace e2e_calls_test {
namespace {

using Mode = Rtp::Settings::SecurityMode;
using D = kivo::sdp::direction;

D audioDirection(const kivo::sdp::session_description& d) {
  for (const auto& m : d.media)
    if (m->line.media == "audio") return m->attributes.direction;
  return D::none;
}

void requireSecurity(Rtp::Settings& s, bool sdes) {
  for (Rtp::Settings::Srtp_* srtp : {&s.Srtp.Outgoing, &s.Srtp.Incoming}) {
    (sdes ? srtp->Sdes.Mode : srtp->Dtls.Mode) = Mode::Required;
  }
}

// Media keyed by SDES and by DTLS-SRTP, each way of calling: our session
// reports the key exchange and encryption, baresip hears us and we hear
// its tone (so each side decrypts the other).
TEST_F(CallsTest, SrtpKeyedBySdesAndDtlsBothWays) {
  struct Row {
    const char* mediaenc;
    bool sdes;
    bool weCall;
    int32_t keyExchange;
  };
  const Row rows[] = {
      {"srtp-mand", true, true, Rtp::KeyExchange::Sdes},
      {"srtp-mand", true, false, Rtp::KeyExchange::Sdes},
      {"dtls_srtp", false, true, Rtp::KeyExchange::Dtls},
      {"dtls_srtp", false, false, Rtp::KeyExchange::Dtls},
  };
  fs::path tone = dir.path / "tone.wav";
  ASSERT_EQ(makeTone(tone, 60), "");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mediaenc) + (row.weCall ? ", we call" : ", baresip calls"));
    const Rtp::Settings defaults = media();
    requireSecurity(media(), row.sdes);
    BaresipOptions o;
    o.mediaenc = row.mediaenc;
    o.source = tone;
    SipCall call;
    if (row.weCall) {
      call = callBaresip(o);
    } else {
      o.dial = "sip:alice@example.com";
      baresip = std::make_unique<Baresip>(dir.path, proxy->port, o);
      call = answer();
    }
    ASSERT_TRUE(call) << peers();
    ASSERT_TRUE(established(call)) << Basic::stateText(call->state()).data() << peers();
    ASSERT_TRUE(p->pump([&] { return call->securityStatus().first.state == S::SecurityStatus::Encrypted; }))
        << call->securityStatus().first.state << peers();
    EXPECT_EQ(call->securityStatus().first.keyExchange, row.keyExchange);
    EXPECT_FALSE(call->securityStatus().first.cipherSuite.name.empty());
    EXPECT_TRUE(hearsThem()) << peers();
    EXPECT_TRUE(p->pump([&] { return baresip->contains("incoming rtp for 'audio' established"); })) << peers();
    call.reset();
    ASSERT_TRUE(p->pump([&] { return baresip->callEnded(); })) << peers();
    baresip.reset();
    media() = defaults;
  }
}

// We hold and resume: each is a re-INVITE whose offer and answer carry
// the directions, the call stays up, and baresip's tone comes again after
// the resume.
TEST_F(CallsTest, HoldAndResumeByReInvite) {
  SipCall call = callBaresip({});
  ASSERT_TRUE(call);
  ASSERT_TRUE(established(call)) << peers();
  ASSERT_TRUE(hearsThem()) << peers();
  S& ours = Phones::rtp(*call);
  struct Step {
    int32_t hold;
    D offered;
    D answered;
  };
  const Step steps[] = {{S::HoldState::Held, D::sendonly, D::recvonly}, {S::HoldState::Active, D::sendrecv, D::sendrecv}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.hold);
    call->session()->setHoldState(step.hold);
    ASSERT_TRUE(p->pump([&] {
      return ours.ourHoldState() == step.hold && ours.state() == S::NotInTransaction &&
             audioDirection(ours.theirSdp) == step.answered;
    })) << peers();
    EXPECT_EQ(audioDirection(ours.ourSdp), step.offered);
    EXPECT_EQ(call->state(), Basic::Established);
  }
  EXPECT_TRUE(hearsThem()) << peers();
  call.reset();
  ASSERT_TRUE(p->pump([&] { return baresip->callEnded(); })) << peers();
}

// Keys pressed on our side go out as telephone events that baresip
// reports, digit by digit.
TEST_F(CallsTest, KeysReachBaresipAsTelephoneEvents) {
  SipCall call = callBaresip({});
  ASSERT_TRUE(call);
  ASSERT_TRUE(established(call)) << peers();
  ASSERT_TRUE(call->hasTelephoneEvent()) << peers();
  struct Key {
    int8_t code;
    const char* shown;
  };
  const Key keys[] = {{1, "'1'"}, {5, "'5'"}, {10, "'*'"}, {11, "'#'"}};
  for (const Key& key : keys) {
    SCOPED_TRACE(key.shown);
    device->press(key.code, 12);
    ASSERT_TRUE(p->pump([&] { return baresip->contains(std::string("received event: ") + key.shown); })) << peers();
  }
}

// A call cancelled while baresip rings ends on both sides; a callee that
// rejects it leaves our call busy.
TEST_F(CallsTest, CancelledBeforeAnswerAndBusy) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "we cancel" : "baresip rejects");
    BaresipOptions o;
    o.autoAnswer = false;
    SipCall call = callBaresip(o);
    ASSERT_TRUE(call);
    ASSERT_TRUE(p->pump([&] { return call->state() == Basic::Ringing || Basic::isFinal(call->state()); })) << peers();
    ASSERT_EQ(call->state(), Basic::Ringing) << peers();
    if (cancel) {
      call.reset();  // the CANCEL
      ASSERT_TRUE(p->pump([&] { return baresip->contains("Request Terminated"); })) << peers();
    } else {
      ASSERT_TRUE(baresip->command("hangup")) << peers();
      ASSERT_TRUE(p->pump([&] { return Basic::isFinal(call->state()); })) << peers();
      EXPECT_EQ(call->state(), Basic::CalledPartyBusy) << Basic::stateText(call->state()).data() << peers();
    }
    baresip.reset();
  }
}

// Opus both ways: the call agrees on it and each side hears the other.
TEST_F(CallsTest, OpusCallCarriesAudioBothWays) {
  for (auto& entry : media().PerNetworkType) {
    Rtp::Settings::Codec c;
    c.Media = Rtp::Settings::MediaKind::Audio;
    c.PayloadNumber = "103";
    kivo::array<Rtp::Settings::Codec> codecs;
    codecs.push_back(c);
    for (const auto& other : entry.Codecs.Audio) codecs.push_back(other);
    entry.Codecs.Audio = codecs;
  }
  BaresipOptions o;
  o.codecs = "opus";
  SipCall call = callBaresip(o);
  ASSERT_TRUE(call);
  ASSERT_TRUE(established(call)) << peers();
  S& ours = Phones::rtp(*call);
  ASSERT_TRUE(ours.audio.info);
  EXPECT_EQ(ours.audio.info->chosenPayloadType, 103) << peers();
  EXPECT_TRUE(hearsThem()) << peers();
  EXPECT_TRUE(p->pump([&] { return baresip->contains("incoming rtp for 'audio' established"); })) << peers();
  EXPECT_TRUE(baresip->contains("opus")) << peers();
  call.reset();
  ASSERT_TRUE(p->pump([&] { return baresip->callEnded(); })) << peers();
}

}  // namespace
}  // namespace e2e_calls_test
