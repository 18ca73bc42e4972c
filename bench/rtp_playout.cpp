// link: siplib ref::speexdsp ref::gst_rtp
// RTP playout hot paths against references in the same run: the jitter
// buffer (50 packets/s, 5% loss, adjacent reordering) against speexdsp's,
// and writing a sender report with a source description and reading the
// report back against GStreamer's RTCP buffer.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <speex/speex_jitter.h>

#include <cstring>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_Rtcp.h"
#include "bench_report.h"

namespace {

constexpr int PacketCount = 2000;

// Arrival order of a 20 ms stream: every 20th packet lost, every 10th
// swapped with the one after it.
std::vector<uint32_t> arrivalOrder() {
  std::vector<uint32_t> order;
  for (uint32_t s = 0; s < PacketCount; ++s) {
    if (s % 20 == 7) continue;
    order.push_back(s);
  }
  for (size_t i = 0; i + 1 < order.size(); i += 10) std::swap(order[i], order[i + 1]);
  return order;
}

void jitter_ours(benchmark::State& state) {
  const std::vector<uint32_t> order = arrivalOrder();
  uint8_t payload[160] = {};
  Rtp::AdaptiveJitterBuffer buffer(nullptr, {8000, 8000, 320, 4000});
  uint32_t base = 0;
  for (auto _ : state) {
    buffer.reset();
    Rtp::JitterBufferStatus status;
    for (uint32_t s : order) {
      buffer.put(kivo::bytes_ref(payload, 160), s * 20000ull, (base + s) * 160, 160, base + s);
      benchmark::DoNotOptimize(buffer.get(status));
    }
    base += PacketCount + 1000;
  }
  state.SetItemsProcessed(state.iterations() * int64_t(order.size()));
}

void jitter_speexdsp(benchmark::State& state) {
  const std::vector<uint32_t> order = arrivalOrder();
  char payload[160] = {};
  char out[160];
  JitterBuffer* jb = jitter_buffer_init(160);
  uint32_t base = 0;
  for (auto _ : state) {
    jitter_buffer_reset(jb);
    for (uint32_t s : order) {
      JitterBufferPacket p{};
      p.data = payload;
      p.len = 160;
      p.timestamp = (base + s) * 160;
      p.span = 160;
      p.sequence = uint16_t(base + s);
      jitter_buffer_put(jb, &p);
      JitterBufferPacket got{};
      got.data = out;
      got.len = sizeof out;
      spx_int32_t offset = 0;
      benchmark::DoNotOptimize(jitter_buffer_get(jb, &got, 160, &offset));
      jitter_buffer_tick(jb);
    }
    base += PacketCount + 1000;
  }
  jitter_buffer_destroy(jb);
  state.SetItemsProcessed(state.iterations() * int64_t(order.size()));
}

void rtcp_ours(benchmark::State& state) {
  kivo::array<uint8_t> out;
  Rtp::Rtcp::SenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntp = 0xE9F0000080000000ull;
  Rtp::Rtcp::ReportBlock b;
  b.ssrc = 0x55667788;
  b.extendedHighest = 70000;
  sr.blocks.push_back(b);
  Rtp::Rtcp::SourceDescription d;
  Rtp::Rtcp::SdesChunk& c = d.chunks.emplace_back();
  c.ssrc = sr.ssrc;
  c.items[Rtp::Rtcp::SdesChunk::Cname] = kivo::string("user@example.org");
  Rtp::Rtcp::SenderReport back;
  for (auto _ : state) {
    out.clear();
    Rtp::Rtcp::writeSenderReport(sr, out);
    Rtp::Rtcp::writeSourceDescription(d, out);
    const int32_t length = (out[2] << 8 | out[3]) * 4 + 4;
    benchmark::DoNotOptimize(Rtp::Rtcp::readSenderReport(kivo::bytes_ref(out.data(), length), back));
  }
}

void rtcp_gstreamer(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  const char* cname = "user@example.org";
  for (auto _ : state) {
    GstBuffer* buffer = gst_rtcp_buffer_new(1400);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
    GstRTCPPacket packet;
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet);
    gst_rtcp_packet_sr_set_sender_info(&packet, 0x11223344, 0xE9F0000080000000ull, 0, 0, 0);
    gst_rtcp_packet_add_rb(&packet, 0x55667788, 0, 0, 70000, 0, 0, 0);
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
    gst_rtcp_packet_sdes_add_item(&packet, 0x11223344);
    gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, uint8_t(strlen(cname)), reinterpret_cast<const guint8*>(cname));
    gst_rtcp_buffer_unmap(&rtcp);
    GstRTCPBuffer reading = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &reading);
    GstRTCPPacket first;
    if (gst_rtcp_buffer_get_first_packet(&reading, &first)) {
      guint32 ssrc, rtptime, packets, octets;
      guint64 ntp;
      gst_rtcp_packet_sr_get_sender_info(&first, &ssrc, &ntp, &rtptime, &packets, &octets);
      guint32 rbssrc, ehs, jitter, lsr, dlsr;
      guint8 fraction;
      gint32 lost;
      gst_rtcp_packet_get_rb(&first, 0, &rbssrc, &fraction, &lost, &ehs, &jitter, &lsr, &dlsr);
      benchmark::DoNotOptimize(ssrc + rbssrc);
    }
    gst_rtcp_buffer_unmap(&reading);
    gst_buffer_unref(buffer);
  }
}

}  // namespace

BENCHMARK(jitter_ours)->Name("jitter_put_get/ours");
BENCHMARK(jitter_speexdsp)->Name("jitter_put_get/speexdsp");
BENCHMARK(rtcp_ours)->Name("rtcp_sr_sdes/ours");
BENCHMARK(rtcp_gstreamer)->Name("rtcp_sr_sdes/gstreamer");

SOFTPHONE_BENCH_MAIN()
