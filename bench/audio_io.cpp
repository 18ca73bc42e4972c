// link: siplib ref::speexdsp
// Audio I/O device callbacks against a reference in the same run: the
// render of N narrowband PCMU calls on a 48 kHz device in 10 ms blocks
// (packet put, decode, decoder resampler, sum) against G.711 decoding,
// speexdsp's resampler (quality 5) per call and a plain 32-bit sum; and the
// capture fan-out of one dispatcher to 64 calls (resample once, encode once,
// 64 sinks). Conference mixing of 3, 8 and 16 PCMU members on a 48 kHz
// device (each member's audio in, one sum, mix minus, resample to 8 kHz and
// encode per member) against the same work through speexdsp and a plain
// mix-minus loop. Reports microseconds per block and allocations per block
// once warm.
#include <speex/speex_resampler.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "alloc_count.h"
#include "bench_report.h"

using namespace Rtp::Private::AudioIo;

namespace {

class NullSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t length) override { bytes += length; }
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
  int64_t bytes = 0;
};

struct Calls {
  explicit Calls(int n) : io(nullptr, codecs()), owners(size_t(n)), sinks(size_t(n)) {
    PayloadMap map;
    map.push_back({0, kivo::string("PCMU/8000")});
    for (int i = 0; i < n; ++i) {
      sessions.push_back(io.createSession(&owners[size_t(i)], {40, 500}, Rtp::CodecOptions(), "PCMU/8000",
                                          &sinks[size_t(i)], map));
      sessions.back()->concludeEarlySession();
    }
  }
  static AudioIo::CodecInfos codecs() {
    AudioIo::CodecInfos c;
    c.emplace_back(new Rtp::Codec::PCMU::Info);
    return c;
  }
  AudioIo io;
  std::vector<SessionOwner> owners;
  std::vector<NullSink> sinks;
  std::vector<kivo::auto_ptr<Session>> sessions;
};

std::vector<uint8_t> speechLikePayload(int seed) {
  std::vector<uint8_t> p(160);
  for (int i = 0; i < 160; ++i)
    p[size_t(i)] = Rtp::Codec::PCMU::encodeSample(short(((i * 37 + seed * 11) % 200 - 100) * 80));
  return p;
}

// Each member's own 10 ms at 48 kHz, distinct per member.
std::vector<std::vector<short>> memberBlocks(int n) {
  std::vector<std::vector<short>> members(size_t(n), std::vector<short>(480));
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < 480; ++k) members[size_t(i)][size_t(k)] = short(((k * (7 + i)) % 200 - 100) * 60);
  return members;
}

std::vector<short> microphoneBlock() {
  std::vector<short> mic(480);
  for (int i = 0; i < 480; ++i) mic[size_t(i)] = short((i % 96 - 48) * 300);
  return mic;
}

void reportBlocks(benchmark::State& state, uint64_t allocated, uint64_t counted) {
  state.counters["us/block"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs/block"] = counted ? double(allocated) / double(counted) : 0;
}

void render_ours(benchmark::State& state) {
  const int n = int(state.range(0));
  Calls calls(n);
  const std::vector<uint8_t> payload = speechLikePayload(1);
  std::vector<short> out(480);
  const int64_t start = kivo::time::now_utc();
  uint64_t block = 0, allocated = 0, counted = 0;
  for (auto _ : state) {
    if (block % 2 == 0)  // one 20 ms packet per call every other block
      for (auto& s : calls.sessions)
        s->packetSinkWrite(false, 0, uint32_t(block / 2), uint32_t(block / 2) * 160, 5, 0, nullptr, 0, nullptr, 0,
                           payload.data(), 160, 0);
    const uint64_t before = bench::allocation_count();
    calls.io.audioDataSourceRead(48000, out.data(), 480, 480, kivo::time::to_ntp(start + int64_t(block) * 10000));
    // The decoder keeps 10 s of device read stamps: warm after 1100 blocks.
    if (block > 1100) allocated += bench::allocation_count() - before, ++counted;
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
  reportBlocks(state, allocated, counted);
}

void render_speexdsp(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<SpeexResamplerState*> resamplers;
  int error = 0;
  for (int i = 0; i < n; ++i) resamplers.push_back(speex_resampler_init(1, 8000, 48000, 5, &error));
  const std::vector<uint8_t> payload = speechLikePayload(1);
  std::vector<short> decoded(size_t(n) * 160), call(480), out(480);
  std::vector<int32_t> sum(480);
  uint64_t block = 0;
  for (auto _ : state) {
    if (block % 2 == 0)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < 160; ++k) decoded[size_t(i * 160 + k)] = Rtp::Codec::PCMU::decodeSample(payload[size_t(k)]);
    std::fill(sum.begin(), sum.end(), 0);
    const int half = int(block % 2) * 80;
    for (int i = 0; i < n; ++i) {
      spx_uint32_t inLength = 80, outLength = 480;
      speex_resampler_process_int(resamplers[size_t(i)], 0, decoded.data() + i * 160 + half, &inLength, call.data(),
                                  &outLength);
      for (spx_uint32_t k = 0; k < outLength; ++k) sum[k] += call[k];
    }
    for (int k = 0; k < 480; ++k) out[size_t(k)] = short(std::clamp(sum[size_t(k)], -32768, 32767));
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
  for (auto* r : resamplers) speex_resampler_destroy(r);
  state.counters["us/block"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void capture_fan_out(benchmark::State& state) {
  Calls calls(int(state.range(0)));
  const std::vector<short> mic = microphoneBlock();
  uint64_t block = 0, allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    calls.io.audioDataSinkWrite(48000, mic.data(), 480);
    if (block > 100) allocated += bench::allocation_count() - before, ++counted;
    ++block;
  }
  reportBlocks(state, allocated, counted);
}

void conference_ours(benchmark::State& state) {
  const int n = int(state.range(0));
  Calls calls(n);
  for (int i = 1; i < n; ++i) calls.sessions[size_t(i)]->joinGroup(calls.sessions[0].get());
  kivo::shared_ptr<Session::Group> group = calls.sessions[0]->getGroup();
  const std::vector<std::vector<short>> members = memberBlocks(n);
  const std::vector<short> mic = microphoneBlock();
  uint64_t block = 0, allocated = 0, counted = 0;
  for (auto _ : state) {
    const uint64_t before = bench::allocation_count();
    for (int i = 0; i < n; ++i)
      group->writeIncomingData(calls.sessions[size_t(i)].get(), 48000, members[size_t(i)].data(), 480);
    calls.io.audioDataSinkWrite(48000, mic.data(), 480);
    if (block > 100) allocated += bench::allocation_count() - before, ++counted;
    ++block;
  }
  reportBlocks(state, allocated, counted);
}

void conference_speexdsp(benchmark::State& state) {
  const int n = int(state.range(0));
  std::vector<SpeexResamplerState*> resamplers;
  int error = 0;
  for (int i = 0; i < n; ++i) resamplers.push_back(speex_resampler_init(1, 48000, 8000, 5, &error));
  const std::vector<std::vector<short>> members = memberBlocks(n);
  const std::vector<short> mic = microphoneBlock();
  std::vector<short> minus(480), narrow(80);
  std::vector<int32_t> sum(480);
  std::vector<uint8_t> payload(80);
  for (auto _ : state) {
    for (int k = 0; k < 480; ++k) sum[size_t(k)] = mic[size_t(k)];
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 480; ++k) sum[size_t(k)] += members[size_t(i)][size_t(k)];
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 480; ++k)
        minus[size_t(k)] = short(std::clamp(sum[size_t(k)] - members[size_t(i)][size_t(k)], -32768, 32767));
      spx_uint32_t inLength = 480, outLength = 80;
      speex_resampler_process_int(resamplers[size_t(i)], 0, minus.data(), &inLength, narrow.data(), &outLength);
      for (spx_uint32_t k = 0; k < outLength; ++k) payload[k] = Rtp::Codec::PCMU::encodeSample(narrow[k]);
      benchmark::DoNotOptimize(payload.data());
    }
  }
  for (auto* r : resamplers) speex_resampler_destroy(r);
  state.counters["us/block"] = benchmark::Counter(double(state.iterations()) * 1e-6,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(conference_ours)->Name("conference/ours")->Arg(3)->Arg(8)->Arg(16)->MinTime(0.5);
BENCHMARK(conference_speexdsp)->Name("conference/speexdsp")->Arg(3)->Arg(8)->Arg(16)->MinTime(0.5);
BENCHMARK(render_ours)->Name("render_nb_on_fb/ours")->Arg(1)->Arg(4)->Arg(16)->Arg(64)->MinTime(0.5);
BENCHMARK(render_speexdsp)->Name("render_nb_on_fb/speexdsp")->Arg(1)->Arg(4)->Arg(16)->Arg(64)->MinTime(0.5);
BENCHMARK(capture_fan_out)->Name("capture_fan_out/ours")->Arg(64);

SOFTPHONE_BENCH_MAIN()
