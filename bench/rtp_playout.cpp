// link: siplib ref::speexdsp ref::gst_rtp spandsp
// RTP playout hot paths against references in the same run: the jitter
// buffer (50 packets/s, 5% loss, adjacent reordering) against speexdsp's;
// writing a sender report with a source description and reading the report
// back against GStreamer's RTCP buffer; and decode-and-play-out of PCMU and
// Opus streams (put, get, decode, concealment) through our basic decoder
// against speexdsp's jitter buffer with the bare decoder and concealer,
// counting allocations per packet once warm.
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <opus/opus.h>
#include <spandsp.h>
#include <speex/speex_jitter.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_DecoderBasic.h"
#include "Rtp_Rtcp.h"
#include "alloc_count.h"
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

// One packet into speexdsp's buffer and one get of a packet's span; the
// get's status, the packet (if any) in `got` over `out`.
int speexPutGet(JitterBuffer* jb, const void* data, size_t length, uint32_t index, uint32_t span, char* out,
                size_t room, JitterBufferPacket& got) {
  JitterBufferPacket p{};
  p.data = static_cast<char*>(const_cast<void*>(data));
  p.len = spx_uint32_t(length);
  p.timestamp = index * span;
  p.span = span;
  p.sequence = uint16_t(index);
  jitter_buffer_put(jb, &p);
  got = JitterBufferPacket{};
  got.data = out;
  got.len = spx_uint32_t(room);
  spx_int32_t offset = 0;
  return jitter_buffer_get(jb, &got, int32_t(span), &offset);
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
      JitterBufferPacket got;
      benchmark::DoNotOptimize(speexPutGet(jb, payload, 160, base + s, 160, out, sizeof out, got));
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

// One 20 ms stream of a codec: its payloads and their arrival order.
struct Stream {
  int32_t clockRate, sampleRate, samples;
  std::vector<std::vector<uint8_t>> payloads;
};

Stream streamOf(bool opus) {
  static const Rtp::Codec::PCMU::Info pcmu;
  static const Rtp::Codec::Opus::Info opusInfo;
  const Rtp::Bridge::IAudioCodecInfo& info = opus ? static_cast<const Rtp::Bridge::IAudioCodecInfo&>(opusInfo) : pcmu;
  Rtp::CodecOptions o;
  o.Opus.Bandwidth = 16000;
  Stream s{opus ? 48000 : 8000, info.sampleRateFor(o), 0, {}};
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> e = info.createEncoder(o);
  s.samples = e->samplesPerPacket;
  std::vector<short> pcm(size_t(e->samplesPerPacket));
  std::vector<uint8_t> out(size_t(e->maxPayloadSize));
  for (int p = 0; p < PacketCount; ++p) {
    for (int i = 0; i < e->samplesPerPacket; ++i)
      pcm[size_t(i)] = short(6000 * std::sin(2 * M_PI * 180.0 * (p * e->samplesPerPacket + i) / s.sampleRate));
    const int n = e->encode(out.data(), pcm.data());
    s.payloads.emplace_back(out.begin(), out.begin() + n);
  }
  return s;
}

kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoderOf(bool opus) {
  Rtp::CodecOptions o;
  o.Opus.Bandwidth = 16000;
  if (opus) return Rtp::Codec::Opus::Info().createDecoder(o);
  return Rtp::Codec::PCMU::Info().createDecoder(o);
}

void playout_ours(benchmark::State& state, bool opus) {
  const Stream s = streamOf(opus);
  const std::vector<uint32_t> order = arrivalOrder();
  Rtp::Private::AudioIo::DecoderOwner owner;
  Rtp::Private::AudioIo::DecoderBasic decoder(&owner, s.clockRate, s.sampleRate, {40, 500}, decoderOf(opus));
  std::vector<short> pcm(size_t(s.samples));
  const uint32_t step = uint32_t(int64_t(s.samples) * s.clockRate / s.sampleRate);
  uint64_t base = 0, packets = 0, allocated = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < order.size(); ++k) {
      const uint32_t seq = uint32_t(base) + order[k];
      const auto& p = s.payloads[order[k]];
      const kivo::time::ntp_timestamp now = kivo::time::add_ms_to_ntp(0xE9F0000000000000ull, int64_t(seq) * 20);
      const uint64_t before = bench::allocation_count();
      decoder.packetSinkWrite(false, 0, seq, seq * step, 0x1234, 0, nullptr, 0, nullptr, 0, p.data(), int32_t(p.size()), now);
      benchmark::DoNotOptimize(decoder.audioDataSourceRead(s.sampleRate, pcm.data(), s.samples, s.samples, now));
      if (packets > 500) allocated += bench::allocation_count() - before;  // once warm
      ++packets;
    }
    base += PacketCount;
  }
  state.counters["allocs/packet"] = double(allocated) / double(std::max<uint64_t>(packets - 501, 1));
  state.SetItemsProcessed(state.iterations() * int64_t(order.size()));
}

// speexdsp's buffer, the bare decoder, and for PCMU spandsp's concealer.
void playout_speexdsp(benchmark::State& state, bool opus) {
  const Stream s = streamOf(opus);
  const std::vector<uint32_t> order = arrivalOrder();
  JitterBuffer* jb = jitter_buffer_init(s.clockRate / 50);
  int error = 0;
  OpusDecoder* od = opus ? opus_decoder_create(16000, 1, &error) : nullptr;
  g711_state_t* g711 = g711_init(nullptr, G711_ULAW);
  plc_state_t* plc = plc_init(nullptr);
  std::vector<short> pcm(size_t(s.samples));
  char out[4096];
  const uint32_t step = uint32_t(s.clockRate / 50);
  uint32_t base = 0;
  for (auto _ : state) {
    jitter_buffer_reset(jb);
    for (uint32_t k : order) {
      JitterBufferPacket got;
      if (speexPutGet(jb, s.payloads[k].data(), s.payloads[k].size(), base + k, step, out, sizeof out, got) ==
          JITTER_BUFFER_OK) {
        if (opus) opus_decode(od, reinterpret_cast<const uint8_t*>(got.data), int(got.len), pcm.data(), s.samples, 0);
        else {
          g711_decode(g711, pcm.data(), reinterpret_cast<const uint8_t*>(got.data), int(got.len));
          plc_rx(plc, pcm.data(), s.samples);
        }
      } else if (opus) {
        opus_decode(od, nullptr, 0, pcm.data(), s.samples, 0);
      } else {
        plc_fillin(plc, pcm.data(), s.samples);
      }
      benchmark::DoNotOptimize(pcm.data());
      jitter_buffer_tick(jb);
    }
    base += PacketCount + 1000;
  }
  if (od) opus_decoder_destroy(od);
  g711_free(g711);
  plc_free(plc);
  jitter_buffer_destroy(jb);
  state.SetItemsProcessed(state.iterations() * int64_t(order.size()));
}

}  // namespace

BENCHMARK_CAPTURE(playout_ours, pcmu, false)->Name("playout_pcmu/ours");
BENCHMARK_CAPTURE(playout_speexdsp, pcmu, false)->Name("playout_pcmu/speexdsp");
BENCHMARK_CAPTURE(playout_ours, opus, true)->Name("playout_opus/ours");
BENCHMARK_CAPTURE(playout_speexdsp, opus, true)->Name("playout_opus/speexdsp");
BENCHMARK(jitter_ours)->Name("jitter_put_get/ours");
BENCHMARK(jitter_speexdsp)->Name("jitter_put_get/speexdsp");
BENCHMARK(rtcp_ours)->Name("rtcp_sr_sdes/ours");
BENCHMARK(rtcp_gstreamer)->Name("rtcp_sr_sdes/gstreamer");

SOFTPHONE_BENCH_MAIN()
