// Audio I/O between its threads (also run under ThreadSanitizer): the
// device's capture and render threads through the handle the controller
// holds, the network thread delivering packets, and the engine thread
// changing hold states and sources and letting calls join and leave.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "Rtp_Codec_Basic.h"

using namespace Rtp::Private::AudioIo;

namespace {

class CountingSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override { ++audio; }
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override { ++keys; }
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override { ++keepAlives; }
  std::atomic<int> audio{0}, keys{0}, keepAlives{0};
};

class Tone final : public Rtp::Bridge::IAudioDataSource {
 public:
  int32_t audioDataSourceRead(int32_t, short* s, int32_t count, int32_t, kivo::time::ntp_timestamp) override {
    for (int32_t i = 0; i < count; ++i) s[i] = short((phase_++ % 16) * 1000);
    return count;
  }
  void audioDataSourceReset() override { phase_ = 0; }

 private:
  int phase_ = 0;
};

struct Call {
  SessionOwner owner;
  CountingSink stream;
  kivo::auto_ptr<Session> session;
};

PayloadMap pcmuMap() {
  PayloadMap m;
  m.push_back({0, kivo::string("PCMU/8000")});
  return m;
}

}  // namespace

TEST(RtpAudioIoThreads, DeviceThreadsRunWhileTheEngineChangesCallsAndConferences) {
  Rtp::Bridge::ControllerBase controller;
  AudioIo::CodecInfos codecs;
  codecs.emplace_back(new Rtp::Codec::PCMU::Info);
  AudioIo io(&controller, std::move(codecs));
  Rtp::CodecOptions options;
  Call a, b;
  a.session = io.createSession(&a.owner, {40, 500}, options, "PCMU/8000", &a.stream, pcmuMap());
  b.session = io.createSession(&b.owner, {40, 500}, options, "PCMU/8000", &b.stream, pcmuMap());
  ASSERT_TRUE(a.session && b.session);
  a.session->concludeEarlySession();
  b.session->concludeEarlySession();

  constexpr int blocks = 600;
  std::atomic<int> running{3};
  // The device path uses the current handle under the controller's lock.
  std::thread capture([&] {
    std::vector<short> pcm(80, 1200);
    for (int i = 0; i < blocks; ++i) {
      kivo::critical_section_lock guard(controller.lock());
      if (auto* h = controller.currentHandle()) {
        h->sink()->audioDataSinkWrite(8000, pcm.data(), 80);
        if (i % 50 == 0) h->sink()->audioDataSinkWriteDTMF(8000, 3, i % 100 == 0, 80);
      }
    }
    --running;
  });
  std::thread render([&] {
    std::vector<short> out(80);
    for (int i = 0; i < blocks; ++i) {
      kivo::critical_section_lock guard(controller.lock());
      if (auto* h = controller.currentHandle()) {
        h->source()->audioDataSourceRead(8000, out.data(), 80, 80, kivo::time::to_ntp(kivo::time::now_utc()));
        if (i % 200 == 0) h->source()->audioDataSourceReset();
      }
    }
    --running;
  });
  std::thread network([&] {
    std::vector<uint8_t> payload(160, Rtp::Codec::PCMU::encodeSample(2000));
    for (uint32_t s = 0; s < uint32_t(blocks); ++s)
      a.session->packetSinkWrite(false, 0, s, s * 160, 7, 0, nullptr, 0, nullptr, 0, payload.data(), 160, 0);
    --running;
  });

  // The engine thread: one lock at a time.
  Tone music;
  int round = 0;
  while (running > 0) {
    b.session->setMohSource(round % 2 ? &music : nullptr);
    b.session->setHoldStates(round % 3 == 0, 0);
    a.session->setIncomingAudioEnergyUpdatePeriod(0.01 * (round % 4));
    (void)a.session->incomingAudioEnergy();
    (void)b.session->outgoingAudioEnergy();
    Call c;
    c.session = io.createSession(&c.owner, {40, 500}, options, "PCMU/8000", &c.stream, pcmuMap());
    if (round % 5 == 0) io.setNoiseSubtraction(round % 10 == 0);
    // Conferences form, change and dissolve under the device threads.
    if (c.session) {
      c.session->joinGroup(a.session.get());
      if (kivo::shared_ptr<Session::Group> g = a.session->getGroup()) g->activate(round % 2 == 0);
    }
    if (round % 4 == 1) {
      b.session->joinGroup(a.session.get());
      Session::Group::remove(b.session.get());
    }
    c.session.reset();
    ++round;
  }
  capture.join();
  render.join();
  network.join();
  EXPECT_GT(a.stream.audio.load(), 0);
  // Keys pressed while the conferences churned may all have met moments
  // when the call's group was inactive; one pressed now, outside any
  // group, reaches the call.
  Session::Group::remove(a.session.get());
  {
    std::vector<short> pcm(80, 1200);
    kivo::critical_section_lock guard(controller.lock());
    auto* h = controller.currentHandle();
    ASSERT_NE(h, nullptr);
    h->sink()->audioDataSinkWriteDTMF(8000, 3, true, 80);
    for (int i = 0; i < 10; ++i) h->sink()->audioDataSinkWrite(8000, pcm.data(), 80);
  }
  EXPECT_GT(a.stream.keys.load(), 0);
  a.session.reset();
  b.session.reset();
  EXPECT_EQ(io.sessionCount(), 0);
  EXPECT_FALSE(io.hasHandle());
}
