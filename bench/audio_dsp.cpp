// link: ref::spandsp ref::speexdsp ref::soxr ref::samplerate ref::fftw3f
// The audio path: G.722 over 60 s at 16 kHz against libspandsp; the
// sample-rate converter in 10 ms int16 blocks against speexdsp (quality 5),
// libsoxr and libsamplerate; the noise subtractor's transform pair at N = 256
// against FFTW's single-precision r2c/c2r.
#include <cmath>
#include <cstdint>
#include <vector>

extern "C" {
#include <fftw3.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>
#include <spandsp/telephony.h>
#include <spandsp/g722.h>
}

#include "bench_report.h"
#include "kivo_dsp_g722.h"
#include "kivo_dsp_noise_subtractor.h"
#include "kivo_dsp_resampler.h"

namespace {

std::vector<int16_t> speech_like(size_t n, int rate) {
  std::vector<int16_t> v(n);
  uint32_t r = 1;
  for (size_t i = 0; i < n; ++i) {
    r = r * 1664525u + 1013904223u;
    double t = double(i) / rate;
    v[i] = int16_t(6000 * std::sin(2 * M_PI * 220 * t) + 3000 * std::sin(2 * M_PI * 1800 * t) + int(r >> 22) - 512);
  }
  return v;
}

const std::vector<int16_t>& minute16k() {
  static const std::vector<int16_t> v = speech_like(16000 * 60, 16000);
  return v;
}

void g722_encode_ours(benchmark::State& state) {
  const auto& pcm = minute16k();
  std::vector<uint8_t> out(pcm.size() / 2);
  for (auto _ : state) {
    kivo::dsp::g722::state s;
    kivo::dsp::g722::reset_encoder(s);
    for (size_t i = 0; i < pcm.size(); i += 320) kivo::dsp::g722::encode(s, pcm.data() + i, 320, out.data() + i / 2);
    benchmark::DoNotOptimize(out.data());
  }
}
void g722_encode_spandsp(benchmark::State& state) {
  const auto& pcm = minute16k();
  std::vector<uint8_t> out(pcm.size() / 2);
  for (auto _ : state) {
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    for (size_t i = 0; i < pcm.size(); i += 320) g722_encode(s, out.data() + i / 2, pcm.data() + i, 320);
    g722_encode_free(s);
    benchmark::DoNotOptimize(out.data());
  }
}

const std::vector<uint8_t>& minute_coded() {
  static const std::vector<uint8_t> v = [] {
    const auto& pcm = minute16k();
    std::vector<uint8_t> out(pcm.size() / 2);
    kivo::dsp::g722::state s;
    kivo::dsp::g722::reset_encoder(s);
    kivo::dsp::g722::encode(s, pcm.data(), pcm.size(), out.data());
    return out;
  }();
  return v;
}

void g722_decode_ours(benchmark::State& state) {
  const auto& bytes = minute_coded();
  std::vector<int16_t> out(bytes.size() * 2);
  for (auto _ : state) {
    kivo::dsp::g722::state s;
    kivo::dsp::g722::reset_decoder(s);
    for (size_t i = 0; i < bytes.size(); i += 160) kivo::dsp::g722::decode(s, bytes.data() + i, 160, out.data() + 2 * i, 1);
    benchmark::DoNotOptimize(out.data());
  }
}
void g722_decode_spandsp(benchmark::State& state) {
  const auto& bytes = minute_coded();
  std::vector<int16_t> out(bytes.size() * 2);
  for (auto _ : state) {
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    for (size_t i = 0; i < bytes.size(); i += 160) g722_decode(s, out.data() + 2 * i, bytes.data() + i, 160);
    g722_decode_free(s);
    benchmark::DoNotOptimize(out.data());
  }
}

// One second of 48 kHz audio in 10 ms blocks.
const std::vector<int16_t>& second48k() {
  static const std::vector<int16_t> v = speech_like(48000, 48000);
  return v;
}

void convert_ours(benchmark::State& state) {
  const int out_rate = int(state.range(0));
  const auto& in = second48k();
  auto c = kivo::dsp::sample_rate_converter::create(kivo::math::ratio(out_rate, 48000));
  std::vector<int16_t> out(2000);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i += 480)
      benchmark::DoNotOptimize(c->process(kivo::array_ref<int16_t>(out.data(), 2000),
                                          kivo::array_const_ref<int16_t>(in.data() + i, 480)));
  }
}
void convert_speexdsp(benchmark::State& state) {
  const int out_rate = int(state.range(0));
  const auto& in = second48k();
  int err = 0;
  SpeexResamplerState* r = speex_resampler_init(1, 48000, spx_uint32_t(out_rate), 5, &err);
  std::vector<int16_t> out(2000);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i += 480) {
      spx_uint32_t in_len = 480, out_len = 2000;
      speex_resampler_process_int(r, 0, in.data() + i, &in_len, out.data(), &out_len);
      benchmark::DoNotOptimize(out.data());
    }
  }
  speex_resampler_destroy(r);
}
void convert_soxr(benchmark::State& state) {
  const int out_rate = int(state.range(0));
  const auto& in = second48k();
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  soxr_error_t e = nullptr;
  soxr_t r = soxr_create(48000, out_rate, 1, &e, &io, nullptr, nullptr);
  std::vector<int16_t> out(2000);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i += 480) {
      size_t done = 0, made = 0;
      soxr_process(r, in.data() + i, 480, &done, out.data(), 2000, &made);
      benchmark::DoNotOptimize(out.data());
    }
  }
  soxr_delete(r);
}
void convert_samplerate(benchmark::State& state) {
  const int out_rate = int(state.range(0));
  const auto& in16 = second48k();
  std::vector<float> in(in16.size()), out(2000);
  int err = 0;
  SRC_STATE* r = src_new(SRC_SINC_FASTEST, 1, &err);
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i += 480) {
      src_short_to_float_array(in16.data() + i, in.data() + i, 480);
      SRC_DATA d{};
      d.data_in = in.data() + i;
      d.data_out = out.data();
      d.input_frames = 480;
      d.output_frames = 2000;
      d.src_ratio = double(out_rate) / 48000;
      src_process(r, &d);
      benchmark::DoNotOptimize(out.data());
    }
  }
  src_delete(r);
}

void transform_pair_ours(benchmark::State& state) {
  auto w = kivo::dsp::spectral_noise_subtractor3::core::make_workspace(16000);
  for (int i = 0; i < w->n; ++i) {
    w->previous[i] = float(std::sin(i * 0.1));
    w->current[i] = float(std::cos(i * 0.07));
  }
  for (auto _ : state) {
    w->forward();
    w->inverse();
    benchmark::DoNotOptimize(w->output.data());
  }
}
void transform_pair_fftw(benchmark::State& state) {
  const int n = 512;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* spec = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan f = fftwf_plan_dft_r2c_1d(n, in, spec, FFTW_MEASURE);
  fftwf_plan b = fftwf_plan_dft_c2r_1d(n, spec, in, FFTW_MEASURE);
  for (int i = 0; i < n; ++i) in[i] = float(std::sin(i * 0.1));
  for (auto _ : state) {
    fftwf_execute(f);
    fftwf_execute(b);
    benchmark::DoNotOptimize(in);
  }
  fftwf_destroy_plan(f);
  fftwf_destroy_plan(b);
  fftwf_free(in);
  fftwf_free(spec);
}

void subtractor_frames_ours(benchmark::State& state) {
  kivo::dsp::spectral_noise_subtractor3 s(16000);
  const auto& pcm = minute16k();
  std::vector<int16_t> frame(256);
  size_t at = 0;
  for (auto _ : state) {
    std::copy_n(pcm.data() + at, 256, frame.data());
    s.process(frame.data());
    at = (at + 256) % (pcm.size() - 256);
    benchmark::DoNotOptimize(frame.data());
  }
}

void subtractor_frames_speexdsp(benchmark::State& state) {
  SpeexPreprocessState* st = speex_preprocess_state_init(256, 16000);
  int on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  const auto& pcm = minute16k();
  std::vector<int16_t> frame(256);
  size_t at = 0;
  for (auto _ : state) {
    std::copy_n(pcm.data() + at, 256, frame.data());
    speex_preprocess_run(st, frame.data());
    at = (at + 256) % (pcm.size() - 256);
    benchmark::DoNotOptimize(frame.data());
  }
  speex_preprocess_state_destroy(st);
}

}  // namespace

BENCHMARK(g722_encode_ours)->Name("g722_encode/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(g722_encode_spandsp)->Name("g722_encode/spandsp")->Unit(benchmark::kMillisecond);
BENCHMARK(g722_decode_ours)->Name("g722_decode/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(g722_decode_spandsp)->Name("g722_decode/spandsp")->Unit(benchmark::kMillisecond);
BENCHMARK(convert_ours)->Name("convert_48k/ours")->Arg(16000)->Arg(44100);
BENCHMARK(convert_speexdsp)->Name("convert_48k/speexdsp")->Arg(16000)->Arg(44100);
BENCHMARK(convert_soxr)->Name("convert_48k/soxr")->Arg(16000)->Arg(44100);
BENCHMARK(convert_samplerate)->Name("convert_48k/samplerate")->Arg(16000)->Arg(44100);
BENCHMARK(transform_pair_ours)->Name("transform_pair_256/ours");
BENCHMARK(transform_pair_fftw)->Name("transform_pair_256/fftw");
BENCHMARK(subtractor_frames_ours)->Name("subtractor_frame_256/ours");
BENCHMARK(subtractor_frames_speexdsp)->Name("subtractor_frame_256/speexdsp");

SOFTPHONE_BENCH_MAIN()
