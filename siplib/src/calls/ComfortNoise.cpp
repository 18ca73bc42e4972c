#include "ComfortNoise.h"

#include <algorithm>
#include <cmath>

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
    // Only the newest output waits for the previous sample; the older terms
    // sum alongside, which keeps the per-sample dependency chain short.
    const float older = (A[1] * y[1] + A[2] * y[2]) + (A[3] * y[3] + (A[4] * y[4] + A[5] * y[5]));
    const float out = (x - older) - A[0] * y[0];
    y[5] = y[4], y[4] = y[3], y[3] = y[2], y[2] = y[1], y[1] = y[0], y[0] = out;
    // Rounded half away from zero and saturated, without branches: the
    // sign is random, so a branch would be mispredicted half the time.
    float s = out * 32768.0f;
    s += std::copysign(0.5f, s);
    s = std::min(std::max(s, -32768.0f), 32767.0f);
    samples[i] = int16_t(int32_t(s));
  }
}
