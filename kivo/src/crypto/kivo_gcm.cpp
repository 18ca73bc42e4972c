#include "kivo_gcm.h"

#include <cstring>
#include <type_traits>

#include "kivo_cpu_features.h"
#include "kivo_crypto_hw.h"

#include "kivo_crypto_memory.h"
#include "kivo_memory.h"

namespace kivo::block_cipher_mode_of_operation::aead {

namespace {
inline void increment32(uint8_t* block) noexcept {
  for (int i = 15; i >= 12; --i)
    if (++block[i] != 0) break;
}
}  // namespace

template <class Cipher>
gcm_optimized1<Cipher>::gcm_optimized1(array_const_ref<uint8_t> key) noexcept {
  cipher_.set_encryption_key(key);
  uint8_t h[16] = {};
  cipher_.encrypt_block(h);
  ghash_.init(h);
  secure_wipe(h, sizeof(h));
}

template <class Cipher>
void gcm_optimized1<Cipher>::pre_counter(array_const_ref<uint8_t> iv, uint8_t* j0) noexcept {
  if (iv.count() == 12) {
    std::memcpy(j0, iv.data(), 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    return;
  }
  ghash_.close_aad();
  ghash_.update(iv);
  ghash_.finish(j0);
}

template <class Cipher>
void gcm_optimized1<Cipher>::counter_mode(const uint8_t* j0, array_ref<uint8_t> data) noexcept {
  // Key stream is made a batch of counter blocks at a time: the cipher works
  // on independent blocks side by side.
  if constexpr (std::is_same_v<Cipher, aes_optimized2>) {
    if (cipher_.rounds() >= 10 && cpu::usable(cpu::aes | cpu::sse41)) {
      uint8_t counter[16];
      std::memcpy(counter, j0, 16);
      kivo::hidden::hw::aes_ctr32_xor(cipher_.round_key_words(), cipher_.rounds(), counter, true, data.data(),
                                size_t(data.count()));
      secure_wipe(counter, sizeof(counter));
      return;
    }
  }
  constexpr int32_t batch = 8;
  uint8_t counter[16], stream[16 * batch];
  std::memcpy(counter, j0, 16);
  uint8_t* p = data.data();
  int32_t n = data.count();
  while (n > 0) {
    const int32_t blocks = n >= 16 * batch ? batch : (n + 15) / 16;
    for (int32_t b = 0; b < blocks; ++b) {
      increment32(counter);
      std::memcpy(stream + 16 * b, counter, 16);
    }
    cipher_.encrypt_blocks(stream, blocks);
    const int32_t take = n < 16 * blocks ? n : 16 * blocks;
    int32_t i = 0;
    for (; i + 16 <= take; i += 16) {
      uint64_t d[2], k[2];
      std::memcpy(d, p + i, 16);
      std::memcpy(k, stream + i, 16);
      d[0] ^= k[0];
      d[1] ^= k[1];
      std::memcpy(p + i, d, 16);
    }
    for (; i < take; ++i) p[i] ^= stream[i];
    p += take;
    n -= take;
  }
  secure_wipe(counter, sizeof(counter));
  secure_wipe(stream, sizeof(stream));
}

template <class Cipher>
void gcm_optimized1<Cipher>::compute_tag(const uint8_t* j0, array_const_ref<uint8_t> ciphertext,
                                         const array_const_ref<uint8_t>* aad, int32_t aad_count,
                                         uint8_t* tag) noexcept {
  for (int32_t i = 0; i < aad_count; ++i) ghash_.update(aad[i]);
  ghash_.close_aad();
  ghash_.update(ciphertext);
  uint8_t s[16], e[16];
  ghash_.finish(s);
  std::memcpy(e, j0, 16);
  cipher_.encrypt_block(e);
  for (int i = 0; i < 16; ++i) tag[i] = static_cast<uint8_t>(e[i] ^ s[i]);
  secure_wipe(s, sizeof(s));
  secure_wipe(e, sizeof(e));
}

template <class Cipher>
void gcm_optimized1<Cipher>::seal(array_const_ref<uint8_t> iv, array_ref<uint8_t> data, array_ref<uint8_t> tag,
                                  const array_const_ref<uint8_t>* aad, int32_t aad_count) noexcept {
  uint8_t j0[16], full[16];
  pre_counter(iv, j0);
  counter_mode(j0, data);
  compute_tag(j0, data, aad, aad_count, full);
  const int32_t n = tag.count() < 16 ? tag.count() : 16;
  std::memcpy(tag.data(), full, static_cast<size_t>(n));
  secure_wipe(j0, sizeof(j0));
  secure_wipe(full, sizeof(full));
}

template <class Cipher>
bool gcm_optimized1<Cipher>::open(array_const_ref<uint8_t> iv, array_ref<uint8_t> data, array_const_ref<uint8_t> tag,
                                  const array_const_ref<uint8_t>* aad, int32_t aad_count) noexcept {
  const int32_t n = tag.count();
  if (!(n == 4 || n == 8 || (n >= 12 && n <= 16))) return false;
  uint8_t j0[16], full[16];
  pre_counter(iv, j0);
  compute_tag(j0, data, aad, aad_count, full);
  const bool match = constant_time_equal(full, tag.data(), static_cast<size_t>(n));
  if (match) counter_mode(j0, data);
  secure_wipe(j0, sizeof(j0));
  secure_wipe(full, sizeof(full));
  return match;
}

template class gcm_optimized1<aes_optimized2>;

}  // namespace kivo::block_cipher_mode_of_operation::aead
