#pragma once
// Cipher block chaining over one of the block ciphers of record protection
// (AES, triple DES), in place, with a chaining value of one block that runs
// on from call to call.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_crypto_aes.h"
#include "kivo_crypto_tdea.h"

namespace kivo::block_cipher_mode_of_operation {

template <class Cipher>
struct cipher_block_size;
template <>
struct cipher_block_size<aes_optimized2> {
  static constexpr int32_t value = 16;
};
template <>
struct cipher_block_size<tdea> {
  static constexpr int32_t value = 8;
};

template <class Cipher>
class cbc {
 public:
  static constexpr int32_t block_bytes = cipher_block_size<Cipher>::value;

  cbc() noexcept = default;
  ~cbc();
  cbc(const cbc&) = delete;
  cbc& operator=(const cbc&) = delete;

  void set_encryption_key(array_const_ref<uint8_t> key) { cipher_.set_encryption_key(key); }
  void set_decryption_key(array_const_ref<uint8_t> key) { cipher_.set_decryption_key(key); }
  // Copies one block; any other length is ignored.
  void set_chaining_value(array_const_ref<uint8_t> iv) noexcept;
  array_const_ref<uint8_t> chaining_value() const noexcept { return {chaining_, block_bytes}; }
  // Whole blocks only; a trailing partial block is left as it is.
  void encrypt(array_ref<uint8_t> bytes) noexcept;
  void decrypt(array_ref<uint8_t> bytes) noexcept;

 private:
  Cipher cipher_;
  uint8_t chaining_[block_bytes] = {};
};

extern template class cbc<aes_optimized2>;
extern template class cbc<tdea>;

}  // namespace kivo::block_cipher_mode_of_operation
