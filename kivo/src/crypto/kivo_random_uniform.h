#pragma once
// Fast non-cryptographic random numbers: an additive lagged-Fibonacci
// generator (x(n) = x(n-24) + x(n-55) mod 2^32) whose whole state derives
// from one 32-bit seed drawn from Fortuna. For identifiers, tags, jitter and
// retry intervals; never for keys. One shared instance lives per thread.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::random {

namespace uniform {

class generator {
 public:
  static constexpr int32_t word_count = 55;

  // Seeded from Fortuna with a non-zero 32-bit value.
  generator();

  // The lagged-Fibonacci seeding; 0 is taken as 0xFFFFFFFF (a zero seed
  // would leave every word zero).
  void seed(uint32_t value);
  // One step: the new word.
  uint32_t next();
  // Uniform in 0..maximum inclusive; 0xFFFFFFFF gives one raw step.
  uint32_t draw(uint32_t maximum);
  // Every byte uniform in 0..255.
  array_ref<uint8_t> fill_bytes(array_ref<uint8_t> output);
  // Every byte drawn uniformly from the alphabet. An empty alphabet is
  // refused: nothing is written and an empty view is returned.
  array_ref<uint8_t> fill_from_alphabet(array_ref<uint8_t> output, bytes_ref alphabet);

  // The key of the thread's shared instance in the per-thread registry.
  static string_ref instance_key();
  // Takes a use of the calling thread's instance (created and seeded on the
  // first use) and a reference on the thread's registry.
  static generator& acquire_thread_instance();
  // The calling thread's instance while it is acquired, else null.
  static generator* thread_instance();
  // Gives back a use taken by acquire_thread_instance; the last one frees
  // the instance.
  static void release_thread_instance();

  uint32_t words[word_count];
  int32_t j;
  int32_t k;
};

}  // namespace uniform

namespace normal {

// Normally distributed floats (Marsaglia's polar method) on top of the
// uniform generator.
class generator : public uniform::generator {
 public:
  generator();
  using uniform::generator::next;
  float next(float mean, float deviation);

  float pair[2] = {0, 0};
  int32_t pair_index = 1;
};

}  // namespace normal

}  // namespace kivo::random
