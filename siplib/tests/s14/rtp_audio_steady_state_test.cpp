// Device callbacks of audio I/O in steady state allocate nothing: every
// buffer only grows, converters stay while their ratio does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_AudioBridge.h"
#include "Rtp_Codec_Basic.h"

// Counts heap allocations made by this thread while counting is on. The
// replacement covers every unaligned form of new and delete, because it
// applies to the whole test executable.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static thread_local long t_allocations = 0;
static thread_local bool t_counting = false;
void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace Rtp::Private::AudioIo;

namespace {

class NullSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override { ++packets; }
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
  int packets = 0;
};

class Music final : public Rtp::Bridge::IAudioDataSource {
 public:
  int32_t audioDataSourceRead(int32_t, short* s, int32_t count, int32_t, kivo::time::ntp_timestamp) override {
    std::fill_n(s, count, short(700));
    return count;
  }
  void audioDataSourceReset() override {}
};

}  // namespace

TEST(RtpAudioIoSteadyState, DeviceCallbacksAllocateNothing) {
  // A 48 kHz device with a narrowband call (capture and decoder
  // resamplers), a call on music on hold and noise subtraction on.
  AudioIo::CodecInfos codecs;
  codecs.emplace_back(new Rtp::Codec::PCMU::Info);
  AudioIo io(nullptr, std::move(codecs));
  Rtp::CodecOptions options;
  PayloadMap map;
  map.push_back({0, kivo::string("PCMU/8000")});
  SessionOwner talkOwner, heldOwner;
  NullSink talkSink, heldSink;
  kivo::auto_ptr<Session> talk = io.createSession(&talkOwner, {40, 500}, options, "PCMU/8000", &talkSink, map);
  kivo::auto_ptr<Session> held = io.createSession(&heldOwner, {40, 500}, options, "PCMU/8000", &heldSink, map);
  talk->concludeEarlySession();
  held->concludeEarlySession();
  Music music;
  held->setMohSource(&music);
  held->setHoldStates(1, 0);
  io.setNoiseSubtraction(true);

  std::vector<short> mic(480, 900), out(480);
  std::vector<uint8_t> payload(160, Rtp::Codec::PCMU::encodeSample(3000));
  // The decoder's device-jitter estimator keeps 10 s of read stamps: the
  // steady state begins once that history is full. Reads are stamped in
  // device time, 10 ms apart.
  const int64_t start = kivo::time::now_utc();
  long steady = 0;
  for (int block = 0; block < 1300; ++block) {
    if (block % 2 == 0) {  // a packet every 20 ms
      const uint32_t seq = uint32_t(block / 2);
      talk->packetSinkWrite(false, 0, seq, seq * 160, 9, 0, nullptr, 0, nullptr, 0, payload.data(), 160, 0);
    }
    t_allocations = 0;
    t_counting = true;
    io.audioDataSinkWrite(48000, mic.data(), 480);
    io.audioDataSourceRead(48000, out.data(), 480, 480, kivo::time::to_ntp(start + int64_t(block) * 10000));
    t_counting = false;
    if (block >= 1100) steady += t_allocations;
  }
  EXPECT_EQ(steady, 0);
  EXPECT_GT(talkSink.packets, 600);
  EXPECT_GT(heldSink.packets, 600);
}
