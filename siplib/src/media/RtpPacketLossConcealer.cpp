#include "RtpPacketLossConcealer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Rtp::Codec {

namespace {

constexpr float attenuationPerFrame = 0.2f;
constexpr float leastEnergy = 250.0f;

float clampFloat(float v) noexcept { return std::min(32767.0f, std::max(-32768.0f, v)); }
int16_t toSample(float v) noexcept { return static_cast<int16_t>(clampFloat(v)); }

// out[i] = a[i] fading out while b[i] fades in, over n samples.
template <class A, class B, class Out>
void overlapAdd(const A* a, const B* b, Out* out, int32_t n) {
  const float step = 1.0f / static_cast<float>(n);
  for (int32_t i = 0; i < n; ++i) {
    const float w = static_cast<float>(i + 1) * step;
    const float v = clampFloat(static_cast<float>(a[i]) * (1.0f - w) + static_cast<float>(b[i]) * w);
    out[i] = static_cast<Out>(v);
  }
}

}  // namespace

PacketLossConcealer::PacketLossConcealer(int32_t rate)
    : frame_(rate / 100),
      minPitch_(rate / 200),
      maxPitch_(rate / 66),
      pitchRange_(rate / 66 - rate / 200),
      maxOverlap_(rate / 264),
      historyLength_(rate / 264 + 3 * (rate / 66)),
      correlationLength_(rate / 50),
      overlapGrowth_(rate / 250),
      attenuationStep_(attenuationPerFrame / static_cast<float>(std::max(rate / 100, 1))) {
  history_.resize(historyLength_);
  pitchBuffer_.resize(historyLength_);
  tail_.resize(maxOverlap_);
  returnScratch_.resize(frame_);
  tailScratch_.resize(maxOverlap_);
  for (auto& s : history_) s = 0;
  for (auto& s : pitchBuffer_) s = 0;
}

void PacketLossConcealer::delayBlock(int16_t* block) {
  int16_t* h = history_.data();
  std::memmove(h, h + frame_, sizeof(int16_t) * (historyLength_ - frame_));
  std::memcpy(h + historyLength_ - frame_, block, sizeof(int16_t) * frame_);
  std::memcpy(block, h + historyLength_ - maxOverlap_ - frame_, sizeof(int16_t) * frame_);
}

void PacketLossConcealer::readWindow(int16_t* out, int32_t n) {
  const float* window = pitchBuffer_.data() + historyLength_ - windowLength_;
  for (int32_t i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(window[readOffset_]);
    if (++readOffset_ == windowLength_) readOffset_ = 0;
  }
}

int32_t PacketLossConcealer::findPitch() const {
  const float* end = pitchBuffer_.data() + historyLength_;
  const float* reference = end - correlationLength_;
  const float* base = end - maxPitch_ - correlationLength_;
  auto score = [](float correlation, float energy) { return correlation / std::sqrt(std::max(energy, leastEnergy)); };

  // Coarse: even offsets, every second sample, energy kept incrementally.
  float energy = 0;
  for (int32_t k = 0; k < correlationLength_; k += 2) energy += base[k] * base[k];
  int32_t best = 0;
  float bestScore = -1e30f;
  for (int32_t j = 0; j <= pitchRange_; j += 2) {
    float correlation = 0;
    for (int32_t k = 0; k < correlationLength_; k += 2) correlation += reference[k] * base[j + k];
    const float s = score(correlation, energy);
    if (s >= bestScore) {
      bestScore = s;
      best = j;
    }
    energy += base[j + correlationLength_] * base[j + correlationLength_] - base[j] * base[j];
  }
  // Fine: the neighbours, every sample.
  const int32_t from = std::max(best - 1, 0), to = std::min(best + 1, pitchRange_);
  bestScore = -1e30f;
  for (int32_t j = from; j <= to; ++j) {
    float correlation = 0, e = 0;
    for (int32_t k = 0; k < correlationLength_; ++k) {
      correlation += reference[k] * base[j + k];
      e += base[j + k] * base[j + k];
    }
    const float s = score(correlation, e);
    if (s >= bestScore) {
      bestScore = s;
      best = j;
    }
  }
  return maxPitch_ - best;
}

// The end of the buffer becomes the saved tail faded into the samples just
// before the window, so the replayed period joins the past smoothly.
void PacketLossConcealer::overlapWindowEnd() {
  float* end = pitchBuffer_.data() + historyLength_;
  const float* beforeWindow = end - windowLength_ - overlap_;
  overlapAdd(tail_.data(), beforeWindow, end - overlap_, overlap_);
}

void PacketLossConcealer::attenuate(int16_t* block) const {
  float gain = 1.0f - static_cast<float>(lostCount_ - 1) * attenuationPerFrame;
  for (int32_t i = 0; i < frame_; ++i) {
    block[i] = static_cast<int16_t>(static_cast<float>(block[i]) * gain);
    gain -= attenuationStep_;
  }
}

void PacketLossConcealer::concealBlock(int16_t* block) {
  if (lostCount_ == 0) {
    for (int32_t i = 0; i < historyLength_; ++i) pitchBuffer_[i] = history_[i];
    pitch_ = findPitch();
    overlap_ = pitch_ / 4;
    float* end = pitchBuffer_.data() + historyLength_;
    std::memcpy(tail_.data(), end - overlap_, sizeof(float) * overlap_);
    windowLength_ = pitch_;
    readOffset_ = 0;
    overlapWindowEnd();
    for (int32_t i = 0; i < overlap_; ++i)
      history_[historyLength_ - overlap_ + i] = static_cast<int16_t>(end[i - overlap_]);
    readWindow(block, frame_);
  } else if (lostCount_ <= 2) {
    const int32_t offset = readOffset_;
    readWindow(tailScratch_.data(), overlap_);
    readOffset_ = offset;
    while (readOffset_ > pitch_) readOffset_ -= pitch_;
    windowLength_ += pitch_;
    overlapWindowEnd();
    readWindow(block, frame_);
    overlapAdd(tailScratch_.data(), block, block, overlap_);
    attenuate(block);
  } else if (lostCount_ <= 5) {
    readWindow(block, frame_);
    attenuate(block);
  } else {
    std::memset(block, 0, sizeof(int16_t) * frame_);
  }
  ++lostCount_;
  delayBlock(block);
}

bool PacketLossConcealer::conceal(int16_t* pcm, int32_t count) {
  if (frame_ <= 0 || count < 0 || count % frame_ != 0) return false;
  for (int32_t at = 0; at < count; at += frame_) concealBlock(pcm + at);
  return true;
}

void PacketLossConcealer::addToHistory(int16_t* pcm, int32_t count) {
  if (frame_ <= 0 || count < 0 || count % frame_ != 0) return;
  for (int32_t at = 0; at < count; at += frame_) {
    int16_t* block = pcm + at;
    if (lostCount_ > 0) {
      const int32_t n = std::min(overlap_ + (lostCount_ - 1) * overlapGrowth_, frame_);
      if (n > 0) {
        readWindow(returnScratch_.data(), n);
        const float gain = std::max(0.0f, 1.0f - static_cast<float>(lostCount_ - 1) * attenuationPerFrame);
        const float step = 1.0f / static_cast<float>(n);
        for (int32_t i = 0; i < n; ++i) {
          const float w = static_cast<float>(i + 1) * step;
          block[i] = toSample(static_cast<float>(returnScratch_[i]) * (1.0f - w) * gain + static_cast<float>(block[i]) * w);
        }
      }
      lostCount_ = 0;
    }
    delayBlock(block);
  }
}

}  // namespace Rtp::Codec
