#include "kivo_dsp_noise_subtractor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::dsp {

using cf = std::complex<float>;

spectral_noise_subtractor3::core::workspace::workspace(int32_t frame) : n(frame) {
  previous.resize(n);
  current.resize(n);
  overlap.resize(n);
  spectrum.resize(n + 1);
  magnitudes.resize(n + 1);
  phases.resize(n + 1);
  speech.resize(n + 1);
  noise.resize(n + 1);
  noise_part.resize(n + 1);
  window.resize(2 * n);
  output.resize(2 * n);
  // Periodic Hamming window of length 2N: w[n] + w[n + N] = 1.08.
  for (int32_t i = 0; i < 2 * n; ++i)
    window[i] = float(0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (2.0 * n)));
}

// A complex radix-2 FFT of N points carries the real transform of 2N values
// (even samples as real parts, odd ones as imaginary parts).
template <int N>
class spectral_noise_subtractor3::core::workspace_ final : public spectral_noise_subtractor3::core::workspace {
 public:
  workspace_() : workspace(N) {
    int bits = 0;
    while ((1 << bits) < N) ++bits;
    for (int i = 0; i < N; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b)
        if (i & (1 << b)) r |= 1 << (bits - 1 - b);
      reversed_[i] = r;
    }
    for (int i = 0; i < N / 2; ++i)
      twiddle_[i] = cf(float(std::cos(2 * std::numbers::pi * i / N)), float(-std::sin(2 * std::numbers::pi * i / N)));
    for (int k = 0; k <= N; ++k)
      split_[k] = cf(float(std::cos(std::numbers::pi * k / N)), float(-std::sin(std::numbers::pi * k / N)));
  }

  void forward() override {
    for (int i = 0; i < N; ++i) {
      int a = 2 * i, b = 2 * i + 1;
      float va = a < N ? previous[a] * window[a] : current[a - N] * window[a];
      float vb = b < N ? previous[b] * window[b] : current[b - N] * window[b];
      z_[reversed_[i]] = cf(va, vb);
    }
    butterflies(false);
    // Z[k] = E[k] + j O[k]; X[k] = E[k] + e^(-j pi k / N) O[k].
    for (int k = 0; k <= N; ++k) {
      cf zk = z_[k % N], zc = std::conj(z_[(N - k) % N]);
      cf even = (zk + zc) * 0.5f;
      cf odd = (zk - zc) * cf(0.0f, -0.5f);
      spectrum[k] = even + split_[k] * odd;
    }
    spectrum[0] = cf(spectrum[0].real(), 0.0f);
    spectrum[N] = cf(spectrum[N].real(), 0.0f);
  }

  void inverse() override {
    for (int k = 0; k < N; ++k) {
      cf xk = spectrum[k], xc = std::conj(spectrum[N - k]);
      cf even = (xk + xc) * 0.5f;
      cf odd = (xk - xc) * 0.5f * std::conj(split_[k]);
      z_[reversed_[k]] = even + cf(0.0f, 1.0f) * odd;
    }
    butterflies(true);
    const float scale = 1.0f / N;
    for (int i = 0; i < N; ++i) {
      output[2 * i] = z_[i].real() * scale;
      output[2 * i + 1] = z_[i].imag() * scale;
    }
  }

 private:
  // In place over bit-reversed input; conjugate twiddles for the inverse.
  void butterflies(bool inverse) {
    for (int len = 2; len <= N; len *= 2) {
      const int half = len / 2, step = N / len;
      for (int start = 0; start < N; start += len) {
        for (int j = 0; j < half; ++j) {
          cf w = twiddle_[j * step];
          if (inverse) w = std::conj(w);
          cf u = z_[start + j], v = z_[start + j + half] * w;
          z_[start + j] = u + v;
          z_[start + j + half] = u - v;
        }
      }
    }
  }

  int reversed_[N];
  cf twiddle_[N / 2];
  cf split_[N + 1];
  cf z_[N];
};

auto_ptr<spectral_noise_subtractor3::core::workspace> spectral_noise_subtractor3::core::make_workspace(int rate) {
  if (rate <= 8000) return auto_ptr<workspace>(new workspace_<128>());
  if (rate <= 16000) return auto_ptr<workspace>(new workspace_<256>());
  if (rate <= 32000) return auto_ptr<workspace>(new workspace_<512>());
  return auto_ptr<workspace>(new workspace_<1024>());
}

int16_t spectral_noise_subtractor3::core::to_sample(float v) {
  float s = v * 32768.0f;
  s = s < 0 ? s - 0.5f : s + 0.5f;
  if (!(s > -32768.0f)) return s <= -32768.0f ? -32768 : 0;
  if (s >= 32767.0f) return 32767;
  return static_cast<int16_t>(s);
}

spectral_noise_subtractor3::spectral_noise_subtractor3(int sample_rate)
    : workspace_(core::make_workspace(sample_rate)) {}

void spectral_noise_subtractor3::reset() {
  frame_counter_ = 0;
  auto& w = *workspace_;
  std::fill(w.overlap.begin(), w.overlap.end(), 0.0f);
  std::fill(w.speech.begin(), w.speech.end(), 0.0f);
}

void spectral_noise_subtractor3::process(int16_t* samples) {
  auto& w = *workspace_;
  const int32_t n = w.n;
  if (std::all_of(samples, samples + n, [](int16_t s) { return s == 0; })) {
    if (frame_counter_ > 0) reset();
    return;  // already the N zero samples of the output
  }
  constexpr float scale = 1.0f / 32768.0f;
  if (frame_counter_ == 0) {
    for (int32_t i = 0; i < n; ++i) w.previous[i] = samples[i] * scale;
    std::fill(samples, samples + n, int16_t(0));
    frame_counter_ = 1;
    return;
  }
  for (int32_t i = 0; i < n; ++i) w.current[i] = samples[i] * scale;

  w.forward();
  for (int32_t k = 0; k <= n; ++k) {
    w.magnitudes[k] = std::hypot(w.spectrum[k].real(), w.spectrum[k].imag());
    w.phases[k] = std::atan2(w.spectrum[k].imag(), w.spectrum[k].real());
  }
  if (frame_counter_ == 1) {
    std::copy(w.magnitudes.begin(), w.magnitudes.end(), w.noise.begin());
    std::fill(w.magnitudes.begin(), w.magnitudes.end(), 0.0f);
    frame_counter_ = 2;
  } else {
    subtract();
  }
  for (int32_t k = 0; k <= n; ++k)
    w.spectrum[k] = cf(w.magnitudes[k] * std::cos(w.phases[k]), w.magnitudes[k] * std::sin(w.phases[k]));
  w.inverse();
  for (int32_t i = 0; i < n; ++i) {
    samples[i] = core::to_sample(w.output[i] / 1.08f + w.overlap[i]);
    w.overlap[i] = w.output[n + i] / 1.08f;
  }
  std::swap(w.previous, w.current);
}

void spectral_noise_subtractor3::subtract() {
  auto& w = *workspace_;
  const int32_t n = w.n;
  float* m = w.magnitudes.data();
  float* nn = w.noise.data();
  float* s = w.speech.data();
  float* l = w.noise_part.data();

  float p = 0;
  for (int32_t k = 0; k <= n; ++k) {
    l[k] = nn[k] * m[k] / std::max(nn[k] + s[k], 0.000001f);
    p += m[k] * m[k];
  }
  p = 2 * p - m[0] * m[0] - m[n] * m[n];
  // The speech estimate has served; it holds the squared magnitudes now.
  for (int32_t k = 0; k <= n; ++k) {
    s[k] = m[k] * m[k];
    m[k] = std::max(0.03f * nn[k], m[k] - w.subtraction_factor * l[k]);
    nn[k] = 0.07999998f * l[k] + 0.92f * nn[k];
  }
  float q = 0;
  for (int32_t k = 0; k <= n; ++k) q += nn[k] * nn[k];
  q = 2 * q - nn[0] * nn[0] - nn[n] * nn[n];
  float ratio_db = 25.0f;
  if (q > 0) {
    float r = p / q - 1.0f;
    ratio_db = r > 0.001f ? 10.0f * std::log10(r) : -30.0f;
  }
  const float alpha = 5.0f - ratio_db * 4.0f / 20.0f;
  for (int32_t k = 0; k <= n; ++k) {
    float n2 = nn[k] * nn[k];
    s[k] = std::sqrt(std::max(0.03f * n2, s[k] - alpha * n2));
  }
}

}  // namespace kivo::dsp
