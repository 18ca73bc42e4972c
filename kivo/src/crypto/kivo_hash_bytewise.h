#pragma once
// The byte-at-a-time hash computer of MD4 and RIPEMD-160: each byte goes into
// the 64-byte block, which is compressed when its last byte arrives.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_hash_digest.h"

namespace kivo::hash::hidden {

// Traits supply: state_words, initial[state_words] and compress(state, block);
// the length and the digest words are little-endian.
template <class Traits>
class bytewise_computer {
 public:
  static constexpr int32_t block_bytes = 64;
  static constexpr int32_t digest_bytes = 4 * Traits::state_words;
  using digest_type = digest<digest_bytes>;

  bytewise_computer() noexcept { reset(); }
  bytewise_computer(const bytewise_computer&) noexcept = default;
  bytewise_computer& operator=(const bytewise_computer&) noexcept = default;
  ~bytewise_computer() {
    reset();
    kivo::secure_wipe(block_, sizeof(block_));
  }

  bytewise_computer& put(array_const_ref<uint8_t> bytes) noexcept;
  void finish_into(uint8_t* out) noexcept;
  digest_type finish() noexcept {
    digest_type d;
    finish_into(d.bytes);
    return d;
  }
  void reset() noexcept;

 private:
  uint32_t chaining_[Traits::state_words];
  uint64_t bits_;
  uint8_t block_[64];
};

struct md4_traits {
  static constexpr int state_words = 4;
  static constexpr uint32_t initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  static void compress(uint32_t* state, const uint8_t* block) noexcept;
};

struct ripemd160_traits {
  static constexpr int state_words = 5;
  static constexpr uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  static void compress(uint32_t* state, const uint8_t* block) noexcept;
};

extern template class bytewise_computer<md4_traits>;
extern template class bytewise_computer<ripemd160_traits>;

}  // namespace kivo::hash::hidden

namespace kivo::hash {
namespace md4 {
using computer = hidden::bytewise_computer<hidden::md4_traits>;
}
namespace ripemd160 {
using computer = hidden::bytewise_computer<hidden::ripemd160_traits>;
}
}  // namespace kivo::hash
