// The spectral noise subtractor: frame lengths, its transform pair, the
// silent start and reset on digital silence, noise reduction that never
// silences, the unclamped over-subtraction and allocation-free processing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "dsp_support.h"
#include "kivo_dsp_noise_subtractor.h"

using kivo::dsp::spectral_noise_subtractor3;
using core = spectral_noise_subtractor3::core;

namespace {

std::vector<int16_t> tone_and_noise(size_t count, int rate, double hz, double tone_amp, double noise_amp,
                                    unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, noise_amp);
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    double v = tone_amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate) + g(rng);
    out[i] = int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  return out;
}

// Energy of x[from, to) left once the least-squares sinusoid of frequency
// f (cycles per sample) is removed.
double residual_after_tone(const std::vector<int16_t>& x, size_t from, size_t to, double f) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0, xx = 0;
  for (size_t i = from; i < to; ++i) {
    double s = std::sin(2 * std::numbers::pi * f * double(i)), c = std::cos(2 * std::numbers::pi * f * double(i));
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x[i] * s;
    xc += x[i] * c;
    xx += double(x[i]) * x[i];
  }
  double det = ss * cc - sc * sc;
  double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  return xx - a * xs - b * xc;
}

TEST(noise_subtractor, frame_length_by_rate) {
  struct row {
    int rate, n;
  } rows[] = {{4000, 128}, {8000, 128}, {8001, 256}, {16000, 256}, {16001, 512},
              {32000, 512}, {32001, 1024}, {44100, 1024}, {48000, 1024}};
  for (const auto& r : rows) EXPECT_EQ(spectral_noise_subtractor3(r.rate).frame_length(), r.n) << r.rate;
}

// forward is the unnormalised DFT of the windowed pair of frames; inverse
// brings it back.
TEST(noise_subtractor, transform_pair) {
  for (int rate : {8000, 16000, 48000}) {
    auto w = core::make_workspace(rate);
    const int n = w->n;
    std::mt19937 rng{static_cast<unsigned>(rate)};
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<double> v(size_t(2 * n));
    for (int i = 0; i < n; ++i) {
      w->previous[i] = u(rng);
      w->current[i] = u(rng);
    }
    for (int i = 0; i < 2 * n; ++i)
      v[size_t(i)] = double(i < n ? w->previous[i] : w->current[i - n]) * double(w->window[i]);
    EXPECT_NEAR(w->window[0], 0.08f, 1e-6);
    EXPECT_NEAR(w->window[n], 1.0f, 1e-6);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(w->window[i] + w->window[i + n], 1.08f, 1e-6);
    w->forward();
    double worst = 0;
    for (int k = 0; k <= n; k += (k < 8 || k > n - 8) ? 1 : 13) {
      std::complex<double> x = 0;
      for (int i = 0; i < 2 * n; ++i) x += v[size_t(i)] * std::polar(1.0, -std::numbers::pi * k * i / n);
      worst = std::max(worst, std::abs(x - std::complex<double>(w->spectrum[k])));
    }
    EXPECT_LT(worst, 2e-4 * std::sqrt(double(n))) << rate;
    EXPECT_EQ(w->spectrum[0].imag(), 0.0f);
    EXPECT_EQ(w->spectrum[n].imag(), 0.0f);
    w->inverse();
    for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(w->output[i], v[size_t(i)], 2e-6) << rate << " " << i;
  }
}

TEST(noise_subtractor, silent_start_and_reset_on_digital_silence) {
  spectral_noise_subtractor3 s(16000);
  const int n = s.frame_length();
  auto input = tone_and_noise(size_t(n) * 12, 16000, 440, 8000, 300, 1);
  std::vector<int16_t> zeros(size_t(n), 0);
  auto frame = [&](size_t f) { return std::vector<int16_t>(input.begin() + long(f) * n, input.begin() + long(f + 1) * n); };
  auto nonzero = [](const std::vector<int16_t>& v) { return std::count_if(v.begin(), v.end(), [](int16_t x) { return x != 0; }); };
  std::vector<int> counters;
  for (size_t f = 0; f < 4; ++f) {
    auto x = frame(f);
    s.process(x.data());
    counters.push_back(s.frame_counter());
    if (f < 2) EXPECT_EQ(nonzero(x), 0) << f;
    else EXPECT_GT(nonzero(x), n / 2) << f;
  }
  EXPECT_EQ(counters, (std::vector<int>{1, 2, 2, 2}));
  auto z = zeros;
  s.process(z.data());
  EXPECT_EQ(nonzero(z), 0);
  EXPECT_EQ(s.frame_counter(), 0);
  for (float o : s.workspace().overlap) EXPECT_EQ(o, 0.0f);
  for (float sp : s.workspace().speech) EXPECT_EQ(sp, 0.0f);
  for (size_t f = 4; f < 7; ++f) {
    auto x = frame(f);
    s.process(x.data());
    if (f < 6) EXPECT_EQ(nonzero(x), 0) << f;
    else EXPECT_GT(nonzero(x), n / 2) << f;
  }
}

// Stationary noise alone is attenuated but never silenced; with a tone the
// noise floor drops and the tone passes.
TEST(noise_subtractor, lowers_the_noise_floor_without_silencing) {
  for (int rate : {8000, 16000, 48000}) {
    spectral_noise_subtractor3 s(rate);
    const size_t n = size_t(s.frame_length());
    const size_t frames = size_t(rate) * 3 / n;
    auto noise = tone_and_noise(frames * n, rate, 1000, 0, 1000, 2);
    auto out = noise;
    for (size_t f = 0; f < frames; ++f) s.process(out.data() + f * n);
    double in_e = 0, out_e = 0;
    for (size_t f = frames / 2; f < frames; ++f) {
      double e = 0;
      for (size_t i = 0; i < n; ++i) {
        e += double(out[f * n + i]) * out[f * n + i];
        in_e += double(noise[(f - 1) * n + i]) * noise[(f - 1) * n + i];
      }
      EXPECT_GT(e, 0) << rate << " frame " << f;
      out_e += e;
    }
    double reduction = 10 * std::log10(in_e / out_e);
    EXPECT_GT(reduction, 10.0) << rate;
    EXPECT_LT(reduction, 60.0) << rate;

    // The same noise, a tone joining after a second (a tone present from the
    // start is learned as noise). The floor is what remains once the best
    // fitting 700 Hz sinusoid is taken out. A strong tone raises the speech
    // estimate and so lowers the subtraction: the drop is smaller than
    // without it.
    spectral_noise_subtractor3 t(rate);
    auto mixed = noise;
    auto tone = tone_and_noise(frames * n, rate, 700, 10000, 0, 2);
    for (size_t i = size_t(rate); i < frames * n; ++i)
      mixed[i] = int16_t(std::clamp(int(mixed[i]) + tone[i], -32768, 32767));
    auto y = mixed;
    for (size_t f = 0; f < frames; ++f) t.process(y.data() + f * n);
    const size_t from = frames * 2 / 3 * n;
    double floor_in = residual_after_tone(mixed, from - n, frames * n - n, 700.0 / rate);
    double floor_out = residual_after_tone(y, from, frames * n, 700.0 / rate);
    EXPECT_GT(floor_out, 0) << rate;
    EXPECT_GT(10 * std::log10(floor_in / floor_out), 1.5) << rate << ": the noise floor drops";
  }
}

// After quiet noise, loud frames have an estimated ratio above 25 dB (from
// the second one on, once the speech estimate has grown): alpha turns
// negative and the speech estimate exceeds the input magnitude.
TEST(noise_subtractor, over_subtraction_is_not_clamped) {
  spectral_noise_subtractor3 s(8000);
  const int n = s.frame_length();
  auto quiet = tone_and_noise(size_t(n) * 4, 8000, 500, 0, 20, 3);
  for (int f = 0; f < 4; ++f) s.process(quiet.data() + f * n);
  auto two_loud = tone_and_noise(size_t(n) * 2, 8000, 500, 20000, 20, 4);
  s.process(two_loud.data());
  std::vector<int16_t> loud(two_loud.begin() + n, two_loud.end());
  auto& w = s.workspace();
  for (int i = 0; i < n; ++i) w.current[i] = loud[size_t(i)] / 32768.0f;
  w.forward();
  std::vector<float> before(size_t(n) + 1);
  for (int k = 0; k <= n; ++k) before[size_t(k)] = std::abs(w.spectrum[k]);
  s.process(loud.data());
  int above = 0;
  for (int k = 0; k <= n; ++k) {
    if (w.noise[k] > 0) {
      EXPECT_GT(w.speech[k], before[size_t(k)]) << k;
      ++above;
    }
  }
  EXPECT_GT(above, n / 2);
}

TEST(noise_subtractor, output_rounding) {
  struct row {
    float v;
    int16_t s;
  } rows[] = {{0.5f / 32768, 1}, {-0.5f / 32768, -1}, {0.49f / 32768, 0}, {1.0f, 32767}, {-1.0f, -32768},
              {3.0f, 32767},     {-3.0f, -32768},    {100.5f / 32768, 101}};
  for (const auto& r : rows) EXPECT_EQ(core::to_sample(r.v), r.s) << r.v;
}

TEST(noise_subtractor, processing_allocates_nothing) {
  spectral_noise_subtractor3 s(48000);
  const size_t n = size_t(s.frame_length());
  auto x = tone_and_noise(n * 10, 48000, 300, 5000, 500, 5);
  std::vector<int16_t> zeros(n, 0);
  dsp_test::allocation_counter counter;
  for (size_t f = 0; f < 10; ++f) s.process(x.data() + f * n);
  s.process(zeros.data());
  EXPECT_EQ(counter.count(), 0);
}

}  // namespace

namespace {

// A numpy single-precision model of the same steps (with numpy's own FFT)
// gives the same samples within one step, over noise, a tone joining it,
// digital silence and the restart after it.
TEST(noise_subtractor, matches_the_numpy_model) {
  for (int rate : {8000, 16000, 48000}) {
    spectral_noise_subtractor3 s(rate);
    const size_t n = size_t(s.frame_length());
    const size_t frames = 60;
    auto x = tone_and_noise(frames * n, rate, 900, 0, 800, 11);
    auto tone = tone_and_noise(frames * n, rate, 900, 6000, 0, 11);
    for (size_t i = 20 * n; i < frames * n; ++i) x[i] = int16_t(std::clamp(x[i] + tone[i], -32768, 32767));
    std::fill(x.begin() + long(35 * n), x.begin() + long(36 * n), int16_t(0));
    auto ours = x;
    for (size_t f = 0; f < frames; ++f) s.process(ours.data() + f * n);
    auto model = dsp_test::run_python_model("noise_subtractor_model.py", std::to_string(rate), x);
    ASSERT_EQ(model.size(), ours.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(int(ours[i]) - int(model[i])));
    EXPECT_LE(worst, 1) << rate;
  }
}

}  // namespace
