#pragma once
// AES (FIPS 197) with 128-, 192- and 256-bit keys, one-table form. An object
// holds the schedule of one key for one direction; modes of operation call
// the block operations one block at a time.
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo {

class aes_optimized2 {
 public:
  aes_optimized2() noexcept;
  aes_optimized2(const aes_optimized2&) noexcept = default;
  aes_optimized2& operator=(const aes_optimized2&) noexcept = default;
  // Every user wipes its schedule this way, also schedules on the stack.
  ~aes_optimized2();

  // Keys of 16, 24 or 32 bytes. Any other length is a broken contract: it
  // raises kivo::general_exception and leaves the object as it was, so no
  // half-made schedule is ever used.
  void set_encryption_key(array_const_ref<uint8_t> key);
  void set_decryption_key(array_const_ref<uint8_t> key);

  // The 16 bytes at the view's data pointer, in place.
  void encrypt_block(array_ref<uint8_t> block) const noexcept { encrypt_block(block.data()); }
  void decrypt_block(array_ref<uint8_t> block) const noexcept { decrypt_block(block.data()); }
  void encrypt_block(uint8_t* block) const noexcept;
  void decrypt_block(uint8_t* block) const noexcept;
  // count consecutive 16-byte blocks at blocks, each on its own and in place
  // (no chaining): the same as encrypt_block or decrypt_block on each, but
  // several blocks are worked on side by side, which suits counter mode.
  void encrypt_blocks(uint8_t* blocks, int32_t count) const noexcept;
  void decrypt_blocks(uint8_t* blocks, int32_t count) const noexcept;
  // Counter mode on an encryption schedule: XORs the key stream of the
  // 16-byte counter (a 128-bit big-endian number, stepped after each block)
  // into n bytes of data in place; a short last block uses the start of its
  // key stream block. The counter is left at the next block to use.
  void counter_mode_xor(uint8_t* counter, uint8_t* data, size_t n) const noexcept;
  // Copies min(output length, 16) bytes of input to output unless both start
  // at the same address, then works in place on output (16 bytes needed).
  void encrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept;
  void decrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept;

  // Slot s is words 4s to 4s+3; see the .cpp for the slot order.
  const uint32_t* round_key_words() const noexcept { return round_keys_; }
  int32_t rounds() const noexcept { return rounds_; }
  int32_t key_words() const noexcept { return key_words_; }

 private:
  void expand_key(array_const_ref<uint8_t> key);

  uint32_t round_keys_[60];
  int32_t rounds_;
  int32_t key_words_;
};

}  // namespace kivo
