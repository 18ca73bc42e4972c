// The RTCP codec against an independent implementation: GStreamer's RTCP
// buffer reads what we write to the same fields, and we read what it writes.
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <cstring>
#include <string>

#include "Rtp_Rtcp.h"

using namespace Rtp::Rtcp;

namespace {

GstBuffer* toGst(const kivo::array<uint8_t>& bytes) {
  return gst_buffer_new_memdup(bytes.data(), size_t(bytes.size()));
}

}  // namespace

TEST(RtcpGstreamer, ReadsOurCompoundPacket) {
  gst_init(nullptr, nullptr);
  kivo::array<uint8_t> out;
  SenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntp = 0xE9F0000180000000ull;
  sr.rtpTimestamp = 123456;
  sr.packetCount = 77;
  sr.octetCount = 12320;
  ReportBlock b;
  b.ssrc = 0x55667788;
  b.fractionLost = 25;
  b.cumulativeLost = -2;
  b.extendedHighest = 65537;
  b.jitter = 41;
  b.lastSr = 0x01800000;
  b.delaySinceLastSr = 98304;
  sr.blocks.push_back(b);
  writeSenderReport(sr, out);
  SourceDescription d;
  SdesChunk& c = d.chunks.emplace_back();
  c.ssrc = sr.ssrc;
  c.items[SdesChunk::Cname] = kivo::string("alice@example.org");
  c.items[SdesChunk::Note] = kivo::string("on a call");
  writeSourceDescription(d, out);
  ReceiverReport rr;
  rr.ssrc = 0x99;
  rr.blocks.push_back(b);
  writeReceiverReport(rr, out);
  writePayloadSpecificFeedback({0x11223344, 0x55667788, PictureLossIndication}, out);

  GstBuffer* buffer = toGst(out);
  ASSERT_TRUE(gst_rtcp_buffer_validate(buffer));
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp));
  EXPECT_EQ(gst_rtcp_buffer_get_packet_count(&rtcp), 4u);
  GstRTCPPacket p;
  ASSERT_TRUE(gst_rtcp_buffer_get_first_packet(&rtcp, &p));
  ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_SR);
  guint32 ssrc, rtptime, packets, octets;
  guint64 ntp;
  gst_rtcp_packet_sr_get_sender_info(&p, &ssrc, &ntp, &rtptime, &packets, &octets);
  EXPECT_EQ(ssrc, sr.ssrc);
  EXPECT_EQ(ntp, sr.ntp);
  EXPECT_EQ(rtptime, sr.rtpTimestamp);
  EXPECT_EQ(packets, sr.packetCount);
  EXPECT_EQ(octets, sr.octetCount);
  ASSERT_EQ(gst_rtcp_packet_get_rb_count(&p), 1u);
  guint32 rbssrc, ehs, jitter, lsr, dlsr;
  guint8 fraction;
  gint32 lost;
  gst_rtcp_packet_get_rb(&p, 0, &rbssrc, &fraction, &lost, &ehs, &jitter, &lsr, &dlsr);
  EXPECT_EQ(rbssrc, b.ssrc);
  EXPECT_EQ(fraction, b.fractionLost);
  EXPECT_EQ(lost, b.cumulativeLost);
  EXPECT_EQ(ehs, b.extendedHighest);
  EXPECT_EQ(jitter, b.jitter);
  EXPECT_EQ(lsr, b.lastSr);
  EXPECT_EQ(dlsr, b.delaySinceLastSr);

  ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
  ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_SDES);
  ASSERT_TRUE(gst_rtcp_packet_sdes_first_item(&p));
  EXPECT_EQ(gst_rtcp_packet_sdes_get_ssrc(&p), sr.ssrc);
  ASSERT_TRUE(gst_rtcp_packet_sdes_first_entry(&p));
  GstRTCPSDESType type;
  guint8 length;
  guint8* data;
  gst_rtcp_packet_sdes_get_entry(&p, &type, &length, &data);
  EXPECT_EQ(type, GST_RTCP_SDES_CNAME);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "alice@example.org");
  ASSERT_TRUE(gst_rtcp_packet_sdes_next_entry(&p));
  gst_rtcp_packet_sdes_get_entry(&p, &type, &length, &data);
  EXPECT_EQ(type, GST_RTCP_SDES_NOTE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), "on a call");

  ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
  ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_RR);
  EXPECT_EQ(gst_rtcp_packet_rr_get_ssrc(&p), 0x99u);
  EXPECT_EQ(gst_rtcp_packet_get_rb_count(&p), 1u);

  ASSERT_TRUE(gst_rtcp_packet_move_to_next(&p));
  ASSERT_EQ(gst_rtcp_packet_get_type(&p), GST_RTCP_TYPE_PSFB);
  EXPECT_EQ(gst_rtcp_packet_fb_get_type(&p), GST_RTCP_PSFB_TYPE_PLI);
  EXPECT_EQ(gst_rtcp_packet_fb_get_sender_ssrc(&p), 0x11223344u);
  EXPECT_EQ(gst_rtcp_packet_fb_get_media_ssrc(&p), 0x55667788u);
  EXPECT_FALSE(gst_rtcp_packet_move_to_next(&p));
  gst_rtcp_buffer_unmap(&rtcp);
  gst_buffer_unref(buffer);
}

TEST(RtcpGstreamer, WeReadWhatItWrites) {
  gst_init(nullptr, nullptr);
  GstBuffer* buffer = gst_rtcp_buffer_new(1400);
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  ASSERT_TRUE(gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp));
  GstRTCPPacket p;
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &p));
  gst_rtcp_packet_sr_set_sender_info(&p, 0xAABBCCDD, 0x0102030405060708ull, 9, 10, 11);
  gst_rtcp_packet_add_rb(&p, 1, 2, -3, 4, 5, 6, 7);
  gst_rtcp_packet_add_rb(&p, 8, 9, 0x7FFFFF, 11, 12, 13, 14);
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &p));
  gst_rtcp_packet_rr_set_ssrc(&p, 0x42);
  ASSERT_TRUE(gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &p));
  gst_rtcp_packet_fb_set_type(&p, GST_RTCP_PSFB_TYPE_PLI);
  gst_rtcp_packet_fb_set_sender_ssrc(&p, 5);
  gst_rtcp_packet_fb_set_media_ssrc(&p, 6);
  gst_rtcp_buffer_unmap(&rtcp);

  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  const uint8_t* bytes = map.data;
  const int32_t size = int32_t(map.size);
  int32_t at = 0;
  std::vector<kivo::bytes_ref> packets;
  while (at + 4 <= size) {
    const int32_t length = ((bytes[at + 2] << 8) | bytes[at + 3]) * 4 + 4;
    ASSERT_TRUE(isRtcp(kivo::bytes_ref(bytes + at, length)));
    packets.emplace_back(bytes + at, length);
    at += length;
  }
  ASSERT_EQ(packets.size(), 3u);
  SenderReport sr;
  ASSERT_TRUE(readSenderReport(packets[0], sr));
  EXPECT_EQ(sr.ssrc, 0xAABBCCDDu);
  EXPECT_EQ(sr.ntp, 0x0102030405060708ull);
  EXPECT_EQ(sr.rtpTimestamp, 9u);
  EXPECT_EQ(sr.packetCount, 10u);
  EXPECT_EQ(sr.octetCount, 11u);
  ASSERT_EQ(sr.blocks.size(), 2);
  EXPECT_EQ(sr.blocks[0].cumulativeLost, -3);
  EXPECT_EQ(sr.blocks[0].fractionLost, 2u);
  EXPECT_EQ(sr.blocks[0].delaySinceLastSr, 7u);
  EXPECT_EQ(sr.blocks[1].cumulativeLost, 0x7FFFFF);
  EXPECT_EQ(sr.blocks[1].jitter, 12u);
  ReceiverReport rr;
  ASSERT_TRUE(readReceiverReport(packets[1], rr));
  EXPECT_EQ(rr.ssrc, 0x42u);
  EXPECT_EQ(rr.blocks.size(), 0);
  PayloadSpecificFeedback fb;
  ASSERT_TRUE(readPayloadSpecificFeedback(packets[2], fb));
  EXPECT_EQ(fb.fmt, PictureLossIndication);
  EXPECT_EQ(fb.senderSsrc, 5u);
  EXPECT_EQ(fb.mediaSsrc, 6u);
  gst_buffer_unmap(buffer, &map);
  gst_buffer_unref(buffer);
}
