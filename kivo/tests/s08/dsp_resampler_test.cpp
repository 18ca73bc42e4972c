// The sample-rate converter: choice of stages, stage geometry, the length
// formulas, delivery across calls, sample formats and filter quality.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "dsp_support.h"
#include "kivo_dsp_resampler.h"
#include "kivo_math_ratio.h"
#include "kivo_string.h"

using kivo::dsp::sample_rate_converter;
using kivo::dsp::src_core_optimized;
using kivo::dsp::src_multi_stage_core;
using kivo::math::ratio;
using single = sample_rate_converter::src<src_core_optimized>;
using chain = sample_rate_converter::src<src_multi_stage_core>;

namespace {

std::string text(ratio r) {
  kivo::string s;
  r.to_string(s);
  return std::string(s.data(), size_t(s.length()));
}

TEST(ratio, reduces_and_prints) {
  struct row {
    int n, d;
    const char* text;
  } rows[] = {{44100, 48000, "147/160"}, {48000, 16000, "3/1"}, {7, 5, "7/5"},
              {-4, 6, "-2/3"},         {0, 5, "0/1"},         {0, 0, "0/0"}};
  for (const auto& r : rows) EXPECT_EQ(text(ratio(r.n, r.d)), r.text) << r.n << "/" << r.d;
  EXPECT_EQ(ratio(2, 4), ratio(1, 2));
  EXPECT_FALSE(ratio(1, 2) == ratio(2, 1));
}

// Every ratio with terms up to 9 runs in one stage of that ratio; the listed
// larger ones run as chains whose stages multiply to the ratio; everything
// else passes through reporting 1/1.
TEST(sample_rate_converter, chooses_single_stage_chain_or_pass_through) {
  for (int p = 1; p <= 9; ++p)
    for (int q = 1; q <= 9; ++q) {
      auto c = sample_rate_converter::create(ratio(p, q));
      EXPECT_EQ(c->ratio(), ratio(p, q));
      if (ratio(p, q) == ratio(1, 1)) EXPECT_EQ(&c.get(), &sample_rate_converter::one_to_one());
      else EXPECT_NE(dynamic_cast<single*>(&c.get()), nullptr) << p << "/" << q;
    }
  const int chained[][2] = {{1, 24},    {20, 441},  {147, 2560}, {1, 16},    {1, 12},    {40, 441},
                            {147, 1280}, {80, 441}, {147, 640},  {40, 147},  {441, 1280}, {160, 441},
                            {147, 320}, {80, 147},  {441, 640},  {320, 441}, {147, 160}, {160, 147},
                            {441, 320}, {640, 441}, {147, 80},   {320, 147}, {441, 160}, {1280, 441},
                            {147, 40},  {640, 147}, {441, 80},   {1280, 147}, {441, 40},  {12, 1},
                            {16, 1},    {2560, 147}, {441, 20},  {24, 1}};
  EXPECT_EQ(std::size(chained), 34u);
  for (const auto& r : chained) {
    auto c = sample_rate_converter::create(ratio(r[0], r[1]));
    auto* ch = dynamic_cast<chain*>(&c.get());
    ASSERT_NE(ch, nullptr) << r[0] << "/" << r[1];
    EXPECT_EQ(ch->ratio(), ratio(r[0], r[1]));
    int64_t num = 1, den = 1;
    for (const auto& s : ch->core().stages()) {
      EXPECT_LE(std::max(s.ratio().numerator, s.ratio().denominator), 9);
      num *= s.ratio().numerator;
      den *= s.ratio().denominator;
    }
    EXPECT_EQ(ratio(int32_t(num / std::gcd(num, den)), int32_t(den / std::gcd(num, den))), ratio(r[0], r[1]));
  }
  for (auto r : {ratio(1, 1), ratio(13, 10), ratio(10, 1), ratio(441, 481), ratio(0, 1), ratio(-3, 2)}) {
    auto c = sample_rate_converter::create(r);
    EXPECT_EQ(&c.get(), &sample_rate_converter::one_to_one()) << text(r);
    EXPECT_EQ(c->ratio(), ratio(1, 1));
  }
  // 48 kHz to 44.1 kHz: three stages in the listed order.
  auto c = sample_rate_converter::create(ratio(44100, 48000));
  const auto& st = dynamic_cast<chain&>(c.get()).core().stages();
  ASSERT_EQ(st.count(), 3);
  EXPECT_EQ(st[0].ratio(), ratio(7, 5));
  EXPECT_EQ(st[1].ratio(), ratio(3, 4));
  EXPECT_EQ(st[2].ratio(), ratio(7, 8));
}

TEST(sample_rate_converter, stage_geometry_and_prototype) {
  src_core_optimized s(ratio(3, 2));
  EXPECT_EQ(s.taps(), 24);
  EXPECT_EQ(s.ring_size(), 32);
  EXPECT_EQ(s.output_slots(), 2);
  struct row {
    int p, q, d, r, c;
  } rows[] = {{1, 2, 48, 64, 1}, {2, 1, 24, 32, 2}, {7, 8, 28, 32, 1}, {9, 8, 24, 32, 2}, {1, 9, 216, 256, 1},
              {8, 1, 24, 32, 8}};
  for (const auto& r : rows) {
    src_core_optimized t(ratio(r.p, r.q));
    EXPECT_EQ(t.taps(), r.d) << r.p << "/" << r.q;
    EXPECT_EQ(t.ring_size(), r.r);
    EXPECT_EQ(t.output_slots(), r.c);
  }
  // The phases hold the prototype interleaved: its gain is P (the phases sum
  // to about 1 each), it is symmetric, and proto[0] is 0.
  for (int p : {1, 2, 3, 7}) {
    src_core_optimized t(ratio(p, 5));
    const int m = std::max(p, 5), h = 24 * m;
    std::vector<double> proto(static_cast<size_t>(h));
    for (int i = 0; i < p; ++i)
      for (int k = 0; i + k * p < h; ++k) proto[size_t(i + k * p)] = t.bank(i)[k];
    EXPECT_EQ(proto[0], 0.0);
    for (int n = 1; n < h; ++n) EXPECT_DOUBLE_EQ(proto[size_t(n)], proto[size_t(h - n)]) << n;
    for (int i = 0; i < p; ++i) {
      double sum = 0;
      for (int k = 0; k < t.taps(); ++k) sum += t.bank(i)[k];
      EXPECT_NEAR(sum, 1.0, 2e-3) << p << " phase " << i;
    }
  }
}

// Output counts per input sample: floor or ceil of P/Q, the first output at
// the min(P, Q)-th sub-step; lengths agree with what process delivers.
TEST(sample_rate_converter, three_halves_alternates_one_and_two_outputs) {
  auto c = sample_rate_converter::create(ratio(3, 2));
  std::vector<double> out(4);
  std::vector<int> per_sample;
  for (int i = 0; i < 8; ++i) {
    double x = 0.25;
    per_sample.push_back(c->process(kivo::array_ref<double>(out.data(), 4), kivo::array_const_ref<double>(&x, 1)));
  }
  EXPECT_EQ(per_sample, (std::vector<int>{1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(sample_rate_converter, length_formulas) {
  auto half = sample_rate_converter::create(ratio(1, 2));
  EXPECT_EQ(half->output_length(1), 1);
  EXPECT_EQ(half->initial_output_length(1), 1);
  double x = 0.5, y[4];
  EXPECT_EQ(half->process(kivo::array_ref<double>(y, 4), kivo::array_const_ref<double>(&x, 1)), 1);
  EXPECT_EQ(half->output_length(1), 0);
  EXPECT_EQ(half->output_length(2), 1);
  EXPECT_EQ(half->initial_output_length(1), 1);

  // Pending outputs: a 3/1 converter given room for one keeps two.
  auto triple = sample_rate_converter::create(ratio(3, 1));
  EXPECT_EQ(triple->process(kivo::array_ref<double>(y, 1), kivo::array_const_ref<double>(&x, 1)), 1);
  EXPECT_EQ(triple->input_length(1), 0);
  EXPECT_EQ(triple->input_length(2), 0);
  EXPECT_EQ(triple->input_length(3), 1);
  EXPECT_EQ(triple->output_length(0), 2);
  EXPECT_EQ(triple->output_length(1), 5);

  struct row {
    int p, q, n, out, in;  // initial lengths
  } rows[] = {{1, 2, 0, 0, 0},   {1, 2, 5, 3, 9},  {3, 2, 4, 6, 3},    {3, 2, 1, 1, 1},   {2, 3, 3, 2, 4},
              {147, 160, 480, 441, 523}, {160, 147, 441, 480, 406}, {1, 24, 48, 2, 1129}, {24, 1, 2, 48, 1}};
  for (const auto& r : rows) {
    auto c = sample_rate_converter::create(ratio(r.p, r.q));
    EXPECT_EQ(c->initial_output_length(r.n), r.out) << r.p << "/" << r.q << " n " << r.n;
    EXPECT_EQ(c->initial_input_length(r.n), r.in) << r.p << "/" << r.q << " n " << r.n;
  }
  auto pass = sample_rate_converter::create(ratio(1, 1));
  for (int n : {0, 7, 1000}) {
    EXPECT_EQ(pass->output_length(n), n);
    EXPECT_EQ(pass->input_length(n), n);
    EXPECT_EQ(pass->initial_output_length(n), n);
    EXPECT_EQ(pass->initial_input_length(n), n);
  }
}

// Over random block sizes, output_length predicts exactly what process
// delivers, and input_length always suffices.
TEST(sample_rate_converter, lengths_predict_process) {
  for (auto r : {ratio(3, 2), ratio(1, 2), ratio(147, 160), ratio(160, 147), ratio(1, 3), ratio(441, 80),
                 ratio(1, 24)}) {
    auto c = sample_rate_converter::create(r);
    EXPECT_EQ(c->output_length(37), c->initial_output_length(37));
    EXPECT_EQ(c->input_length(37), c->initial_input_length(37));
    std::vector<int16_t> in(500, 1000), out(20000);
    unsigned seed = 7;
    for (int round = 0; round < 60; ++round) {
      seed = seed * 1103515245u + 12345u;
      int n = int(seed >> 16) % 200;
      int expected = c->output_length(n);
      int got = c->process(kivo::array_ref<int16_t>(out.data(), int32_t(out.size())),
                           kivo::array_const_ref<int16_t>(in.data(), n));
      ASSERT_EQ(got, expected) << text(r) << " round " << round;
      int want = 1 + int(seed >> 8) % 50;
      int need = c->input_length(want);
      EXPECT_GE(c->output_length(need), want) << text(r);
    }
  }
}

TEST(sample_rate_converter, sixteen_bit_output_rounding) {
  struct row {
    double v;
    int16_t s;
  } rows[] = {{1.0, 32767},          {-1.0, -32768},        {0.5 / 32768, 1},   {-0.5 / 32768, -1},
              {0.49 / 32768, 0},     {-0.49 / 32768, 0},   {2.0, 32767},       {-2.0, -32768},
              {1000.4 / 32768, 1000}, {-1000.5 / 32768, -1001}, {NAN, 0},       {INFINITY, 32767}};
  for (const auto& r : rows) EXPECT_EQ(kivo::dsp::sample_to_int16(r.v), r.s) << r.v;
}

// Too small an out span: what fits is written; only the last input sample's
// outputs stay pending; reset drops them.
TEST(sample_rate_converter, small_spans_pending_and_reset) {
  for (auto r : {ratio(3, 1), ratio(441, 80)}) {
    auto c = sample_rate_converter::create(r);
    std::vector<double> in(10, 0.5), out(100);
    int total = c->initial_output_length(10);
    int per_last = c->output_length(10) - c->output_length(9);
    EXPECT_EQ(c->process(kivo::array_ref<double>(out.data(), 4), kivo::array_const_ref<double>(in.data(), 10)), 4);
    int pending = c->output_length(0);
    EXPECT_GT(pending, 0) << text(r);
    EXPECT_LE(pending, std::max(per_last, 12)) << text(r);
    EXPECT_LT(4 + pending, total);
    EXPECT_EQ(c->process(kivo::array_ref<double>(out.data(), 100), {}), pending);
    EXPECT_EQ(c->output_length(0), 0);

    // Reset: pending and history gone, the next call starts afresh.
    c->process(kivo::array_ref<double>(out.data(), 1), kivo::array_const_ref<double>(in.data(), 3));
    c->reset();
    EXPECT_EQ(c->output_length(0), 0);
    std::vector<double> zeros(10, 0.0);
    int n = c->process(kivo::array_ref<double>(out.data(), 100), kivo::array_const_ref<double>(zeros.data(), 10));
    EXPECT_EQ(n, total);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[size_t(i)], 0.0) << text(r) << " " << i;
  }
  auto pass = sample_rate_converter::create(ratio(1, 1));
  int16_t a[5] = {1, 2, 3, 4, 5}, b[3] = {};
  EXPECT_EQ(pass->process(kivo::array_ref<int16_t>(b, 3), kivo::array_const_ref<int16_t>(a, 5)), 3);
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(pass->process(kivo::array_ref<int16_t>(b, 3), kivo::array_const_ref<int16_t>(a, 2)), 2);
  EXPECT_EQ(pass->clone().get(), nullptr);
}

TEST(sample_rate_converter, clone_continues_identically_and_formats_agree) {
  auto c = sample_rate_converter::create(ratio(147, 160));
  std::vector<float> in(960), a(2000), b(2000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(0.5 * std::sin(0.05 * double(i)));
  c->process(kivo::array_ref<float>(a.data(), 2000), kivo::array_const_ref<float>(in.data(), 480));
  auto copy = c->clone();
  int na = c->process(kivo::array_ref<float>(a.data(), 2000), kivo::array_const_ref<float>(in.data() + 480, 480));
  int nb = copy->process(kivo::array_ref<float>(b.data(), 2000), kivo::array_const_ref<float>(in.data() + 480, 480));
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) ASSERT_EQ(a[size_t(i)], b[size_t(i)]);
  // The same signal as doubles and as 16-bit samples gives the same output
  // up to the 16-bit rounding.
  auto d = sample_rate_converter::create(ratio(147, 160));
  auto s = sample_rate_converter::create(ratio(147, 160));
  std::vector<double> din(960), dout(2000);
  std::vector<int16_t> sin16(960), sout(2000);
  for (size_t i = 0; i < 960; ++i) {
    sin16[i] = int16_t(std::lround(in[i] * 32768));
    din[i] = sin16[i] / 32768.0;
  }
  int n1 = d->process(kivo::array_ref<double>(dout.data(), 2000), kivo::array_const_ref<double>(din.data(), 960));
  int n2 = s->process(kivo::array_ref<int16_t>(sout.data(), 2000), kivo::array_const_ref<int16_t>(sin16.data(), 960));
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < n1; ++i) EXPECT_EQ(sout[size_t(i)], kivo::dsp::sample_to_int16(dout[size_t(i)]));
}

// Amplitude of a sine of `freq` (relative to the output rate) in y, by
// correlation over the settled part.
double amplitude(const std::vector<double>& y, double freq) {
  double c = 0, s = 0;
  size_t from = y.size() / 4, n = 0;
  for (size_t i = from; i < y.size(); ++i, ++n) {
    c += y[i] * std::cos(2 * std::numbers::pi * freq * double(i));
    s += y[i] * std::sin(2 * std::numbers::pi * freq * double(i));
  }
  return 2 * std::hypot(c, s) / double(n);
}

std::vector<double> convert_tone(ratio r, double in_rate, double hz, int seconds_tenths) {
  auto c = sample_rate_converter::create(r);
  int n = int(in_rate * seconds_tenths / 10);
  std::vector<double> in(static_cast<size_t>(n)), out(static_cast<size_t>(c->initial_output_length(n)));
  for (int i = 0; i < n; ++i) in[size_t(i)] = 0.5 * std::sin(2 * std::numbers::pi * hz * i / in_rate);
  int got = c->process(kivo::array_ref<double>(out.data(), int32_t(out.size())),
                       kivo::array_const_ref<double>(in.data(), n));
  out.resize(size_t(got));
  return out;
}

// The filter's transition band is centred on the lower Nyquist frequency:
// flat within 0.05 dB up to 75 % of it, tones from 125 % of it on (that
// would alias) attenuated by at least 70 dB.
TEST(sample_rate_converter, pass_band_and_stop_band) {
  struct row {
    int in_rate, out_rate;
  } rows[] = {{48000, 16000}, {48000, 44100}, {44100, 48000}, {16000, 48000}, {48000, 8000}, {32000, 48000}};
  for (const auto& r : rows) {
    ratio q(r.out_rate, r.in_rate);
    double nyq = std::min(r.in_rate, r.out_rate) / 2.0;
    for (double f : {0.1 * nyq, 0.5 * nyq, 0.75 * nyq}) {
      auto y = convert_tone(q, r.in_rate, f, 5);
      double a = amplitude(y, f / r.out_rate);
      EXPECT_NEAR(20 * std::log10(a / 0.5), 0.0, 0.05) << r.in_rate << "->" << r.out_rate << " at " << f;
    }
    if (r.out_rate < r.in_rate) {
      for (double f : {1.25 * nyq, 1.6 * nyq, 2.5 * nyq}) {
        if (f > 0.95 * r.in_rate / 2) continue;
        auto y = convert_tone(q, r.in_rate, f, 5);
        // Whatever comes out sits at the alias frequency; measure all of it.
        double e = 0;
        for (size_t i = y.size() / 4; i < y.size(); ++i) e += y[i] * y[i];
        double rms = std::sqrt(e / double(y.size() - y.size() / 4));
        EXPECT_LT(20 * std::log10(rms / (0.5 / std::sqrt(2.0))), -70.0) << r.in_rate << "->" << r.out_rate << " at " << f;
      }
    }
  }
}

TEST(sample_rate_converter, processing_allocates_only_on_the_first_calls) {
  for (auto r : {ratio(1, 3), ratio(147, 160), ratio(441, 80)}) {
    auto c = sample_rate_converter::create(r);
    std::vector<int16_t> in(480, 100), out(5000);
    auto run = [&] {
      c->process(kivo::array_ref<int16_t>(out.data(), 5000), kivo::array_const_ref<int16_t>(in.data(), 480));
    };
    run();
    dsp_test::allocation_counter counter;
    for (int i = 0; i < 20; ++i) run();
    EXPECT_EQ(counter.count(), 0) << text(r);
  }
}

}  // namespace
