#include "Rtp_SessionCommon.h"

#include "Rtp_MediaCertificate.h"
#include "Rtp_MediaContext.h"
#include "kivo_string.h"

namespace Rtp {

void takeTrafficCounters(TrafficCounters& c, uint64_t& second, uint64_t& third) noexcept {
  second = c.counters[1];
  third = c.counters[2];
  c.counters[0] = c.counters[1] = c.counters[2] = 0;
}

uint32_t takeLossPercent(PercentagePair& p) noexcept {
  const uint32_t out = p.a == 0 ? 0 : uint32_t((uint64_t(p.a - p.b) * 100) / p.a);
  p.a = p.b = 0;
  return out;
}

void noteReceivedPacket(LossCounter& c, uint32_t extendedSequence) noexcept {
  if (!c.started) {
    c.started = true;
    c.sequenceAtPeriodEnd = extendedSequence - 1;
  }
  ++c.received;
  c.latestSequence = extendedSequence;
}

uint32_t takePeriodLossPercent(LossCounter& c) noexcept {
  if (!c.started) return 0;
  const uint32_t expected = c.latestSequence - c.sequenceAtPeriodEnd;
  const uint32_t received = c.received - c.receivedAtPeriodEnd;
  c.sequenceAtPeriodEnd = c.latestSequence;
  c.receivedAtPeriodEnd = c.received;
  if (expected == 0 || expected < received) return 0;
  return uint32_t((uint64_t(expected - received) * 100) / expected);
}

void addToRunningStatistics(RunningStatistics& s, double x) noexcept {
  s.maximum = s.count == 0 ? x : (x > s.maximum ? x : s.maximum);
  s.mean = (s.count * s.mean + x) / (s.count + 1);
  s.count += 1;
}

double meanOfQ16(uint32_t n, const uint32_t* values) noexcept {
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += double(values[i]) / (double(n) * 65536.0);
  return sum;
}

void pushHistory(ShortHistory& h, int32_t value) noexcept {
  if (h.count == 12) {
    for (int32_t i = 1; i < 12; ++i) h.values[i - 1] = h.values[i];
    --h.count;
  }
  h.values[h.count++] = value;
}

Settings::CodecOptions_ makeOpusOptions(int32_t bandwidth, int32_t complexity, int32_t bitRate, int32_t expectedLoss,
                                        bool setComplexity, bool setBitRate, bool useInbandFec, bool useDtx,
                                        bool useVbr) {
  Settings::CodecOptions_ o;
  o.Opus.Bandwidth = bandwidth;
  o.Opus.Complexity = complexity;
  o.Opus.BitRateInBitsPerSecond = bitRate;
  o.Opus.ExpectedPacketLossInPercents = expectedLoss;
  o.Opus.SetComplexity = setComplexity;
  o.Opus.SetBitRate = setBitRate;
  o.Opus.UseInbandFec = useInbandFec;
  o.Opus.UseDtx = useDtx;
  o.Opus.UseVbr = useVbr;
  return o;
}

bool opusPreset(kivo::string_ref classText, Settings::CodecOptions_& out) {
  struct Row {
    const char* name;
    int32_t bandwidth;
    int32_t bitRate;
  };
  static const Row rows[] = {{"nb", 8000, 15500}, {"wb", 16000, 24000}, {"fb", 48000, 64000}};
  for (const Row& r : rows)
    if (classText == kivo::string_ref(r.name)) {
      const Settings::CodecOptions_ o = makeOpusOptions(r.bandwidth, 0, r.bitRate, 5, false, true, true, true, true);
      out.Opus = o.Opus;
      return true;
    }
  return false;
}

void appendObjectTag(kivo::string& out, const char* classWord, const void* object) {
  static const char digits[] = "0123456789ABCDEF";
  out.append(classWord);
  out.append("[");
  uint64_t v = reinterpret_cast<uintptr_t>(object);
  char buffer[16];
  int32_t n = 0;
  do {
    buffer[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.append(kivo::string_ref(&buffer[--n], 1));
  out.append("]");
}

SessionCommon::ContextUse::ContextUse(MediaContext& c) : context(&c) { c.addUse(); }
SessionCommon::ContextUse::~ContextUse() { context->releaseUse(); }

SessionCommon::SessionCommon(MediaContext& c, int32_t number, kivo::string_ref logName, const void* session,
                             Settings& s, int32_t direction)
    : contextUse(c),
      context(&c),
      sessionNumber(number),
      tag(logName),
      callDirection(direction),
      srtp(prepareSrtpSettings(direction == 1 ? s.Srtp.Outgoing : s.Srtp.Incoming)),
      natTraversal(s.NatTraversal),
      source(c.loop) {
  appendObjectTag(tag, "RtpSession", session);
  settings.swap(s);
}

SessionCommon::~SessionCommon() = default;

}  // namespace Rtp
