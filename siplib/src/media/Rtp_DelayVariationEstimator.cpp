#include "Rtp_DelayVariationEstimator.h"

#include <algorithm>
#include <cstdlib>

namespace Rtp::Private {

namespace {
int64_t deviation(int64_t dx, int64_t dy) { return std::llabs(dy - dx); }
}  // namespace

DelayVariationEstimator::DelayVariationEstimator(bool driftTracking, int64_t windowMs, int64_t resetThresholdMs)
    : drift_(driftTracking), ring_(InitialSlots), window_(windowMs * 1000), threshold_(resetThresholdMs * 1000) {}

void DelayVariationEstimator::resetAll() {
  ring_.assign(InitialSlots, Sample());
  write_ = read_ = 0;
  maximum_ = 0;
  baseX_ = baseY_ = 0;
  step_ = 0;
  repeat_ = 0;
}

void DelayVariationEstimator::recomputeMaximum() {
  // The ring's one or two runs straight through, without a division per
  // slot; the maximum does not depend on the order.
  int64_t maximum = 0;
  auto scan = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) maximum = std::max(maximum, deviation(ring_[i].dx, ring_[i].dy));
  };
  if (read_ <= write_) {
    scan(read_, write_);
  } else {
    scan(read_, capacity());
    scan(0, write_);
  }
  maximum_ = maximum;
}

void DelayVariationEstimator::addSample(int64_t x, int64_t y) {
  if (baseX_ == 0) {
    baseX_ = x;
    baseY_ = y;
  }
  const int64_t dx = x - baseX_, dy = y - baseY_;
  if (sampleCount() == capacity() - 1) {
    std::vector<Sample> grown(size_t(capacity() + capacity() / 2 + 1));
    int32_t n = 0;
    for (int32_t i = read_; i != write_; i = (i + 1) % capacity()) grown[n++] = ring_[i];
    ring_.swap(grown);
    read_ = 0;
    write_ = n;
  }
  ring_[write_] = Sample{dx, dy};
  write_ = (write_ + 1) % capacity();

  const int64_t d = deviation(dx, dy);
  if (d > maximum_) {
    if (d > threshold_) {
      resetAll();
      return;
    }
    maximum_ = d;
  }

  bool droppedMaximum = false;
  while (sampleCount() > 0 && baseX_ + ring_[read_].dx < x - window_) {
    droppedMaximum |= deviation(ring_[read_].dx, ring_[read_].dy) == maximum_;
    read_ = (read_ + 1) % capacity();
  }
  // A maximum of 0 stays 0 whatever leaves the window: steady clocks give
  // that on every sample, so the rescan is skipped.
  if (droppedMaximum && maximum_ != 0) recomputeMaximum();

  if (sampleCount() < 2) {
    step_ = 0;
    repeat_ = 0;
  } else {
    const int64_t step = newest(0).dy - newest(1).dy;
    if (repeat_ == 0 || step != step_) {
      step_ = step;
      repeat_ = 1;
    } else if (repeat_ < 1000000) {
      ++repeat_;
    }
  }
  if (drift_ && repeat_ > DriftSamples) correctDrift();
}

// The offset has moved to a new stable value: keep the newest samples,
// re-based on it.
void DelayVariationEstimator::correctDrift() {
  if (sampleCount() < DriftSamples) return;
  int64_t sum = 0;
  for (int32_t i = 0; i < DriftSamples; ++i) sum += newest(i).dy - newest(i).dx;
  const int64_t m = sum / DriftSamples;
  const int64_t tolerance = std::llabs(m) / 8;
  for (int32_t i = 0; i < DriftSamples; ++i) {
    if (std::llabs(newest(i).dy - newest(i).dx - m) > tolerance) return;
  }
  std::vector<Sample> fresh(InitialSlots);
  for (int32_t i = 0; i < DriftSamples; ++i) {
    fresh[i] = newest(DriftSamples - 1 - i);
    fresh[i].dy -= m;
  }
  ring_.swap(fresh);
  read_ = 0;
  write_ = DriftSamples;
  baseY_ += m;
  recomputeMaximum();
}

std::optional<int64_t> DelayVariationEstimator::value() const {
  if (sampleCount() <= 2) return std::nullopt;
  if (newest(0).dx - ring_[read_].dx <= 99999) return std::nullopt;
  return maximum_;
}

}  // namespace Rtp::Private
