#include "kivo_dsp_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "kivo_dsp_bessel.h"

namespace kivo::dsp {

namespace {

constexpr double kaiser_beta = 7.856158;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

struct plan {
  math::ratio overall;
  math::ratio stages[4];
  int count;
};

// Chains for the ratios above 9 in either term.
const plan plans[] = {
    {{1, 24}, {{1, 8}, {1, 3}}, 2},
    {{20, 441}, {{1, 9}, {4, 7}, {5, 7}}, 3},
    {{147, 2560}, {{1, 8}, {3, 5}, {7, 8}, {7, 8}}, 4},
    {{1, 16}, {{1, 8}, {1, 2}}, 2},
    {{1, 12}, {{1, 6}, {1, 2}}, 2},
    {{40, 441}, {{1, 7}, {5, 7}, {8, 9}}, 3},
    {{147, 1280}, {{1, 5}, {3, 4}, {7, 8}, {7, 8}}, 4},
    {{80, 441}, {{2, 9}, {8, 7}, {5, 7}}, 3},
    {{147, 640}, {{1, 4}, {7, 5}, {3, 4}, {7, 8}}, 4},
    {{40, 147}, {{2, 7}, {4, 3}, {5, 7}}, 3},
    {{441, 1280}, {{3, 8}, {7, 5}, {3, 4}, {7, 8}}, 4},
    {{160, 441}, {{4, 9}, {8, 7}, {5, 7}}, 3},
    {{147, 320}, {{3, 5}, {7, 8}, {7, 8}}, 3},
    {{80, 147}, {{4, 7}, {4, 3}, {5, 7}}, 3},
    {{441, 640}, {{3, 4}, {7, 5}, {3, 4}, {7, 8}}, 4},
    {{320, 441}, {{8, 9}, {8, 7}, {5, 7}}, 3},
    {{147, 160}, {{7, 5}, {3, 4}, {7, 8}}, 3},
    {{160, 147}, {{8, 7}, {4, 3}, {5, 7}}, 3},
    {{441, 320}, {{9, 8}, {7, 5}, {7, 8}}, 3},
    {{640, 441}, {{8, 7}, {4, 3}, {5, 7}, {4, 3}}, 4},
    {{147, 80}, {{7, 5}, {3, 4}, {7, 4}}, 3},
    {{320, 147}, {{8, 7}, {8, 7}, {5, 3}}, 3},
    {{441, 160}, {{7, 5}, {7, 8}, {9, 4}}, 3},
    {{1280, 441}, {{8, 7}, {4, 3}, {5, 7}, {8, 3}}, 4},
    {{147, 40}, {{7, 5}, {3, 4}, {7, 2}}, 3},
    {{640, 147}, {{4, 3}, {8, 7}, {5, 7}, {4, 1}}, 4},
    {{441, 80}, {{9, 8}, {7, 5}, {7, 2}}, 3},
    {{1280, 147}, {{8, 7}, {8, 7}, {4, 3}, {5, 1}}, 4},
    {{441, 40}, {{7, 5}, {3, 4}, {3, 2}, {7, 1}}, 4},
    {{12, 1}, {{4, 1}, {3, 1}}, 2},
    {{16, 1}, {{2, 1}, {8, 1}}, 2},
    {{2560, 147}, {{8, 7}, {8, 7}, {5, 3}, {8, 1}}, 4},
    {{441, 20}, {{7, 5}, {3, 4}, {3, 1}, {7, 1}}, 4},
    {{24, 1}, {{3, 1}, {8, 1}}, 2},
};

class one_to_one_sample_rate_converter final : public sample_rate_converter::abstract_concept {
 public:
  auto_ptr<abstract_concept> clone() const override { return nullptr; }
  math::ratio ratio() const override { return {1, 1}; }
  int32_t output_length(int32_t n) const override { return n; }
  int32_t input_length(int32_t n) const override { return n; }
  int32_t initial_output_length(int32_t n) const override { return n; }
  int32_t initial_input_length(int32_t n) const override { return n; }
  void reset() override {}
  int32_t process(array_ref<double> out, array_const_ref<double> in) override { return copy(out, in); }
  int32_t process(array_ref<float> out, array_const_ref<float> in) override { return copy(out, in); }
  int32_t process(array_ref<int16_t> out, array_const_ref<int16_t> in) override { return copy(out, in); }

 private:
  template <class T>
  static int32_t copy(array_ref<T> out, array_const_ref<T> in) {
    int32_t n = std::min(out.count(), in.count());
    std::copy_n(in.data(), n, out.data());
    return n;
  }
};

inline double to_double(double v) { return v; }
inline double to_double(float v) { return v; }
inline double to_double(int16_t v) { return v * (1.0 / 32768.0); }
inline void from_double(double v, double& out) { out = v; }
inline void from_double(double v, float& out) { out = static_cast<float>(v); }
inline void from_double(double v, int16_t& out) { out = sample_to_int16(v); }

}  // namespace

int16_t sample_to_int16(double v) {
  double s = v * 32768.0;
  s = s < 0 ? s - 0.5 : s + 0.5;
  // Compared before the cast, so out-of-range (and NaN) values never reach it.
  if (!(s > -32768.0)) return s <= -32768.0 ? -32768 : 0;
  if (s >= 32767.0) return 32767;
  return static_cast<int16_t>(s);
}

// ---- one stage

src_core_optimized::src_core_optimized(math::ratio r) : ratio_(r) {
  const int32_t p = r.numerator, q = r.denominator;
  const int32_t m = std::max(p, q);
  output_slots_ = int32_t(ceil_div(p, q));
  taps_ = int32_t(ceil_div(24 * int64_t(m), p));
  ring_size_ = 1;
  while (ring_size_ < taps_) ring_size_ *= 2;
  storage_.resize(output_slots_ + ring_size_ + p * taps_);
  // push_block's line, one spare slot, and for integer upsampling the
  // coefficients tap by tap (phases padded to a multiple of four).
  const int32_t padded = (p + 3) / 4 * 4;
  line_.resize(taps_ + block_inputs + (q == 1 ? padded * taps_ : 0));

  // Kaiser-windowed sinc prototype with its cut-off at the lower Nyquist
  // frequency and gain P, symmetric about its centre k.
  const int32_t h = 24 * m, k = h / 2;
  const double i0_beta = bessel_i0(kaiser_beta);
  auto window = [&](int32_t n) {
    double t = 2.0 * (n - k) / h;
    return bessel_i0(kaiser_beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0_beta;
  };
  auto proto = [&](int32_t n) -> double {
    if (n > k) n = h - n;
    if (n == k) return window(k) * p / m;
    if (n % m == 0) return 0.0;
    double x = std::numbers::pi * double(n - k) / m;
    return window(n) * p * (std::sin(x) / x) / m;
  };
  double* bank0 = storage_.data() + output_slots_ + ring_size_;
  for (int32_t i = 0; i < p; ++i)
    for (int32_t t = 0; i + t * p < h; ++t) bank0[i * taps_ + t] = proto(i + t * p);
  if (q == 1) {
    double* tapwise = line_.data() + taps_ + block_inputs;
    for (int32_t u = 0; u < taps_; ++u)
      for (int32_t i = 0; i < p; ++i) tapwise[u * padded + i] = bank0[i * taps_ + taps_ - 1 - u];
  }
  reset();
}

void src_core_optimized::reset() {
  produced_ = 0;
  countdown_ = std::min(ratio_.numerator, ratio_.denominator);
  ring_position_ = 0;
  std::fill_n(storage_.data() + output_slots_, ring_size_, 0.0);
}

void src_core_optimized::push(double x) {
  const int32_t p = ratio_.numerator, q = ratio_.denominator;
  const uint32_t mask = uint32_t(ring_size_ - 1);
  double* out = storage_.data();
  const double* ring = out + output_slots_;
  const double* bank0 = ring + ring_size_;
  produced_ = 0;
  // Wraps after 2^32 samples instead of overflowing; the mask keeps the slot.
  ring_position_ = int32_t(uint32_t(ring_position_) - 1u);
  const uint32_t pos = uint32_t(ring_position_);
  storage_[output_slots_ + int32_t(pos & mask)] = x;
  for (int32_t i = 0; i < p; ++i) {
    if (--countdown_ != 0) continue;
    countdown_ = q;
    const double* b = bank0 + i * taps_;
    double acc = 0;
    for (int32_t t = taps_ - 1; t >= 0; --t) acc += ring[(pos + uint32_t(t)) & mask] * b[t];
    out[produced_++] = acc;
  }
}

namespace {

// Outputs whose windows start at x[g] (oldest input first) and whose phase
// coefficients end at c[g] (the oldest input's coefficient): each one is
// summed oldest input first, exactly as push does, but N of them at once so
// that their additions overlap instead of waiting on one another.
template <int N>
void dot_group(const double* const* x, const double* const* c, int32_t taps, double* acc) {
  double a[N] = {};
  for (int32_t u = 0; u < taps; ++u)
    for (int g = 0; g < N; ++g) a[g] += x[g][u] * c[g][-u];
  for (int g = 0; g < N; ++g) acc[g] = a[g];
}

using pair = double __attribute__((vector_size(16)));

// dot_group for 2 * N outputs of one phase (the coefficients c): two
// outputs to an SSE pair, each lane summing as push does.
template <int N>
void one_phase_pairs(const double* const* x, const double* c, int32_t taps, double* acc) {
  pair a[N] = {};
  for (int32_t u = 0; u < taps; ++u) {
    const pair cu = {c[-u], c[-u]};
    for (int k = 0; k < N; ++k) {
      const pair v = {x[2 * k][u], x[2 * k + 1][u]};
      a[k] += v * cu;
    }
  }
  for (int k = 0; k < N; ++k) acc[2 * k] = a[k][0], acc[2 * k + 1] = a[k][1];
}

// Integer upsampling: all P phases of the inputs x[0] and x[1] (windows
// oldest input first) from coefficients laid out tap-major, `stride` to a
// tap, phases padded with zeros, W phases to a register of type V. Each lane
// sums exactly as push does; the lanes and the two inputs only run side by
// side.
template <class V, int N>
[[gnu::always_inline]] inline void all_phases_in(const double* x, const double* tapwise, int32_t stride,
                                                 int32_t taps, double* out0, double* out1) {
  constexpr int w = sizeof(V) / sizeof(double);
  V a[N] = {}, b[N] = {};
  for (int32_t u = 0; u < taps; ++u) {
    V s0, s1;
    for (int l = 0; l < w; ++l) s0[l] = x[u], s1[l] = x[u + 1];
    for (int k = 0; k < N; ++k) {
      V c;
      __builtin_memcpy(&c, tapwise + stride * u + w * k, sizeof c);
      a[k] += s0 * c;
      b[k] += s1 * c;
    }
  }
  __builtin_memcpy(out0, a, sizeof a);
  __builtin_memcpy(out1, b, sizeof b);
}

template <int N>
void all_phases_pair(const double* x, const double* tapwise, int32_t stride, int32_t taps, double* out0,
                     double* out1) {
  all_phases_in<pair, N>(x, tapwise, stride, taps, out0, out1);
}

// Four phases to an AVX register, where the processor has them (multiplies
// and adds only: the lanes give exactly the SSE results).
template <int N>
__attribute__((target("avx"))) void all_phases_quad(const double* x, const double* tapwise, int32_t stride,
                                                    int32_t taps, double* out0, double* out1) {
  using quad = double __attribute__((vector_size(32)));
  all_phases_in<quad, N>(x, tapwise, stride, taps, out0, out1);
}

using all_phases = void (*)(const double*, const double*, int32_t, int32_t, double*, double*);

// The kernel for p phases.
all_phases all_phases_for(int32_t p) {
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) {
    if (p <= 4) return all_phases_quad<1>;
    if (p <= 8) return all_phases_quad<2>;
    return all_phases_quad<3>;
  }
  switch ((p + 1) / 2) {
    case 1: return all_phases_pair<1>;
    case 2: return all_phases_pair<2>;
    case 3: return all_phases_pair<3>;
    case 4: return all_phases_pair<4>;
    default: return all_phases_pair<5>;
  }
}

}  // namespace

template <class Sink>
int32_t src_core_optimized::push_block(int32_t n, int32_t room, Sink&& sink) {
  constexpr int group = 8;
  const int32_t p = ratio_.numerator, q = ratio_.denominator;
  const uint32_t mask = uint32_t(ring_size_ - 1);
  double* ring = storage_.data() + output_slots_;
  const double* bank0 = ring + ring_size_;
  double* line = line_.data();
  uint32_t pos = uint32_t(ring_position_);
  // The ring's newest taps - 1 inputs, oldest first, ahead of the block.
  for (int32_t k = 0; k < taps_ - 1; ++k) line[taps_ - 2 - k] = ring[(pos + uint32_t(k)) & mask];

  if (q == 1 && int64_t(n) * p <= room) {
    // Every phase of every input, all of them kept.
    const int32_t stride = (p + 3) / 4 * 4;
    const double* tapwise = line + taps_ + block_inputs;
    const all_phases kernel = all_phases_for(p);
    double o0[12], o1[12];
    int32_t written = 0;
    for (int32_t j = 0; j < n; j += 2) {
      kernel(line + j, tapwise, stride, taps_, o0, o1);
      for (int32_t i = 0; i < p; ++i) sink(written++, o0[i]);
      // An odd block's last pair reads one slot past it and drops it.
      if (j + 1 < n)
        for (int32_t i = 0; i < p; ++i) sink(written++, o1[i]);
    }
    return finish_block(n, written);
  }

  int32_t written = 0, waiting = 0;
  const double* x[group];
  const double* c[group];
  double acc[group];
  auto flush = [&] {
    int32_t done = 0;
    if (p == 1) {
      for (; waiting - done >= 8; done += 8) one_phase_pairs<4>(x + done, c[0], taps_, acc + done);
      if (waiting - done >= 4) one_phase_pairs<2>(x + done, c[0], taps_, acc + done), done += 4;
    }
    for (; waiting - done >= 8; done += 8) dot_group<8>(x + done, c + done, taps_, acc + done);
    if (waiting - done >= 4) dot_group<4>(x + done, c + done, taps_, acc + done), done += 4;
    if (waiting - done >= 2) dot_group<2>(x + done, c + done, taps_, acc + done), done += 2;
    if (waiting - done >= 1) dot_group<1>(x + done, c + done, taps_, acc + done), done += 1;
    for (int32_t g = 0; g < waiting; ++g) sink(written + g, acc[g]);
    written += waiting;
    waiting = 0;
  };
  int32_t countdown = countdown_;
  for (int32_t j = 0; j < n; ++j) {
    for (int32_t i = 0; i < p; ++i) {
      if (--countdown != 0) continue;
      countdown = q;
      if (written + waiting >= room) continue;
      x[waiting] = line + j;
      c[waiting] = bank0 + i * taps_ + taps_ - 1;
      if (++waiting == group) flush();
    }
  }
  countdown_ = countdown;
  flush();
  return finish_block(n, written);
}

int32_t src_core_optimized::finish_block(int32_t n, int32_t written) {
  const uint32_t mask = uint32_t(ring_size_ - 1);
  double* ring = storage_.data() + output_slots_;
  const double* block = line_.data() + taps_ - 1;
  uint32_t pos = uint32_t(ring_position_);
  for (int32_t j = 0; j < n; ++j) ring[--pos & mask] = block[j];
  ring_position_ = int32_t(pos);
  produced_ = 0;
  return written;
}

int64_t src_core_optimized::forward(int64_t n) const {
  const int64_t p = ratio_.numerator, q = ratio_.denominator;
  return (p * n + q - countdown_) / q;
}

int64_t src_core_optimized::backward(int64_t m) const {
  const int64_t p = ratio_.numerator, q = ratio_.denominator;
  return (q * (m - 1) + p + countdown_ - 1) / p;
}

int64_t src_core_optimized::initial_forward(int64_t n) const {
  const int64_t p = ratio_.numerator, q = ratio_.denominator;
  return (p * n + q - std::min(p, q)) / q;
}

int64_t src_core_optimized::initial_backward(int64_t m) const {
  const int64_t p = ratio_.numerator, q = ratio_.denominator;
  if (m == 0) return 0;
  return (p + std::min(p, q) + (m - 1) * q - 1) / p;
}

// ---- chain

src_multi_stage_core::src_multi_stage_core(math::ratio overall, array_const_ref<math::ratio> stages)
    : ratio_(overall) {
  stages_.reserve(stages.count());
  for (int32_t i = 0; i < stages.count(); ++i) stages_.emplace_back(stages.data()[i]);
}

void src_multi_stage_core::feed(int32_t s, double x) {
  src_core_optimized& stage = stages_[s];
  stage.push(x);
  if (s + 1 == stages_.count()) {
    for (int32_t i = 0; i < stage.output_count(); ++i) outputs_.push_back(stage.outputs()[i]);
    return;
  }
  // The next stage's pushes leave this stage's outputs untouched.
  for (int32_t i = 0; i < stage.output_count(); ++i) feed(s + 1, stage.outputs()[i]);
}

void src_multi_stage_core::push(double x) {
  outputs_.clear();
  if (stages_.empty()) return;
  feed(0, x);
}

int64_t src_multi_stage_core::forward(int64_t n) const {
  for (const auto& s : stages_) n = s.forward(n);
  return n;
}

int64_t src_multi_stage_core::backward(int64_t m) const {
  for (int32_t i = stages_.count() - 1; i >= 0 && m != 0; --i) m = stages_[i].backward(m);
  return m;
}

int64_t src_multi_stage_core::initial_forward(int64_t n) const {
  for (const auto& s : stages_) n = s.initial_forward(n);
  return n;
}

int64_t src_multi_stage_core::initial_backward(int64_t m) const {
  for (int32_t i = stages_.count() - 1; i >= 0 && m != 0; --i) m = stages_[i].initial_backward(m);
  return m;
}

void src_multi_stage_core::reset() {
  outputs_.clear();
  for (auto& s : stages_) s.reset();
}

// ---- the concept over a core

template <class Core>
auto_ptr<sample_rate_converter::abstract_concept> sample_rate_converter::src<Core>::clone() const {
  return auto_ptr<abstract_concept>(new src(*this));
}

template <class Core>
int32_t sample_rate_converter::src<Core>::output_length(int32_t n) const {
  return int32_t(core_.forward(n) + (core_.output_count() - delivered_));
}

template <class Core>
int32_t sample_rate_converter::src<Core>::input_length(int32_t n) const {
  const int32_t pending = core_.output_count() - delivered_;
  if (pending >= n) return 0;
  return int32_t(core_.backward(int64_t(n) - pending));
}

template <class Core>
int32_t sample_rate_converter::src<Core>::initial_output_length(int32_t n) const {
  return int32_t(core_.initial_forward(n));
}

template <class Core>
int32_t sample_rate_converter::src<Core>::initial_input_length(int32_t n) const {
  return int32_t(core_.initial_backward(n));
}

template <class Core>
void sample_rate_converter::src<Core>::reset() {
  core_.reset();
  delivered_ = 0;
}

template <class Core>
template <class T>
int32_t sample_rate_converter::src<Core>::run(array_ref<T> out, array_const_ref<T> in) {
  T* dst = out.data();
  const int32_t room = out.count();
  int32_t written = std::min(core_.output_count() - delivered_, room);
  for (int32_t i = 0; i < written; ++i) from_double(core_.outputs()[delivered_ + i], dst[i]);
  delivered_ += written;
  int32_t j = 0;
  if constexpr (std::is_same_v<Core, src_core_optimized>) {
    // All but the last input in blocks; the last one through push, which
    // leaves its outputs behind for the next call as before.
    const int32_t last = in.count() - 1;
    while (j < last) {
      const int32_t n = std::min(last - j, Core::block_inputs);
      double* line = core_.block_input();
      for (int32_t k = 0; k < n; ++k) line[k] = to_double(in.data()[j + k]);
      T* at = dst + written;
      written += core_.push_block(n, room - written, [at](int32_t k, double v) { from_double(v, at[k]); });
      j += n;
    }
  }
  for (; j < in.count(); ++j) {
    core_.push(to_double(in.data()[j]));
    const int32_t take = std::min(core_.output_count(), room - written);
    for (int32_t i = 0; i < take; ++i) from_double(core_.outputs()[i], dst[written + i]);
    delivered_ = take;
    written += take;
  }
  return written;
}

template <class Core>
int32_t sample_rate_converter::src<Core>::process(array_ref<double> out, array_const_ref<double> in) {
  return run(out, in);
}
template <class Core>
int32_t sample_rate_converter::src<Core>::process(array_ref<float> out, array_const_ref<float> in) {
  return run(out, in);
}
template <class Core>
int32_t sample_rate_converter::src<Core>::process(array_ref<int16_t> out, array_const_ref<int16_t> in) {
  return run(out, in);
}

template class sample_rate_converter::src<src_core_optimized>;
template class sample_rate_converter::src<src_multi_stage_core>;

// ---- the holder

sample_rate_converter::abstract_concept& sample_rate_converter::one_to_one() {
  static one_to_one_sample_rate_converter instance;
  return instance;
}

sample_rate_converter::sample_rate_converter() noexcept : concept_(&one_to_one()) {}

sample_rate_converter::sample_rate_converter(sample_rate_converter&& o) noexcept : concept_(o.concept_) {
  o.concept_ = &one_to_one();
}

sample_rate_converter& sample_rate_converter::operator=(sample_rate_converter&& o) noexcept {
  if (this != &o) {
    release();
    concept_ = o.concept_;
    o.concept_ = &one_to_one();
  }
  return *this;
}

sample_rate_converter::~sample_rate_converter() { release(); }

void sample_rate_converter::release() noexcept {
  if (concept_ != &one_to_one()) delete concept_;
  concept_ = &one_to_one();
}

sample_rate_converter sample_rate_converter::create(math::ratio r) {
  const math::ratio reduced(r.numerator, r.denominator);
  if (reduced == math::ratio(1, 1) || reduced.numerator <= 0 || reduced.denominator <= 0) return {};
  if (std::max(reduced.numerator, reduced.denominator) <= 9)
    return sample_rate_converter(new src<src_core_optimized>(src_core_optimized(reduced)));
  for (const plan& p : plans) {
    if (p.overall == reduced)
      return sample_rate_converter(new src<src_multi_stage_core>(
          src_multi_stage_core(reduced, array_const_ref<math::ratio>(p.stages, p.count))));
  }
  return {};
}

}  // namespace kivo::dsp
