// Loss concealment: block sizes, the output delay, pitch estimation, the
// length of substitute audio and the fade back into decoded speech.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RtpPacketLossConcealer.h"

using Rtp::Codec::PacketLossConcealer;

namespace {

// A periodic tone-like wave with the given period in samples.
std::vector<int16_t> periodic(int32_t count, int32_t period, int32_t start = 0) {
  std::vector<int16_t> out(count);
  for (int32_t i = 0; i < count; ++i) {
    const double phase = 2 * M_PI * (start + i) / period;
    out[i] = static_cast<int16_t>(8000 * std::sin(phase) + 3000 * std::sin(2 * phase + 0.5));
  }
  return out;
}

double energy(const int16_t* p, int32_t n) {
  double e = 0;
  for (int32_t i = 0; i < n; ++i) e += double(p[i]) * p[i];
  return e;
}

}  // namespace

TEST(PacketLossConcealer, BlockSizes) {
  PacketLossConcealer plc(8000);
  std::vector<int16_t> out(160, 1234);
  EXPECT_FALSE(plc.conceal(out.data(), 100));
  for (int16_t v : out) ASSERT_EQ(v, 1234);
  EXPECT_TRUE(plc.conceal(out.data(), 160));
  std::vector<int16_t> odd(50, 77);
  plc.addToHistory(odd.data(), 50);
  for (int16_t v : odd) ASSERT_EQ(v, 77);
}

TEST(PacketLossConcealer, DecodedAudioIsDelayed) {
  for (int32_t rate : {8000, 16000}) {
    PacketLossConcealer plc(rate);
    const int32_t f = rate / 100, v = rate / 264;
    EXPECT_EQ(plc.delay(), rate == 8000 ? 30 : 60);
    const std::vector<int16_t> input = periodic(5 * f, 57);
    std::vector<int16_t> output = input;
    plc.addToHistory(output.data(), 5 * f);
    for (int32_t i = 0; i < v; ++i) ASSERT_EQ(output[i], 0) << rate << " " << i;
    for (int32_t i = v; i < 5 * f; ++i) ASSERT_EQ(output[i], input[i - v]) << rate << " " << i;
  }
}

TEST(PacketLossConcealer, PitchFound) {
  struct row {
    int32_t rate, period;
  } rows[] = {{8000, 50}, {8000, 73}, {8000, 110}, {16000, 100}, {16000, 200}};
  for (const row& r : rows) {
    PacketLossConcealer plc(r.rate);
    const int32_t f = r.rate / 100;
    std::vector<int16_t> speech = periodic(6 * f, r.period);
    plc.addToHistory(speech.data(), 6 * f);
    std::vector<int16_t> lost(f);
    ASSERT_TRUE(plc.conceal(lost.data(), f));
    EXPECT_NEAR(plc.pitch(), r.period, 1) << r.rate << " " << r.period;
  }
  // Silence scores every candidate alike; the latest wins: the smallest pitch.
  PacketLossConcealer silent(8000);
  std::vector<int16_t> block(80);
  silent.conceal(block.data(), 80);
  EXPECT_EQ(silent.pitch(), 40);
  EXPECT_EQ(silent.minPitch(), 40);
  EXPECT_EQ(silent.maxPitch(), 121);
}

TEST(PacketLossConcealer, SixBlocksOfSubstituteThenSilence) {
  PacketLossConcealer plc(8000);
  std::vector<int16_t> speech = periodic(480, 64);
  plc.addToHistory(speech.data(), 480);
  std::vector<int16_t> lost(7 * 80);
  ASSERT_TRUE(plc.conceal(lost.data(), 7 * 80));
  // Output is delayed by 30 samples: block k of substitute audio occupies
  // [30 + 80k, 110 + 80k).
  for (int32_t k = 0; k < 6; ++k) {
    const int32_t from = 30 + 80 * k, to = std::min(from + 80, 7 * 80);
    EXPECT_GT(energy(lost.data() + from, to - from), 0) << k;
  }
  for (int32_t i = 30 + 6 * 80; i < 7 * 80; ++i) ASSERT_EQ(lost[i], 0) << i;
  // The attenuation grows: the fifth block is quieter than the second.
  EXPECT_LT(energy(lost.data() + 30 + 4 * 80, 80), energy(lost.data() + 30 + 80, 80));
}

TEST(PacketLossConcealer, SubstituteContinuesThePeriod) {
  PacketLossConcealer plc(8000);
  const int32_t period = 64;
  std::vector<int16_t> speech = periodic(480, period);
  plc.addToHistory(speech.data(), 480);
  std::vector<int16_t> lost(80);
  plc.conceal(lost.data(), 80);
  // The first substitute block (after the 30 delayed good samples and the
  // reworked tail) repeats the last period of the input.
  const std::vector<int16_t> expected = periodic(80, period, 480);
  for (int32_t i = 30 + period / 4; i < 80; ++i) EXPECT_NEAR(lost[i], expected[i - 30], 2) << i;
}

TEST(PacketLossConcealer, ReturnCrossFade) {
  struct row {
    int32_t lostBlocks;
    int32_t fadeLength;  // with pitch 64: O = 16, plus 32 per further lost block, at most 80
  } rows[] = {{1, 16}, {3, 80}, {2, 48}};
  for (const row& r : rows) {
    PacketLossConcealer plc(8000);
    std::vector<int16_t> speech = periodic(480, 64);
    plc.addToHistory(speech.data(), 480);
    std::vector<int16_t> lost(80 * r.lostBlocks);
    plc.conceal(lost.data(), 80 * r.lostBlocks);
    ASSERT_EQ(plc.pitch(), 64);
    // Good audio of constant value shows the fade: sample i of the block is
    // substitute * (1 - w) * g + 10000 * w, and exactly 10000 after the fade.
    std::vector<int16_t> good(160, 10000);
    plc.addToHistory(good.data(), 160);
    // The block comes out 30 samples later: its sample i is at 30 + i.
    for (int32_t i = r.fadeLength; i < 80; ++i) ASSERT_EQ(good[30 + i], 10000) << r.lostBlocks << " " << i;
    EXPECT_NE(good[30 + r.fadeLength - 2], 10000) << r.lostBlocks;
  }
}

// Against libspandsp's concealer of the same family on one loss pattern: a
// voiced signal, then 40 ms lost. Both find the same pitch, and the level of
// the first 30 ms of substitute audio agrees within 3 dB. In the fourth
// 10 ms ours is up to 5 dB louder: it attenuates by 0.2 per lost block from
// the second on, the reference continuously from 10 ms on.
#include <spandsp/telephony.h>
#include <spandsp/plc.h>

TEST(PacketLossConcealer, AgreesWithTheReferenceConcealer) {
  for (const int32_t period : {57, 73, 96, 118}) {
    SCOPED_TRACE(period);
    const std::vector<int16_t> voiced = periodic(8000, period);
    PacketLossConcealer ours(8000);
    plc_state_t* reference = plc_init(nullptr);
    std::vector<int16_t> a(voiced.begin(), voiced.begin() + 4000), b = a;
    ours.addToHistory(a.data(), 4000);
    plc_rx(reference, b.data(), 4000);
    std::vector<int16_t> lostOurs(320), lostReference(320);
    ASSERT_TRUE(ours.conceal(lostOurs.data(), 320));
    plc_fillin(reference, lostReference.data(), 320);
    EXPECT_NEAR(ours.pitch(), reference->pitch, 1);
    EXPECT_NEAR(ours.pitch(), period, 1);
    // Our output runs 30 samples late: compare what each made of the loss.
    std::vector<int16_t> tail(80);
    std::copy(voiced.begin() + 4000, voiced.begin() + 4080, tail.begin());
    ours.addToHistory(tail.data(), 80);
    std::vector<int16_t> oursAligned(lostOurs.begin() + 30, lostOurs.end());
    oursAligned.insert(oursAligned.end(), tail.begin(), tail.begin() + 30);
    for (int32_t block = 0; block < 4; ++block) {
      const double e1 = energy(oursAligned.data() + 80 * block, 80);
      const double e2 = energy(lostReference.data() + 80 * block, 80);
      if (block < 3) EXPECT_NEAR(10 * std::log10(e1 / e2), 0.0, 3.0) << "block " << block;
      else EXPECT_NEAR(10 * std::log10(e1 / e2), 2.5, 2.5) << "block " << block;
    }
    plc_free(reference);
  }
}
