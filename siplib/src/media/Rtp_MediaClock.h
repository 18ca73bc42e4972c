#pragma once
// Media clocks: the RTP timestamps of one outgoing stream, and which of them
// corresponds to the wall-clock time now (for sender reports). Both start at
// a random timestamp and count elapsed time on the performance counter in
// 64 bits, so a clock that lives for weeks keeps counting; the timestamps
// themselves wrap modulo 2^32 as RTP expects.
#include <cstdint>

#include "kivo_critical_section.h"
#include "kivo_time.h"

namespace Rtp::Private {

class IMediaClock {
 public:
  virtual ~IMediaClock() = default;
  // Stores the wall-clock time now as an NTP time stamp, then gives the
  // timestamp that belongs to it.
  virtual uint32_t currentTimestampAndTime(kivo::time::ntp_timestamp& ntp) = 0;
  virtual uint32_t currentTimestamp() = 0;
};

// Stepped by packets: tick() once per packet, advance(n) for telephone
// events; between packets currentTimestamp interpolates, never running more
// than one packet ahead.
class MediaClock final : public IMediaClock {
 public:
  MediaClock(uint32_t increment, uint32_t packetDurationUs);
  // Continues the other clock's timeline (a cloned encoder).
  MediaClock(const MediaClock& other);
  MediaClock& operator=(const MediaClock&) = delete;

  uint32_t tick();
  uint32_t advance(uint32_t units);
  uint32_t currentTimestampAndTime(kivo::time::ntp_timestamp& ntp) override;
  uint32_t currentTimestamp() override;

  uint32_t unitsPerMillisecond() const { return unitsPerMs_; }
  uint32_t increment() const { return increment_; }
  uint32_t packetDurationUs() const { return packetDurationUs_; }

 private:
  uint32_t unitsPerMs_;
  kivo::critical_section lock_;
  uint32_t timestamp_;
  int64_t lastTick_;
  uint32_t increment_;
  uint32_t packetDurationUs_;
  kivo::time::stopwatch reference_;
};

// Free-running: follows elapsed time at a fixed number of units per ms
// (90 for the 90000 Hz video clock).
class MediaClock2 final : public IMediaClock {
 public:
  explicit MediaClock2(uint32_t unitsPerMs);
  MediaClock2(const MediaClock2&) = delete;
  MediaClock2& operator=(const MediaClock2&) = delete;

  uint32_t advance();
  uint32_t currentTimestampAndTime(kivo::time::ntp_timestamp& ntp) override;
  uint32_t currentTimestamp() override;

 private:
  uint32_t unitsPerMs_;
  kivo::critical_section lock_;
  uint32_t timestamp_;
  int64_t lastTime_;
  kivo::time::stopwatch reference_;
};

}  // namespace Rtp::Private
