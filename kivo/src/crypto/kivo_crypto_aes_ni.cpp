// AES with the AES-NI instructions. Compiled for those instructions by
// function attribute only: nothing here runs unless the CPU reports them.
#include "kivo_crypto_hw.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "kivo_memory.h"

#define KIVO_AESNI __attribute__((target("aes,sse4.1,ssse3")))

namespace kivo::hidden::hw {

namespace {

// The schedule's words are numbers; the instructions take each round key as
// its 16 bytes, every word big-endian. Each key is loaded and byte-swapped
// where it is used: the swaps do not wait for the state, so they run ahead
// of the AESENC chain, and no copy of the schedule is left on the stack.
KIVO_AESNI inline __m128i round_key(const uint32_t* words, int slot) noexcept {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * slot)), swap);
}

// N independent blocks side by side: AESENC has a latency of several cycles
// and a throughput of one or two per cycle, so interleaved blocks fill its
// pipeline.
template <bool Encrypt, int N>
KIVO_AESNI inline void crypt_n(const uint32_t* words, int rounds, __m128i* x) noexcept {
  __m128i key = round_key(words, rounds);
  for (int b = 0; b < N; ++b) x[b] = _mm_xor_si128(x[b], key);
  for (int s = rounds - 1; s > 0; --s) {
    key = round_key(words, s);
    for (int b = 0; b < N; ++b) x[b] = Encrypt ? _mm_aesenc_si128(x[b], key) : _mm_aesdec_si128(x[b], key);
  }
  key = round_key(words, 0);
  for (int b = 0; b < N; ++b) x[b] = Encrypt ? _mm_aesenclast_si128(x[b], key) : _mm_aesdeclast_si128(x[b], key);
}

template <bool Encrypt, int N>
KIVO_AESNI inline void crypt_in_place(const uint32_t* words, int rounds, __m128i* p) noexcept {
  __m128i x[N];
  for (int b = 0; b < N; ++b) x[b] = _mm_loadu_si128(p + b);
  crypt_n<Encrypt, N>(words, rounds, x);
  for (int b = 0; b < N; ++b) _mm_storeu_si128(p + b, x[b]);
}

template <bool Encrypt>
KIVO_AESNI void crypt_blocks(const uint32_t* words, int rounds, uint8_t* blocks, size_t count) noexcept {
  __m128i* p = reinterpret_cast<__m128i*>(blocks);
  for (; count >= 8; count -= 8, p += 8) crypt_in_place<Encrypt, 8>(words, rounds, p);
  switch (count) {
    case 7: crypt_in_place<Encrypt, 7>(words, rounds, p); break;
    case 6: crypt_in_place<Encrypt, 6>(words, rounds, p); break;
    case 5: crypt_in_place<Encrypt, 5>(words, rounds, p); break;
    case 4: crypt_in_place<Encrypt, 4>(words, rounds, p); break;
    case 3: crypt_in_place<Encrypt, 3>(words, rounds, p); break;
    case 2: crypt_in_place<Encrypt, 2>(words, rounds, p); break;
    case 1: crypt_in_place<Encrypt, 1>(words, rounds, p); break;
    default: break;
  }
}

KIVO_AESNI inline __m128i counter_block(__m128i fixed, uint32_t low) noexcept {
  return _mm_insert_epi32(fixed, int(__builtin_bswap32(low)), 3);
}

}  // namespace

KIVO_AESNI void aes_encrypt_blocks(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) noexcept {
  crypt_blocks<true>(keys, rounds, blocks, count);
}

KIVO_AESNI void aes_decrypt_blocks(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) noexcept {
  crypt_blocks<false>(keys, rounds, blocks, count);
}

KIVO_AESNI void aes_ctr32_xor(const uint32_t* keys, int rounds, uint8_t* counter, bool increment_first, uint8_t* data,
                              size_t n) noexcept {
  const uint32_t* k = keys;
  // The counter's last word, byte-swapped to a number, is stepped in a
  // general register; each block's counter is the fixed 12 bytes with it.
  uint32_t low;
  std::memcpy(&low, counter + 12, 4);
  low = __builtin_bswap32(low);
  const __m128i fixed = _mm_insert_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), 0, 3);
  if (increment_first) ++low;
  __m128i x[8];
  while (n >= 16 * 8) {
    for (int b = 0; b < 8; ++b) x[b] = counter_block(fixed, low + uint32_t(b));
    low += 8;
    crypt_n<true, 8>(k, rounds, x);
    for (int b = 0; b < 8; ++b) {
      __m128i* d = reinterpret_cast<__m128i*>(data) + b;
      _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), x[b]));
    }
    data += 16 * 8;
    n -= 16 * 8;
  }
  while (n > 0) {
    x[0] = counter_block(fixed, low);
    ++low;
    crypt_n<true, 1>(k, rounds, x);
    if (n >= 16) {
      __m128i* d = reinterpret_cast<__m128i*>(data);
      _mm_storeu_si128(d, _mm_xor_si128(_mm_loadu_si128(d), x[0]));
      data += 16;
      n -= 16;
    } else {
      alignas(16) uint8_t stream[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(stream), x[0]);
      for (size_t i = 0; i < n; ++i) data[i] ^= stream[i];
      kivo::secure_wipe(stream, sizeof(stream));
      n = 0;
    }
  }
  if (increment_first) --low;
  low = __builtin_bswap32(low);
  std::memcpy(counter + 12, &low, 4);
}

}  // namespace kivo::hidden::hw

#endif
