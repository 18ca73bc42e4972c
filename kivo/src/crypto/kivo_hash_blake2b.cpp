#include "kivo_hash_blake2b.h"

#include <cstring>

#include "kivo_bytes.h"
#include "kivo_exception.h"

namespace kivo::hash {

using kivo::hidden::rotr64;

namespace {

constexpr uint64_t iv[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
                            0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};

constexpr uint8_t sigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

#define B2B_G(a, b, c, d, x, y)          \
  do {                                   \
    v[a] = v[a] + v[b] + (x);            \
    v[d] = rotr64(v[d] ^ v[a], 32);      \
    v[c] = v[c] + v[d];                  \
    v[b] = rotr64(v[b] ^ v[c], 24);      \
    v[a] = v[a] + v[b] + (y);            \
    v[d] = rotr64(v[d] ^ v[a], 16);      \
    v[c] = v[c] + v[d];                  \
    v[b] = rotr64(v[b] ^ v[c], 63);      \
  } while (0)

}  // namespace

blake2b::blake2b(int32_t output_length, array_const_ref<uint8_t> key) {
  const size_t key_length = size_t(key.count());
  // Outside these bounds the output or key would not fit its block.
  if (output_length < 1 || output_length > 64 || key_length > 64)
    raise_general("BLAKE2b output must be 1 to 64 bytes and the key at most 64", KIVO_HERE);
  t_ = 0;
  initial_count_ = 0;
  output_length_ = output_length;
  parameter_ = 0x01010000u ^ (uint64_t(key_length) << 8) ^ uint64_t(output_length);
  std::memset(key_block_, 0, sizeof(key_block_));
  if (key_length > 0) {
    // The block words are little-endian, as is the host.
    std::memcpy(key_block_, key.data(), key_length);
    initial_count_ = 128;
  }
  reset();
}

void blake2b::reset() noexcept {
  t_ = initial_count_;
  std::memcpy(block_, key_block_, sizeof(block_));
  for (int i = 0; i < 8; ++i) h_[i] = iv[i];
  h_[0] ^= parameter_;
}

void blake2b::compress(bool last) noexcept {
  uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = iv[i];
  }
  v[12] ^= t_;
  if (last) v[14] = ~v[14];
  const uint64_t* m = block_;
  for (int r = 0; r < 12; ++r) {
    const uint8_t* s = sigma[r];
    B2B_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
    B2B_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
    B2B_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
    B2B_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
    B2B_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
    B2B_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
    B2B_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
    B2B_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  kivo::secure_wipe(v, sizeof(v));
}

blake2b& blake2b::put(array_const_ref<uint8_t> bytes) noexcept {
  const uint8_t* data = bytes.data();
  size_t n = size_t(bytes.count());
  while (n > 0) {
    // A full block is compressed only once a further byte arrives, so that
    // finish always has a last block to mark as final.
    if (t_ > 0 && t_ % 128 == 0) {
      compress(false);
      std::memset(block_, 0, sizeof(block_));
    }
    size_t position = size_t(t_ % 128);
    size_t chunk = 128 - position < n ? 128 - position : n;
    // Bytes land little-endian in the words, which on this host is memory order;
    // the positions past t are still zero, so copying equals OR-ing.
    std::memcpy(reinterpret_cast<uint8_t*>(block_) + position, data, chunk);
    t_ += chunk;
    data += chunk;
    n -= chunk;
  }
  return *this;
}

void blake2b::finish_into(uint8_t* out) noexcept {
  compress(true);
  uint8_t full[64];
  for (int i = 0; i < 8; ++i) kivo::hidden::store_le64(full + 8 * i, h_[i]);
  std::memcpy(out, full, size_t(output_length_));
  kivo::secure_wipe(full, sizeof(full));
  reset();
}

}  // namespace kivo::hash
