// The G.722 codec against libspandsp's encoder and decoder on sox-made tones
// and noise, the rate modes, the calling conventions and arbitrary bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include "kivo_dsp_g722.h"
#include "dsp_support.h"

namespace g722 = kivo::dsp::g722;
using dsp_test::sox_samples;

namespace {

std::vector<uint8_t> our_encode(const std::vector<int16_t>& pcm) {
  g722::state s;
  g722::reset_encoder(s);
  std::vector<uint8_t> out(pcm.size() / 2);
  // Uneven chunks: the state carries everything across calls.
  size_t done = 0, w = 0, chunk = 1;
  while (done < pcm.size()) {
    size_t n = std::min(pcm.size() - done, chunk * 2);
    w += g722::encode(s, pcm.data() + done, n, out.data() + w);
    done += n;
    chunk = chunk % 97 + 13;
  }
  EXPECT_EQ(w, out.size());
  return out;
}

std::vector<uint8_t> ref_encode(const std::vector<int16_t>& pcm) {
  g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
  std::vector<uint8_t> out(pcm.size() / 2);
  int n = g722_encode(s, out.data(), pcm.data(), int(pcm.size()));
  g722_encode_free(s);
  out.resize(size_t(n));
  return out;
}

std::vector<int16_t> our_decode(const std::vector<uint8_t>& bytes, int mode) {
  g722::state s;
  g722::reset_decoder(s);
  std::vector<int16_t> out(bytes.size() * 2);
  size_t w = 0;
  for (size_t done = 0; done < bytes.size(); done += 160) {
    size_t n = std::min<size_t>(160, bytes.size() - done);
    w += g722::decode(s, bytes.data() + done, n, out.data() + w, mode);
  }
  EXPECT_EQ(w, out.size());
  return out;
}

// libspandsp takes 56 and 48 kbit/s codes right-aligned in the byte.
std::vector<int16_t> ref_decode(const std::vector<uint8_t>& bytes, int mode) {
  static const int rates[] = {0, 64000, 56000, 48000};
  g722_decode_state_t* s = g722_decode_init(nullptr, rates[mode], 0);
  std::vector<uint8_t> in(bytes);
  for (auto& b : in) b = uint8_t(b >> (mode - 1));
  std::vector<int16_t> out(bytes.size() * 2);
  int n = g722_decode(s, out.data(), in.data(), int(in.size()));
  g722_decode_free(s);
  out.resize(size_t(n));
  return out;
}

struct signal_case {
  const char* name;
  const char* synth;  // sox synth effect arguments
  bool over_range;    // drives a sub-band sample beyond 15 bits
};

// Samples that differ other than by our saturating where the reference wrapped.
size_t count_unexplained(const std::vector<int16_t>& ours, const std::vector<int16_t>& theirs) {
  size_t bad = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    bool wrapped = (ours[i] == 32767 && theirs[i] < 0) || (ours[i] == -32768 && theirs[i] >= 0);
    if (!wrapped) ++bad;
  }
  return bad;
}

const signal_case signals[] = {
    {"tone_440", "synth 2 sine 440 vol 0.5", false},
    {"tone_3000_full", "synth 1 sine 3000", false},
    {"tone_7000", "synth 1 sine 7000 vol 0.8", false},
    {"sweep", "synth 2 sine 50-7900 vol 0.7", false},
    {"sweep_full", "synth 2 sine 50-7900", false},
    {"white_noise", "synth 2 whitenoise vol 0.7", false},
    {"pink_noise", "synth 1 pinknoise", false},
    {"square_clipping", "synth 1 square 300 vol 1.0 gain 6", true},
    {"tone_quiet", "synth 1 sine 1000 vol 0.001", false},
};

class g722_signals : public ::testing::TestWithParam<signal_case> {};

// Index of the first sample pair whose filtered sub-band sample leaves the
// 15-bit range: we limit it there, the reference keeps the wider value, so
// bytes from there on may differ. The size when there is none.
size_t first_out_of_range_pair(const std::vector<int16_t>& pcm) {
  static const int h[24] = {3,    -11, -11,  53,   12,  -156, 32,  362, -210, -805, 951, 3876,
                            3876, 951, -805, -210, 362, 32,   -156, 12, 53,   -11,  -11, 3};
  for (size_t k = 0; k < pcm.size() / 2; ++k) {
    int even = 0, odd = 0;
    for (int i = 0; i < 24; ++i) {
      long at = long(2 * k + 1) - i;
      int x = at >= 0 ? pcm[size_t(at)] : 0;
      (i % 2 ? odd : even) += x * h[i];
    }
    for (int v : {(even + odd) >> 14, (even - odd) >> 14})
      if (v < -16384 || v > 16383) return k;
  }
  return pcm.size() / 2;
}

TEST_P(g722_signals, encoder_bytes_match_the_reference) {
  auto pcm = sox_samples(16000, GetParam().synth);
  ASSERT_GT(pcm.size(), 1000u);
  auto ours = our_encode(pcm);
  auto theirs = ref_encode(pcm);
  ASSERT_EQ(ours.size(), theirs.size());
  size_t first = 0;
  while (first < ours.size() && ours[first] == theirs[first]) ++first;
  EXPECT_EQ(first < ours.size(), GetParam().over_range) << "first differing byte " << first;
  // Where they differ, the reference has let a sub-band sample through unlimited.
  EXPECT_GE(first, first_out_of_range_pair(pcm));
}

// The decoders agree sample for sample, except where the synthesis filter
// overflows: we saturate, the reference wraps around to the other sign.
TEST_P(g722_signals, decoder_matches_the_reference_in_every_mode) {
  auto bytes = ref_encode(sox_samples(16000, GetParam().synth));
  for (int mode = 1; mode <= 3; ++mode) {
    auto ours = our_decode(bytes, mode);
    auto theirs = ref_decode(bytes, mode);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(count_unexplained(ours, theirs), 0u) << "mode " << mode;
  }
}

INSTANTIATE_TEST_SUITE_P(sox, g722_signals, ::testing::ValuesIn(signals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(g722, random_bytes_decode_like_the_reference_in_every_mode) {
  std::mt19937 rng(722);
  std::vector<uint8_t> bytes(40000);
  for (auto& b : bytes) b = uint8_t(rng());
  for (int mode = 1; mode <= 3; ++mode) {
    auto ours = our_decode(bytes, mode);
    auto theirs = ref_decode(bytes, mode);
    EXPECT_EQ(count_unexplained(ours, theirs), 0u) << mode;
    EXPECT_NE(ours, theirs) << "random codes overflow the synthesis filter";
  }
}

TEST(g722, mode_zero_acts_as_one_and_unknown_modes_as_three) {
  std::mt19937 rng(9);
  std::vector<uint8_t> bytes(2000);
  for (auto& b : bytes) b = uint8_t(rng());
  auto m1 = our_decode(bytes, 1), m3 = our_decode(bytes, 3);
  EXPECT_NE(m1, m3);
  EXPECT_EQ(our_decode(bytes, 0), m1);
  for (int m : {4, -1, 255, 1 << 30}) EXPECT_EQ(our_decode(bytes, m), m3) << m;
}

TEST(g722, lengths_odd_sample_and_empty_calls) {
  std::vector<int16_t> pcm(321);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(8000 * std::sin(double(i) * 0.3));
  g722::state s;
  g722::reset_encoder(s);
  std::vector<uint8_t> out(200, 0xAA);
  EXPECT_EQ(g722::encode(s, pcm.data(), 0, out.data()), 0u);
  EXPECT_EQ(g722::encode(s, pcm.data(), 1, out.data()), 0u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(g722::encode(s, pcm.data(), 321, out.data()), 160u);
  EXPECT_EQ(out[160], 0xAA);
  g722::state d;
  g722::reset_decoder(d);
  std::vector<int16_t> back(330, 7);
  EXPECT_EQ(g722::decode(d, out.data(), 0, back.data(), 1), 0u);
  EXPECT_EQ(back[0], 7);
  EXPECT_EQ(g722::decode(d, out.data(), 160, back.data(), 1), 320u);
  EXPECT_EQ(back[320], 7);
}

TEST(g722, reset_values_and_priming) {
  g722::state s;
  EXPECT_EQ(s.detl, 0);
  EXPECT_EQ(s.tx_primed, 0);
  s.tx_delay[5] = 99;
  s.nbl = 1234;
  g722::reset_encoder(s);
  EXPECT_EQ(s.detl, 32);
  EXPECT_EQ(s.deth, 8);
  EXPECT_EQ(s.nbl, 0);
  EXPECT_EQ(s.tx_delay[5], 99);  // cleared on first use, not by the reset
  std::vector<int16_t> pcm(40, 1000);
  std::vector<uint8_t> a(20), b(20);
  g722::encode(s, pcm.data(), pcm.size(), a.data());
  EXPECT_EQ(s.tx_primed, 1);
  // A second reset primes again: the same input gives the same bytes.
  g722::reset_encoder(s);
  EXPECT_EQ(s.tx_primed, 0);
  g722::encode(s, pcm.data(), pcm.size(), b.data());
  EXPECT_EQ(a, b);
  // Without a reset the adaptation carries on and the bytes change.
  g722::encode(s, pcm.data(), pcm.size(), b.data());
  EXPECT_NE(a, b);
}

// Modes 2 and 3 reconstruct from fewer bits but adapt exactly as mode 1:
// bytes differing only in their dropped bits decode alike, and the state
// after decoding is the same in every mode.
TEST(g722, narrower_modes_adapt_from_the_upper_four_bits) {
  std::mt19937 rng(56);
  std::vector<uint8_t> bytes(500);
  for (auto& b : bytes) b = uint8_t(rng());
  std::vector<uint8_t> low_cleared(bytes);
  for (auto& b : low_cleared) b &= 0xFC;
  EXPECT_EQ(our_decode(bytes, 3), our_decode(low_cleared, 3));
  EXPECT_NE(our_decode(bytes, 2), our_decode(low_cleared, 2));
  g722::state s[3];
  std::vector<int16_t> out(1000);
  for (int m = 0; m < 3; ++m) {
    g722::reset_decoder(s[m]);
    g722::decode(s[m], bytes.data(), bytes.size(), out.data(), m + 1);
  }
  for (int m = 1; m < 3; ++m) {
    EXPECT_EQ(s[m].detl, s[0].detl);
    EXPECT_EQ(s[m].nbl, s[0].nbl);
    EXPECT_EQ(s[m].sl, s[0].sl);
    EXPECT_EQ(s[m].sh, s[0].sh);
  }
}

// An external decoder reads our stream back with a good signal-to-noise ratio.
TEST(g722, ffmpeg_decodes_our_stream) {
  auto pcm = sox_samples(16000, "synth 2 sine 1000 vol 0.5");
  auto bytes = our_encode(pcm);
  auto back = dsp_test::ffmpeg_decode_g722(bytes);
  ASSERT_GE(back.size(), pcm.size() - 64);
  // The codec delays by the two filters' 23 samples; find the best alignment.
  double best = -1e9;
  for (size_t lag = 0; lag < 64; ++lag) {
    double sig = 0, err = 0;
    for (size_t i = 1000; i + lag < back.size() && i < pcm.size() - 64; ++i) {
      double e = double(back[i + lag]) - pcm[i];
      sig += double(pcm[i]) * pcm[i];
      err += e * e;
    }
    best = std::max(best, 10 * std::log10(sig / std::max(err, 1.0)));
  }
  EXPECT_GT(best, 30.0);
}

}  // namespace
