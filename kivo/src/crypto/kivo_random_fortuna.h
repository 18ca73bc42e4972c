#pragma once
// The process-wide cryptographic random generator (Fortuna): 32 SHA-256
// entropy pools, AES-256 in counter mode, reseeding by the Fortuna rule.
// The operating system's generator feeds it on every request. Key
// material, nonces, salts and protocol randoms all come from here.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_critical_section.h"
#include "kivo_hash_sha.h"
#include "kivo_random_platform.h"

namespace kivo::random {

class fortuna {
 public:
  static constexpr int32_t pool_count = 32;
  static constexpr int32_t chunk_bytes = 1 << 20;    // output between two rekeys
  static constexpr int32_t reseed_interval_ms = 100;  // reseeds at most this often
  static constexpr int32_t platform_event_bytes = 32;

  // AES-256 in counter mode; the key changes after every request.
  class generator {
   public:
    generator() = default;
    ~generator();
    generator(const generator&) = delete;
    generator& operator=(const generator&) = delete;

    // key = SHA-256(key || seed); counter + 1.
    void reseed(bytes_ref seed);
    // Output in chunks of at most chunk_bytes, each followed by a new key.
    void pseudo_random_data(array_ref<uint8_t> output);
    // Enciphered counter blocks; raises when unseeded (counter zero). The
    // output may be the key itself.
    void generate_blocks(array_ref<uint8_t> output);
    bool counter_is_zero() const;

    uint8_t key[32] = {};
    uint8_t counter[16] = {};  // little-endian 128-bit number
  };

  class accumulator {
   public:
    // Destruction wipes the generator; each pool wipes itself.
    accumulator() = default;
    accumulator(const accumulator&) = delete;
    accumulator& operator=(const accumulator&) = delete;

    // Ignores events outside the limits (source above 255, pool outside
    // 0..31, data of other than 1 to 32 bytes).
    void add_random_event(int32_t source, int32_t pool, bytes_ref data);
    bool is_seeded() const;
    // The reseed decision, then the generator's output.
    void random_data(array_ref<uint8_t> output);

    int32_t pool0_bytes = 0;
    uint32_t reseed_count = 0;
    int64_t last_reseed = 0;  // uptime in ms at the end of the last reseed
    hash::sha256::computer_optimized pools[pool_count];
    fortuna::generator generator;
  };

  // The process-wide object, created on first use and destroyed at exit.
  static fortuna& instance();
  // Fills the view from the process-wide generator (any thread).
  static void generate(array_ref<uint8_t> output);
  // Fills the view with characters drawn uniformly from the alphabet (1 to
  // 256 characters) of the process-wide generator: bytes that would favour
  // the first characters are drawn again. An empty alphabet leaves it as is.
  static void fill_from_alphabet(array_ref<char> output, array_const_ref<char> alphabet);
  // Hashes an event into a pool; returns the pool for the caller's next event.
  static int32_t add_random_event(int32_t source, int32_t pool, bytes_ref data);

  // Objects other than the process-wide one serve tests.
  fortuna() = default;
  fortuna(const fortuna&) = delete;
  fortuna& operator=(const fortuna&) = delete;
  void generate_into(array_ref<uint8_t> output);
  int32_t add_event(int32_t source, int32_t pool, bytes_ref data);
  // A 32-bit value from this generator (little-endian of 4 output bytes).
  uint32_t draw_word();

  kivo::critical_section lock;
  accumulator pools;
  platform::source platform_source;
  int32_t next_pool = 0;

 private:
  // Under the lock: platform events until seeded (at least one).
  void feed_platform();
};

}  // namespace kivo::random
