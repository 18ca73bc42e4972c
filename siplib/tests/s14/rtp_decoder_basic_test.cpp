// The basic audio decoder over a stand-in codec whose payload is raw 16-bit
// samples: new streams, concealment, comfort noise and the stretching and
// shortening of quiet frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Rtp_DecoderBasic.h"
#include "platform/clock.h"

using Rtp::Private::AudioIo::DecoderBasic;
using Rtp::Private::AudioIo::DecoderOwner;

namespace {

class RawCodec final : public Rtp::Bridge::IAudioDecoder {
 public:
  int samplesInPayload(const uint8_t*, int32_t length) override { return length / 2; }
  bool conceal(short* pcm, int32_t count) override {
    ++conceals;
    if (!canConceal) return false;
    for (int32_t i = 0; i < count; ++i) pcm[i] = 1111;
    return true;
  }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override { std::memcpy(pcm, payload, size_t(length / 2) * 2); }
  bool canConceal = true;
  int conceals = 0;
};

struct DecoderFixture {
  platform::scoped_virtual_time vt;
  DecoderOwner owner;
  RawCodec* codec = new RawCodec;
  DecoderBasic decoder{&owner, 8000, 8000, {40, 500}, kivo::auto_ptr<Rtp::Bridge::IAudioDecoder>(codec)};
  uint32_t ssrc = 0x1234;

  void send(uint16_t seq, short value, int32_t samples = 160) {
    std::vector<short> pcm(size_t(samples), value);
    decoder.packetSinkWrite(seq, uint32_t(seq) * uint32_t(samples), ssrc, reinterpret_cast<const uint8_t*>(pcm.data()),
                            samples * 2, 0);
  }
  std::vector<short> read(int32_t count, int32_t minimum) {
    std::vector<short> out(size_t(count), -1);
    const int32_t n = decoder.audioDataSourceRead(8000, out.data(), count, minimum, kivo::time::to_ntp(kivo::time::now_utc()));
    out.resize(size_t(n));
    return out;
  }
};

}  // namespace

TEST(RtpDecoderBasic, NewSourceResetsTheBufferAndReplacesTheLossWindow) {
  DecoderFixture f;
  for (uint16_t s = 1; s <= 3; ++s) f.send(s, 1000);
  ASSERT_TRUE(f.owner.lossWindow);
  EXPECT_EQ(f.owner.lossWindow->ssrc, 0x1234u);
  EXPECT_EQ(f.owner.lossWindow->packet_ms, 20);
  const Rtp::Rtcp::LossDiscardWindow* first = f.owner.lossWindow.get();
  EXPECT_EQ(f.decoder.jitterBuffer().heldCount(), 3);
  f.ssrc = 0x5678;
  f.send(100, 1000);  // same packet size, new source
  EXPECT_EQ(f.decoder.jitterBuffer().heldCount(), 1);
  EXPECT_NE(f.owner.lossWindow.get(), first);
  EXPECT_EQ(f.owner.lossWindow->ssrc, 0x5678u);
  f.send(101, 1000, 320);  // new packet size
  EXPECT_EQ(f.decoder.jitterBuffer().heldCount(), 1);
  EXPECT_EQ(f.owner.lossWindow->packet_ms, 40);
}

TEST(RtpDecoderBasic, ComfortNoiseWhileFillingThenShortReadsAfterTheMinimum) {
  DecoderFixture f;
  // Nothing decoded yet and the buffer filling: 10 ms pieces of faint noise.
  std::vector<short> out = f.read(200, 200);
  ASSERT_EQ(out.size(), 200u);
  int nonZero = 0;
  for (short v : out) {
    EXPECT_LE(std::abs(int(v)), 20);
    nonZero += v != 0;
  }
  EXPECT_GT(nonZero, 50);
  EXPECT_EQ(f.codec->conceals, 0);
  // A read stops once it has its minimum and nothing more can be fetched:
  // the 40 samples left of the last piece, then nothing with a minimum of 0.
  EXPECT_EQ(f.read(80, 0).size(), 40u);
  EXPECT_EQ(f.read(80, 0).size(), 0u);
  // Below the minimum it makes another piece.
  EXPECT_EQ(f.read(200, 30).size(), 80u);
}

TEST(RtpDecoderBasic, PlaysInOrderAndConcealsALoss) {
  DecoderFixture f;
  f.decoder.audioDataSourceReset();
  for (uint16_t s = 1; s <= 8; ++s) {
    if (s != 7) f.send(s, short(1000 + s));
  }
  std::vector<short> out = f.read(160 * 6, 160 * 6);
  ASSERT_EQ(out.size(), 960u);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(out[size_t(160 * k + 80)], 1001 + k) << k;
  EXPECT_EQ(f.codec->conceals, 0);
  out = f.read(320, 320);  // 7 is missing: concealed, then 8
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(f.codec->conceals, 1);
  EXPECT_EQ(out[80], 1111);
  EXPECT_EQ(out[240], 1008);
  EXPECT_EQ(f.owner.lossWindow->slot(7 + 0x10000 - f.owner.lossWindow->window_base), uint32_t(Rtp::Rtcp::FateLost));
}

TEST(RtpDecoderBasic, QuietFramesStretchBelowAndShortenAboveTheOptimum) {
  DecoderFixture f;
  // Seven packets (1120 TU) start playout in range; from the third get the
  // span is below the optimum's lower third (827 TU).
  for (uint16_t s = 1; s <= 7; ++s) f.send(s, s == 7 ? 5000 : 100);
  std::vector<short> out = f.read(160 * 2, 160 * 2);
  ASSERT_EQ(out.size(), 320u);
  EXPECT_EQ(out[319], 100);
  // Quiet frame 3 comes out twice as long, fading out into silence; quiet
  // frames after a stretch are silence, also doubled.
  out = f.read(320 * 4, 320 * 4);
  ASSERT_EQ(out.size(), 1280u);
  EXPECT_EQ(out[0], 100);
  EXPECT_GT(out[80], 0);
  EXPECT_LT(out[80], 100);
  for (size_t i = 160; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  // The loud frame after them starts with a fade-in over 40 samples (5 ms).
  std::vector<short> loud = f.read(160, 160);
  ASSERT_EQ(loud.size(), 160u);
  EXPECT_EQ(loud[0], 5000 * 819 / 32768);
  EXPECT_EQ(loud[39], 5000 * 40 * 819 / 32768);
  EXPECT_EQ(loud[40], 5000);
  EXPECT_EQ(loud[159], 5000);

  // Above the optimum: the third quiet frame in a row plays at a quarter.
  DecoderFixture g;
  for (uint16_t s = 1; s <= 20; ++s) g.send(s, 50);  // 3200 TU > 1240 + 413
  for (int k = 0; k < 2; ++k) ASSERT_EQ(g.read(160, 160).size(), 160u);
  EXPECT_EQ(g.decoder.jitterBuffer().heldCount(), 18);
  // From the third on each frame gives 40 samples: four packets for 160.
  ASSERT_EQ(g.read(160, 160).size(), 160u);
  EXPECT_EQ(g.decoder.jitterBuffer().heldCount(), 14);
}

TEST(RtpDecoderBasic, SequenceWrapKeepsPlayingInOrder) {
  DecoderFixture f;
  const uint16_t seqs[] = {65532, 65533, 65534, 65535, 0, 1, 2, 3};
  short v = 2000;
  for (uint16_t s : seqs) {
    std::vector<short> pcm(160, v++);
    f.decoder.packetSinkWrite(s, 1000 + uint32_t(v) * 160, f.ssrc, reinterpret_cast<const uint8_t*>(pcm.data()), 320, 0);
  }
  EXPECT_EQ(f.decoder.jitterBuffer().heldCount(), 8);
  std::vector<short> out = f.read(160 * 8, 160 * 8);
  ASSERT_EQ(out.size(), 1280u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[size_t(160 * k)], 2000 + k) << k;
  EXPECT_EQ(f.codec->conceals, 0);
}
