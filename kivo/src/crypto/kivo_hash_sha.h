#pragma once
// SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 and SHA-512/256 (FIPS 180-4).
#include "kivo_hash_block.h"

namespace kivo::hash::hidden {

struct sha1_traits {
  using word = uint32_t;
  static constexpr int32_t block_bytes = 64, state_words = 5, output_words = 5;
  static constexpr bool big_endian = true;
  static constexpr word initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  static void compress(word* state, const uint8_t* blocks, size_t count) noexcept;
};

struct sha256_compress {
  using word = uint32_t;
  static constexpr int32_t block_bytes = 64, state_words = 8;
  static constexpr bool big_endian = true;
  static void compress(word* state, const uint8_t* blocks, size_t count) noexcept;
};

struct sha224_traits : sha256_compress {
  static constexpr int32_t output_words = 7;
  static constexpr word initial[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939,
                                      0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};
};

struct sha256_traits : sha256_compress {
  static constexpr int32_t output_words = 8;
  static constexpr word initial[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
};

struct sha512_compress {
  using word = uint64_t;
  static constexpr int32_t block_bytes = 128, state_words = 8;
  static constexpr bool big_endian = true;
  static void compress(word* state, const uint8_t* blocks, size_t count) noexcept;
};

struct sha384_traits : sha512_compress {
  static constexpr int32_t output_words = 6;
  static constexpr word initial[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
                                      0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
                                      0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};
};

struct sha512_traits : sha512_compress {
  static constexpr int32_t output_words = 8;
  static constexpr word initial[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                      0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                      0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
};

// SHA-512/256: the SHA-512 compression from its own initial value, cut to
// the first 32 bytes (FIPS 180-4 section 5.3.6.2).
struct sha512_256_traits : sha512_compress {
  static constexpr int32_t output_words = 4;
  static constexpr word initial[8] = {0x22312194FC2BF72C, 0x9F555FA3C84C64C2, 0x2393B86B6F53B151,
                                      0x963877195940EABD, 0x96283EE2A88EFFE3, 0xBE5E1E2553863992,
                                      0x2B0199FC2C85B8AA, 0x0EB72DDC81C52CA2};
};

extern template class block_computer<sha1_traits>;
extern template class block_computer<sha224_traits>;
extern template class block_computer<sha256_traits>;
extern template class block_computer<sha384_traits>;
extern template class block_computer<sha512_traits>;
extern template class block_computer<sha512_256_traits>;

}  // namespace kivo::hash::hidden

namespace kivo::hash {
namespace sha1 {
using computer_optimized = hidden::block_computer<hidden::sha1_traits>;
}
namespace sha224 {
using computer_optimized = hidden::block_computer<hidden::sha224_traits>;
}
namespace sha256 {
using computer_optimized = hidden::block_computer<hidden::sha256_traits>;
}
namespace sha384 {
using computer_optimized = hidden::block_computer<hidden::sha384_traits>;
}
namespace sha512 {
using computer_optimized = hidden::block_computer<hidden::sha512_traits>;
}
namespace sha512_256 {
using computer_optimized = hidden::block_computer<hidden::sha512_256_traits>;
}
}  // namespace kivo::hash
