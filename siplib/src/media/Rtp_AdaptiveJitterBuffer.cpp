#include "Rtp_AdaptiveJitterBuffer.h"

#include <algorithm>
#include <string>

#include "kivo_incident.h"
#include "kivo_time.h"

namespace Rtp {

namespace {

kivo::string bandwidthText(uint32_t rate) {
  switch (rate) {
    case 8000: return kivo::string("Narrowband");
    case 16000: return kivo::string("Wideband");
    case 48000: return kivo::string("Fullband");
    default: return kivo::string(std::to_string(rate).c_str());
  }
}

kivo::string text(const std::string& s) { return kivo::string(s.c_str()); }

}  // namespace

AdaptiveJitterBuffer::AdaptiveJitterBuffer(LossStatisticsOwner* owner, const Parameters& parameters)
    : owner_(owner), parameters_(parameters),
      optimum_(parameters.minDelay + ((parameters.maxDelay - parameters.minDelay) >> 2)) {
  // Steady state moves packet objects between these three places only.
  packets_.reserve(MaxHeld + 1);
  pool_.reserve(MaxHeld + 2);
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::AdaptiveJitterBuffer::AdaptiveJitterBuffer");
    r.add_field("Clock Rate", text(std::to_string(parameters.clockRate) + " Hz").ref());
    r.add_field("Bandwidth", bandwidthText(parameters.bandwidth).ref());
    r.add_field("Min Delay", text(std::to_string(parameters.minDelay) + " TU").ref());
    r.add_field("Max Delay", text(std::to_string(parameters.maxDelay) + " TU").ref());
  }
}

AdaptiveJitterBuffer::~AdaptiveJitterBuffer() = default;

uint32_t AdaptiveJitterBuffer::span() const {
  if (packets_.empty()) return 0;
  return packets_.back()->timestamp + packets_.back()->duration - packets_.front()->timestamp;
}

void AdaptiveJitterBuffer::toPool(Owned& p) {
  if (p) pool_.push_back(std::move(p));
}

void AdaptiveJitterBuffer::report(uint32_t sequence, PacketState state) {
  if (owner_ == nullptr) return;
  kivo::critical_section_lock hold(owner_->lock);
  if (owner_->lossWindow) owner_->lossWindow->recordFate(sequence, state);
}

JitterBufferStatus AdaptiveJitterBuffer::rate(uint32_t span) const {
  if (span > optimum_ + optimum_ / 3) return AboveOptimum;
  if (span < optimum_ - optimum_ / 3) return BelowOptimum;
  return InRange;
}

void AdaptiveJitterBuffer::put(kivo::bytes_ref payload, uint64_t arrival, uint32_t timestamp, uint32_t duration,
                               uint32_t sequence) {
  if (sequence % 100 == 0) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("Rtp::AdaptiveJitterBuffer::put\nJitter buffer parameters");
      r.add_field("Span", int64_t(span()));
      r.add_field("Optimum", int64_t(optimum_));
      r.add_field("Packet Count", int32_t(packets_.size()));
      r.add_field("Lost Sequence", text(std::to_string(lostStart_) + "," + std::to_string(lostLength_)).ref());
    }
  }
  if (current_ && sequence <= current_->sequence) {
    if ((lostLength_ == 0 && lostStart_ == 0) || sequence - lostStart_ > lostLength_) {
      report(sequence, PacketLate);
      return;
    }
    // It fills a hole of the open lost run: make it the next in order.
    current_->sequence = sequence - 1;
  }
  const uint32_t excess = parameters_.maxDelay + (parameters_.maxDelay - parameters_.minDelay) / 8;
  if (span() > excess) shrink();
  if (int32_t(packets_.size()) >= MaxHeld) {
    ++overflowDrops_;
    return;
  }
  auto at = std::find_if(packets_.begin(), packets_.end(), [&](const Owned& p) { return p->sequence >= sequence; });
  if (at != packets_.end() && (*at)->sequence == sequence) return;  // duplicate
  Owned p;
  if (!pool_.empty()) {
    p = std::move(pool_.back());
    pool_.pop_back();
  } else {
    p = std::make_unique<Packet>();
  }
  p->payload.clear();
  p->payload.append(payload);
  p->arrival = arrival;
  p->timestamp = timestamp;
  p->duration = duration;
  p->sequence = sequence;
  packets_.insert(at, std::move(p));
  lastArrival_ = arrival;
}

const AdaptiveJitterBuffer::Packet* AdaptiveJitterBuffer::get(JitterBufferStatus& status) {
  const uint64_t now = uint64_t(kivo::time::ms_since_process_start());
  if (lastGetTime_ == 0) lastGetTime_ = now;
  status = InRange;
  const uint32_t s = span();
  const Packet* result = nullptr;
  if (buffering_) {
    const uint32_t threshold = std::max(optimum_ - optimum_ / 4, parameters_.minDelay);
    if (s < threshold) {
      status = Buffering;
      toPool(current_);
      ++lostLength_;
      lastGetTime_ = now;
      return nullptr;
    }
    buffering_ = 0;
  }
  if (s == 0) {
    status = BelowOptimum;
    buffering_ = 1;
    if (current_) {
      if (lostLength_ == 0) lostStart_ = current_->sequence + 1;
      ++lostLength_;
      toPool(current_);
    }
  } else if (current_ && packets_.front()->sequence != current_->sequence + 1) {
    status = Missing;
    if (lostLength_ == 0) lostStart_ = current_->sequence + 1;
    ++lostLength_;
    ++current_->sequence;
    report(current_->sequence, PacketLost);
    if (lostLength_ >= MaxLostRun) {
      toPool(current_);
      lostStart_ = lostLength_ = 0;
    }
  } else {
    lostStart_ = lostLength_ = 0;
    toPool(current_);
    current_ = std::move(packets_.front());
    packets_.erase(packets_.begin());
    report(current_->sequence, PacketPlayed);
    status = rate(s);
    result = current_.get();
  }
  lastGetTime_ = now;
  return result;
}

const AdaptiveJitterBuffer::Packet* AdaptiveJitterBuffer::peek(JitterBufferStatus& status) const {
  status = InRange;
  if (buffering_) {
    status = Buffering;
    return nullptr;
  }
  const uint32_t s = span();
  if (packets_.empty() || s == 0) {
    status = BelowOptimum;
    return nullptr;
  }
  if (!current_ || packets_.front()->sequence != current_->sequence + 1) return nullptr;
  status = rate(s);
  return packets_.front().get();
}

void AdaptiveJitterBuffer::reset() {
  buffering_ = 1;
  toPool(current_);
  for (Owned& p : packets_) toPool(p);
  packets_.clear();
}

void AdaptiveJitterBuffer::updateOptimum(int32_t jitterMs) {
  const uint64_t rate = parameters_.clockRate;
  uint64_t j = uint64_t(std::max(jitterMs, 0));
  if (rate != 0) j = std::min<uint64_t>(j, 0xFFFFFFFFull / rate);
  const uint64_t x = j * rate;
  const uint64_t sum = x / 1000 + std::max<uint64_t>(x / 4000, rate / 50);
  uint32_t optimum = uint32_t(std::min<uint64_t>(sum, 0xFFFFFFFFull));
  optimum = std::min(optimum, parameters_.maxDelay);
  optimum = std::max(optimum, parameters_.minDelay);
  optimum_ = optimum;
}

// Drops the oldest and then every third packet and renumbers the survivors
// so that they continue directly after the current packet: playout goes on
// without a gap while the buffer becomes a third shorter.
void AdaptiveJitterBuffer::shrink() {
  const uint32_t n = uint32_t(packets_.size());
  const uint32_t a = (n + 2) / 3;
  uint32_t dropped = 0;
  size_t kept = 0;
  for (uint32_t k = 0; k < n; ++k) {
    if (k % 3 == 0) {
      toPool(packets_[k]);
      ++dropped;
    } else {
      packets_[k]->sequence += a - dropped;
      packets_[kept++] = std::move(packets_[k]);
    }
  }
  packets_.resize(kept);
  if (current_) current_->sequence += a;
}

}  // namespace Rtp
