// The session's statuses and statistics over real audio and video I/O
// sessions and fake stream networks: media flags follow the peer's
// direction, the ICE state and local address are merged from both streams,
// the loss history steers the outgoing video bit rate, and the call hears of
// changes made after it installed its callback. Conference groups of three
// calls with the audio and video mixing groups.
#include <gtest/gtest.h>

#include <string>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_SessionGroup.h"
#include "kivo_sdp.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "rtp_video_support.h"

namespace {

using namespace s14video;
using Rtp::Session;
namespace A = Rtp::Private::AudioIo;

class NatNetwork final : public Rtp::Private::IStreamNetwork {
 public:
  int32_t networkTypeOf(const kivo::network::address&) override { return 0; }
  kivo::network::address defaultLocalRtpAddress() override { return {}; }
  kivo::network::address defaultLocalRtcpAddress() override { return {}; }
  kivo::sdp::fingerprint localDtlsFingerprint() override { return {}; }
  kivo::string zrtpHashAttribute() override { return {}; }
  int32_t dtlsEndpointRole() override { return 0; }
  Rtp::Private::StreamNatValues natTraversalValues() override { return values; }
  Rtp::Private::StreamNatValues values;
};

class NullSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override {}
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
};

kivo::network::address ip(const char* text) {
  kivo::network::address a;
  kivo::network::address::parse_ipv4(kivo::string_ref(text), a.ipv4);
  return a;
}

std::string str(const kivo::string& s) { return std::string(s.view()); }

// Media I/O for the calls of a VideoFixture: an audio I/O on PCMU and the
// fixture's video I/O; streams get fake networks and negotiated directions.
struct Media : VideoFixture {
  A::AudioIo audioIo{nullptr, [] {
                       A::AudioIo::CodecInfos c;
                       c.emplace_back(new Rtp::Codec::PCMU::Info);
                       return c;
                     }()};
  std::vector<std::unique_ptr<A::SessionOwner>> owners;
  NullSink sink;
  StreamSink videoSink;
  // The calls' I/O sessions go before the I/O objects and sinks they use.
  ~Media() { calls.clear(); }

  void startAudio(Session& s, kivo::sdp::direction theirs = kivo::sdp::direction::sendrecv) {
    owners.push_back(std::make_unique<A::SessionOwner>());
    A::PayloadMap map{{0, kivo::string("PCMU/8000")}};
    s.audio.ioSession = audioIo.createSession(owners.back().get(), {40, 500}, Rtp::CodecOptions(), "PCMU/8000",
                                              &sink, map);
    s.audio.info.reset(new Session::StreamInfo);
    s.audio.info->theirDirection = int32_t(theirs);
    if (!s.audio.network) s.audio.network.reset(new NatNetwork);
  }
  void startVideo(Session& s, kivo::sdp::direction theirs = kivo::sdp::direction::sendrecv) {
    s.video.ioSession = open(s, videoSink);
    s.video.info.reset(new Session::StreamInfo);
    s.video.info->theirDirection = int32_t(theirs);
    if (!s.video.network) s.video.network.reset(new NatNetwork);
  }
  static NatNetwork& net(Session::MediaStream& m) { return static_cast<NatNetwork&>(*m.network); }
};

TEST(RtpSessionStatus, MediaStatusFollowsTheNegotiatedDirection) {
  platform::scoped_virtual_time vt;
  Media m;
  Log log;
  Session& s = m.call(1);
  m.startAudio(s, kivo::sdp::direction::recvonly);
  m.startVideo(s, kivo::sdp::direction::sendonly);
  // Packets keep arriving: a "recvonly" peer still does not count as sending.
  std::vector<uint8_t> pcmu(160, 0xFF);
  s.audio.ioSession->packetSinkWrite(false, 0, 1, 160, 1, 0, nullptr, 0, nullptr, 0, pcmu.data(), 160, 0);
  deliver(*s.video.ioSession, 107, 1, 0, {1});
  Session::MediaStatus st = s.mediaStatus();
  EXPECT_FALSE(st.audio.incomingActive);
  EXPECT_TRUE(st.audio.outgoingActive);
  EXPECT_EQ(str(st.audio.incomingCodec), "0");
  EXPECT_EQ(str(st.audio.outgoingCodec), "0");
  EXPECT_TRUE(st.video.incomingActive);
  EXPECT_FALSE(st.video.outgoingActive);
  EXPECT_EQ(str(st.video.incomingCodec), "107");
  EXPECT_TRUE(log.has("Media status changed.|State=NotInitialized|Audio Incoming=0; Inactive|Audio Outgoing=0; Active"
                      "|Video Incoming=107; Active|Video Outgoing=107; Inactive"));
  EXPECT_FALSE(s.collectMediaStatus());  // nothing changed since

  // The audio stream stops: both audio flags drop, the codecs stay.
  s.audio.ioSession.reset();
  EXPECT_TRUE(s.collectMediaStatus());
  st = s.mediaStatus();
  EXPECT_FALSE(st.audio.incomingActive || st.audio.outgoingActive);
  EXPECT_EQ(str(st.audio.outgoingCodec), "0");
  EXPECT_EQ(log.matching("Media status changed.").size(), 2u);
  s.video.ioSession.reset();
}

TEST(RtpSessionStatus, SecurityStatusCopiesTheRecordsAndMarksActiveStreams) {
  platform::scoped_virtual_time vt;
  Media m;
  Session& s = m.call(1);
  EXPECT_FALSE(s.collectSecurityStatus());
  m.startAudio(s);
  EXPECT_TRUE(s.collectSecurityStatus());
  {
    kivo::critical_section_lock l(s.videoRecord.lock);
    s.videoRecord.security.state = Session::SecurityStatus::Encrypted;
    s.videoRecord.security.cipherSuite.name = "AES_CM_128_HMAC_SHA1_80";
  }
  Session::SecurityStatus a, v;
  s.securityStatus(a, v);
  EXPECT_TRUE(a.active);
  EXPECT_FALSE(v.active);
  EXPECT_EQ(v.state, Session::SecurityStatus::Encrypted);
  EXPECT_EQ(str(v.cipherSuite.name), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_FALSE(s.collectSecurityStatus());
}

TEST(RtpSessionStatus, IceStateMergesTheStreams) {
  using S = kivo::network::ice::check_list_state;
  struct Case {
    bool ice;
    int streams;  // 1: audio only, 2: audio and video
    S audio, video;
    int32_t expected;
  } cases[] = {
      {false, 2, S::completed, S::completed, Rtp::IceState::Off},
      {true, 0, S::completed, S::completed, Rtp::IceState::Off},
      {true, 2, S::completed, S::completed, Rtp::IceState::Completed},
      {true, 2, S::completed, S::failed, Rtp::IceState::Completed},
      {true, 2, S::failed, S::failed, Rtp::IceState::Failed},
      {true, 2, S::running, S::failed, Rtp::IceState::Running},
      {true, 2, S::completed, S::running, Rtp::IceState::Running},
      {true, 1, S::failed, S::running, Rtp::IceState::Failed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.ice << " " << k.streams << " " << int(k.audio) << " " << int(k.video));
    platform::scoped_virtual_time vt;
    Media m;
    Session& s = m.call(1, 0, false, 0, 0, [&](Rtp::Settings& st) {
      if (k.ice) st.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    });
    if (k.streams >= 1) s.audio.network.reset(new NatNetwork);
    if (k.streams >= 2) s.video.network.reset(new NatNetwork);
    s.audio.ice.checkListState = k.audio;
    s.video.ice.checkListState = k.video;
    EXPECT_EQ(s.natTraversalStatus().iceState, k.expected);
  }
}

TEST(RtpSessionStatus, NatTraversalValuesComeFromAudioThenVideo) {
  struct Case {
    bool audioNetwork;
    const char* audioAddress;
    bool videoNetwork;
    const char* videoAddress;
    bool audioRelay, videoRelay;
    const char* expectedLocal;
    const char* expectedRelay;
  } cases[] = {
      {true, "192.0.2.1", false, "", false, false, "192.0.2.1", "0.0.0.0"},
      {true, "", true, "192.0.2.2", false, false, "192.0.2.2", "0.0.0.0"},
      {true, "192.0.2.1", true, "192.0.2.2", false, true, "192.0.2.1", "198.51.100.2"},
      {true, "192.0.2.1", true, "192.0.2.2", true, true, "192.0.2.1", "198.51.100.1"},
      {false, "", false, "", false, false, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expectedLocal);
    platform::scoped_virtual_time vt;
    Media m;
    Session& s = m.call(1);
    if (k.audioNetwork) {
      auto* n = new NatNetwork;
      n->values.localAddress = ip(k.audioAddress);
      n->values.interfaceName = "eth0";
      n->values.relayed = k.audioRelay;
      n->values.relayAddress = ip("198.51.100.1");
      s.audio.network.reset(n);
    }
    if (k.videoNetwork) {
      auto* n = new NatNetwork;
      n->values.localAddress = ip(k.videoAddress);
      n->values.symmetricNatDetected = true;
      n->values.relayed = k.videoRelay;
      n->values.relayAddress = ip("198.51.100.2");
      s.video.network.reset(n);
    }
    const Session::NatTraversalStatus st = s.natTraversalStatus();
    EXPECT_EQ(st.localInterface.address, ip(k.expectedLocal));
    EXPECT_EQ(st.relayServer, ip(k.expectedRelay));
    EXPECT_EQ(st.usingRelayServer, k.audioRelay || k.videoRelay);
    EXPECT_EQ(st.detectedSymmetricNat, k.videoNetwork);
    if (k.audioNetwork && *k.audioAddress)
      EXPECT_EQ(std::string(st.localInterface.text().view()), std::string("[") + k.audioAddress + "@eth0]");
  }
}

// Loss samples through the media records as the network keeps them.
struct Lossy : Media {
  Session* s = nullptr;
  uint32_t audioSequence = 0, videoSequence = 0;
  explicit Lossy(int32_t ourHold = 0) {
    s = &call(1, 0, false, ourHold);
    startAudio(*s);
    startVideo(*s);
    // Past the video I/O's quiet time after its dispatcher was made.
    vt.time().advance_ms(3000);
  }
  static void lose(Session::MediaRecord& r, uint32_t& sequence, uint32_t percent) {
    kivo::critical_section_lock l(r.lock);
    r.loss.started = true;
    sequence += 100;
    r.loss.latestSequence = sequence;
    r.loss.received += 100 - percent;
  }
  void period(uint32_t audioLoss, uint32_t videoLoss) {
    lose(s->audioRecord, audioSequence, audioLoss);
    lose(s->videoRecord, videoSequence, videoLoss);
    Session::Statistics st;
    s->updateStats(st);
    EXPECT_EQ(st.incomingLossPercent, audioLoss);
    vt.time().advance_ms(200);
  }
  platform::scoped_virtual_time vt;
};

TEST(RtpSessionStatus, IncomingLossLowersTheVideoBitRate) {
  struct Case {
    std::vector<uint32_t> audio, video;
    std::vector<float> expectedScales;
    const char* logged;
  } cases[] = {
      {{0, 0, 5, 6, 7}, {0, 0, 0, 0, 0}, {0.9f}, "Incoming audio packet loss too high.\nReducing outgoing video bit rate by 10%.|State=NotInitialized|Packet Loss=5%"},
      {{0, 0, 0, 0, 0}, {60, 60, 60, 0, 0}, {0.5f}, "Incoming video packet loss too high.\nReducing outgoing video bit rate by 50%."},
      {{0, 0, 1, 1, 1}, {4, 4, 4, 4, 4}, {}, nullptr},
  };
  for (const Case& k : cases) {
    Lossy f;
    Log log;
    for (size_t i = 0; i < k.audio.size(); ++i) f.period(k.audio[i], k.video[i]);
    EXPECT_EQ(f.vp8->scales, k.expectedScales);
    if (k.logged) EXPECT_TRUE(log.has(k.logged)) << k.logged;
    // Within three seconds a second reduction is refused and not logged.
    f.period(50, 50);
    EXPECT_EQ(f.vp8->scales, k.expectedScales);
    f.s->video.ioSession.reset();
  }
}

TEST(RtpSessionStatus, NoAdaptationOnHoldButTheRingsFill) {
  Lossy f(Session::HoldState::Held);
  for (int i = 0; i < 5; ++i) f.period(50, 50);
  EXPECT_TRUE(f.vp8->scales.empty());
  f.s->video.ioSession.reset();
}

TEST(RtpSessionStatus, ReportedLossRaisesOrLowersTheRate) {
  Lossy f;
  const auto report = [&](uint32_t audioLoss, uint32_t videoLoss) {
    for (auto [r, loss] : {std::pair{&f.s->audioRecord, audioLoss}, std::pair{&f.s->videoRecord, videoLoss}}) {
      kivo::critical_section_lock l(r->lock);
      ++r->reportsReceived;
      r->fractionLostPercent = loss;
    }
    f.period(0, 0);
  };
  for (int i = 0; i < 5; ++i) report(0, 2);
  EXPECT_EQ(f.vp8->scales, (std::vector<float>{1.1f}));
  // Good conditions again, but within three seconds of the increase.
  report(3, 0);
  report(3, 0);
  EXPECT_EQ(f.vp8->scales, (std::vector<float>{1.1f}));
  f.vt.time().advance_ms(3000);
  report(3, 0);  // the reported audio median becomes 3
  EXPECT_EQ(f.vp8->scales, (std::vector<float>{1.1f, 0.9f}));
  f.s->video.ioSession.reset();
}

TEST(RtpSessionStatus, AnnouncesOnlyChangesAfterTheCallbackWasInstalled) {
  platform::scoped_virtual_time vt;
  Media m;
  Session& s = m.call(1);
  m.startAudio(s);
  s.refreshStatuses();
  int announced = 0;
  s.notifyStatusChanged(kivo::make_fun_message(KIVO_HERE, [&] { ++announced; }));
  s.refreshStatuses();
  // Two changes before the call handles the notification: one announcement.
  s.audio.info->theirDirection = int32_t(kivo::sdp::direction::inactive);
  s.refreshStatuses();
  {
    kivo::critical_section_lock l(s.audioRecord.lock);
    s.audioRecord.security.state = Session::SecurityStatus::KeyExchange;
  }
  s.refreshStatuses();
  ASSERT_TRUE(platform::pump_run_until([&] { return announced == 1; }, 20000));
  // Installing the callback announces nothing by itself.
  s.notifyStatusChanged(kivo::make_fun_message(KIVO_HERE, [&] { ++announced; }));
  s.refreshStatuses();
  bool marker = false;
  kivo::auto_ptr<kivo::message> m2 = kivo::make_fun_message(KIVO_HERE, [&] { marker = true; });
  kivo::message_loop::post(m2, 0, kivo::mode_immediate, &marker, nullptr);
  ASSERT_TRUE(platform::pump_run_until([&] { return marker; }, 20000));
  EXPECT_EQ(announced, 1);
  s.audio.info->theirDirection = int32_t(kivo::sdp::direction::sendrecv);
  s.refreshStatuses();
  ASSERT_TRUE(platform::pump_run_until([&] { return announced == 2; }, 20000));
}

// Writing the origin address (entering OurOfferChanged or OurAnswerReady)
// refreshes the statuses by itself; other states do not.
TEST(RtpSessionStatus, EnteringASendingStateRefreshesTheStatuses) {
  struct Case {
    Session::State state;
    bool announced;
  };
  const Case cases[] = {
      {Session::OurOfferChanged, true},
      {Session::OurAnswerReady, true},
      {Session::PreparingOurOffer, false},
      {Session::NotInTransaction, false},
  };
  for (const Case& c : cases) {
    platform::scoped_virtual_time vt;
    Media m;
    Session& s = m.call(1);
    m.startAudio(s);
    s.refreshStatuses();
    bool announced = false;
    s.notifyStatusChanged(kivo::make_fun_message(KIVO_HERE, [&] { announced = true; }));
    {
      kivo::critical_section_lock l(s.audioRecord.lock);
      s.audioRecord.security.state = Session::SecurityStatus::Encrypted;
    }
    s.setState(c.state);
    bool marker = false;
    kivo::auto_ptr<kivo::message> m2 = kivo::make_fun_message(KIVO_HERE, [&] { marker = true; });
    kivo::message_loop::post(m2, 0, kivo::mode_immediate, &marker, nullptr);
    ASSERT_TRUE(platform::pump_run_until([&] { return marker && (announced || !c.announced); }, 20000));
    EXPECT_EQ(announced, c.announced) << c.state;
  }
}

class SilentSource final : public Rtp::Bridge::IAudioDataSource {
 public:
  int32_t audioDataSourceRead(int32_t, short* samples, int32_t count, int32_t, kivo::time::ntp_timestamp) override {
    for (int32_t i = 0; i < count; ++i) samples[i] = 0;
    return count;
  }
  void audioDataSourceReset() override {}
};

// Our hold reaches the running audio I/O with the pending change (music on
// hold starts), and the changed hold of a negotiated stream needs an offer.
TEST(RtpSessionStatus, HoldChangeReachesTheAudioIo) {
  platform::scoped_virtual_time vt;
  Media m;
  Session& s = m.call(1);
  m.startAudio(s);
  SilentSource moh;
  s.audio.ioSession->setMohSource(&moh);
  s.setState(Session::NotInTransaction);
  ASSERT_EQ(s.audio.ioSession->mode(), A::Normal);
  s.setHoldState(Session::HoldState::Held);
  EXPECT_EQ(s.audio.ioSession->mode(), A::MusicOnHold);
  EXPECT_EQ(s.audio.info->ourHoldState, int32_t(Session::HoldState::Held));
  EXPECT_EQ(s.state(), Session::PreparingOurOffer);
  s.audio.ioSession->setMohSource(nullptr);
}

TEST(RtpSessionGroup, ThreeCallsJoinAndLeave) {
  platform::scoped_virtual_time vt;
  Media m;
  Session& a = m.call(1);
  Session& b = m.call(2);
  Session& c = m.call(3);
  for (Session* s : {&a, &b, &c}) {
    m.startAudio(*s);
    m.startVideo(*s);
  }
  a.joinConferenceOf(b);
  c.joinConferenceOf(b);
  ASSERT_TRUE(b.group());
  EXPECT_EQ(b.group()->members(), (std::vector<Session*>{&b, &a, &c}));
  auto audioGroup = b.audio.ioSession->getGroup();
  ASSERT_TRUE(audioGroup);
  EXPECT_EQ(audioGroup->memberCount(), 3);
  EXPECT_EQ(a.audio.ioSession->getGroup().get(), audioGroup.get());
  auto videoGroup = b.video.ioSession->getGroup();
  ASSERT_TRUE(videoGroup);
  EXPECT_EQ(videoGroup->memberCount(), 3);
  EXPECT_EQ(c.video.ioSession->getGroup().get(), videoGroup.get());

  b.group()->setActive(false);
  EXPECT_FALSE(audioGroup->isActive());
  EXPECT_FALSE(videoGroup->isActive());

  // A leaves: B and C stay grouped in audio and video, A is in neither.
  a.leaveConference();
  EXPECT_FALSE(a.group());
  EXPECT_FALSE(a.audio.ioSession->getGroup());
  EXPECT_FALSE(a.video.ioSession->getGroup());
  EXPECT_EQ(b.group()->members(), (std::vector<Session*>{&b, &c}));
  EXPECT_EQ(audioGroup->memberCount(), 2);
  EXPECT_EQ(videoGroup->memberCount(), 2);

  // A new member joins an inactive group inactive.
  a.joinConferenceOf(c);
  EXPECT_FALSE(a.audio.ioSession->getGroup()->isActive());

  // A member's new audio I/O session joins the same mixing group.
  m.startAudio(c);
  c.group()->joinAudio(c);
  EXPECT_EQ(c.audio.ioSession->getGroup().get(), audioGroup.get());

  // Two leave; the last one does not stay alone.
  a.leaveConference();
  b.leaveConference();
  EXPECT_FALSE(c.group());
  EXPECT_FALSE(c.audio.ioSession->getGroup());
  EXPECT_FALSE(c.video.ioSession->getGroup());
  videoGroup.reset();
  EXPECT_EQ(m.io->groupCount(), 0);
  for (Session* s : {&a, &b, &c}) s->video.ioSession.reset();
}

}  // namespace
