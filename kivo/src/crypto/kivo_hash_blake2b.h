#pragma once
// BLAKE2b (RFC 7693) with a 64-bit byte counter; the hash under Argon2.
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_memory.h"

namespace kivo::hash {

class blake2b {
 public:
  // Up to 64 bytes with the length of the requested output.
  struct digest {
    int32_t length = 0;
    uint8_t bytes[64] = {};
    digest() noexcept = default;
    digest(const digest&) noexcept = default;
    digest& operator=(const digest&) noexcept = default;
    ~digest() { kivo::secure_wipe(bytes, sizeof(bytes)); }
    const uint8_t* data() const noexcept { return bytes; }
    int32_t size() const noexcept { return length; }
  };

  // output_length 1 to 64, key 0 to 64 bytes; anything else is a broken
  // contract and raises kivo::general_exception.
  blake2b(int32_t output_length, array_const_ref<uint8_t> key);
  blake2b(const blake2b&) noexcept = default;
  blake2b& operator=(const blake2b&) noexcept = default;
  ~blake2b() { kivo::secure_wipe(this, sizeof(*this)); }

  blake2b& put(array_const_ref<uint8_t> bytes) noexcept;
  void finish_into(uint8_t* out) noexcept;  // output_length bytes
  digest finish() noexcept {
    digest d;
    d.length = output_length_;
    finish_into(d.bytes);
    return d;
  }
  void reset() noexcept;

 private:
  void compress(bool last) noexcept;

  uint64_t t_;
  uint64_t block_[16];
  uint64_t h_[8];
  uint64_t initial_count_;
  uint64_t parameter_;
  uint64_t key_block_[16];
  int32_t output_length_;
};

}  // namespace kivo::hash
