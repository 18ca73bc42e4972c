#pragma once
// MD5 (RFC 1321). Kept for the protocols that still ask for it (HTTP digest
// authentication, STUN long-term credentials, legacy TLS).
#include "kivo_hash_block.h"

namespace kivo::hash::hidden {

struct md5_traits {
  using word = uint32_t;
  static constexpr int32_t block_bytes = 64, state_words = 4, output_words = 4;
  static constexpr bool big_endian = false;
  static constexpr word initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  static void compress(word* state, const uint8_t* blocks, size_t count) noexcept;
};

extern template class block_computer<md5_traits>;

}  // namespace kivo::hash::hidden

namespace kivo::hash::md5 {
using computer_optimized = hidden::block_computer<hidden::md5_traits>;
}
