#pragma once
// GHASH of GCM (NIST SP 800-38D): the authentication half of AES-GCM.
// Multiplication in GF(2^128) by the hash subkey H goes through 32 tables of
// 16 entries (one table per nibble position), built once per key.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::hash {

class ghash {
 public:
  ghash() noexcept;
  ghash(const ghash&) = delete;
  ghash& operator=(const ghash&) = delete;
  // Zeroes the tables, H and the accumulator.
  ~ghash();

  // H: 16 bytes, normally the block cipher's encryption of the zero block.
  void init(const uint8_t* h) noexcept;
  void update(array_const_ref<uint8_t> bytes) noexcept;
  // Zero-fills and absorbs a partial block; from then on input counts as data.
  void close_aad() noexcept;
  // Closes a partial block, absorbs the length block and writes Y (16 bytes);
  // the state is ready for the next message under the same H.
  void finish(uint8_t* out) noexcept;

 private:
  void absorb(const uint8_t* block) noexcept { absorb_blocks(block, 1); }
  void absorb_blocks(const uint8_t* blocks, int32_t count) noexcept;
  void absorb_table(const uint8_t* block) noexcept;
  void reset_message() noexcept;

  uint64_t aad_bits_;
  uint64_t data_bits_;
  uint64_t* active_;
  uint8_t buffer_[16];
  int32_t position_;
  int32_t free_;
  uint64_t y_[2];
  uint64_t h_[2];
  uint64_t tables_[32][16][2];
  uint8_t powers_[64];  // H to H^4 for the carry-less multiplication path
};

}  // namespace kivo::hash
