// link: siplib spandsp
// The audio codec adapters against the bare codec libraries on 60 s of
// voiced audio in 20 ms packets: each adapter's encode and decode, the G.711
// tables against spandsp's, and loss concealment (one packet in ten lost)
// against spandsp's concealer. A counting allocator reports allocations per
// packet of our coders once they are warm.
#include <gsm/gsm.h>
#include <opencore-amrwb/dec_if.h>
#include <opus/opus.h>
#include <spandsp.h>
#include <vo-amrwbenc/enc_if.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <string>
#include <new>
#include <vector>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include "RtpPacketLossConcealer.h"
#include "Rtp_Codec_Basic.h"
#include "alloc_count.h"
#include "bench_report.h"

namespace {

constexpr int rate = 8000, packet = 160, seconds = 60;

const std::vector<int16_t>& speech() {
  static const std::vector<int16_t> s = [] {
    std::vector<int16_t> out(rate * seconds);
    for (size_t i = 0; i < out.size(); ++i) {
      const double t = double(i) / rate;
      const double pitch = 110 + 30 * std::sin(2 * M_PI * 0.7 * t);  // a gliding voice
      out[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * pitch * t) + 2500 * std::sin(4 * M_PI * pitch * t + 1));
    }
    return out;
  }();
  return s;
}

bool lost(size_t packetIndex) { return packetIndex % 10 == 7; }

void conceal_ours(benchmark::State& st) {
  const auto& in = speech();
  std::vector<int16_t> block(packet);
  for (auto _ : st) {
    Rtp::Codec::PacketLossConcealer plc(rate);
    for (size_t p = 0; p * packet < in.size(); ++p) {
      if (lost(p)) {
        plc.conceal(block.data(), packet);
      } else {
        std::copy(in.begin() + p * packet, in.begin() + (p + 1) * packet, block.begin());
        plc.addToHistory(block.data(), packet);
      }
      benchmark::DoNotOptimize(block.data());
    }
  }
  st.SetItemsProcessed(st.iterations() * in.size());
}

void conceal_spandsp(benchmark::State& st) {
  const auto& in = speech();
  std::vector<int16_t> block(packet);
  for (auto _ : st) {
    plc_state_t* plc = plc_init(nullptr);
    for (size_t p = 0; p * packet < in.size(); ++p) {
      if (lost(p)) {
        plc_fillin(plc, block.data(), packet);
      } else {
        std::copy(in.begin() + p * packet, in.begin() + (p + 1) * packet, block.begin());
        plc_rx(plc, block.data(), packet);
      }
      benchmark::DoNotOptimize(block.data());
    }
    plc_free(plc);
  }
  st.SetItemsProcessed(st.iterations() * in.size());
}

// 60 s of a gliding voice at a rate.
std::vector<short> voiceAt(int32_t sampleRate) {
  std::vector<short> out(static_cast<size_t>(sampleRate) * seconds);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = double(i) / sampleRate;
    const double pitch = 110 + 30 * std::sin(2 * M_PI * 0.7 * t);
    out[i] = static_cast<short>(6000 * std::sin(2 * M_PI * pitch * t) + 2500 * std::sin(4 * M_PI * pitch * t + 1));
  }
  return out;
}

Rtp::CodecOptions codecOptions() {
  Rtp::CodecOptions o;
  o.Opus.Bandwidth = 16000;
  o.G722.Implementation = Rtp::Settings::G722Implementation::Reference;
  o.G722.ShiftValue = 0;
  o.Amrwb.OctetAlign = true;
  return o;
}

const Rtp::Bridge::IAudioCodecInfo& infoOf(const char* codec) {
  static const Rtp::Codec::Opus::Info opus;
  static const Rtp::Codec::GSM::Info gsm;
  static const Rtp::Codec::G729a::Info g729;
  static const Rtp::Codec::Amrwb::Info amrwb;
  static const Rtp::Codec::G722::Info g722;
  static const Rtp::Codec::PCMU::Info pcmu;
  const std::string name(codec);
  if (name == "opus") return opus;
  if (name == "gsm") return gsm;
  if (name == "g729") return g729;
  if (name == "amrwb") return amrwb;
  if (name == "g722") return g722;
  return pcmu;
}

// Our encoder over 60 s; allocations per packet after the first second.
void adapterEncode(benchmark::State& st, const char* codec) {
  const auto& info = infoOf(codec);
  const Rtp::CodecOptions o = codecOptions();
  const std::vector<short> in = voiceAt(info.sampleRateFor(o));
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> e = info.createEncoder(o);
  std::vector<uint8_t> out(size_t(e->maxPayloadSize));
  const size_t step = size_t(e->samplesPerPacket);
  uint64_t packets = 0, allocated = 0;
  for (auto _ : st) {
    for (size_t at = 0; at + step <= in.size(); at += step) {
      const uint64_t before = bench::allocation_count();
      benchmark::DoNotOptimize(e->encode(out.data(), in.data() + at));
      allocated += bench::allocation_count() - before;
      ++packets;
    }
  }
  st.counters["allocs/packet"] = double(allocated) / double(packets);
}

// Payloads of 60 s made by our encoder, for both decoders.
std::vector<std::vector<uint8_t>> payloadsOf(const char* codec) {
  const auto& info = infoOf(codec);
  const Rtp::CodecOptions o = codecOptions();
  const std::vector<short> in = voiceAt(info.sampleRateFor(o));
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> e = info.createEncoder(o);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(size_t(e->maxPayloadSize));
  for (size_t at = 0; at + size_t(e->samplesPerPacket) <= in.size(); at += size_t(e->samplesPerPacket)) {
    const int n = e->encode(buffer.data(), in.data() + at);
    out.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return out;
}

void adapterDecode(benchmark::State& st, const char* codec) {
  const auto& info = infoOf(codec);
  const auto payloads = payloadsOf(codec);
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> d = info.createDecoder(codecOptions());
  std::vector<short> pcm(5760);
  for (const auto& p : payloads) d->decode(pcm.data(), p.data(), int32_t(p.size()));  // warm
  uint64_t packets = 0, allocated = 0;
  for (auto _ : st) {
    for (const auto& p : payloads) {
      const uint64_t before = bench::allocation_count();
      const int n = d->samplesInPayload(p.data(), int32_t(p.size()));
      d->decode(pcm.data(), p.data(), int32_t(p.size()));
      allocated += bench::allocation_count() - before;
      benchmark::DoNotOptimize(n);
      ++packets;
    }
  }
  st.counters["allocs/packet"] = double(allocated) / double(packets);
}

// The bare libraries: one state, the same frames.
void bareEncode(benchmark::State& st, const char* codec) {
  const std::string name(codec);
  const int rate = name == "opus" || name == "amrwb" || name == "g722" ? 16000 : 8000;
  const std::vector<short> in = voiceAt(rate);
  uint8_t out[4096];
  if (name == "opus") {
    int error = 0;
    OpusEncoder* e = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0));
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(0));
    opus_encoder_ctl(e, OPUS_SET_DTX(0));
    opus_encoder_ctl(e, OPUS_SET_VBR(1));
    for (auto _ : st)
      for (size_t at = 0; at + 320 <= in.size(); at += 320) benchmark::DoNotOptimize(opus_encode(e, in.data() + at, 320, out, 1460));
    opus_encoder_destroy(e);
  } else if (name == "gsm") {
    gsm g = gsm_create();
    std::vector<short> block(160);
    for (auto _ : st)
      for (size_t at = 0; at + 160 <= in.size(); at += 160) {
        std::copy(in.begin() + long(at), in.begin() + long(at) + 160, block.begin());
        gsm_encode(g, block.data(), out);
      }
    gsm_destroy(g);
  } else if (name == "g729") {
    bcg729EncoderChannelContextStruct* e = initBcg729EncoderChannel(0);
    uint8_t length = 0;
    for (auto _ : st)
      for (size_t at = 0; at + 80 <= in.size(); at += 80) bcg729Encoder(e, in.data() + at, out, &length);
    closeBcg729EncoderChannel(e);
  } else if (name == "amrwb") {
    void* e = E_IF_init();
    for (auto _ : st)
      for (size_t at = 0; at + 320 <= in.size(); at += 320) benchmark::DoNotOptimize(E_IF_encode(e, 8, in.data() + at, out, 0));
    E_IF_exit(e);
  } else {
    g722_encode_state_t* e = g722_encode_init(nullptr, 64000, 0);
    for (auto _ : st)
      for (size_t at = 0; at + 320 <= in.size(); at += 320) benchmark::DoNotOptimize(g722_encode(e, out, in.data() + at, 320));
    g722_encode_free(e);
  }
}

void bareDecode(benchmark::State& st, const char* codec) {
  const std::string name(codec);
  const auto payloads = payloadsOf(codec);
  std::vector<short> pcm(5760);
  if (name == "opus") {
    int error = 0;
    OpusDecoder* d = opus_decoder_create(16000, 1, &error);
    for (auto _ : st)
      for (const auto& p : payloads) {
        const int n = opus_decoder_get_nb_samples(d, p.data(), int(p.size()));
        benchmark::DoNotOptimize(opus_decode(d, p.data(), int(p.size()), pcm.data(), n, 0));
      }
    opus_decoder_destroy(d);
  } else if (name == "gsm") {
    gsm g = gsm_create();
    gsm_byte frame[33];
    for (auto _ : st)
      for (const auto& p : payloads) {
        std::copy(p.begin(), p.begin() + 33, frame);
        gsm_decode(g, frame, pcm.data());
      }
    gsm_destroy(g);
  } else if (name == "g729") {
    bcg729DecoderChannelContextStruct* d = initBcg729DecoderChannel();
    for (auto _ : st)
      for (const auto& p : payloads)
        for (size_t f = 0; f + 10 <= p.size(); f += 10) bcg729Decoder(d, p.data() + f, 10, 0, 0, 0, pcm.data() + 8 * f);
    closeBcg729DecoderChannel(d);
  } else if (name == "amrwb") {
    void* d = D_IF_init();
    uint8_t frame[71];
    for (auto _ : st)
      for (const auto& p : payloads) {
        // The octet-aligned payload of one frame: mode request, entry, speech.
        frame[0] = p[1] & 0x7F;
        std::copy(p.begin() + 2, p.end(), frame + 1);
        D_IF_decode(d, frame, pcm.data(), 0);
      }
    D_IF_exit(d);
  } else {
    g722_decode_state_t* d = g722_decode_init(nullptr, 64000, 0);
    for (auto _ : st)
      for (const auto& p : payloads) benchmark::DoNotOptimize(g722_decode(d, pcm.data(), p.data(), int(p.size())));
    g722_decode_free(d);
  }
}

// G.711 μ-law and A-law: our tables against spandsp's, 60 s at 8 kHz.
void g711Ours(benchmark::State& st, bool ulaw) {
  const std::vector<short> in = voiceAt(8000);
  std::vector<uint8_t> codes(in.size());
  std::vector<short> back(in.size());
  for (auto _ : st) {
    if (ulaw) {
      for (size_t i = 0; i < in.size(); ++i) codes[i] = Rtp::Codec::PCMU::encodeSample(in[i]);
      for (size_t i = 0; i < in.size(); ++i) back[i] = Rtp::Codec::PCMU::decodeSample(codes[i]);
    } else {
      for (size_t i = 0; i < in.size(); ++i) codes[i] = Rtp::Codec::PCMA::encodeSample(in[i]);
      for (size_t i = 0; i < in.size(); ++i) back[i] = Rtp::Codec::PCMA::decodeSample(codes[i]);
    }
    benchmark::DoNotOptimize(back.data());
  }
}

void g711Spandsp(benchmark::State& st, bool ulaw) {
  const std::vector<short> in = voiceAt(8000);
  std::vector<uint8_t> codes(in.size());
  std::vector<short> back(in.size());
  g711_state_t* s = g711_init(nullptr, ulaw ? G711_ULAW : G711_ALAW);
  for (auto _ : st) {
    g711_encode(s, codes.data(), in.data(), int(in.size()));
    g711_decode(s, back.data(), codes.data(), int(codes.size()));
    benchmark::DoNotOptimize(back.data());
  }
  g711_free(s);
}

}  // namespace

BENCHMARK_CAPTURE(g711Ours, ulaw, true)->Name("g711_ulaw_60s/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g711Spandsp, ulaw, true)->Name("g711_ulaw_60s/spandsp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g711Ours, alaw, false)->Name("g711_alaw_60s/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g711Spandsp, alaw, false)->Name("g711_alaw_60s/spandsp")->Unit(benchmark::kMillisecond);
#define CODEC_PAIR(codec, library)                                                                          \
  BENCHMARK_CAPTURE(adapterEncode, codec, #codec)->Name(#codec "_encode_60s/ours")->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bareEncode, codec, #codec)->Name(#codec "_encode_60s/" library)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(adapterDecode, codec, #codec)->Name(#codec "_decode_60s/ours")->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bareDecode, codec, #codec)->Name(#codec "_decode_60s/" library)->Unit(benchmark::kMillisecond);
CODEC_PAIR(opus, "libopus")
CODEC_PAIR(gsm, "libgsm")
CODEC_PAIR(g729, "bcg729")
CODEC_PAIR(amrwb, "opencore")
CODEC_PAIR(g722, "spandsp")

BENCHMARK(conceal_ours)->Name("conceal_60s/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(conceal_spandsp)->Name("conceal_60s/spandsp")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
