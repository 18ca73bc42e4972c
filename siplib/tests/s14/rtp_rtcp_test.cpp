// The RTCP codec, the reception statistics and the loss/discard window.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "Rtp_Rtcp.h"
#include "kivo_error.h"
#include "platform/clock.h"

using namespace Rtp::Rtcp;

namespace {

kivo::bytes_ref view(const kivo::array<uint8_t>& a) { return kivo::bytes_ref(a.data(), a.size()); }

uint32_t be32(const kivo::array<uint8_t>& a, int32_t at) {
  return uint32_t(a[at]) << 24 | uint32_t(a[at + 1]) << 16 | uint32_t(a[at + 2]) << 8 | a[at + 3];
}

ReportBlock sampleBlock(uint32_t i) {
  ReportBlock b;
  b.ssrc = 0x11110000 + i;
  b.fractionLost = 17 + i;
  b.cumulativeLost = i % 2 ? -3 - int32_t(i) : 1000 + int32_t(i);
  b.extendedHighest = 70000 + i;
  b.jitter = 33 + i;
  b.lastSr = 0xABCD0000 + i;
  b.delaySinceLastSr = 65536 + i;
  return b;
}

void expectSameBlock(const ReportBlock& a, const ReportBlock& b) {
  EXPECT_EQ(a.ssrc, b.ssrc);
  EXPECT_EQ(a.fractionLost, b.fractionLost);
  EXPECT_EQ(a.cumulativeLost, b.cumulativeLost);
  EXPECT_EQ(a.extendedHighest, b.extendedHighest);
  EXPECT_EQ(a.jitter, b.jitter);
  EXPECT_EQ(a.lastSr, b.lastSr);
  EXPECT_EQ(a.delaySinceLastSr, b.delaySinceLastSr);
}

}  // namespace

TEST(RtcpCodec, SenderAndReceiverReportsRoundTripWithEveryBlockCount) {
  for (uint32_t count : {0u, 1u, 2u, 31u}) {
    SCOPED_TRACE(count);
    SenderReport sr;
    sr.ssrc = 0xDEADBEEF;
    sr.ntp = 0x0102030405060708ull;
    sr.rtpTimestamp = 0xCAFEBABE;
    sr.packetCount = 12345;
    sr.octetCount = 6789012;
    for (uint32_t i = 0; i < count; ++i) sr.blocks.push_back(sampleBlock(i));
    kivo::array<uint8_t> out;
    writeSenderReport(sr, out);
    ASSERT_EQ(out.size(), int32_t(28 + 24 * count));
    EXPECT_EQ(out[0], 0x80 | count);
    EXPECT_EQ(out[1], 200);
    EXPECT_EQ((out[2] << 8 | out[3]), int32_t(out.size() / 4 - 1));
    SenderReport back;
    ASSERT_TRUE(readSenderReport(view(out), back));
    EXPECT_EQ(back.ssrc, sr.ssrc);
    EXPECT_EQ(back.ntp, sr.ntp);
    EXPECT_EQ(back.rtpTimestamp, sr.rtpTimestamp);
    EXPECT_EQ(back.packetCount, sr.packetCount);
    EXPECT_EQ(back.octetCount, sr.octetCount);
    ASSERT_EQ(back.blocks.size(), int32_t(count));
    for (uint32_t i = 0; i < count; ++i) expectSameBlock(back.blocks[i], sr.blocks[i]);

    ReceiverReport rr;
    rr.ssrc = 0x01020304;
    rr.blocks = sr.blocks;
    kivo::array<uint8_t> rout;
    writeReceiverReport(rr, rout);
    ASSERT_EQ(rout.size(), int32_t(8 + 24 * count));
    EXPECT_EQ((rout[2] << 8 | rout[3]), int32_t(rout.size() / 4 - 1));
    ReceiverReport rback;
    ASSERT_TRUE(readReceiverReport(view(rout), rback));
    EXPECT_EQ(rback.ssrc, rr.ssrc);
    ASSERT_EQ(rback.blocks.size(), int32_t(count));
    for (uint32_t i = 0; i < count; ++i) expectSameBlock(rback.blocks[i], rr.blocks[i]);
  }
}

TEST(RtcpCodec, AThirtySecondBlockRaisesTheArrayError) {
  ReceiverReport rr;
  for (uint32_t i = 0; i < 31; ++i) rr.blocks.push_back(sampleBlock(i));
  EXPECT_ANY_THROW(rr.blocks.push_back(sampleBlock(31)));
  EXPECT_EQ(rr.blocks.size(), 31);
}

TEST(RtcpCodec, ReadersRejectShortOrMistypedPackets) {
  SenderReport sr;
  sr.blocks.push_back(sampleBlock(1));
  kivo::array<uint8_t> srBytes;
  writeSenderReport(sr, srBytes);
  ReceiverReport rr;
  rr.blocks.push_back(sampleBlock(2));
  kivo::array<uint8_t> rrBytes;
  writeReceiverReport(rr, rrBytes);
  PayloadSpecificFeedback fb{1, 2, PictureLossIndication};
  kivo::array<uint8_t> fbBytes;
  writePayloadSpecificFeedback(fb, fbBytes);

  SenderReport s;
  ReceiverReport r;
  PayloadSpecificFeedback f;
  // Every cut shorter than what the count field claims is refused.
  for (int32_t n = 0; n < srBytes.size(); ++n) EXPECT_FALSE(readSenderReport(kivo::bytes_ref(srBytes.data(), n), s)) << n;
  for (int32_t n = 0; n < rrBytes.size(); ++n) EXPECT_FALSE(readReceiverReport(kivo::bytes_ref(rrBytes.data(), n), r)) << n;
  for (int32_t n = 0; n < fbBytes.size(); ++n)
    EXPECT_FALSE(readPayloadSpecificFeedback(kivo::bytes_ref(fbBytes.data(), n), f)) << n;
  // A count of 31 with room for one block.
  srBytes[0] = 0x80 | 31;
  EXPECT_FALSE(readSenderReport(view(srBytes), s));
  // Wrong types.
  EXPECT_FALSE(readSenderReport(view(rrBytes), s));
  EXPECT_FALSE(readReceiverReport(view(fbBytes), r));
  kivo::array<uint8_t> padded = rrBytes;
  padded.resize(40);
  EXPECT_FALSE(readPayloadSpecificFeedback(view(padded), f));
  ReportBlock b;
  EXPECT_FALSE(readReportBlock(kivo::bytes_ref(rrBytes.data() + 8, 23), b));
  EXPECT_FALSE(readReportBlock(kivo::bytes_ref(rrBytes.data() + 7, 25), b));
  ASSERT_TRUE(readPayloadSpecificFeedback(view(fbBytes), f));
  EXPECT_EQ(f.senderSsrc, 1u);
  EXPECT_EQ(f.mediaSsrc, 2u);
  EXPECT_EQ(f.fmt, 1u);
}

TEST(RtcpCodec, SourceDescriptionSizesAndPadding) {
  struct Case {
    int32_t lead;  // bytes already in the buffer
    std::string cname;
    int32_t size;  // bytes of the packet
    bool padded;
  } cases[] = {
      {0, "abcde", 16, false},
      {0, "abcdef", 20, false},
      {0, "", 12, false},
      {1, "abcde", 16, true},
      {2, "abcdef", 20, true},
      {3, "abcde", 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cname + " lead " + std::to_string(c.lead));
    SourceDescription d;
    SdesChunk& chunk = d.chunks.emplace_back();
    chunk.ssrc = 0x0A0B0C0D;
    chunk.items[SdesChunk::Cname] = kivo::string(c.cname.c_str());
    kivo::array<uint8_t> out;
    out.resize(c.lead);
    writeSourceDescription(d, out);
    const int32_t packet = out.size() - c.lead;
    EXPECT_EQ(packet % 4, 0);
    EXPECT_EQ(bool(out[c.lead] & 0x20), c.padded);
    if (!c.padded) {
      EXPECT_EQ(packet, c.size);
    } else {
      const uint8_t pad = out[out.size() - 1];
      EXPECT_GE(pad, 1);
      EXPECT_LE(pad, 3);
      for (int32_t i = 0; i < pad; ++i) EXPECT_EQ(out[out.size() - 1 - i], pad);
    }
    EXPECT_EQ((out[c.lead + 2] << 8 | out[c.lead + 3]), packet / 4 - 1);
  }
}

TEST(RtcpCodec, SourceDescriptionItemsInOrderAndLongTextsCut) {
  SourceDescription d;
  SdesChunk& chunk = d.chunks.emplace_back();
  chunk.ssrc = 7;
  chunk.items[SdesChunk::Tool] = kivo::string("t");
  chunk.items[SdesChunk::Cname] = kivo::string(std::string(300, 'x').c_str());
  chunk.items[SdesChunk::Email] = kivo::string("e@x");
  kivo::array<uint8_t> out;
  writeSourceDescription(d, out);
  ASSERT_GE(out.size(), 8 + 2 + 255);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[9], 255);
  EXPECT_EQ(out[10 + 255], 3);  // EMAIL follows CNAME
  EXPECT_EQ(out[11 + 255], 3);
  EXPECT_EQ(out[15 + 255], 6);  // then TOOL
  EXPECT_EQ(out[16 + 255], 1);
  EXPECT_EQ(out[18 + 255], 0);  // end of the chunk
}

TEST(RtcpCodec, EveryOtherWriterIsWordAligned) {
  kivo::array<uint8_t> out;
  writeFullIntraRequest(0x12345678, out);
  ASSERT_EQ(out.size(), 8);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 192);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(be32(out, 4), 0x12345678u);

  kivo::array<uint8_t> rr;
  writeReceiverReport(ReceiverReport{}, rr);
  ASSERT_EQ(rr.size(), 8);
  EXPECT_EQ(rr[0], 0x80);
  EXPECT_EQ(rr[3], 1);

  ExtendedReport xr;
  xr.ssrc = 99;
  VoipMetrics m;
  m.ssrc = 5;
  m.lossRate = 0x1FF;  // truncated to 8 bits
  m.burstDuration = 0x12345;
  m.packetLossConcealment = 2;
  m.jitterBufferAdaptive = 3;
  m.jitterBufferRate = 5;
  m.jitterBufferAbsoluteMaximum = 500;
  xr.blocks.push_back(m);
  xr.blocks.push_back(std::monostate{});
  xr.blocks.push_back(m);
  kivo::array<uint8_t> x;
  writeExtendedReport(xr, x);
  ASSERT_EQ(x.size(), 8 + 2 * 36);
  EXPECT_EQ(x[1], 207);
  EXPECT_EQ(x[3], (8 + 72) / 4 - 1);
  EXPECT_EQ(x[8], 7);
  EXPECT_EQ(x[11], 8);
  EXPECT_EQ(be32(x, 12), 5u);
  EXPECT_EQ(x[16], 0xFF);
  EXPECT_EQ((x[20] << 8 | x[21]), 0x2345);
  EXPECT_EQ(x[8 + 28], 2 << 6 | 3 << 4 | 5);
  EXPECT_EQ((x[8 + 34] << 8 | x[8 + 35]), 500);
}

TEST(RtcpCodec, IsRtcpTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool rtcp;
  } cases[] = {
      {{0x80, 200, 0}, false},       {{0x80, 200, 0, 6}, true},    {{0x40, 200, 0, 1}, false},
      {{0xC0, 200, 0, 1}, false},    {{0xBF, 209, 0, 1}, true},    {{0x80, 192, 0, 1}, true},
      {{0x80, 195, 0, 1}, true},     {{0x80, 196, 0, 1}, false},   {{0x80, 199, 0, 1}, false},
      {{0x80, 210, 0, 1}, false},    {{0x80, 0, 0, 1}, false},     {{0x80, 111, 0, 1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isRtcp(kivo::bytes_ref(c.bytes.data(), int32_t(c.bytes.size()))), c.rtcp)
        << int(c.bytes[0]) << " " << (c.bytes.size() > 1 ? int(c.bytes[1]) : -1);
  }
}

// ---- reception statistics ------------------------------------------------

TEST(RtcpReceptionStatistics, WrapJumpAndLatePackets) {
  ReceptionStatistics s;
  s.start(65534, 0);
  EXPECT_TRUE(s.update(65535, 0));
  EXPECT_TRUE(s.update(0, 0));
  EXPECT_TRUE(s.update(1, 0));
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(s.extended_max, 65537u);
  EXPECT_EQ(s.received, 4u);

  // A late packet 50 behind counts but does not move the highest number.
  EXPECT_TRUE(s.update(uint16_t(1 - 50), 0));
  EXPECT_EQ(s.max_seq, 1);
  EXPECT_EQ(s.received, 5u);

  // A jump of 5000 is held back until the next packet continues it.
  EXPECT_FALSE(s.update(5001, 0));
  EXPECT_EQ(s.received, 5u);
  EXPECT_EQ(s.max_seq, 1);
  EXPECT_TRUE(s.update(5002, 0));
  EXPECT_EQ(s.received, 2u);
  EXPECT_EQ(s.base_seq, 5001u);
  EXPECT_EQ(s.max_seq, 5002);
  EXPECT_EQ(s.cycles, 0u);

  // Two unrelated jumps: the source starts over at the second.
  EXPECT_FALSE(s.update(20000, 0));
  EXPECT_FALSE(s.update(40000, 0));
  EXPECT_EQ(s.base_seq, 40000u);
  EXPECT_EQ(s.received, 1u);
  EXPECT_EQ(s.probation, 1);
  EXPECT_TRUE(s.update(40001, 0));
}

TEST(RtcpReceptionStatistics, RestartAtZeroCountsOneCycle) {
  ReceptionStatistics s;
  s.start(30000, 0);
  EXPECT_FALSE(s.update(65535, 0));
  EXPECT_TRUE(s.update(0, 0));
  EXPECT_EQ(s.base_seq, 65535u);
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(s.extended_max, 65536u);
  EXPECT_EQ(s.makeReportBlock().cumulativeLost, 0);
}

TEST(RtcpReceptionStatistics, JitterIgnoresHugeTransitSteps) {
  ReceptionStatistics s;
  s.start(1, 100);
  s.update(2, 260);  // D = 160
  EXPECT_DOUBLE_EQ(s.jitter, 10.0);
  s.update(3, 260 + 1000);  // D = 1000: ignored
  EXPECT_DOUBLE_EQ(s.jitter, 10.0);
  s.update(4, 1260 + 999);  // D = 999
  EXPECT_DOUBLE_EQ(s.jitter, 10.0 + (999 - 10.0) / 16);
  EXPECT_EQ(s.makeReportBlock().jitter, uint32_t(10.0 + (999 - 10.0) / 16));
}

TEST(RtcpReceptionStatistics, ReportBlockLossAndDuplicates) {
  ReceptionStatistics s;
  s.ssrc = 42;
  s.start(100, 0);
  for (uint16_t q : {101, 103, 104, 107}) s.update(q, 0);  // 3 of 8 missing
  ReportBlock b = s.makeReportBlock();
  EXPECT_EQ(b.ssrc, 42u);
  EXPECT_EQ(b.extendedHighest, 107u);
  EXPECT_EQ(b.cumulativeLost, 3);
  EXPECT_EQ(b.fractionLost, 3u * 256 / 8);
  EXPECT_EQ(b.lastSr, 0u);
  EXPECT_EQ(b.delaySinceLastSr, 0u);
  // Duplicates: more received than expected.
  for (int i = 0; i < 6; ++i) s.update(107, 0);
  b = s.makeReportBlock();
  EXPECT_EQ(b.fractionLost, 0u);
  EXPECT_EQ(b.cumulativeLost, -3);
  ReceiverReport rr;
  rr.blocks.push_back(b);
  kivo::array<uint8_t> out;
  writeReceiverReport(rr, out);
  EXPECT_EQ(out[13], 0xFF);
  EXPECT_EQ(out[14], 0xFF);
  EXPECT_EQ(out[15], 0xFD);
}

TEST(RtcpReceptionStatistics, LastSrAndDelaySinceIt) {
  platform::scoped_virtual_time vt;
  ReceptionStatistics s;
  s.start(1, 0);
  s.sr_count = 1;
  s.last_sr_ntp = 0x1122334455667788ull;
  s.last_sr_arrival = platform::performance_counter();
  vt.time().advance_ms(1500);
  const ReportBlock b = s.makeReportBlock();
  EXPECT_EQ(b.lastSr, 0x33445566u);
  EXPECT_EQ(b.delaySinceLastSr, 1500000ull * 1024 / 15625);  // 1.5 s in 1/65536 s
}

// ---- loss/discard window -------------------------------------------------

TEST(RtcpLossWindow, PlacementAndIgnoredReports) {
  LossDiscardWindow w;
  w.recordFate(1000, FatePlayed);
  EXPECT_TRUE(w.started);
  EXPECT_EQ(w.window_base, 1000u - 255);
  EXPECT_EQ(w.slot(255), uint32_t(FatePlayed));
  EXPECT_EQ(w.slot(256), uint32_t(FateLost));

  w.recordFate(1000, FateDiscarded);  // keeps played
  EXPECT_EQ(w.slot(255), uint32_t(FatePlayed));
  w.recordFate(1001, FateDiscarded);
  EXPECT_EQ(w.slot(256), uint32_t(FateDiscarded));

  struct Case {
    uint32_t offset;  // behind the first slot
    bool replaces;
  } cases[] = {{0, false}, {1, false}, {511, false}, {512, true}};
  for (const Case& c : cases) {
    LossDiscardWindow v;
    v.recordFate(5000, FatePlayed);
    const uint32_t base = v.window_base;
    v.recordFate(base - c.offset, FateLost);
    EXPECT_EQ(v.window_base != base, c.replaces) << c.offset;
    if (!c.replaces) {
      for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(v.slot(i), uint32_t(FatePlayed)) << c.offset;
    }
  }
}

TEST(RtcpLossWindow, SlidingConsumesHalfAndJumpsKeepTotals) {
  LossDiscardWindow w;
  w.recordFate(255, FatePlayed);  // base 0
  w.recordFate(300, FateDiscarded);
  w.recordFate(1024, FatePlayed);  // slides by 512
  EXPECT_EQ(w.window_base, 512u);
  EXPECT_EQ(w.packets, 512u);
  EXPECT_EQ(w.discarded, 1u);
  EXPECT_EQ(w.lost, 512u - 256 - 1);
  EXPECT_EQ(w.slot(1024 - 512), uint32_t(FatePlayed));
  const uint32_t packets = w.packets, lost = w.lost, discarded = w.discarded;
  w.recordFate(1024 + 2000, FatePlayed);
  EXPECT_EQ(w.window_base, 1024u + 2000 - 255);
  EXPECT_EQ(w.packets, packets);
  EXPECT_EQ(w.lost, lost);
  EXPECT_EQ(w.discarded, discarded);
  EXPECT_EQ(w.burst_count, 0u);
}

TEST(RtcpLossWindow, BurstOfFiveWithTwoLosses) {
  LossDiscardWindow w;
  w.packet_ms = 20;
  w.ssrc = 77;
  uint32_t seq = 10000;
  std::vector<uint32_t> fates;
  fates.insert(fates.end(), 20, FatePlayed);
  fates.push_back(FateLost);
  fates.insert(fates.end(), 3, FatePlayed);
  fates.push_back(FateDiscarded);
  fates.insert(fates.end(), 16, FatePlayed);
  for (uint32_t f : fates) w.recordFate(seq++, f);
  // Push everything recorded out of the window.
  for (int i = 0; i < 1100; ++i) w.recordFate(seq++, FatePlayed);
  EXPECT_EQ(w.burst_count, 1u);
  EXPECT_EQ(w.burst_total, 5u);
  EXPECT_EQ(w.burst_losses, 2u);
  EXPECT_EQ(w.gap_count, 1u);
  EXPECT_EQ(w.gap_losses, 0u);
  const VoipMetrics m = w.makeVoipMetrics();
  EXPECT_EQ(m.ssrc, 77u);
  EXPECT_EQ(m.burstDensity, 2u * 256 / 5);
  EXPECT_EQ(m.burstDuration, 20u * 5);
  EXPECT_EQ(m.gapDensity, 0u);
  EXPECT_EQ(m.lossRate, uint32_t(uint64_t(w.lost) * 256 / w.packets));
  EXPECT_EQ(m.discardRate, uint32_t(uint64_t(w.discarded) * 256 / w.packets));
  EXPECT_EQ(m.gapDuration, (w.gap_total + w.period) * 20 / 2);
  EXPECT_EQ(m.signalLevel, 127u);
  EXPECT_EQ(m.noiseLevel, 127u);
  EXPECT_EQ(m.residualEchoReturnLoss, 127u);
  EXPECT_EQ(m.gmin, 16u);
}

TEST(RtcpLossWindow, EmptyWindowGuardsEveryDivisor) {
  LossDiscardWindow w;
  w.packet_ms = 20;
  const VoipMetrics m = w.makeVoipMetrics();
  EXPECT_EQ(m.lossRate, 0u);
  EXPECT_EQ(m.discardRate, 0u);
  EXPECT_EQ(m.burstDensity, 0u);
  EXPECT_EQ(m.gapDensity, 0u);
  EXPECT_EQ(m.burstDuration, 0u);
  EXPECT_EQ(m.gapDuration, 0u);
  // Everything lost: 256/256 is capped at 255.
  LossDiscardWindow all;
  all.packets = all.lost = all.discarded = 1000;
  all.burst_total = all.burst_losses = 40;
  all.burst_count = 1;
  all.packet_ms = 100000;
  const VoipMetrics capped = all.makeVoipMetrics();
  EXPECT_EQ(capped.lossRate, 255u);
  EXPECT_EQ(capped.discardRate, 255u);
  EXPECT_EQ(capped.burstDensity, 255u);
  EXPECT_EQ(capped.burstDuration, 65535u);
}

// ---- an independent dissector ----------------------------------------------

namespace {

// One UDP datagram per packet in a classic capture file.
std::string writeCapture(const std::vector<kivo::array<uint8_t>>& packets, uint16_t port) {
  std::vector<uint8_t> pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) pcap.push_back(uint8_t(v >> (8 * i)));
  };
  uint32_t second = 1700000000;
  for (const kivo::array<uint8_t>& p : packets) {
    const uint32_t frame = 14 + 20 + 8 + uint32_t(p.size());
    le32(second++);
    le32(0);
    le32(frame);
    le32(frame);
    const uint32_t ip = frame - 14, udp = ip - 20;
    const uint8_t headers[] = {
        0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00,
        0x45, 0, uint8_t(ip >> 8), uint8_t(ip), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1,
        uint8_t(port >> 8), uint8_t(port), uint8_t(port >> 8), uint8_t(port), uint8_t(udp >> 8), uint8_t(udp), 0, 0,
    };
    pcap.insert(pcap.end(), std::begin(headers), std::end(headers));
    pcap.insert(pcap.end(), p.data(), p.data() + p.size());
  }
  char name[] = "/tmp/rtcp_capture_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string();
  const bool ok = write(fd, pcap.data(), pcap.size()) == ssize_t(pcap.size());
  close(fd);
  return ok ? std::string(name) : std::string();
}

std::string run(const std::string& command) {
  std::string text;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return text;
  char line[4096];
  while (fgets(line, sizeof line, p)) text += line;
  pclose(p);
  return text;
}

}  // namespace

TEST(RtcpCodec, TsharkDecodesEveryPacketWeWrite) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::vector<kivo::array<uint8_t>> packets(6);
  SenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntp = 0xE9F0000080000000ull;
  sr.rtpTimestamp = 160;
  sr.packetCount = 10;
  sr.octetCount = 1600;
  sr.blocks.push_back(sampleBlock(1));
  writeSenderReport(sr, packets[0]);
  ReceiverReport rr;
  rr.ssrc = 0x55667788;
  rr.blocks.push_back(sampleBlock(2));
  rr.blocks.push_back(sampleBlock(3));
  writeReceiverReport(rr, packets[1]);
  SourceDescription d;
  SdesChunk& c = d.chunks.emplace_back();
  c.ssrc = 0x11223344;
  c.items[SdesChunk::Cname] = kivo::string("user@host");
  c.items[SdesChunk::Tool] = kivo::string("softphone");
  writeSourceDescription(d, packets[2]);
  writeFullIntraRequest(0x11223344, packets[3]);
  writePayloadSpecificFeedback(PayloadSpecificFeedback{0x11223344, 0x55667788, PictureLossIndication}, packets[4]);
  ExtendedReport xr;
  xr.ssrc = 0x11223344;
  LossDiscardWindow w;
  w.ssrc = 0x55667788;
  w.packet_ms = 20;
  VoipMetrics m = w.makeVoipMetrics();
  m.roundTripDelay = 40;
  m.rFactor = 93;
  m.mosLq = 42;
  m.mosCq = 41;
  m.jitterBufferNominal = 40;
  m.jitterBufferMaximum = 100;
  m.jitterBufferAbsoluteMaximum = 500;
  xr.blocks.push_back(m);
  writeExtendedReport(xr, packets[5]);

  const std::string file = writeCapture(packets, 40000);
  ASSERT_FALSE(file.empty());
  const std::string text = run("tshark -r " + file + " -V -d udp.port==40000,rtcp 2>&1");
  const std::string experts = run("tshark -r " + file + " -d udp.port==40000,rtcp -z expert -q 2>&1");
  unlink(file.c_str());
  for (const char* expected : {"Packet type: Sender Report (200)", "Sender SSRC: 0x11223344", "Receiver Report (201)",
                               "Source description (202)", "Text: user@host", "Text: softphone",
                               "Full Intra-frame Request (H.261) (192)", "Payload-specific Feedback (206)",
                               "Picture Loss Indication", "Extended report (RFC 3611) (207)", "VoIP Metrics Report Block (7)",
                               "Round Trip Delay(ms): 40", "Maximum Jitter Buffer Size: 100",
                               "Absolute Maximum Jitter Buffer Size: 500", "RTCP frame length check: OK"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_EQ(experts.find("Warning"), std::string::npos) << experts;
  EXPECT_EQ(experts.find("Error"), std::string::npos) << experts;
}
