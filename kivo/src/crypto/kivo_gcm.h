#pragma once
// Galois/Counter Mode (NIST SP 800-38D) over a 128-bit block cipher:
// authenticated encryption of a buffer in place.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_crypto_aes.h"
#include "kivo_ghash.h"

namespace kivo::block_cipher_mode_of_operation::aead {

template <class Cipher>
class gcm_optimized1 {
 public:
  // Key of 16, 24 or 32 bytes.
  explicit gcm_optimized1(array_const_ref<uint8_t> key) noexcept;
  gcm_optimized1(const gcm_optimized1&) = delete;
  gcm_optimized1& operator=(const gcm_optimized1&) = delete;
  ~gcm_optimized1() = default;  // the members wipe themselves

  // Enciphers data in place and writes tag.count() leading tag bytes (1 to 16).
  void seal(array_const_ref<uint8_t> iv, array_ref<uint8_t> data, array_ref<uint8_t> tag,
            const array_const_ref<uint8_t>* aad, int32_t aad_count) noexcept;
  // True, and data deciphered in place, when the tag matches; otherwise false
  // and data untouched. Tags of 4, 8 and 12 to 16 bytes only. The comparison
  // takes the same time wherever the first difference lies.
  bool open(array_const_ref<uint8_t> iv, array_ref<uint8_t> data, array_const_ref<uint8_t> tag,
            const array_const_ref<uint8_t>* aad, int32_t aad_count) noexcept;

 private:
  void pre_counter(array_const_ref<uint8_t> iv, uint8_t* j0) noexcept;
  void compute_tag(const uint8_t* j0, array_const_ref<uint8_t> ciphertext, const array_const_ref<uint8_t>* aad,
                   int32_t aad_count, uint8_t* tag) noexcept;
  void counter_mode(const uint8_t* j0, array_ref<uint8_t> data) noexcept;

  Cipher cipher_;
  hash::ghash ghash_;
};

extern template class gcm_optimized1<aes_optimized2>;

}  // namespace kivo::block_cipher_mode_of_operation::aead
