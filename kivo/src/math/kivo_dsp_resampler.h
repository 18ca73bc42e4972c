#pragma once
// Sample-rate conversion by a rational ratio (output rate / input rate): a
// polyphase FIR resampler over a Kaiser-windowed sinc low-pass. Ratios with
// both terms at most 9 run in one stage, a fixed set of larger ratios (the
// 44.1 kHz family against the 8/16/32/48 kHz family, 1/12, 1/16, 1/24 and
// their inverses) as a chain of small stages; any other ratio passes the
// samples through unchanged and reports the ratio 1/1.

#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_auto_ptr.h"
#include "kivo_math_ratio.h"

namespace kivo::dsp {

// A 16-bit sample from a full-scale-1.0 value: scaled by 32768, rounded half
// away from zero, saturated.
int16_t sample_to_int16(double v);

// One polyphase stage for the ratio P/Q.
class src_core_optimized {
 public:
  explicit src_core_optimized(math::ratio r);

  // One input sample; its outputs (none or more) replace the previous ones.
  void push(double x);

  // Inputs one push_block call takes at most.
  static constexpr int32_t block_inputs = 512;
  // Where the caller puts the inputs of the next push_block.
  double* block_input() { return line_.data() + taps_ - 1; }
  // The same as n (1..block_inputs) push calls over block_input()[0, n),
  // except that only the first `room` outputs are computed: output k goes
  // to sink(k, value). Returns how many went to the sink; leaves no outputs.
  template <class Sink>
  int32_t push_block(int32_t n, int32_t room, Sink&& sink);
  const double* outputs() const { return storage_.data(); }
  int32_t output_count() const { return produced_; }

  math::ratio ratio() const { return ratio_; }
  // Outputs the next n inputs give, and inputs needed for m (> 0) outputs.
  int64_t forward(int64_t n) const;
  int64_t backward(int64_t m) const;
  // The same for a stage in its reset state.
  int64_t initial_forward(int64_t n) const;
  int64_t initial_backward(int64_t m) const;
  void reset();

  int32_t taps() const { return taps_; }
  int32_t ring_size() const { return ring_size_; }
  int32_t output_slots() const { return output_slots_; }
  // Phase i's d coefficients.
  const double* bank(int32_t phase) const { return storage_.data() + output_slots_ + ring_size_ + phase * taps_; }

 private:
  // push_block's last step: the block into the ring.
  int32_t finish_block(int32_t n, int32_t written);

  math::ratio ratio_;
  int32_t ring_position_ = 0;
  int32_t countdown_ = 0;
  int32_t produced_ = 0;
  int32_t output_slots_ = 0;
  int32_t taps_ = 0;
  int32_t ring_size_ = 0;
  array<double> storage_;  // outputs, history ring, coefficient bank
  // push_block: the last taps - 1 inputs, the block, a spare slot; for
  // integer upsampling then the coefficients tap by tap.
  array<double> line_;
};

// A chain of stages; each output of a stage is at once an input of the next.
class src_multi_stage_core {
 public:
  src_multi_stage_core(math::ratio overall, array_const_ref<math::ratio> stages);

  void push(double x);
  const double* outputs() const { return outputs_.data(); }
  int32_t output_count() const { return outputs_.count(); }

  math::ratio ratio() const { return ratio_; }
  int64_t forward(int64_t n) const;
  int64_t backward(int64_t m) const;
  int64_t initial_forward(int64_t n) const;
  int64_t initial_backward(int64_t m) const;
  void reset();

  const array<src_core_optimized>& stages() const { return stages_; }

 private:
  void feed(int32_t stage, double x);

  math::ratio ratio_;
  array<double> outputs_;
  array<src_core_optimized> stages_;
};

class sample_rate_converter {
 public:
  class abstract_concept {
   public:
    virtual ~abstract_concept() = default;
    // An independent copy with the same state; null for the pass-through.
    virtual auto_ptr<abstract_concept> clone() const = 0;
    virtual math::ratio ratio() const = 0;
    // Outputs the next process call delivers for n inputs, pending included.
    virtual int32_t output_length(int32_t n) const = 0;
    // Inputs the next process call needs to deliver at least n outputs.
    virtual int32_t input_length(int32_t n) const = 0;
    virtual int32_t initial_output_length(int32_t n) const = 0;
    virtual int32_t initial_input_length(int32_t n) const = 0;
    // Clears history and pending output.
    virtual void reset() = 0;
    // Consumes every input; writes what fits; returns the outputs written.
    virtual int32_t process(array_ref<double> out, array_const_ref<double> in) = 0;
    virtual int32_t process(array_ref<float> out, array_const_ref<float> in) = 0;
    virtual int32_t process(array_ref<int16_t> out, array_const_ref<int16_t> in) = 0;
  };

  template <class Core>
  class src;

  // Holds the pass-through.
  sample_rate_converter() noexcept;
  sample_rate_converter(sample_rate_converter&& o) noexcept;
  sample_rate_converter& operator=(sample_rate_converter&& o) noexcept;
  sample_rate_converter(const sample_rate_converter&) = delete;
  sample_rate_converter& operator=(const sample_rate_converter&) = delete;
  ~sample_rate_converter();

  // The converter for output rate / input rate (both terms positive).
  static sample_rate_converter create(math::ratio r);
  // The process-wide pass-through.
  static abstract_concept& one_to_one();

  abstract_concept* operator->() const noexcept { return concept_; }
  abstract_concept& get() const noexcept { return *concept_; }

 private:
  explicit sample_rate_converter(abstract_concept* c) noexcept : concept_(c) {}
  void release() noexcept;

  abstract_concept* concept_;
};

template <class Core>
class sample_rate_converter::src final : public sample_rate_converter::abstract_concept {
 public:
  explicit src(Core core) : core_(static_cast<Core&&>(core)) {}

  auto_ptr<abstract_concept> clone() const override;
  math::ratio ratio() const override { return core_.ratio(); }
  int32_t output_length(int32_t n) const override;
  int32_t input_length(int32_t n) const override;
  int32_t initial_output_length(int32_t n) const override;
  int32_t initial_input_length(int32_t n) const override;
  void reset() override;
  int32_t process(array_ref<double> out, array_const_ref<double> in) override;
  int32_t process(array_ref<float> out, array_const_ref<float> in) override;
  int32_t process(array_ref<int16_t> out, array_const_ref<int16_t> in) override;

  const Core& core() const { return core_; }

 private:
  template <class T>
  int32_t run(array_ref<T> out, array_const_ref<T> in);

  int32_t delivered_ = 0;
  Core core_;
};

extern template class sample_rate_converter::src<src_core_optimized>;
extern template class sample_rate_converter::src<src_multi_stage_core>;

}  // namespace kivo::dsp
