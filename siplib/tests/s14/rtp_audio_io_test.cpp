// Audio I/O: dispatchers shared between calls, the device handle following
// the widest codec, decoder choice from the negotiated payload map, the
// gating of hold, early media, music on hold and ring-back tone, key events,
// the playback sum and the energy meters. Real G.711 and Opus coders; the
// device side is driven directly through the handle the controller holds.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "Rtp_Codec_Basic.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "rtp_audio_support.h"

using namespace Rtp::Private::AudioIo;

using namespace s14audio;

TEST(RtpAudioIo, CallsWithOneCodecConfigurationShareOneDispatcher) {
  AudioFixture f;
  Call& a = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  Call& b = f.call("pcmu/8000", map({{0, "PCMU/8000"}}));
  EXPECT_EQ(f.io.dispatcherCount(), 1);
  Call& c = f.call("PCMU/8000", map({{0, "PCMU/8000"}}), 30);
  EXPECT_EQ(f.io.dispatcherCount(), 2);
  EXPECT_EQ(f.io.sessionCount(), 3);

  f.capture(8000, 1000, 6);  // 60 ms
  ASSERT_EQ(a.stream.count('A'), 3);
  ASSERT_EQ(b.stream.count('A'), 3);
  EXPECT_EQ(c.stream.count('A'), 2);  // 30 ms packets
  // One encoding for both: the same payloads with the same timestamps.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.stream.of('A')[size_t(i)].timestamp, b.stream.of('A')[size_t(i)].timestamp);
    EXPECT_EQ(a.stream.of('A')[size_t(i)].payload, b.stream.of('A')[size_t(i)].payload);
  }
  EXPECT_EQ(a.stream.of('A')[0].payload.size(), 160u);
  EXPECT_EQ(c.stream.of('A')[0].payload.size(), 240u);
  EXPECT_EQ(a.session->outgoingMediaClock(), b.session->outgoingMediaClock());
  EXPECT_NE(a.session->outgoingMediaClock(), c.session->outgoingMediaClock());

  f.drop(c);
  EXPECT_EQ(f.io.dispatcherCount(), 1);
  f.drop(a);
  EXPECT_EQ(f.io.dispatcherCount(), 1);
  f.drop(b);
  EXPECT_EQ(f.io.dispatcherCount(), 0);
  EXPECT_EQ(f.io.sessionCount(), 0);
}

TEST(RtpAudioIo, HandleFollowsTheWidestCodecAndStopsWithTheLastCall) {
  AudioFixture f;
  Call& nb = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  ASSERT_NE(f.controller.handle(), nullptr);
  EXPECT_EQ(f.controller.handle()->optimalBandwidth(), 8000);
  Call& fb = f.call("opus/48000", map({{103, "opus/48000"}}), 20, 48000);
  ASSERT_TRUE(fb.session);
  EXPECT_EQ(f.controller.handle()->optimalBandwidth(), 48000);
  Rtp::Bridge::AudioIo::Impl::Handle* h = f.controller.handle();
  Call& fb2 = f.call("opus/48000", map({{103, "opus/48000"}}), 20, 48000);
  EXPECT_EQ(f.controller.handle(), h);  // no update necessary
  // The old handle leaves before the new one registers.
  EXPECT_EQ(f.controller.changes, (std::vector<int32_t>{8000, 0, 48000}));
  EXPECT_EQ(h->sink(), &f.io);
  EXPECT_EQ(h->source(), &f.io);

  f.drop(fb);
  f.drop(fb2);
  EXPECT_EQ(f.controller.handle()->optimalBandwidth(), 8000);
  f.drop(nb);
  EXPECT_EQ(f.controller.handle(), nullptr);
  EXPECT_EQ(f.controller.changes, (std::vector<int32_t>{8000, 0, 48000, 0, 8000, 0}));
  EXPECT_FALSE(f.io.hasHandle());
}

TEST(RtpAudioIo, UnknownCodecGivesNoSession) {
  AudioFixture f;
  Call& c = f.call("GSM/8000", map({{3, "GSM/8000"}}));  // not in this context's codecs
  EXPECT_FALSE(c.session);
  EXPECT_EQ(f.io.sessionCount(), 0);
  EXPECT_EQ(f.io.dispatcherCount(), 0);
  EXPECT_FALSE(f.io.hasHandle());
}

TEST(RtpAudioIo, OnlyNegotiatedPayloadTypesReachADecoder) {
  AudioFixture f;
  // PCMA offered and agreed; the peer sends PCMU's static number anyway.
  Call& c = f.call("PCMA/8000", map({{8, "PCMA/8000"}, {101, "telephone-event/8000"}}));
  for (uint16_t s = 1; s <= 10; ++s) sendPcmu(*c.session, 0, s, 8000);
  EXPECT_EQ(c.session->droppedPackets(), 10u);
  Rtp::Private::AudioIo::CodecStatus status;
  c.session->collectCodecStatus(status);
  EXPECT_EQ(status.incomingCodec, "");  // no decoder was made
  EXPECT_EQ(status.outgoingCodec, "8");
  // Nothing decodes: the device gets silence padded to its minimum.
  std::vector<short> out = f.play(8000, 160);
  ASSERT_EQ(out.size(), 160u);
  for (short v : out) ASSERT_EQ(v, 0);

  // Named telephone events are not audio either.
  for (uint16_t s = 11; s <= 12; ++s) sendPcmu(*c.session, 101, s, 0);
  EXPECT_EQ(c.session->droppedPackets(), 12u);

  for (uint16_t s = 20; s <= 30; ++s) sendPcmu(*c.session, 8, s, 8000, true);
  EXPECT_EQ(c.session->droppedPackets(), 12u);
  c.session->collectCodecStatus(status);
  EXPECT_EQ(status.incomingCodec, "8");
  out = f.play(8000, 960);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_NEAR(out[800], 8000, 300);
}

TEST(RtpAudioIo, PayloadTypeChangeRenewsTheDecoderAndEventsInBetweenChangeNothing) {
  AudioFixture f;
  Call& c = f.call("PCMU/8000", map({{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}}));
  for (uint16_t s = 1; s <= 8; ++s) sendPcmu(*c.session, 0, s, 4000);
  CodecStatus status;
  c.session->collectCodecStatus(status);
  EXPECT_EQ(status.incomingCodec, "0");
  sendPcmu(*c.session, 101, 9, 0);
  c.session->collectCodecStatus(status);
  EXPECT_EQ(status.incomingCodec, "0");
  for (uint16_t s = 10; s <= 20; ++s) sendPcmu(*c.session, 8, s, -6000, true);
  c.session->collectCodecStatus(status);
  EXPECT_EQ(status.incomingCodec, "8");
  // The new decoder starts empty: only the A-law audio plays.
  std::vector<short> out = f.play(8000, 800);
  ASSERT_EQ(out.size(), 800u);
  EXPECT_NEAR(out[700], -6000, 300);
  for (short v : out) EXPECT_LT(v, 1000);
}

TEST(RtpAudioIo, NarrowbandCallPlaysOnAFullbandDevice) {
  AudioFixture f;
  Call& c = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  for (uint16_t s = 1; s <= 20; ++s) sendPcmu(*c.session, 0, s, 5000);
  std::vector<short> out;
  for (int i = 0; i < 30; ++i) {
    std::vector<short> block = f.play(48000, 480);
    ASSERT_EQ(block.size(), 480u);
    out.insert(out.end(), block.begin(), block.end());
  }
  // After the filter's start the level is the decoded one.
  EXPECT_NEAR(out[out.size() - 2000], 5000, 400);
  EXPECT_GT(c.session->incomingAudioEnergy(), 0.0f);
}

// Which packets each kind of call sends in each state.
TEST(RtpAudioIo, GatingOfHoldEarlyMediaMusicOnHoldAndRingBack) {
  struct Case {
    const char* what;
    int32_t direction;
    bool live, early;
    int32_t hold, remoteHold;
    bool moh, rbt;
    int audio;         // audio packets for 40 ms of capture
    bool forced;       // keep-alives forced
    short heardValue;  // decoded value of the audio sent (0: the microphone)
  };
  const Case cases[] = {
      {"active", 0, false, false, 0, 0, false, false, 2, false, 0},
      {"held without music", 0, false, false, 1, 0, false, false, 0, false, 0},
      {"held with music", 0, false, false, 1, 0, true, false, 2, false, 1200},
      {"peer holds", 0, false, false, 0, 1, false, false, 0, false, 0},
      {"peer holds our music", 0, false, false, 1, 1, true, false, 0, false, 0},
      {"incoming early without tone", 0, false, true, 0, 0, false, false, 0, true, 0},
      {"incoming early with tone", 0, false, true, 0, 0, false, true, 2, false, -2500},
      {"outgoing early", 1, false, true, 0, 0, false, false, 0, true, 0},
      {"outgoing early, live allowed", 1, true, true, 0, 0, false, false, 2, false, 0},
      {"outgoing early with tone", 1, false, true, 0, 0, false, true, 0, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AudioFixture f;
    Call& other = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));  // a plain call beside it
    auto c = std::make_unique<Call>();
    c->owner.callDirection = k.direction;
    c->owner.enableLiveOutgoingDataDuringOutgoingEarlySession = k.live;
    Rtp::CodecOptions options;
    c->session = f.io.createSession(&c->owner, {40, 500}, options, "PCMU/8000", &c->stream, map({{0, "PCMU/8000"}}));
    ConstantSource music(1200), tone(-2500);
    if (k.moh) c->session->setMohSource(&music);
    if (k.rbt) c->session->setRbtSource(&tone);
    if (!k.early) c->session->concludeEarlySession();
    c->session->setHoldStates(k.hold, k.remoteHold);
    f.capture(8000, 300, 4);
    EXPECT_EQ(c->stream.count('A'), k.audio);
    EXPECT_EQ(c->stream.count('K'), 2);  // keep-alives pass in every case
    for (const Written& w : c->stream.of('K')) EXPECT_EQ(w.force, k.forced);
    // Private streams run on the shared timeline.
    const std::vector<Written> mine = c->stream.of('A'), theirs = other.stream.of('A');
    ASSERT_EQ(theirs.size(), 2u);
    for (size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i].timestamp, theirs[i].timestamp);
      const short heard = Rtp::Codec::PCMU::decodeSample(mine[i].payload[80]);
      EXPECT_NEAR(heard, k.heardValue ? k.heardValue : 300, 80);
    }
    c->session.reset();
  }
}

TEST(RtpAudioIo, KeysDuringMusicOnHoldReachOnlyNormalCalls) {
  AudioFixture f;
  Call& normal = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  Call& held = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  ConstantSource music(900);
  held.session->setMohSource(&music);
  held.session->setHoldStates(1, 0);
  EXPECT_EQ(held.session->mode(), MusicOnHold);
  EXPECT_EQ(music.resets, 1);
  // A 960-sample key event at 48 kHz is 160 samples for a narrowband call.
  f.io.audioDataSinkWriteDTMF(48000, 5, false, 960);
  f.io.audioDataSinkWriteDTMF(48000, 5, true, 0);
  EXPECT_EQ(normal.stream.count('D'), 2);
  EXPECT_EQ(held.stream.count('D'), 0);
  EXPECT_EQ(held.stream.count('A'), 1);  // the music went on meanwhile
  EXPECT_EQ(normal.stream.of('D')[0].code, 5);

  // Without a source the music stops and so does the private encoder.
  held.session->setMohSource(nullptr);
  EXPECT_EQ(held.session->mode(), Normal);
  f.capture(8000, 100, 2);
  EXPECT_EQ(held.stream.count('A'), 1);  // held: nothing but keep-alives
}

TEST(RtpAudioIo, EnergyMeterWindowsAndDegeneratePeriods) {
  AudioFixture f;
  Call& c = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  // The outgoing meter sees the captured block each payload went out with
  // (80 of every 160 samples here): full scale gives 1.0 at the end of each
  // 2000-sample window, and the level stays between window ends.
  f.capture(8000, -32768, 48);
  EXPECT_EQ(c.session->outgoingAudioEnergy(), 0.0f);
  f.capture(8000, -32768, 2);
  EXPECT_FLOAT_EQ(c.session->outgoingAudioEnergy(), 1.0f);
  f.capture(8000, 0, 48);
  EXPECT_FLOAT_EQ(c.session->outgoingAudioEnergy(), 1.0f);
  f.capture(8000, 0, 2);
  EXPECT_EQ(c.session->outgoingAudioEnergy(), 0.0f);
  // Periods with no whole sample become a one-sample window.
  for (double period : {0.0, -1.0, 1e-9}) {
    c.session->setOutgoingAudioEnergyUpdatePeriod(period);
    f.capture(8000, 16384, 2);
    EXPECT_FLOAT_EQ(c.session->outgoingAudioEnergy(), 0.25f) << period;
  }
}

TEST(RtpAudioIo, QuantizeToAllBandwidths) {
  struct Case {
    double x;
    int32_t expected;
  };
  const Case cases[] = {{0.0, 0}, {1.0, 500}, {0.02, 10}, {0.0001, 0}, {0.00025, 0}, {0.002, 1}, {-0.004, -2}};
  for (const Case& c : cases) EXPECT_EQ(AudioIo::quantizeToAllBandwidths(c.x), c.expected) << c.x;
}

TEST(RtpAudioIo, NoiseSubtractionWarmsUpOnThreeLargestRequests) {
  AudioFixture f;
  Call& c = f.call("PCMU/8000", map({{0, "PCMU/8000"}}));
  for (uint16_t s = 1; s <= 50; ++s) sendPcmu(*c.session, 0, s, s % 2 ? 3000 : -3000);
  f.io.setNoiseSubtraction(true);
  // 160-sample requests, 128-sample frames: whole frames reach 480 on the
  // fourth read; before, every read is silence.
  for (int i = 0; i < 3; ++i) {
    std::vector<short> out = f.play(8000, 160);
    ASSERT_EQ(out.size(), 160u);
    for (short v : out) ASSERT_EQ(v, 0) << i;
  }
  bool sound = false;
  for (int i = 0; i < 10 && !sound; ++i)
    for (short v : f.play(8000, 160)) sound |= v != 0;
  EXPECT_TRUE(sound);
  f.io.setNoiseSubtraction(false);
  std::vector<short> out = f.play(8000, 160);
  EXPECT_EQ(out.size(), 160u);
}


TEST(RtpAudioIoLog, HandleChangesResamplerChangesAndShortReads) {
  kivo::message_loop loop;
  DebugLog log;
  Controller controller;
  AudioIo io(&controller, codecs());
  std::vector<std::unique_ptr<Call>> calls;
  auto add = [&](const char* name, int32_t type, int32_t opusBandwidth) {
    auto c = std::make_unique<Call>();
    Rtp::CodecOptions options;
    options.Opus.Bandwidth = opusBandwidth;
    c->session = io.createSession(&c->owner, {40, 500}, options, name, &c->stream, map({{type, name}}));
    c->session->concludeEarlySession();
    calls.push_back(std::move(c));
  };
  add("PCMU/8000", 0, 16000);
  // Nothing decodes yet: the device's minimum is padded and logged.
  std::vector<short> out(480);
  io.audioDataSourceRead(8000, out.data(), 160, 160, 0);
  add("opus/48000", 103, 48000);
  add("opus/48000", 103, 48000);
  for (uint16_t s = 1; s <= 6; ++s) sendPcmu(*calls[0]->session, 0, s, 1000);
  for (int i = 0; i < 3; ++i) io.audioDataSourceRead(48000, out.data(), 480, 480, 0);
  calls.clear();  // the narrowband call first: the fullband ones keep the handle

  const char* update = "Rtp::AudioIo::updateAudioIoIfNecessary";
  ASSERT_TRUE(platform::pump_run_until([&] { return log.find((std::string(update) + "\nStopping audio I/O.").c_str(), "Session Count").size() == 1; }, 20000));
  EXPECT_EQ(log.find((std::string(update) + "\nAudio I/O reset.").c_str(), "Previous Optimal Bandwidth"),
            (std::vector<std::string>{"Narrowband", "Narrowband"}));
  EXPECT_EQ(log.find((std::string(update) + "\nNo update necessary.").c_str(), "Desired Optimal Bandwidth"),
            (std::vector<std::string>{"Fullband", "Fullband", "Fullband"}));
  EXPECT_EQ(log.find("AudioIo::audioDataReadAccumulate\nNot Enough Data.", "Max Read").front(), "0");
  EXPECT_EQ(log.find("AudioIo::audioDataReadAccumulate\nNot Enough Data.", "Min Size").front(), "160");
  // One converter for the narrowband call on the fullband device.
  EXPECT_EQ(log.find("Rtp::Private::AudioIo::Session::audioDataSourceRead\nResampler change required.",
                     "Required Resampling Ratio"),
            (std::vector<std::string>{"6/1"}));
  EXPECT_EQ(log.find("Rtp::Private::AudioIo::Session::packetSinkWrite\nUpdated decoder for incoming data.",
                     "Incoming Payload Name"),
            (std::vector<std::string>{"PCMU/8000"}));
  const std::vector<std::string> created =
      log.find("Rtp::Private::AudioIo::forceGetDispatcher\nCreated new audio dispatcher.", "Existing Dispatchers");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1], "OPUS/48000/20/0, Fullband\nPCMU/8000/20/0, Narrowband");
}
