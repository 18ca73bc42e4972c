#include "kivo_cbc.h"

#include <cstring>

#include "kivo_memory.h"

namespace kivo::block_cipher_mode_of_operation {
namespace {

inline void encrypt_one(const aes_optimized2& c, uint8_t* block) noexcept { c.encrypt_block(block); }
inline void encrypt_one(const tdea& c, uint8_t* block) noexcept { c.encrypt_block(array_ref<uint8_t>(block, 8)); }

// Decrypts count blocks in place.
inline void decrypt_many(const aes_optimized2& c, uint8_t* blocks, int32_t count) noexcept {
  c.decrypt_blocks(blocks, count);
}
inline void decrypt_many(const tdea& c, uint8_t* blocks, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i)
    c.decrypt(array_ref<uint8_t>(blocks + 8 * i, 8), array_const_ref<uint8_t>(blocks + 8 * i, 8));
}

inline void xor_into(uint8_t* to, const uint8_t* from, int32_t n) noexcept {
  for (int32_t i = 0; i < n; ++i) to[i] ^= from[i];
}

}  // namespace

template <class Cipher>
cbc<Cipher>::~cbc() {
  secure_wipe(chaining_, sizeof(chaining_));
}

template <class Cipher>
void cbc<Cipher>::set_chaining_value(array_const_ref<uint8_t> iv) noexcept {
  if (iv.count() == block_bytes) std::memcpy(chaining_, iv.data(), block_bytes);
}

template <class Cipher>
void cbc<Cipher>::encrypt(array_ref<uint8_t> bytes) noexcept {
  const int32_t blocks = bytes.count() / block_bytes;
  uint8_t* p = bytes.data();
  const uint8_t* previous = chaining_;
  for (int32_t i = 0; i < blocks; ++i, p += block_bytes) {
    xor_into(p, previous, block_bytes);
    encrypt_one(cipher_, p);
    previous = p;
  }
  if (blocks > 0) std::memcpy(chaining_, previous, block_bytes);
}

template <class Cipher>
void cbc<Cipher>::decrypt(array_ref<uint8_t> bytes) noexcept {
  // Deciphers a batch of blocks at once, keeping a copy of the ciphertext
  // to chain with.
  constexpr int32_t batch_blocks = 32;
  uint8_t saved[batch_blocks * block_bytes];
  int32_t blocks = bytes.count() / block_bytes;
  uint8_t* p = bytes.data();
  while (blocks > 0) {
    const int32_t n = blocks < batch_blocks ? blocks : batch_blocks;
    const int32_t length = n * block_bytes;
    std::memcpy(saved, p, size_t(length));
    decrypt_many(cipher_, p, n);
    xor_into(p, chaining_, block_bytes);
    xor_into(p + block_bytes, saved, length - block_bytes);
    std::memcpy(chaining_, saved + length - block_bytes, block_bytes);
    p += length;
    blocks -= n;
  }
  secure_wipe(saved, sizeof(saved));
}

template class cbc<aes_optimized2>;
template class cbc<tdea>;

}  // namespace kivo::block_cipher_mode_of_operation
