// The session's media streams with a real audio I/O and a network that
// records what its sender is given: negotiation results create, keep or
// replace the audio I/O session; the sending parameters (payload number,
// telephone events, media clock); hold, music on hold, ring-back tone and
// early-media gating; keys; packets into the I/O session; the playout
// anchor and the RTCP VoIP metrics the audio path feeds; the video I/O
// session's jitter-buffer bounds; stopping.
#include <gtest/gtest.h>

#include <cstring>

#include "Rtp_Audio.h"
#include "Rtp_NetworkCommon.h"
#include "rtp_audio_support.h"
#include "rtp_session_support.h"
#include "rtp_video_support.h"

namespace {

using namespace rtp_session_test;
using s14audio::ConstantSource;
using S = Rtp::Session;

kivo::auto_ptr<S::StreamInfo> info(const char* name, int32_t type, std::map<int32_t, kivo::string> formats,
                                   std::map<int32_t, int32_t> events = {}) {
  kivo::auto_ptr<S::StreamInfo> i(new S::StreamInfo);
  i->chosenEncodingName = name;
  i->chosenPayloadType = type;
  i->acceptedFormats = std::move(formats);
  i->telephoneEvents = std::move(events);
  i->codecOptions.Audio.PacketTimeInMilliSeconds = 20;
  return i;
}

kivo::auto_ptr<S::StreamInfo> pcmu() {
  return info("PCMU/8000", 0, {{0, "PCMU/8000"}, {101, "telephone-event/8000"}}, {{8000, 101}});
}

struct StreamFixture {
  explicit StreamFixture(int32_t direction = S::CallDirection::Outgoing, bool withNetwork = true)
      : fx({}, S::Media::Audio, direction) {
    fx.context->audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&controller, s14audio::codecs()));
    if (withNetwork) {
      auto* n = new FakeNetwork;
      n->sender = &sent;
      fx.session->audio.network.reset(n);
    }
  }
  S& s() { return *fx.session; }
  Rtp::Private::AudioIo::AudioIo& io() { return *fx.context->audioIo; }
  void capture(short value, int blocks = 1) {
    std::vector<short> pcm(80, value);
    for (int i = 0; i < blocks; ++i) io().audioDataSinkWrite(8000, pcm.data(), 80);
  }
  // The values of the PCMU payloads sent, one per payload.
  std::vector<short> sentValues() {
    std::vector<short> v;
    for (const auto& w : sent.of('A')) v.push_back(Rtp::Codec::PCMU::decodeSample(w.payload.at(80)));
    return v;
  }
  int32_t dtmfPayloadType() {
    kivo::critical_section_lock l(s().audioRecord.lock);
    return s().audioRecord.dtmfPayloadType;
  }
  // One 20 ms PCMU packet of source 7 with every sample at `value`,
  // arriving now.
  void receive(uint16_t sequence, short value) {
    std::vector<uint8_t> p(160, Rtp::Codec::PCMU::encodeSample(value));
    s().audio.packetSinkWrite(false, 0, sequence, sequence * 160u, 7, 0, nullptr, 0, nullptr, 0, p.data(), 160,
                              kivo::time::to_ntp(kivo::time::now_utc()));
  }
  // The device plays 10 ms at `rate` now; the samples it got.
  std::vector<short> play(int32_t rate) {
    std::vector<short> block(size_t(rate / 100), 0);
    const int32_t n = io().audioDataSourceRead(rate, block.data(), int32_t(block.size()), int32_t(block.size()),
                                               kivo::time::to_ntp(kivo::time::now_utc()));
    block.resize(size_t(n));
    return block;
  }
  S::PlayoutAnchor anchor() {
    kivo::critical_section_lock l(s().anchorLock);
    return s().anchor;
  }

  platform::scoped_virtual_time vt;
  s14audio::Controller controller;
  SessionFixture fx;
  s14audio::StreamSink sent;
};

TEST(RtpSessionStreams, RenegotiationKeepsOrReplacesTheIoSession) {
  struct Case {
    const char* what;
    std::function<kivo::auto_ptr<S::StreamInfo>()> next;
    bool kept;
  };
  const Case cases[] = {
      {"same codec, options and map", [] { return pcmu(); }, true},
      {"codec name in other letter case", [] { return info("pcmu/8000", 0, {{0, "PCMU/8000"}, {101, "TELEPHONE-EVENT/8000"}}); }, true},
      {"other codec", [] { return info("PCMA/8000", 8, {{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}}); }, false},
      {"payload map grows", [] { return info("PCMU/8000", 0, {{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}}); }, false},
      {"payload type renumbered", [] { return info("PCMU/8000", 0, {{0, "PCMU/8000"}, {96, "telephone-event/8000"}}); }, false},
      {"other packet time", [] { auto i = pcmu(); i->codecOptions.Audio.PacketTimeInMilliSeconds = 30; return i; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamFixture f;
    f.s().updateAudioStream(pcmu());
    Rtp::Private::AudioIo::Session* first = f.s().audio.ioSession.get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f.s().audio.ioSink, first);
    f.s().updateAudioStream(c.next());
    ASSERT_TRUE(f.s().audio.ioSession);
    EXPECT_EQ(f.s().audio.ioSession.get() == first, c.kept);
    EXPECT_EQ(f.s().audio.ioSink, f.s().audio.ioSession.get());
    EXPECT_EQ(f.io().sessionCount(), 1);
    EXPECT_TRUE(f.s().audio.network);  // put back after the update
  }
}

TEST(RtpSessionStreams, RecordWithoutPeerAddressKeepsThePrevious) {
  StreamFixture f;
  auto first = pcmu();
  kivo::network::address::parse_ipv4(kivo::string_ref("192.0.2.7"), first->rtpAddress.ipv4);
  first->rtpAddress.port = 4000;
  first->rtcpAddress = first->rtpAddress;
  first->rtcpAddress.port = 4001;
  f.s().updateAudioStream(std::move(first));
  f.s().updateAudioStream(pcmu());
  EXPECT_EQ(f.s().audio.info->rtpAddress.port, 4000);
  EXPECT_EQ(f.s().audio.info->rtcpAddress.port, 4001);
  auto moved = pcmu();
  moved->rtpAddress.ipv4 = 0x0A000001;
  moved->rtpAddress.port = 5000;
  f.s().updateAudioStream(std::move(moved));
  EXPECT_EQ(f.s().audio.info->rtpAddress.port, 5000);
  EXPECT_EQ(f.s().audio.info->rtcpAddress.port, 4001);
}

TEST(RtpSessionStreams, TelephoneEventOfTheCodecsClockRate) {
  struct Case {
    const char* name;
    int32_t type;
    std::map<int32_t, int32_t> events;
    int32_t expected;
    bool fallbackLogged;
  };
  const Case cases[] = {
      {"G722/8000", 9, {{8000, 101}, {16000, 102}}, 101, false},
      {"opus/48000", 103, {{8000, 101}}, 101, true},
      {"opus/48000", 103, {{8000, 101}, {48000, 110}}, 110, false},
      {"PCMU/8000", 0, {}, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLog log;
    StreamFixture f;
    f.s().updateAudioStream(info(c.name, c.type, {{c.type, c.name}}, c.events));
    EXPECT_EQ(f.dtmfPayloadType(), c.expected);
    const std::string all = log.all();
    EXPECT_EQ(all.find("Proper telephone-event/48000 payload is not available.") != std::string::npos, c.fallbackLogged);
    EXPECT_EQ(all.find("Using telephone-event/8000 instead.") != std::string::npos, c.fallbackLogged);
    kivo::critical_section_lock l(f.s().audioRecord.lock);
    EXPECT_EQ(f.s().audioRecord.payloadType, c.type);
  }
}

TEST(RtpSessionStreams, CapturedAudioReachesTheNetworkSender) {
  StreamFixture f;
  f.s().concludeEarlySession(true);
  f.s().updateAudioStream(pcmu());
  {
    kivo::critical_section_lock l(f.s().audioRecord.lock);
    EXPECT_NE(f.s().audioRecord.mediaClock, nullptr);
    EXPECT_EQ(f.s().audioRecord.clock.clockRateKHz, 8);
  }
  f.capture(1000, 4);
  const std::vector<short> values = f.sentValues();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_NEAR(values[0], 1000, 40);
  // Without a network the payloads are dropped.
  kivo::auto_ptr<Rtp::Private::IStreamNetwork> network = f.s().audio.exchangeNetwork(nullptr);
  f.capture(1000, 4);
  EXPECT_EQ(f.sent.count('A'), 2);
  EXPECT_FALSE(f.s().audio.isPayloadSinkReady());
}

// Hold, music on hold, ring-back tone and early media: what the network
// sender gets for 40 ms of microphone audio at 1000.
TEST(RtpSessionStreams, HoldToneAndEarlyMediaGating) {
  struct Case {
    const char* what;
    int32_t direction;
    bool concluded;
    int32_t ourHold;
    int32_t theirHold;
    bool moh;
    bool rbt;
    bool liveEarly;
    short expected;  // the value of every payload sent; 0: none sent
  };
  const Case cases[] = {
      {"active call", S::CallDirection::Outgoing, true, 0, 0, false, false, false, 1000},
      {"on hold without music", S::CallDirection::Outgoing, true, 1, 0, false, false, false, 0},
      {"on hold with music", S::CallDirection::Outgoing, true, 1, 0, true, false, false, -3000},
      {"held by the peer", S::CallDirection::Outgoing, true, 0, 1, true, false, false, 0},
      {"incoming early with ring-back tone", S::CallDirection::Incoming, false, 0, 0, false, true, false, 2000},
      {"incoming early without tone", S::CallDirection::Incoming, false, 0, 0, false, false, false, 0},
      {"incoming concluded, tone gone", S::CallDirection::Incoming, true, 0, 0, false, true, false, 1000},
      {"outgoing early", S::CallDirection::Outgoing, false, 0, 0, false, false, false, 0},
      {"outgoing early, live media allowed", S::CallDirection::Outgoing, false, 0, 0, false, false, true, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamFixture f(c.direction);
    if (c.liveEarly) {
      // The setting is read when the first I/O session is made.
      const_cast<Rtp::Settings&>(f.s().settings()).EnableLiveOutgoingDataDuringOutgoingEarlySession = true;
    }
    if (c.moh) f.s().setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(new ConstantSource(-3000)));
    if (c.rbt) f.s().setRbtSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(new ConstantSource(2000)));
    if (c.concluded) f.s().concludeEarlySession(true);
    auto i = pcmu();
    i->ourHoldState = c.ourHold;
    i->theirHoldState = c.theirHold;
    f.s().updateAudioStream(std::move(i));
    f.capture(1000, 4);
    const std::vector<short> values = f.sentValues();
    if (c.expected == 0) {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_EQ(values.size(), 2u);
      for (short v : values) EXPECT_NEAR(v, c.expected, std::abs(c.expected) / 20);
    }
  }
}

TEST(RtpSessionStreams, ToneSourcesFollowTheSessionNotTheIoSession) {
  StreamFixture f;
  f.s().setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(new ConstantSource(-3000)));
  f.s().concludeEarlySession(true);
  auto held = pcmu();
  held->ourHoldState = 1;
  f.s().updateAudioStream(std::move(held));
  EXPECT_EQ(f.s().audio.ioSession->mode(), Rtp::Private::AudioIo::MusicOnHold);
  // A new I/O session (another codec) gets the source again.
  auto pcma = info("PCMA/8000", 8, {{8, "PCMA/8000"}});
  pcma->ourHoldState = 1;
  f.s().updateAudioStream(std::move(pcma));
  EXPECT_EQ(f.s().audio.ioSession->mode(), Rtp::Private::AudioIo::MusicOnHold);
  f.s().setMohSource(nullptr);
  EXPECT_EQ(f.s().audio.ioSession->mode(), Rtp::Private::AudioIo::Normal);
  f.capture(1000, 4);
  EXPECT_EQ(f.sent.count('A'), 0);  // held, no music: keep-alives only
}

TEST(RtpSessionStreams, KeysReachTheSenderOrAreLoggedWithoutNetwork) {
  {
    StreamFixture f;
    f.s().concludeEarlySession(true);
    f.s().updateAudioStream(pcmu());
    f.io().audioDataSinkWriteDTMF(8000, 5, false, 960);
    f.io().audioDataSinkWriteDTMF(8000, 5, true, 160);
    const auto keys = f.sent.of('D');
    ASSERT_FALSE(keys.empty());
    for (const auto& k : keys) EXPECT_EQ(k.code, 5);
  }
  SessionLog log;
  StreamFixture f(S::CallDirection::Outgoing, false);
  f.s().audio.payloadSinkWriteDTMF(1234, -3, true);
  log.settle();
  bool found = false;
  for (const auto& e : log.entries) {
    if (e->message.find(kivo::string_ref("Rtp::Session::AudioStream::payloadSinkWriteDTMF")) == kivo::npos) continue;
    found = true;
    EXPECT_EQ(e->severity, kivo::incident::warning_severity);
    const std::string text(e->message.data(), size_t(e->message.size()));
    EXPECT_NE(text.find("Ignoring DTMF event."), std::string::npos);
    const kivo::stable_string* reason = e->find_field("Reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(std::string(reason->view()), "Network system is not available.");
    EXPECT_EQ(std::string(e->find_field("Code")->view()), "-3");
    EXPECT_EQ(std::string(e->find_field("Is End")->view()), "Yes");
  }
  EXPECT_TRUE(found);
}

// Received packets reach the decoder only for negotiated payload types.
TEST(RtpSessionStreams, PacketsIntoTheIoSession) {
  StreamFixture f;
  f.s().concludeEarlySession(true);
  f.s().updateAudioStream(info("PCMA/8000", 8, {{8, "PCMA/8000"}}));
  for (uint16_t q = 1; q <= 10; ++q) {
    std::vector<uint8_t> p(160, Rtp::Codec::PCMU::encodeSample(1500));
    f.s().audio.packetSinkWrite(false, 0, q, q * 160u, 7, 0, nullptr, 0, nullptr, 0, p.data(), 160, 0);
  }
  EXPECT_EQ(f.s().audio.ioSession->droppedPackets(), 10u);
  Rtp::Private::AudioIo::CodecStatus status;
  f.s().audio.ioSession->collectCodecStatus(status);
  EXPECT_TRUE(status.incomingCodec.empty());  // no decoder was made
  const kivo::time::ntp_timestamp now = kivo::time::to_ntp(kivo::time::now_utc());
  for (uint16_t q = 1; q <= 10; ++q) {
    std::vector<uint8_t> p(160, Rtp::Codec::PCMA::encodeSample(1500));
    f.s().audio.packetSinkWrite(false, 8, q, q * 160u, 7, 0, nullptr, 0, nullptr, 0, p.data(), 160, now);
  }
  EXPECT_EQ(f.s().audio.ioSession->droppedPackets(), 10u);
  std::vector<short> out;
  for (int i = 0; i < 40 && out.empty(); ++i) {
    f.vt.time().advance_ms(10);
    std::vector<short> block(80, 0);
    const int32_t n = f.io().audioDataSourceRead(8000, block.data(), 80, 80, kivo::time::to_ntp(kivo::time::now_utc()));
    for (int32_t k = 0; k < n; ++k)
      if (block[size_t(k)] != 0) out.push_back(block[size_t(k)]);
  }
  ASSERT_FALSE(out.empty());
  EXPECT_NEAR(out.back(), 1500, 60);
}

// The device's reads publish which audio is being played into the session's
// anchor, where video I/O schedules its frames: the anchor moves with the
// played audio, 80 timestamp units and 10 ms per block, at the device rate
// or through the decoder resampler.
TEST(RtpSessionStreams, PlayoutAnchorFollowsThePlayedAudio) {
  for (int32_t rate : {8000, 16000, 48000}) {
    SCOPED_TRACE(rate);
    StreamFixture f;
    f.s().concludeEarlySession(true);
    f.s().updateAudioStream(pcmu());
    f.play(rate);
    EXPECT_FALSE(f.anchor().valid);  // nothing decoded yet
    struct Read {
      S::PlayoutAnchor anchor;
      uint64_t at;
    };
    std::vector<Read> reads;
    for (uint16_t q = 1; q <= 40; ++q) {
      f.receive(q, 1500);
      for (int i = 0; i < 2; ++i) {
        f.vt.time().advance_ms(10);
        const uint64_t at = kivo::time::to_ntp(kivo::time::now_utc());
        const std::vector<short> played = f.play(rate);
        if (!played.empty() && played.back() > 1000) reads.push_back({f.anchor(), at});
      }
    }
    ASSERT_GE(reads.size(), 40u);
    const uint64_t tenMs = (uint64_t(1) << 32) / 100;
    for (size_t i = reads.size() - 30; i < reads.size(); ++i) {
      const S::PlayoutAnchor& a = reads[i].anchor;
      const S::PlayoutAnchor& before = reads[i - 1].anchor;
      ASSERT_TRUE(a.valid);
      EXPECT_EQ(a.playedAt, reads[i].at);
      EXPECT_GE(a.rtpTimestamp, 160u);
      EXPECT_LE(a.rtpTimestamp, 40u * 160u);
      EXPECT_NEAR(double(a.rtpTimestamp - before.rtpTimestamp), 80.0, 2.0) << i;
      EXPECT_NEAR(double(a.decodedAt - before.decodedAt), double(tenMs), double(tenMs) / 40) << i;
    }
  }
}

// The RTCP VoIP metrics carry the decoder's loss window: after 1600 packets
// (two window slides) with every n-th one missing, the copy equals the
// window's own metrics of source 7; before any packet there is none.
TEST(RtpSessionStreams, VoipMetricsAreCopiedFromTheDecodersLossWindow) {
  struct Case {
    int missingEvery;  // 0: none missing
    uint32_t minimumLossRate, maximumLossRate;
  } cases[] = {{0, 0, 0}, {8, 16, 32}, {4, 40, 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missingEvery);
    StreamFixture f;
    f.s().concludeEarlySession(true);
    f.s().updateAudioStream(pcmu());
    {
      kivo::critical_section_lock l(f.s().audioRecord.lock);
      f.s().audioRecord.refreshVoipMetrics();
      EXPECT_FALSE(f.s().audioRecord.hasVoipMetrics);
    }
    for (uint16_t q = 1; q <= 1600; ++q) {
      if (c.missingEvery == 0 || q % c.missingEvery != 0) f.receive(q, 1500);
      for (int i = 0; i < 2; ++i) {
        f.vt.time().advance_ms(10);
        f.play(8000);
      }
    }
    Rtp::Rtcp::VoipMetrics window;
    {
      Rtp::Private::AudioIo::SessionOwner& owner = *f.s().audio.ioOwner;
      kivo::critical_section_lock l(owner.lock);
      ASSERT_TRUE(owner.lossWindow);
      window = owner.lossWindow->makeVoipMetrics();
    }
    kivo::critical_section_lock l(f.s().audioRecord.lock);
    f.s().audioRecord.refreshVoipMetrics();
    ASSERT_TRUE(f.s().audioRecord.hasVoipMetrics);
    const Rtp::Rtcp::VoipMetrics& m = f.s().audioRecord.voipMetrics;
    EXPECT_EQ(m.ssrc, 7u);
    EXPECT_GE(m.lossRate, c.minimumLossRate);
    EXPECT_LE(m.lossRate, c.maximumLossRate);
    EXPECT_EQ(std::memcmp(&m, &window, sizeof m), 0);
  }
}

// The video I/O session and the decoder it makes get the video jitter-buffer
// bounds of the network type in use, not the audio ones.
TEST(RtpSessionStreams, VideoIoSessionGetsTheVideoJitterBounds) {
  struct Case {
    int32_t networkType;
    int32_t minimum, maximum;
  } cases[] = {{Rtp::Settings::NetworkType::Wifi, 60, 300}, {Rtp::Settings::NetworkType::ThreeG, 120, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.networkType);
    platform::scoped_virtual_time vt;
    SessionFixture fx(
        [](Rtp::Settings& s) {
          s.PerNetworkType[Rtp::Settings::NetworkType::Wifi].JitterBuffer.Video.DelayInMilliSeconds = {60, 300};
          s.PerNetworkType[Rtp::Settings::NetworkType::ThreeG].JitterBuffer.Video.DelayInMilliSeconds = {120, 900};
          for (auto& entry : s.PerNetworkType) entry.JitterBuffer.Audio.DelayInMilliSeconds = {20, 200};
        },
        S::Media::Audio | S::Media::IncomingVideo | S::Media::OutgoingVideo);
    auto log = std::make_shared<s14video::CodecLog>();
    Rtp::Private::VideoIo::VideoIo::CodecInfos codecs;
    codecs.emplace_back(new s14video::FakeVideoCodec("VP8/90000", "107", log));
    fx.context->videoIo.reset(new Rtp::Private::VideoIo::VideoIo(nullptr, std::move(codecs)));
    auto* network = new FakeNetwork;
    network->type = c.networkType;
    fx.session->video.network.reset(network);
    fx.session->updateVideoStream(info("VP8/90000", 107, {{107, "VP8/90000"}}));
    Rtp::Private::VideoIo::Session* io = fx.session->video.ioSession.get();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->jitterDelays().minimumMs, c.minimum);
    EXPECT_EQ(io->jitterDelays().maximumMs, c.maximum);
    EXPECT_FALSE(io->decoderJitterDelays());  // no packet, no decoder
    s14video::deliver(*io, 107, 1, 9000, {1, 2, 3});
    ASSERT_TRUE(io->decoderJitterDelays());
    EXPECT_EQ(io->decoderJitterDelays()->minimumMs, c.minimum);
    EXPECT_EQ(io->decoderJitterDelays()->maximumMs, c.maximum);
    fx.session->stopVideoStream();
  }
}

TEST(RtpSessionStreams, StoppingTwiceOnlyLogsAndClearsTheParameters) {
  SessionLog log;
  StreamFixture f;
  f.s().updateAudioStream(pcmu());
  f.s().stopAudioStream();
  EXPECT_FALSE(f.s().audio.ioSession);
  EXPECT_FALSE(f.s().audio.info);
  EXPECT_EQ(f.s().audio.ioSink, nullptr);
  EXPECT_EQ(f.io().sessionCount(), 0);
  {
    kivo::critical_section_lock l(f.s().audioRecord.lock);
    EXPECT_EQ(f.s().audioRecord.mediaClock, nullptr);
    EXPECT_EQ(f.s().audioRecord.dtmfPayloadType, 0);
  }
  f.s().stopAudioStream();
  EXPECT_FALSE(f.s().audio.ioSession);
  log.settle();
  int stops = 0;
  for (const auto& e : log.entries)
    stops += e->message.find(kivo::string_ref("Rtp::Session::stopAudioStream")) != kivo::npos;
  EXPECT_EQ(stops, 2);
  // A negotiation result without audio stops the stream too.
  f.s().updateAudioStream(pcmu());
  f.s().applyNegotiatedStreams(nullptr, nullptr, nullptr);
  EXPECT_FALSE(f.s().audio.ioSession);
  EXPECT_EQ(f.s().theirHoldState(), S::HoldState::Held);
}

TEST(RtpSessionStreams, EnergyPeriodsAndLevels) {
  StreamFixture f;
  EXPECT_EQ(f.s().outgoingAudioEnergy(), 0.0f);  // no I/O session
  f.s().setOutgoingAudioEnergyUpdatePeriod(1.0);
  f.s().concludeEarlySession(true);
  f.s().updateAudioStream(pcmu());
  // Outgoing window: 8000 samples of the blocks sent (one 10 ms block per
  // 20 ms payload); 90 ms of full scale do not close it, two seconds do.
  f.capture(-32768, 9);
  EXPECT_EQ(f.s().outgoingAudioEnergy(), 0.0f);
  f.capture(-32768, 200);
  EXPECT_GT(f.s().outgoingAudioEnergy(), 0.5f);
  f.s().setIncomingAudioEnergyUpdatePeriod(0.25);
  EXPECT_EQ(f.s().audio.incomingEnergyPeriod, 0.25);
  EXPECT_EQ(f.s().audio.outgoingEnergyPeriod, 1.0);
}

TEST(RtpSessionStreams, WithoutAudioIoTheStreamRunsWithoutIoSession) {
  StreamFixture f;
  f.fx.context->audioIo.reset();
  f.s().updateAudioStream(pcmu());
  EXPECT_FALSE(f.s().audio.ioSession);
  EXPECT_TRUE(f.s().audio.info);
  kivo::critical_section_lock l(f.s().audioRecord.lock);
  EXPECT_EQ(f.s().audioRecord.payloadType, 0);
  EXPECT_EQ(f.s().audioRecord.dtmfPayloadType, 101);
}

TEST(RtpSessionStreams, KeyFrameRequestIsLeftForTheVideoSender) {
  StreamFixture f;
  f.s().requestVideoKeyFrame();
  kivo::critical_section_lock l(f.s().videoRecord.lock);
  EXPECT_TRUE(f.s().videoRecord.keyFrameRequested);
}

}  // namespace
