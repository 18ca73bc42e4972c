#pragma once
// The RTCP codec and the receiver-side statistics behind it.
//
// Writers append one packet each to a byte buffer (its current end is where
// the packet starts) and pad it to a 32-bit boundary; readers take exactly
// one packet, already cut out of its compound by its length field, and
// return false when it is of another type or too short for what it claims.
// ReceptionStatistics are the per-source sequence and jitter counters of
// RFC 3550 (appendix A.1/A.8); LossDiscardWindow is the per-source record of
// played, lost and discarded sequence numbers with the burst/gap statistics
// of RFC 3611, from which the VoIP-metrics block is made.
#include <cstdint>
#include <variant>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_fixed_array.h"
#include "kivo_string.h"

namespace Rtp::Rtcp {

enum PacketType : uint8_t {
  FullIntraRequest = 192,
  SenderReportType = 200,
  ReceiverReportType = 201,
  SourceDescriptionType = 202,
  PayloadSpecificFeedbackType = 206,
  ExtendedReportType = 207,
};

// Feedback message type of a picture loss indication.
inline constexpr uint32_t PictureLossIndication = 1;

// One report block; on the wire 24 bytes, here every field 32 bits.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint32_t fractionLost = 0;      // 1/256
  int32_t cumulativeLost = 0;     // 24-bit two's complement on the wire
  uint32_t extendedHighest = 0;
  uint32_t jitter = 0;            // timestamp units
  uint32_t lastSr = 0;            // middle 32 bits of the last SR's NTP time
  uint32_t delaySinceLastSr = 0;  // 1/65536 s
};

inline constexpr int32_t MaxCount = 31;
using ReportBlocks = kivo::fixed_array<ReportBlock, MaxCount>;

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  ReportBlocks blocks;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  ReportBlocks blocks;
};

// One chunk: the source and its eight item texts, CNAME first.
struct SdesChunk {
  enum Item { Cname, Name, Email, Phone, Loc, Tool, Note, Priv, ItemCount };
  uint32_t ssrc = 0;
  kivo::string items[ItemCount];
};

struct SourceDescription {
  kivo::fixed_array<SdesChunk, MaxCount> chunks;
};

struct PayloadSpecificFeedback {
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint32_t fmt = 0;
};

// The VoIP-metrics block (block type 7), 23 values in wire order; each is
// truncated to its wire width when written.
struct VoipMetrics {
  uint32_t ssrc = 0;
  uint32_t lossRate = 0;
  uint32_t discardRate = 0;
  uint32_t burstDensity = 0;
  uint32_t gapDensity = 0;
  uint32_t burstDuration = 0;
  uint32_t gapDuration = 0;
  uint32_t roundTripDelay = 0;
  uint32_t endSystemDelay = 0;
  uint32_t signalLevel = 0;
  uint32_t noiseLevel = 0;
  uint32_t residualEchoReturnLoss = 0;
  uint32_t gmin = 0;
  uint32_t rFactor = 0;
  uint32_t externalRFactor = 0;
  uint32_t mosLq = 0;
  uint32_t mosCq = 0;
  uint32_t packetLossConcealment = 0;  // 2 bits
  uint32_t jitterBufferAdaptive = 0;   // 2 bits
  uint32_t jitterBufferRate = 0;       // 4 bits
  uint32_t jitterBufferNominal = 0;
  uint32_t jitterBufferMaximum = 0;
  uint32_t jitterBufferAbsoluteMaximum = 0;
};

// An extended-report block: the VoIP-metrics block, or one of a kind this
// codec does not write (skipped by the writer).
using ExtendedReportBlock = std::variant<VoipMetrics, std::monostate>;

struct ExtendedReport {
  uint32_t ssrc = 0;
  kivo::array<ExtendedReportBlock> blocks;
};

// Writers: each returns the buffer it appended to.
kivo::array<uint8_t>& writeSenderReport(const SenderReport& r, kivo::array<uint8_t>& out);
kivo::array<uint8_t>& writeReceiverReport(const ReceiverReport& r, kivo::array<uint8_t>& out);
kivo::array<uint8_t>& writeSourceDescription(const SourceDescription& r, kivo::array<uint8_t>& out);
kivo::array<uint8_t>& writeFullIntraRequest(uint32_t ssrc, kivo::array<uint8_t>& out);
kivo::array<uint8_t>& writePayloadSpecificFeedback(const PayloadSpecificFeedback& r, kivo::array<uint8_t>& out);
kivo::array<uint8_t>& writeExtendedReport(const ExtendedReport& r, kivo::array<uint8_t>& out);

// Readers. They leave the record partly filled when they return false.
bool readSenderReport(kivo::bytes_ref packet, SenderReport& r);
bool readReceiverReport(kivo::bytes_ref packet, ReceiverReport& r);
bool readPayloadSpecificFeedback(kivo::bytes_ref packet, PayloadSpecificFeedback& r);
// Exactly 24 bytes.
bool readReportBlock(kivo::bytes_ref bytes, ReportBlock& b);

// True for a version-2 packet of an RTCP type (192..195, 200..209): tells
// RTCP from RTP when both share a port.
bool isRtcp(kivo::bytes_ref packet);

// Sequence and jitter statistics of one remote source.
struct ReceptionStatistics {
  uint32_t ssrc = 0;
  int32_t probation = 0;
  uint16_t max_seq = 0;
  uint32_t cycles = 0;
  uint32_t bad_seq = 0;
  double pending_transit = 0;
  uint32_t base_seq = 0;
  uint32_t extended_max = 0;
  uint32_t received = 0;
  uint32_t expected_prior = 0;
  uint32_t received_prior = 0;
  uint32_t sr_count = 0;
  double transit = 0;
  double jitter = 0;
  uint64_t last_sr_ntp = 0;
  int64_t last_sr_arrival = 0;  // performance-counter ticks

  // The first packet of the source; transit in timestamp units.
  void start(uint16_t seq, double transitUnits);
  // Every further packet; true when it counts and the source is valid.
  bool update(uint16_t seq, double transitUnits);
  // The report block for the interval since the previous one.
  ReportBlock makeReportBlock();
};

// Fates recorded in the loss/discard window.
enum Fate : uint32_t { FateLost = 0, FatePlayed = 1, FateDiscarded = 2 };

class LossDiscardWindow {
 public:
  static constexpr uint32_t Slots = 1024;
  static constexpr uint32_t Gmin = 16;

  LossDiscardWindow() { start(); }
  // Empty and not yet placed.
  void start();
  void recordFate(uint32_t seq, uint32_t fate);
  VoipMetrics makeVoipMetrics() const;

  uint32_t ssrc = 0;
  int32_t packet_ms = 0;
  uint32_t window_base = 0;
  uint32_t packets = 0;
  uint32_t lost = 0;
  uint32_t discarded = 0;
  // Burst/gap state.
  uint32_t in_burst = 0;
  uint32_t run = Gmin;
  uint32_t period = 0;
  uint32_t gap_count = 0;
  uint32_t gap_total = 0;
  uint32_t gap_losses = 0;
  uint32_t burst_count = 0;
  uint32_t burst_total = 0;
  uint32_t burst_losses = 0;
  bool started = false;

  uint32_t slot(uint32_t i) const { return (slots_[i >> 4] >> ((i & 15) * 2)) & 3; }

 private:
  void setSlot(uint32_t i, uint32_t f) {
    uint32_t& w = slots_[i >> 4];
    const uint32_t shift = (i & 15) * 2;
    w = (w & ~(3u << shift)) | ((f & 3) << shift);
  }
  void place(uint32_t seq);
  void consume(uint32_t fate);

  uint32_t slots_[Slots / 16] = {};
};

}  // namespace Rtp::Rtcp
