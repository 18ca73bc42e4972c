// link: trellum opus ogg sndfile
// The call recorder: one minute of two-direction 16 kHz audio through the
// mixer, the conversion to 48 kHz, Opus (20 ms, CBR) and our Ogg pages,
// against the same libopus encoding of the mixed audio (mixed and converted
// beforehand) with libogg's ogg_stream_packetin/ogg_stream_pageout; the
// u-law and 16-bit PCM WAV outputs against libsndfile writing the same
// mixed samples.
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "RecorderController.h"
#include "SampleRateConversion.h"
#include "bench_report.h"

namespace {

constexpr int kFrames = 60 * 100;  // one minute of 10 ms frames

std::vector<int16_t> tone(double f, int rate, int seconds) {
  std::vector<int16_t> v(size_t(rate) * seconds);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int16_t(5000 * std::sin(2 * M_PI * f * double(i) / rate) + (i * 7919 % 97) - 48);
  return v;
}
const std::vector<int16_t>& local16() {
  static const auto v = tone(300, 16000, 60);
  return v;
}
const std::vector<int16_t>& remote16() {
  static const auto v = tone(520, 16000, 60);
  return v;
}

class NullSink : public kivo::serializer, public kivo::seekable {
 public:
  kivo::seekable* as_seekable() override { return this; }
  int32_t write(kivo::array_const_ref<uint8_t> d) override {
    bytes += d.count();
    return d.count();
  }
  int64_t available() override { return -1; }
  int64_t seek_from_start(int64_t o) override { return o; }
  int64_t seek_from_current(int64_t) override { return 0; }
  int64_t seek_from_end(int64_t) override { return 0; }
  int64_t bytes = 0;
};

// Our path without the writer thread: the frames go through the
// controller's monitor slots, the output is pumped as the thread would.
void ours(benchmark::State& state, const char* format) {
  for (auto _ : state) {
    auto* sink = new NullSink;
    Recorder::Controller c(0, Recorder::createOutput(format, false, kivo::auto_ptr<kivo::serializer>(sink)));
    c.setState(Recorder::Controller::Recording);
    int32_t r = 0;
    for (int f = 0; f < kFrames; ++f) {
      c.onCaptureFrame(16000, &local16()[size_t(f) * 160], 160, r);
      c.onRenderFrame(16000, &remote16()[size_t(f) * 160], 160, r);
      if (f % 25 == 24) c.output()->pump();
    }
    c.mixer().setDraining();
    c.output()->pump();
    benchmark::DoNotOptimize(sink->bytes);
  }
}

// The WAV outputs alone, writing the same mixed samples as libsndfile.
std::vector<int16_t> mixedAt(uint32_t rate);
void oursWav(benchmark::State& state, const char* format, uint32_t rate) {
  static const std::vector<int16_t> pcm16 = mixedAt(16000), pcm8 = mixedAt(8000);
  const std::vector<int16_t>& pcm = rate == 16000 ? pcm16 : pcm8;
  for (auto _ : state) {
    auto* sink = new NullSink;
    kivo::auto_ptr<Recorder::Output> out = Recorder::createOutput(format, false, kivo::auto_ptr<kivo::serializer>(sink));
    kivo::hidden::blob_deserializer<> source(kivo::array<uint8_t>(
        kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(pcm.data()), int32_t(pcm.size() * 2))));
    out->setSource(&source);
    while (out->pump() > 0) {
    }
    out->finish();
    benchmark::DoNotOptimize(sink->bytes);
  }
}

// The mixed audio at the output rate, made once outside the timing.
std::vector<int16_t> mixedAt(uint32_t rate) {
  std::vector<int16_t> m(local16().size());
  for (size_t i = 0; i < m.size(); ++i) m[i] = int16_t(std::clamp(int(local16()[i]) + remote16()[i], -32768, 32767));
  if (rate == 16000) return m;
  kivo::dsp::sample_rate_converter c = Media::createConverter(Media::rateRatio(16000, rate));
  std::vector<int16_t> out(m.size() * rate / 16000 + 64);
  const int32_t n = c->process(kivo::array_ref<int16_t>(out.data(), int32_t(out.size())),
                               kivo::array_const_ref<int16_t>(m.data(), int32_t(m.size())));
  out.resize(size_t(n));
  return out;
}

void referenceOpus(benchmark::State& state) {
  static const std::vector<int16_t> pcm = mixedAt(48000);
  for (auto _ : state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(65536));
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    ogg_stream_state os;
    ogg_stream_init(&os, 0x42424242);
    int64_t bytes = 0;
    unsigned char packet[1275];
    ogg_page og;
    for (size_t at = 0, k = 0; at + 960 <= pcm.size(); at += 960, ++k) {
      const int n = opus_encode(enc, &pcm[at], 960, packet, sizeof packet);
      ogg_packet op{packet, n, 0, 0, ogg_int64_t(at + 960), ogg_int64_t(k)};
      ogg_stream_packetin(&os, &op);
      while (ogg_stream_pageout(&os, &og)) bytes += og.header_len + og.body_len;
    }
    while (ogg_stream_flush(&os, &og)) bytes += og.header_len + og.body_len;
    ogg_stream_clear(&os);
    opus_encoder_destroy(enc);
    benchmark::DoNotOptimize(bytes);
  }
}

struct Memory {
  sf_count_t size = 0, at = 0;
};
sf_count_t vlen(void* u) { return static_cast<Memory*>(u)->size; }
sf_count_t vseek(sf_count_t o, int whence, void* u) {
  auto* m = static_cast<Memory*>(u);
  m->at = whence == SEEK_SET ? o : whence == SEEK_CUR ? m->at + o : m->size + o;
  return m->at;
}
sf_count_t vread(void*, sf_count_t, void*) { return 0; }
sf_count_t vwrite(const void*, sf_count_t n, void* u) {
  auto* m = static_cast<Memory*>(u);
  m->at += n;
  m->size = std::max(m->size, m->at);
  return n;
}
sf_count_t vtell(void* u) { return static_cast<Memory*>(u)->at; }

void referenceWav(benchmark::State& state, int subformat, int rate) {
  static const std::vector<int16_t> pcm16 = mixedAt(16000), pcm8 = mixedAt(8000);
  const std::vector<int16_t>& pcm = rate == 16000 ? pcm16 : pcm8;
  for (auto _ : state) {
    Memory m;
    SF_VIRTUAL_IO io{vlen, vseek, vread, vwrite, vtell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &m);
    if (!f) {
      state.SkipWithError(sf_strerror(nullptr));
      break;
    }
    for (size_t at = 0; at < pcm.size(); at += 1000) sf_write_short(f, &pcm[at], sf_count_t(std::min<size_t>(1000, pcm.size() - at)));
    sf_close(f);
    benchmark::DoNotOptimize(m.size);
  }
}

}  // namespace

BENCHMARK_CAPTURE(ours, "opus", "opus")->Name("recorder_opus/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(referenceOpus)->Name("recorder_opus/libopus_libogg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oursWav, "pcm16", "pcm16", 16000)->Name("recorder_pcm16/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceWav, "pcm16", SF_FORMAT_PCM_16, 16000)->Name("recorder_pcm16/libsndfile")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(oursWav, "ulaw", "ulaw", 8000)->Name("recorder_ulaw/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(referenceWav, "ulaw", SF_FORMAT_ULAW, 8000)->Name("recorder_ulaw/libsndfile")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
