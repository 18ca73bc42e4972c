#include "Rtp_MediaClock.h"

#include <algorithm>

#include "kivo_random_uniform.h"

namespace Rtp::Private {

namespace {

// RTP asks for a random initial timestamp.
uint32_t randomTimestamp() {
  kivo::random::uniform::generator& g = kivo::random::uniform::generator::acquire_thread_instance();
  const uint32_t v = g.next();
  kivo::random::uniform::generator::release_thread_instance();
  return v;
}

}  // namespace

MediaClock::MediaClock(uint32_t increment, uint32_t packetDurationUs)
    : unitsPerMs_(packetDurationUs == 0 ? 0 : uint32_t(uint64_t(increment) * 1000 / packetDurationUs)),
      timestamp_(randomTimestamp()), increment_(increment), packetDurationUs_(packetDurationUs) {
  reference_.start();
  lastTick_ = reference_.elapsed_ms64();
}

MediaClock::MediaClock(const MediaClock& other)
    : unitsPerMs_(0), increment_(other.increment_), packetDurationUs_(other.packetDurationUs_) {
  kivo::critical_section_lock hold(const_cast<kivo::critical_section&>(other.lock_));
  timestamp_ = other.timestamp_;
  lastTick_ = other.lastTick_;
  reference_ = other.reference_;
  unitsPerMs_ = packetDurationUs_ == 0 ? 0 : uint32_t(uint64_t(increment_) * 1000 / packetDurationUs_);
}

uint32_t MediaClock::tick() {
  kivo::critical_section_lock hold(lock_);
  lastTick_ = reference_.elapsed_ms64();
  timestamp_ += increment_;
  return timestamp_;
}

uint32_t MediaClock::advance(uint32_t units) {
  kivo::critical_section_lock hold(lock_);
  lastTick_ = reference_.elapsed_ms64();
  timestamp_ += units;
  return timestamp_;
}

uint32_t MediaClock::currentTimestamp() {
  kivo::critical_section_lock hold(lock_);
  if (packetDurationUs_ == 0) return timestamp_;
  const uint64_t us = uint64_t(std::max<int64_t>(reference_.elapsed_ms64() - lastTick_, 0)) * 1000;
  const uint64_t within = std::min<uint64_t>(us, packetDurationUs_);
  return timestamp_ + uint32_t(within * increment_ / packetDurationUs_);
}

uint32_t MediaClock::currentTimestampAndTime(kivo::time::ntp_timestamp& ntp) {
  ntp = kivo::time::to_ntp(kivo::time::now_utc());
  return currentTimestamp();
}

MediaClock2::MediaClock2(uint32_t unitsPerMs) : unitsPerMs_(unitsPerMs), timestamp_(randomTimestamp()) {
  reference_.start();
  lastTime_ = reference_.elapsed_ms64();
}

uint32_t MediaClock2::advance() {
  kivo::critical_section_lock hold(lock_);
  const int64_t now = reference_.elapsed_ms64();
  timestamp_ += uint32_t(uint64_t(now - lastTime_) * unitsPerMs_);
  lastTime_ = now;
  return timestamp_;
}

uint32_t MediaClock2::currentTimestamp() {
  kivo::critical_section_lock hold(lock_);
  return timestamp_ + uint32_t(uint64_t(reference_.elapsed_ms64() - lastTime_) * unitsPerMs_);
}

uint32_t MediaClock2::currentTimestampAndTime(kivo::time::ntp_timestamp& ntp) {
  ntp = kivo::time::to_ntp(kivo::time::now_utc());
  return currentTimestamp();
}

}  // namespace Rtp::Private
