// SHA-1 and SHA-256 compression with the SHA extensions. The state lives in
// the lane order the instructions want (SHA-1: ABCD with A in the top lane
// and E apart; SHA-256: ABEF and CDGH) and goes back to the plain word order
// at the end.
#include "kivo_crypto_hw.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define KIVO_SHANI __attribute__((target("sha,sse4.1,ssse3")))

namespace kivo::hidden::hw {

namespace {

alignas(16) constexpr uint32_t k256[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

}  // namespace

KIVO_SHANI void sha256_compress(uint32_t* state, const uint8_t* p, size_t count) noexcept {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);      // B A D C
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);  // H G F E
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                                            // ABEF
  s1 = _mm_blend_epi16(s1, t, 0xF0);                                                                 // CDGH
  for (; count > 0; --count, p += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i m[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      __m128i& w = m[g & 3];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        // W[4g..4g+3] from the four groups before it.
        const __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w, m[(g + 1) & 3]),
                                          _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        w = _mm_sha256msg2_epu32(sum, m[(g + 3) & 3]);
      }
      __m128i wk = _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i*>(k256 + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, wk);
      wk = _mm_shuffle_epi32(wk, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, wk);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);   // F E B A
  s1 = _mm_shuffle_epi32(s1, 0xB1);  // D C H G
  s0 = _mm_blend_epi16(t, s1, 0xF0);  // D C B A
  s1 = _mm_alignr_epi8(s1, t, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

KIVO_SHANI void sha1_compress(uint32_t* state, const uint8_t* p, size_t count) noexcept {
  const __m128i swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; count > 0; --count, p += 64) {
    const __m128i abcd_saved = abcd, e_saved = e0;
    __m128i m[4], e[2];
    e[0] = e0;
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      __m128i& w = m[g & 3];
      if (g < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        // W[4g..4g+3] = rol1(W[-3] ^ W[-8] ^ W[-14] ^ W[-16]) four at a time.
        w = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w, m[(g + 1) & 3]), m[(g + 2) & 3]),
                               m[(g + 3) & 3]);
      }
      __m128i& current = e[g & 1];
      current = g == 0 ? _mm_add_epi32(current, w) : _mm_sha1nexte_epu32(current, w);
      e[(g + 1) & 1] = abcd;
      switch (g / 5) {
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, current, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, current, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, current, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, current, 3); break;
      }
    }
    e0 = _mm_sha1nexte_epu32(e[0], e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace kivo::hidden::hw

#endif
