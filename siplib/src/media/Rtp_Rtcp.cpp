#include "Rtp_Rtcp.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace Rtp::Rtcp {

namespace {

void putU8(kivo::array<uint8_t>& out, uint32_t v) { out.push_back(uint8_t(v)); }
void putU16(kivo::array<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void putU32(kivo::array<uint8_t>& out, uint32_t v) {
  putU16(out, v >> 16);
  putU16(out, v);
}
uint32_t getU32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The common header with a zero length; returns where the packet starts.
int32_t beginPacket(kivo::array<uint8_t>& out, uint32_t count, uint8_t type) {
  const int32_t start = out.size();
  putU8(out, 0x80 | (count & 0x1F));
  putU8(out, type);
  putU16(out, 0);
  return start;
}

// Pads the body to a multiple of 4 (each padding byte holds the padding
// count, so the last one is the count the receiver strips) and stores the
// length in words minus one.
kivo::array<uint8_t>& finishPacket(kivo::array<uint8_t>& out, int32_t start) {
  const uint32_t n = uint32_t(out.size() - start - 4);
  const uint32_t padded = (n + 3) & ~3u;
  if (padded > n) {
    out[start] |= 0x20;
    for (uint32_t i = n; i < padded; ++i) putU8(out, padded - n);
  }
  out[start + 2] = uint8_t((padded / 4) >> 8);
  out[start + 3] = uint8_t(padded / 4);
  return out;
}

void putReportBlock(kivo::array<uint8_t>& out, const ReportBlock& b) {
  putU32(out, b.ssrc);
  putU32(out, (b.fractionLost & 0xFF) << 24 | (uint32_t(b.cumulativeLost) & 0xFFFFFF));
  putU32(out, b.extendedHighest);
  putU32(out, b.jitter);
  putU32(out, b.lastSr);
  putU32(out, b.delaySinceLastSr);
}

bool readBlocks(kivo::bytes_ref packet, int32_t offset, ReportBlocks& blocks) {
  const int32_t count = packet[0] & 0x1F;
  blocks.clear();
  for (int32_t i = 0; i < count; ++i) {
    ReportBlock& b = blocks.emplace_back();
    if (!readReportBlock(kivo::bytes_ref(packet.data() + offset + 24 * i, 24), b)) return false;
  }
  return true;
}

}  // namespace

kivo::array<uint8_t>& writeSenderReport(const SenderReport& r, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, uint32_t(r.blocks.size()), SenderReportType);
  putU32(out, r.ssrc);
  putU32(out, uint32_t(r.ntp >> 32));
  putU32(out, uint32_t(r.ntp));
  putU32(out, r.rtpTimestamp);
  putU32(out, r.packetCount);
  putU32(out, r.octetCount);
  for (const ReportBlock& b : r.blocks) putReportBlock(out, b);
  return finishPacket(out, start);
}

kivo::array<uint8_t>& writeReceiverReport(const ReceiverReport& r, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, uint32_t(r.blocks.size()), ReceiverReportType);
  putU32(out, r.ssrc);
  for (const ReportBlock& b : r.blocks) putReportBlock(out, b);
  return finishPacket(out, start);
}

kivo::array<uint8_t>& writeSourceDescription(const SourceDescription& r, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, uint32_t(r.chunks.size()), SourceDescriptionType);
  for (const SdesChunk& c : r.chunks) {
    putU32(out, c.ssrc);
    for (int32_t item = 0; item < SdesChunk::ItemCount; ++item) {
      const kivo::string& text = c.items[item];
      if (text.size() == 0) continue;
      // The length is one byte: a longer text is cut rather than written
      // with a length that names only part of it.
      const int32_t n = std::min<int32_t>(text.size(), 255);
      putU8(out, uint32_t(item + 1));
      putU8(out, uint32_t(n));
      out.append(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), n));
    }
    putU8(out, 0);
    while (out.size() % 4 != 0) putU8(out, 0);
  }
  return finishPacket(out, start);
}

kivo::array<uint8_t>& writeFullIntraRequest(uint32_t ssrc, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, 0, FullIntraRequest);
  putU32(out, ssrc);
  return finishPacket(out, start);
}

kivo::array<uint8_t>& writePayloadSpecificFeedback(const PayloadSpecificFeedback& r, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, r.fmt, PayloadSpecificFeedbackType);
  putU32(out, r.senderSsrc);
  putU32(out, r.mediaSsrc);
  return finishPacket(out, start);
}

kivo::array<uint8_t>& writeExtendedReport(const ExtendedReport& r, kivo::array<uint8_t>& out) {
  const int32_t start = beginPacket(out, 0, ExtendedReportType);
  putU32(out, r.ssrc);
  for (const ExtendedReportBlock& entry : r.blocks) {
    const VoipMetrics* m = std::get_if<VoipMetrics>(&entry);
    if (m == nullptr) continue;
    const int32_t block = out.size();
    putU8(out, 7);
    putU8(out, 0);
    putU16(out, 0);
    putU32(out, m->ssrc);
    for (uint32_t v : {m->lossRate, m->discardRate, m->burstDensity, m->gapDensity}) putU8(out, v);
    for (uint32_t v : {m->burstDuration, m->gapDuration, m->roundTripDelay, m->endSystemDelay}) putU16(out, v);
    for (uint32_t v : {m->signalLevel, m->noiseLevel, m->residualEchoReturnLoss, m->gmin, m->rFactor, m->externalRFactor,
                       m->mosLq, m->mosCq})
      putU8(out, v);
    putU8(out, (m->packetLossConcealment & 3) << 6 | (m->jitterBufferAdaptive & 3) << 4 | (m->jitterBufferRate & 15));
    putU8(out, 0);
    for (uint32_t v : {m->jitterBufferNominal, m->jitterBufferMaximum, m->jitterBufferAbsoluteMaximum}) putU16(out, v);
    const uint32_t words = uint32_t(out.size() - block - 4) / 4;
    out[block + 2] = uint8_t(words >> 8);
    out[block + 3] = uint8_t(words);
  }
  return finishPacket(out, start);
}

bool readReportBlock(kivo::bytes_ref bytes, ReportBlock& b) {
  if (bytes.count() != 24) return false;
  const uint8_t* p = bytes.data();
  b.ssrc = getU32(p);
  b.fractionLost = p[4];
  const uint32_t lost = getU32(p + 4) & 0xFFFFFF;
  b.cumulativeLost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
  b.extendedHighest = getU32(p + 8);
  b.jitter = getU32(p + 12);
  b.lastSr = getU32(p + 16);
  b.delaySinceLastSr = getU32(p + 20);
  return true;
}

bool readSenderReport(kivo::bytes_ref packet, SenderReport& r) {
  if (packet.count() < 28 || packet[1] != SenderReportType) return false;
  if (packet.count() < 28 + 24 * (packet[0] & 0x1F)) return false;
  const uint8_t* p = packet.data();
  r.ssrc = getU32(p + 4);
  r.ntp = uint64_t(getU32(p + 8)) << 32 | getU32(p + 12);
  r.rtpTimestamp = getU32(p + 16);
  r.packetCount = getU32(p + 20);
  r.octetCount = getU32(p + 24);
  return readBlocks(packet, 28, r.blocks);
}

bool readReceiverReport(kivo::bytes_ref packet, ReceiverReport& r) {
  if (packet.count() < 8 || packet[1] != ReceiverReportType) return false;
  if (packet.count() < 8 + 24 * (packet[0] & 0x1F)) return false;
  r.ssrc = getU32(packet.data() + 4);
  return readBlocks(packet, 8, r.blocks);
}

bool readPayloadSpecificFeedback(kivo::bytes_ref packet, PayloadSpecificFeedback& r) {
  if (packet.count() < 12 || packet[1] != PayloadSpecificFeedbackType) return false;
  r.fmt = packet[0] & 0x1F;
  r.senderSsrc = getU32(packet.data() + 4);
  r.mediaSsrc = getU32(packet.data() + 8);
  return true;
}

bool isRtcp(kivo::bytes_ref packet) {
  if (packet.count() < 4) return false;
  if (packet[0] < 0x80 || packet[0] > 0xBF) return false;
  const uint8_t type = packet[1];
  return (type >= 192 && type <= 195) || (type >= 200 && type <= 209);
}

// ---- reception statistics ------------------------------------------------

namespace {
constexpr uint32_t MaxDropout = 3000;
constexpr uint32_t MaxMisorder = 100;
constexpr uint32_t SeqMod = 0x10000;
}  // namespace

void ReceptionStatistics::start(uint16_t seq, double transitUnits) {
  base_seq = max_seq = seq;
  extended_max = seq;
  expected_prior = uint32_t(seq) - 1;
  received = 1;
  received_prior = 0;
  cycles = 0;
  bad_seq = SeqMod;
  probation = 1;
  transit = transitUnits;
  pending_transit = 0;
  jitter = 0;
  sr_count = 0;
  last_sr_ntp = 0;
}

bool ReceptionStatistics::update(uint16_t seq, double transitUnits) {
  const uint16_t udelta = uint16_t(seq - max_seq);
  if (udelta < MaxDropout) {
    bad_seq = SeqMod;
    if (probation > 0) --probation;
    if (seq < max_seq) ++cycles;
    max_seq = seq;
    extended_max = cycles * SeqMod + seq;
  } else if (udelta > SeqMod - MaxMisorder) {
    bad_seq = SeqMod;
    if (probation > 0) --probation;
  } else if (seq == bad_seq) {
    // Two packets in a row after a large jump: the source restarted.
    base_seq = uint16_t(seq - 1);
    expected_prior = base_seq - 1;
    transit = pending_transit;
    cycles = seq == 0 ? 1 : 0;
    received = 1;
    received_prior = 0;
    sr_count = 0;
    pending_transit = 0;
    jitter = 0;
    last_sr_ntp = 0;
    probation = 0;
    bad_seq = SeqMod;
    max_seq = seq;
    extended_max = cycles * SeqMod + seq;
  } else if (bad_seq == SeqMod) {
    bad_seq = (uint32_t(seq) + 1) & (SeqMod - 1);
    pending_transit = transitUnits;
    return false;
  } else {
    start(seq, transitUnits);
    return false;
  }
  ++received;
  const double d = std::fabs(transitUnits - transit);
  if (d < 1000) jitter += (d - jitter) / 16;
  transit = transitUnits;
  return probation == 0;
}

ReportBlock ReceptionStatistics::makeReportBlock() {
  ReportBlock b;
  b.ssrc = ssrc;
  const uint32_t expectedInterval = extended_max - expected_prior;
  const uint32_t receivedInterval = received - received_prior;
  if (expectedInterval != 0 && expectedInterval >= receivedInterval)
    b.fractionLost = uint32_t(uint64_t(expectedInterval - receivedInterval) * 256 / expectedInterval);
  expected_prior = extended_max;
  received_prior = received;
  // The field is 24 bits wide: clamp both ways so that a large surplus of
  // duplicates stays negative instead of wrapping to a loss.
  const int64_t lost = int64_t(extended_max) - int64_t(base_seq) + 1 - int64_t(received);
  b.cumulativeLost = int32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  b.extendedHighest = extended_max;
  b.jitter = uint32_t(jitter);
  if (sr_count > 0) {
    b.lastSr = uint32_t(last_sr_ntp >> 16);
    const int64_t ticks = platform::performance_counter() - last_sr_arrival;
    const int64_t us = int64_t(__int128(ticks) * 1000000 / platform::performance_frequency());
    b.delaySinceLastSr = uint32_t(us * 1024 / 15625);
  }
  return b;
}

// ---- loss/discard window -------------------------------------------------

void LossDiscardWindow::start() {
  ssrc = 0;
  packet_ms = 0;
  window_base = packets = lost = discarded = 0;
  in_burst = period = gap_count = gap_total = gap_losses = 0;
  burst_count = burst_total = burst_losses = 0;
  run = Gmin;
  started = false;
  std::fill(std::begin(slots_), std::end(slots_), 0u);
}

void LossDiscardWindow::place(uint32_t seq) {
  window_base = seq - 255;
  for (uint32_t i = 0; i < Slots; ++i) setSlot(i, i < 256 ? FatePlayed : FateLost);
  in_burst = 0;
  run = Gmin;
  period = gap_count = gap_total = gap_losses = 0;
  burst_count = burst_total = burst_losses = 0;
  started = true;
}

void LossDiscardWindow::consume(uint32_t fate) {
  const bool loss = fate != FatePlayed;
  ++period;
  if (in_burst == 0) {
    if (!loss) {
      if (run < Gmin) ++run;
    } else if (run == Gmin) {
      ++gap_losses;
      run = 0;
    } else {
      // A second loss within Gmin packets: the previous loss opens a burst.
      ++gap_count;
      gap_total += period - run - 2;
      --gap_losses;
      burst_losses += 2;
      in_burst = 1;
      period = run + 2;
      run = 0;
    }
  } else if (loss) {
    ++burst_losses;
    run = 0;
  } else if (++run == Gmin) {
    ++burst_count;
    burst_total += period - Gmin;
    in_burst = 0;
    run = Gmin;
    period = Gmin;
  }
}

void LossDiscardWindow::recordFate(uint32_t seq, uint32_t fate) {
  const uint32_t middle = window_base + Slots / 2;
  const uint32_t distance = std::min(seq - middle, middle - seq);
  if (!started || distance >= Slots) place(seq);
  uint32_t e = seq - window_base;
  if (window_base - seq <= e) return;  // at or before the first slot
  if (e >= Slots) {
    for (uint32_t i = 0; i < Slots / 2; ++i) {
      const uint32_t f = slot(i);
      ++packets;
      if (f == FateLost) ++lost;
      if (f == FateDiscarded) ++discarded;
      consume(f);
    }
    for (uint32_t i = 0; i < Slots / 2; ++i) {
      setSlot(i, slot(i + Slots / 2));
      setSlot(i + Slots / 2, FateLost);
    }
    window_base += Slots / 2;
    e -= Slots / 2;
  }
  if (fate == FateDiscarded && slot(e) == FatePlayed) return;
  setSlot(e, fate);
}

VoipMetrics LossDiscardWindow::makeVoipMetrics() const {
  auto rate = [](uint64_t num, uint64_t den) -> uint32_t { return den == 0 ? 0 : uint32_t(std::min<uint64_t>(num * 256 / den, 255)); };
  auto duration = [](int64_t num, int64_t den) -> uint32_t {
    return den <= 0 ? 0 : uint32_t(std::clamp<int64_t>(num / den, 0, 65535));
  };
  VoipMetrics m;
  m.ssrc = ssrc;
  m.lossRate = rate(lost, packets);
  m.discardRate = rate(discarded, packets);
  m.burstDensity = rate(burst_losses, burst_total);
  const uint64_t currentGap = in_burst == 0 ? period : 0;
  m.gapDensity = rate(gap_losses, gap_total + currentGap);
  m.burstDuration = burst_count == 0 ? 0 : duration(int64_t(packet_ms) * burst_total, burst_count);
  m.gapDuration = duration(int64_t(gap_total + currentGap) * packet_ms, int64_t(gap_count) + (in_burst == 0 ? 1 : 0));
  m.endSystemDelay = 0;
  m.signalLevel = 127;
  m.noiseLevel = 127;
  m.residualEchoReturnLoss = 127;
  m.gmin = Gmin;
  return m;
}

}  // namespace Rtp::Rtcp
