#pragma once
// How far a series of (x, y) time pairs strays from a constant offset: x is
// a local clock reading, y the time the sample should have had (arrival and
// RTP time on the network side, read times on the device side). The value
// is the largest |y offset - x offset| over the samples of the last window.
// A sample beyond the reset threshold restarts it from nothing; with drift
// tracking it re-bases itself once the offset has settled on a new value.
// No lock: one thread at a time.
#include <cstdint>
#include <optional>
#include <vector>

namespace Rtp::Private {

class DelayVariationEstimator {
 public:
  // Times in microseconds; window and threshold given in milliseconds.
  DelayVariationEstimator(bool driftTracking, int64_t windowMs, int64_t resetThresholdMs);

  void addSample(int64_t x, int64_t y);
  // The maximum deviation once more than two samples span over 0.1 s.
  std::optional<int64_t> value() const;

  int32_t sampleCount() const { return (write_ - read_ + capacity()) % capacity(); }
  int64_t baseY() const { return baseY_; }
  int32_t repeatCount() const { return repeat_; }

 private:
  struct Sample {
    int64_t dx = 0;
    int64_t dy = 0;
  };
  static constexpr int32_t InitialSlots = 129;
  static constexpr int32_t DriftSamples = 50;

  int32_t capacity() const { return int32_t(ring_.size()); }
  const Sample& newest(int32_t back) const { return ring_[(write_ - 1 - back + 2 * capacity()) % capacity()]; }
  void resetAll();
  void recomputeMaximum();
  void correctDrift();

  bool drift_;
  std::vector<Sample> ring_;
  int32_t write_ = 0;
  int32_t read_ = 0;
  int64_t baseX_ = 0;
  int64_t baseY_ = 0;
  int64_t step_ = 0;
  int32_t repeat_ = 0;
  int64_t window_;
  int64_t threshold_;
  int64_t maximum_ = 0;
};

}  // namespace Rtp::Private
