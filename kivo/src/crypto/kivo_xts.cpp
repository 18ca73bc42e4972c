#include "kivo_xts.h"

#include <cstring>

#include "kivo_memory.h"

namespace kivo {

namespace {
// T = T * alpha in GF(2^128), T read as a little-endian number.
inline void multiply_alpha(uint8_t* t) noexcept {
  uint8_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t next = static_cast<uint8_t>(t[i] >> 7);
    t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
    carry = next;
  }
  if (carry) t[0] ^= 0x87;
}

inline void xor_block(uint8_t* a, const uint8_t* b) noexcept {
  uint64_t x[2], y[2];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(a, x, 16);
}

inline void crypt_block(const aes_optimized2& key, bool encrypting, uint8_t* block, const uint8_t* t) noexcept {
  xor_block(block, t);
  if (encrypting) key.encrypt_block(block);
  else key.decrypt_block(block);
  xor_block(block, t);
}
// count consecutive blocks, each under its own tweak (t, then t*alpha, ...);
// on return t holds the tweak of the block after them. The tweaks are kept
// aside so that the blocks go through the cipher together, side by side.
void crypt_run(const aes_optimized2& key, bool encrypting, uint8_t* blocks, int32_t count, uint8_t* t) noexcept {
  constexpr int32_t batch = 8;
  uint8_t tweaks[16 * batch];
  while (count > 0) {
    const int32_t n = count < batch ? count : batch;
    for (int32_t j = 0; j < n; ++j) {
      std::memcpy(tweaks + 16 * j, t, 16);
      xor_block(blocks + 16 * j, t);
      multiply_alpha(t);
    }
    if (encrypting) key.encrypt_blocks(blocks, n);
    else key.decrypt_blocks(blocks, n);
    for (int32_t j = 0; j < n; ++j) xor_block(blocks + 16 * j, tweaks + 16 * j);
    blocks += 16 * n;
    count -= n;
  }
  secure_wipe(tweaks, sizeof(tweaks));
}
}  // namespace

void xts_tweak_be(uint8_t* tweak, uint64_t value) noexcept {
  std::memset(tweak, 0, 8);
  for (int i = 15; i >= 8; --i) {
    tweak[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

void xts_sector_cipher::set_key(const uint8_t* key, bool for_encryption) noexcept {
  if (for_encryption) data_key_.set_encryption_key(array_const_ref<uint8_t>(key, 32));
  else data_key_.set_decryption_key(array_const_ref<uint8_t>(key, 32));
  tweak_key_.set_encryption_key(array_const_ref<uint8_t>(key + 32, 32));
}

void xts_sector_cipher::encrypt(uint8_t* unit, const uint8_t* tweak) const noexcept {
  uint8_t t[16];
  std::memcpy(t, tweak, 16);
  tweak_key_.encrypt_block(t);
  const int32_t full = data_unit_size / 16;
  const int32_t partial = data_unit_size % 16;
  crypt_run(data_key_, true, unit, full, t);
  if (partial) {
    // Ciphertext stealing: the last full ciphertext block lends its tail.
    uint8_t* last = unit + 16 * (full - 1);
    uint8_t* tail = unit + 16 * full;
    uint8_t block[16];
    std::memcpy(block, tail, static_cast<size_t>(partial));
    std::memcpy(block + partial, last + partial, static_cast<size_t>(16 - partial));
    std::memcpy(tail, last, static_cast<size_t>(partial));
    crypt_block(data_key_, true, block, t);
    std::memcpy(last, block, 16);
    secure_wipe(block, sizeof(block));
  }
  secure_wipe(t, sizeof(t));
}

void xts_sector_cipher::decrypt(uint8_t* unit, const uint8_t* tweak) const noexcept {
  uint8_t t[16];
  std::memcpy(t, tweak, 16);
  tweak_key_.encrypt_block(t);
  const int32_t full = data_unit_size / 16;
  const int32_t partial = data_unit_size % 16;
  const int32_t plain_steps = partial ? full - 1 : full;
  crypt_run(data_key_, false, unit, plain_steps, t);
  if (partial) {
    // The last full block was enciphered with the following tweak.
    uint8_t* last = unit + 16 * (full - 1);
    uint8_t* tail = unit + 16 * full;
    uint8_t next[16];
    std::memcpy(next, t, 16);
    multiply_alpha(next);
    crypt_block(data_key_, false, last, next);
    uint8_t block[16];
    std::memcpy(block, tail, static_cast<size_t>(partial));
    std::memcpy(block + partial, last + partial, static_cast<size_t>(16 - partial));
    std::memcpy(tail, last, static_cast<size_t>(partial));
    crypt_block(data_key_, false, block, t);
    std::memcpy(last, block, 16);
    secure_wipe(block, sizeof(block));
    secure_wipe(next, sizeof(next));
  }
  secure_wipe(t, sizeof(t));
}

}  // namespace kivo

#include "kivo_hash_crc32.h"
#include "kivo_key_derivation_function_pbkdf2.h"

namespace kivo::hidden {

void derive_confidential_header_key(array_const_ref<uint8_t> password, const uint8_t* salt, uint8_t* key) noexcept {
  key_derivation::pbkdf2 kdf(password, array_const_ref<uint8_t>(salt, 64), 1000);
  kdf.read(array_ref<uint8_t>(key, 64));
}

namespace {
uint32_t header_crc(const uint8_t* header) noexcept {
  hash::crc32 crc;
  crc.put(array_const_ref<uint8_t>(header + 64, 444));
  return crc.finish();
}
const uint8_t zero_tweak[16] = {};
}  // namespace

void seal_confidential_header(uint8_t* header, const uint8_t* header_key) noexcept {
  store_be(header + 508, header_crc(header), 4);
  xts_sector_cipher cipher;
  cipher.set_key(header_key, true);
  cipher.set_data_unit_size(448);
  cipher.encrypt(header + 64, zero_tweak);
}

bool open_confidential_header(uint8_t* header, const uint8_t* header_key) noexcept {
  xts_sector_cipher cipher;
  cipher.set_key(header_key, false);
  cipher.set_data_unit_size(448);
  cipher.decrypt(header + 64, zero_tweak);
  return header_crc(header) == static_cast<uint32_t>(load_be(header + 508, 4));
}

}  // namespace kivo::hidden
