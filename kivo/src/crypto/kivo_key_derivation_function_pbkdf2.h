#pragma once
// PBKDF2 (RFC 8018) over HMAC-SHA-512 as a stream of key bytes: construct it
// with password, salt and iteration count, then read any number of bytes in
// pieces of any size.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_hash_hmac.h"

namespace kivo::key_derivation {

class pbkdf2 {
 public:
  // Raises kivo::general_exception "_iteration_count <= 0" for a count below 1.
  pbkdf2(array_const_ref<uint8_t> password, array_const_ref<uint8_t> salt, int32_t iteration_count);
  pbkdf2(const pbkdf2&) = delete;
  pbkdf2& operator=(const pbkdf2&) = delete;
  // Zeroes the output block and the keyed state.
  ~pbkdf2();

  // Fills output from the stream and returns it; reads continue each other.
  array_ref<uint8_t> read(array_ref<uint8_t> output) noexcept;

 private:
  void next_block() noexcept;

  int32_t _iteration_count;
  hash::hmac_sha512 hmac_;  // keyed with the password; the salt already absorbed
  uint8_t block_[64];
  const uint8_t* read_pointer_;
  int32_t left_;
  int32_t index_;
};

}  // namespace kivo::key_derivation
