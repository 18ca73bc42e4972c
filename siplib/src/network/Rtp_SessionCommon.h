#pragma once
// What every RTP session sets up first and releases last (the media-context
// use, its number and log tag, its settings and their effective media
// security and NAT traversal), and the small helpers the session, its
// streams and the network layer share: statistics accumulators and a short
// value history.
#include <cstdint>

#include "RtpSettings.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace Rtp {

class MediaContext;

// Three 64-bit traffic counters.
struct TrafficCounters {
  uint64_t counters[3] = {};
};
// Outputs the second and third counter, then zeroes all three.
void takeTrafficCounters(TrafficCounters& c, uint64_t& second, uint64_t& third) noexcept;

struct PercentagePair {
  uint32_t a = 0;
  uint32_t b = 0;
};
// (a - b) * 100 / a, 0 when a is 0; both reset.
uint32_t takeLossPercent(PercentagePair& p) noexcept;

struct LossCounter {
  uint32_t received = 0;
  uint32_t latestSequence = 0;
  uint32_t receivedAtPeriodEnd = 0;
  uint32_t sequenceAtPeriodEnd = 0;
  bool started = false;
};
void noteReceivedPacket(LossCounter& c, uint32_t extendedSequence) noexcept;
// The loss of the period since the previous call in percent; 0 before the
// first packet and when more arrived than were expected.
uint32_t takePeriodLossPercent(LossCounter& c) noexcept;

struct RunningStatistics {
  double count = 0;
  double maximum = 0;
  double mean = 0;
};
void addToRunningStatistics(RunningStatistics& s, double x) noexcept;
// The sum of value / (n * 65536); 0 for n = 0.
double meanOfQ16(uint32_t n, const uint32_t* values) noexcept;

// Which audio is being played now: the RTP timestamp of the block the
// device last read, when it was played and the time the decoder attached to
// that timestamp. Audio I/O writes it after every device read, video I/O
// schedules decoded frames against it.
struct PlayoutAnchor {
  bool valid = false;
  uint32_t rtpTimestamp = 0;
  uint64_t playedAt = 0;   // NTP time the audio was played
  uint64_t decodedAt = 0;  // NTP time the decoder gave that timestamp
};

// Up to 12 values, oldest first.
struct ShortHistory {
  int32_t count = 0;
  int32_t values[12] = {};
};
void pushHistory(ShortHistory& h, int32_t value) noexcept;

// The Opus option record from its nine values in field order.
Settings::CodecOptions_ makeOpusOptions(int32_t bandwidth, int32_t complexity, int32_t bitRate, int32_t expectedLoss,
                                        bool setComplexity, bool setBitRate, bool useInbandFec, bool useDtx,
                                        bool useVbr);
// The three presets by class text "nb", "wb", "fb"; false for another text.
bool opusPreset(kivo::string_ref classText, Settings::CodecOptions_& out);

// Appends class word, "[", the address in upper-case hexadecimal without
// leading zeros, and "]".
void appendObjectTag(kivo::string& out, const char* classWord, const void* object);

// The common part of a session, in the order it is built.
struct SessionCommon {
  // Takes a use of the context and takes the settings over (the caller's
  // record is left default).
  SessionCommon(MediaContext& context, int32_t sessionNumber, kivo::string_ref logName, const void* session,
                Settings& settings, int32_t callDirection);
  SessionCommon(const SessionCommon&) = delete;
  SessionCommon& operator=(const SessionCommon&) = delete;
  ~SessionCommon();

  struct ContextUse {
    explicit ContextUse(MediaContext& c);
    ~ContextUse();
    MediaContext* context;
  } contextUse;
  MediaContext* const context;
  int32_t sessionNumber;
  kivo::string tag;
  Settings settings;
  int32_t callDirection;
  Settings::Srtp_ srtp;  // effective media security of the direction
  Settings::NatTraversal_ natTraversal;
  kivo::message::source source;
};

// The flag the SRTP transforms read from a session's effective settings.
inline bool effectiveIgnoreRfc7714Errata4938(const SessionCommon& c) noexcept { return c.srtp.IgnoreRfc7714Errata4938; }

}  // namespace Rtp
