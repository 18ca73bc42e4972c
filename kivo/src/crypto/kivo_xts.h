#pragma once
// XTS-AES-256 (IEEE Std 1619) over data units of a fixed size: the sector
// cipher of "Confidential" files and of the confidential database files.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_crypto_aes.h"

namespace kivo {

class xts_sector_cipher {
 public:
  xts_sector_cipher() noexcept = default;
  xts_sector_cipher(const xts_sector_cipher&) = delete;
  xts_sector_cipher& operator=(const xts_sector_cipher&) = delete;
  ~xts_sector_cipher() = default;  // both schedules wipe themselves

  // key: 64 bytes, the data key then the tweak key. The data-key schedule is
  // made for the given direction; the tweak schedule always enciphers.
  void set_key(const uint8_t* key, bool for_encryption) noexcept;
  void set_data_unit_size(int32_t size) noexcept { data_unit_size = size; }

  // One data unit (data_unit_size bytes, at least 16) in place; tweak 16 bytes.
  void encrypt(uint8_t* unit, const uint8_t* tweak) const noexcept;
  void decrypt(uint8_t* unit, const uint8_t* tweak) const noexcept;

  int32_t data_unit_size = 512;

 private:
  aes_optimized2 data_key_;
  aes_optimized2 tweak_key_;
};

// 16-byte tweak holding value big-endian in its last 8 bytes.
void xts_tweak_be(uint8_t* tweak, uint64_t value) noexcept;

}  // namespace kivo

namespace kivo::hidden {

// The 512-byte header shared by "Confidential" files and the confidential
// database files: a clear 64-byte salt, then bytes 64..511 enciphered as one
// 448-byte XTS unit (zero tweak) under PBKDF2-HMAC-SHA-512(password, salt,
// 1000 iterations), with a CRC-32 of bytes 64..507 big-endian at 508.
constexpr int32_t confidential_header_bytes = 512;

// 64 bytes of header key for the salt.
void derive_confidential_header_key(array_const_ref<uint8_t> password, const uint8_t* salt, uint8_t* key) noexcept;
// Fills in the CRC and enciphers bytes 64..511 in place.
void seal_confidential_header(uint8_t* header, const uint8_t* header_key) noexcept;
// Deciphers bytes 64..511 in place; true when the CRC matches.
bool open_confidential_header(uint8_t* header, const uint8_t* header_key) noexcept;

inline void store_be(uint8_t* p, uint64_t v, int bytes) noexcept {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
inline uint64_t load_be(const uint8_t* p, int bytes) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace kivo::hidden
