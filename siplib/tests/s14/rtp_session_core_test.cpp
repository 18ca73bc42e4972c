// The session as an object: its fixed description parts, tags, keys, hold
// and media changes, errors, answers and notifications; the media context's
// catalogues; the shared statistics helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Rtp_MediaContext.h"
#include "platform/message_window.h"
#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;

TEST(RtpSessionHelpers, Accumulators) {
  const struct {
    uint32_t a, b, expected;
  } pairs[] = {{0, 7, 0}, {200, 150, 25}, {100, 100, 0}, {3, 0, 100}};
  for (const auto& c : pairs) {
    Rtp::PercentagePair p{c.a, c.b};
    EXPECT_EQ(Rtp::takeLossPercent(p), c.expected) << c.a << "/" << c.b;
    EXPECT_EQ(p.a, 0u);
    EXPECT_EQ(p.b, 0u);
  }
  Rtp::LossCounter loss;
  EXPECT_EQ(Rtp::takePeriodLossPercent(loss), 0u) << "before the first packet";
  for (uint32_t s : {100u, 101u, 103u, 104u}) Rtp::noteReceivedPacket(loss, s);
  EXPECT_EQ(Rtp::takePeriodLossPercent(loss), 20u) << "5 expected, 4 received";
  for (uint32_t s : {105u, 105u, 105u}) Rtp::noteReceivedPacket(loss, s);
  EXPECT_EQ(Rtp::takePeriodLossPercent(loss), 0u) << "duplicates: more received than expected";
  EXPECT_EQ(Rtp::takePeriodLossPercent(loss), 0u) << "nothing expected";

  Rtp::RunningStatistics r;
  for (double x : {4.0, 2.0, 9.0}) Rtp::addToRunningStatistics(r, x);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.maximum, 9);
  EXPECT_DOUBLE_EQ(r.mean, 5);
  const uint32_t q16[] = {65536, 3 * 65536};
  EXPECT_DOUBLE_EQ(Rtp::meanOfQ16(2, q16), 2.0);
  EXPECT_EQ(Rtp::meanOfQ16(0, q16), 0.0);

  Rtp::TrafficCounters t{{1, 2, 3}};
  uint64_t second = 0, third = 0;
  Rtp::takeTrafficCounters(t, second, third);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(t.counters[0] + t.counters[1] + t.counters[2], 0u);

  Rtp::ShortHistory h;
  for (int32_t i = 1; i <= 13; ++i) Rtp::pushHistory(h, i);
  EXPECT_EQ(h.count, 12);
  EXPECT_EQ(h.values[0], 2) << "the 13th value drops the first";
  EXPECT_EQ(h.values[11], 13);

  EXPECT_STREQ(Rtp::callDirectionText(0), "Incoming");
  EXPECT_STREQ(Rtp::callDirectionText(1), "Outgoing");
  EXPECT_STREQ(Rtp::callDirectionText(2), "!!!");

  Rtp::Settings::CodecOptions_ o;
  ASSERT_TRUE(Rtp::opusPreset("wb", o));
  EXPECT_EQ(o.Opus.Bandwidth, 16000);
  EXPECT_EQ(o.Opus.BitRateInBitsPerSecond, 24000);
  EXPECT_EQ(o.Opus.ExpectedPacketLossInPercents, 5);
  EXPECT_TRUE(o.Opus.UseDtx && o.Opus.SetBitRate && !o.Opus.SetComplexity);
  EXPECT_FALSE(Rtp::opusPreset("xb", o));
}

TEST(RtpSessionCore, FixedPartsOfOurDescriptionAndTags) {
  SessionFixture fx;
  Session& s = *fx.session;
  EXPECT_EQ(s.state(), Session::NotInitialized);
  const auto& o = s.ourSdp.origin;
  EXPECT_EQ(s.ourSdp.version, "0");
  EXPECT_EQ(o.user_name, "-");
  EXPECT_EQ(o.session_id.size(), 10);
  for (char c : o.session_id) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_EQ(o.network_type, "IN");
  EXPECT_GE(s.sessionVersion, 1);
  EXPECT_LE(s.sessionVersion, 65535);
  EXPECT_EQ(std::string(o.session_version.view()), std::to_string(s.sessionVersion));
  ASSERT_EQ(s.ourSdp.session_name.size(), 7);
  for (char c : s.ourSdp.session_name) EXPECT_TRUE(c >= 'a' && c <= 'z');
  ASSERT_EQ(s.ourSdp.times.size(), 1);
  EXPECT_EQ(s.ourSdp.times[0]->start, "0");
  EXPECT_EQ(s.ourSdp.times[0]->stop, "0");

  char hex[32];
  snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&s)));
  EXPECT_EQ(std::string(s.tag().view()), std::string("TestRtpSession[") + hex + "]");
  EXPECT_EQ(std::string(s.audioRecord.tag.view()).rfind(std::string(s.tag().view()) + "RtpAudioStream[", 0), 0u);
  EXPECT_EQ(std::string(s.videoRecord.tag.view()).rfind(std::string(s.tag().view()) + "RtpVideoStream[", 0), 0u);
  EXPECT_EQ(s.audioRecord.startSequence, s.audioRecord.sequence);
  EXPECT_EQ(s.audioRecord.security.state, 0);
  EXPECT_EQ(s.audioRecord.security.secretStates[0], Session::SecurityStatus::NotAvailable);
}

TEST(RtpSessionCore, SdesKeysPerStream) {
  {
    SessionFixture fx([](Rtp::Settings& s) { s.Srtp.Incoming.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort; });
    const auto& a = fx.session->audio.sdesCryptos;
    const auto& v = fx.session->video.sdesCryptos;
    ASSERT_EQ(a.size(), 2);
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(a[0].tag, "1");
    EXPECT_EQ(a[1].tag, "2");
    EXPECT_EQ(a[0].masterKey.size(), 16);
    EXPECT_EQ(a[0].masterSalt.size(), 14);
    EXPECT_EQ(a[0].srtpLifetime, uint64_t(1) << 48);
    EXPECT_EQ(a[0].srtcpLifetime, uint64_t(1) << 31);
    EXPECT_FALSE(a[0].masterKey == v[0].masterKey) << "two streams never share a master key";
    EXPECT_FALSE(a[0].masterKey == a[1].masterKey);
  }
  {
    SessionFixture fx([](Rtp::Settings& s) {
      for (auto& e : s.Srtp.Incoming.Sdes.CipherSuites) e.enabled = false;
      s.Srtp.Incoming.Sdes.CipherSuites.push_back({"NOT_A_SUITE", true, true});
    });
    EXPECT_TRUE(fx.session->audio.sdesCryptos.empty());
  }
}

TEST(RtpSessionCore, HoldAndMediaChanges) {
  SessionFixture fx;
  Session& s = *fx.session;
  int32_t sessionChanged = 0;
  s.notifySessionChanged(kivo::make_fun_message(KIVO_HERE, [&] { ++sessionChanged; }));
  // Before the first offer or answer the new values apply at once.
  s.setHoldState(Session::HoldState::Held);
  s.setDesiredMedia(Session::Media::Audio | Session::Media::OutgoingVideo);
  EXPECT_EQ(s.state(), Session::NotInitialized);
  EXPECT_EQ(s.ourHoldState(), Session::HoldState::Held);
  EXPECT_EQ(s.desiredMedia(), Session::Media::Audio | Session::Media::OutgoingVideo);
  ASSERT_TRUE(platform::pump_run_until([&] { return sessionChanged == 1; }, 10000));

  // In NotInTransaction: the same value again starts nothing; a hold change
  // of a stream without a match changes the hold state only; a media change
  // always starts an offer.
  s.setState(Session::NotInTransaction);
  s.notifySessionChanged(kivo::make_fun_message(KIVO_HERE, [&] { ++sessionChanged; }));
  s.setHoldState(Session::HoldState::Held);
  EXPECT_EQ(s.state(), Session::NotInTransaction);
  s.setHoldState(Session::HoldState::Active);
  EXPECT_EQ(s.state(), Session::NotInTransaction);
  EXPECT_EQ(s.ourHoldState(), Session::HoldState::Active);
  s.setDesiredMedia(Session::Media::Audio);
  EXPECT_EQ(s.state(), Session::PreparingOurOffer);

  // While a transaction is open a hold change waits, but is announced.
  s.notifySessionChanged(kivo::make_fun_message(KIVO_HERE, [&] { ++sessionChanged; }));
  s.setHoldState(Session::HoldState::Held);
  EXPECT_EQ(s.ourHoldState(), Session::HoldState::Active);
  EXPECT_EQ(s.pendingHoldState(), Session::HoldState::Held);
  ASSERT_TRUE(platform::pump_run_until([&] { return sessionChanged == 3; }, 10000));

  // A negotiated stream turns a hold change into an offer.
  SessionFixture g;
  g.session->setState(Session::NotInTransaction);
  g.session->audio.info.reset(new Session::StreamInfo);
  g.session->setHoldState(Session::HoldState::Held);
  EXPECT_EQ(g.session->state(), Session::PreparingOurOffer);
  EXPECT_EQ(g.session->audio.info->ourHoldState, Session::HoldState::Held);
}

TEST(RtpSessionCore, FailKeepsTheFirstError) {
  SessionFixture fx;
  fx.session->fail(kivo::error_code{kivo::generic_error::precondition_violation, &kivo::generic_error::domain()},
                   KIVO_HERE, "Unexpected state.");
  fx.session->fail(kivo::error_code{Session::Error_::NoNetwork, &Session::Error_::domain()}, KIVO_HERE, "second");
  EXPECT_EQ(fx.session->state(), Session::Error);
  EXPECT_EQ(fx.session->errors().size(), 1);
  kivo::string text;
  Session::Error_::domain().describe(1, text);
  EXPECT_EQ(text, "NoNetwork");
  text.clear();
  Session::Error_::domain().describe(7, text);
  EXPECT_EQ(text, "!!!");
  EXPECT_EQ(Session::Error_::domain().name(), "RTP");
}

TEST(RtpSessionCore, TakeOurAnswer) {
  SessionFixture fx;
  Session& s = *fx.session;
  EXPECT_FALSE(s.takeOurAnswer());
  s.ourAnswer.reset(new kivo::sdp::session_description(s.ourSdp));
  s.setState(Session::OurAnswerReady);
  const auto first = s.takeOurAnswer();
  const auto second = s.takeOurAnswer();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(s.state(), Session::OurAnswerReady);
  s.audio.earlySessionConcluded = true;
  const auto taken = s.takeOurAnswer();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken == *first);
  EXPECT_EQ(s.state(), Session::NotInTransaction);
  EXPECT_FALSE(s.takeOurAnswer());
  const auto copy = s.ourDescription();
  EXPECT_TRUE(*copy == s.ourSdp);
}

TEST(RtpSessionCore, DestroyedSessionLeavesNoNotificationBehind) {
  bool ran = false;
  bool marker = false;
  {
    SessionFixture fx;
    fx.session->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [&] { ran = true; }));
    fx.session->setState(Session::PreparingOurOffer);  // posts the notification
    fx.session.reset();
    kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(KIVO_HERE, [&] { marker = true; });
    kivo::message_loop::post(m, 0, kivo::mode_immediate, &marker, nullptr);
    ASSERT_TRUE(platform::pump_run_until([&] { return marker; }, 10000));
  }
  EXPECT_FALSE(ran);
}

TEST(RtpSessionCore, MediaContextCataloguesAndVideoTest) {
  SessionFixture fx;
  std::string order;
  for (const auto& c : fx.context->audioCodecs) order += std::string(c.PayloadNumber.view()) + " ";
  EXPECT_EQ(order, "0 100 103 8 9 ");
  EXPECT_EQ(fx.context->audioCodecs[2].AudioInfo.SampleRateInHertz, 48000);
  EXPECT_EQ(fx.context->videoCodecs.size(), 2);
  EXPECT_EQ(fx.context->useCount(), 2) << "the creator's use and the session's";

  const struct {
    const char* name;
    std::string video;
    bool expected;
  } cases[] = {
      {"VP8 offered", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", true},
      {"only H264 offered", "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", false},
      {"video line disabled", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", false},
      {"no video line", "m=audio 5000 RTP/AVP 0\r\n", false},
  };
  for (const auto& c : cases) {
    const auto d = parseSdp("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + c.video);
    EXPECT_EQ(Session::descriptionHasMedia(*fx.context, fx.session->settings(), 0, d), c.expected) << c.name;
  }
  Rtp::Settings noVideo = fx.session->settings();
  noVideo.PerNetworkType[1].Codecs.Video.clear();
  const auto d = parseSdp("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                          "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n");
  EXPECT_FALSE(Session::descriptionHasMedia(*fx.context, noVideo, 1, d));
  EXPECT_TRUE(Session::descriptionHasMedia(*fx.context, noVideo, 0, d));
}

TEST(RtpSessionCore, SecurityStatusReset) {
  Session::SecurityStatus s;
  s.active = true;
  s.state = Session::SecurityStatus::Encrypted;
  s.keyExchange = Rtp::KeyExchange::Zrtp;
  s.cipherSuite.name = "AES_CM_128_HMAC_SHA1_80";
  s.remoteZid[3] = 7;
  s.flags = 5;
  s.secretStates[1] = Session::SecurityStatus::Matched;
  s.mismatch = s.pbxEnrollment = s.mitm = true;
  s.confirmInfo.valid = true;
  s.confirmInfo.text = "abcd";
  s.reset();
  Session::SecurityStatus expected;
  expected.active = true;  // the session's own field stays
  EXPECT_TRUE(s == expected);
  for (int32_t v : s.secretStates) EXPECT_EQ(v, Session::SecurityStatus::NotAvailable);
}
