// The decoder between a network thread that puts and a render thread that
// reads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Rtp_DecoderBasic.h"

using Rtp::Private::AudioIo::DecoderBasic;
using Rtp::Private::AudioIo::DecoderOwner;

namespace {

class RawSamples final : public Rtp::Bridge::IAudioDecoder {
 public:
  int samplesInPayload(const uint8_t*, int32_t length) override { return length / 2; }
  bool conceal(short*, int32_t) override { return false; }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override { std::memcpy(pcm, payload, size_t(length / 2) * 2); }
};

}  // namespace

TEST(RtpDecoderBasic, NetworkThreadPutsWhileRenderThreadReads) {
  // The audio session's lock serialises the two faces; the decoder's own
  // publications take the owner's lock.
  DecoderOwner owner;
  DecoderBasic decoder(&owner, 8000, 8000, {40, 500}, kivo::auto_ptr<Rtp::Bridge::IAudioDecoder>(new RawSamples));
  std::mutex session;
  std::atomic<bool> done{false};
  std::thread network([&] {
    std::vector<short> pcm(160, 500);
    for (uint32_t s = 0; s < 3000; ++s) {
      std::lock_guard<std::mutex> hold(session);
      decoder.packetSinkWrite(uint16_t(s), s * 160, 7, reinterpret_cast<const uint8_t*>(pcm.data()), 320, 0);
    }
    done = true;
  });
  std::vector<short> out(160);
  int64_t delivered = 0;
  while (!done) {
    std::lock_guard<std::mutex> hold(session);
    delivered += decoder.audioDataSourceRead(8000, out.data(), 160, 0, kivo::time::to_ntp(kivo::time::now_utc()));
  }
  network.join();
  for (int i = 0; i < 4000; ++i) {
    delivered += decoder.audioDataSourceRead(8000, out.data(), 160, 0, kivo::time::to_ntp(kivo::time::now_utc()));
  }
  kivo::critical_section_lock hold(owner.lock);
  EXPECT_GT(owner.fetchesWithPacket, 0u);
  EXPECT_LE(owner.fetchesWithPacket, 3000u);
  EXPECT_GT(delivered, 0);
}
