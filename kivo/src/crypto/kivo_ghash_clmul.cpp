// GHASH with carry-less multiplication (PCLMULQDQ). Blocks are byte-reversed
// into 128-bit numbers, so that the standard's reflected bit order becomes a
// one-bit shift of the 256-bit product before the reduction modulo
// x^128 + x^7 + x^2 + x + 1. Four blocks share one reduction:
// Y' = (Y + X1)H^4 + X2 H^3 + X3 H^2 + X4 H.
#include "kivo_crypto_hw.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define KIVO_CLMUL __attribute__((target("pclmul,sse4.1,ssse3")))

namespace kivo::hidden::hw {

namespace {

KIVO_CLMUL inline __m128i byte_reverse(__m128i x) noexcept {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// The 256-bit carry-less product a·b as (lo, hi), added into the running sums.
KIVO_CLMUL inline void multiply_add(__m128i a, __m128i b, __m128i& lo, __m128i& hi) noexcept {
  __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(lo, _mm_xor_si128(low, _mm_slli_si128(middle, 8)));
  hi = _mm_xor_si128(hi, _mm_xor_si128(high, _mm_srli_si128(middle, 8)));
}

// Shifts the reflected 256-bit product left by one bit and reduces it.
KIVO_CLMUL inline __m128i reduce(__m128i lo, __m128i hi) noexcept {
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carry_lo, 12);
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), across);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i spill = _mm_srli_si128(a, 4);
  lo = _mm_xor_si128(lo, _mm_slli_si128(a, 12));
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, spill);
  return _mm_xor_si128(hi, _mm_xor_si128(lo, b));
}

KIVO_CLMUL inline __m128i multiply(__m128i a, __m128i b) noexcept {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  multiply_add(a, b, lo, hi);
  return reduce(lo, hi);
}

}  // namespace

KIVO_CLMUL void ghash_init(const uint8_t* h, uint8_t* powers) noexcept {
  __m128i* out = reinterpret_cast<__m128i*>(powers);
  const __m128i h1 = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  __m128i p = h1;
  _mm_storeu_si128(out, p);
  for (int i = 1; i < 4; ++i) {
    p = multiply(p, h1);
    _mm_storeu_si128(out + i, p);
  }
}

KIVO_CLMUL void ghash_blocks(uint64_t* y, const uint8_t* powers, const uint8_t* blocks, size_t count) noexcept {
  const __m128i* hp = reinterpret_cast<const __m128i*>(powers);
  const __m128i* in = reinterpret_cast<const __m128i*>(blocks);
  // y[0] holds the first eight bytes big-endian, so it is the upper half of
  // the byte-reversed block.
  __m128i acc = _mm_set_epi64x(static_cast<long long>(y[0]), static_cast<long long>(y[1]));
  if (count >= 4) {
    const __m128i h1 = _mm_loadu_si128(hp), h2 = _mm_loadu_si128(hp + 1), h3 = _mm_loadu_si128(hp + 2),
                  h4 = _mm_loadu_si128(hp + 3);
    for (; count >= 4; count -= 4, in += 4) {
      __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
      multiply_add(_mm_xor_si128(acc, byte_reverse(_mm_loadu_si128(in))), h4, lo, hi);
      multiply_add(byte_reverse(_mm_loadu_si128(in + 1)), h3, lo, hi);
      multiply_add(byte_reverse(_mm_loadu_si128(in + 2)), h2, lo, hi);
      multiply_add(byte_reverse(_mm_loadu_si128(in + 3)), h1, lo, hi);
      acc = reduce(lo, hi);
    }
  }
  if (count > 0) {
    const __m128i h1 = _mm_loadu_si128(hp);
    for (; count > 0; --count, ++in) acc = multiply(_mm_xor_si128(acc, byte_reverse(_mm_loadu_si128(in))), h1);
  }
  y[0] = static_cast<uint64_t>(_mm_extract_epi64(acc, 1));
  y[1] = static_cast<uint64_t>(_mm_extract_epi64(acc, 0));
}

}  // namespace kivo::hidden::hw

#endif
