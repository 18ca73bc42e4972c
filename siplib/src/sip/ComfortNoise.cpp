#include "ComfortNoise.h"

namespace {
constexpr float A[6] = {-0.9191479f, 0.10066729f, 0.08943641f, -0.21879491f, -0.18546133f, 0.15041f};
}

ComfortNoise::ComfortNoise(int32_t amplitude) : amplitude_(amplitude) {}

void ComfortNoise::fill(int16_t* samples, int32_t count) noexcept {
  const float scale = float(amplitude_) / 32768.0f;
  float* y = history_;
  for (int32_t i = 0; i < count; ++i) {
    const float u = float(random_.next()) * (1.0f / 4294967296.0f);
    const float x = scale * (2.0f * u - 1.0f);
    float acc = A[0] * y[0];
    acc += A[1] * y[1];
    acc += A[2] * y[2];
    acc += A[3] * y[3];
    acc += A[4] * y[4];
    acc += A[5] * y[5];
    const float out = x - acc;
    y[5] = y[4], y[4] = y[3], y[3] = y[2], y[2] = y[1], y[1] = y[0], y[0] = out;
    float s = out * 32768.0f;
    s = s < 0 ? s - 0.5f : s + 0.5f;
    if (s <= -32768.0f)
      samples[i] = -32768;
    else if (s >= 32767.0f)
      samples[i] = 32767;
    else
      samples[i] = int16_t(int32_t(s));
  }
}
