#pragma once
// The password-based encryption container: a short text header ("Name:
// value" lines) telling a reader how the rest was made, then the salts, the
// AES-128-GCM ciphertext of a randomly padded payload and the 16-byte tag.
// The key comes from Argon2 over a password or is given directly.
#include <cstdint>

#include "kivo_array.h"

namespace kivo::pbe {

struct password_parameters {
  int32_t argon2_type = 0;  // 0 Argon2d, 1 Argon2i
  int32_t parallelism = 1;
  int32_t memory_kib = 8;
  int32_t iterations = 1;
  int32_t password_salt_bytes = 16;
  int32_t data_salt_bytes = 12;
};

struct key_parameters {
  int32_t data_salt_bytes = 12;
};

// Tag 1 password, tag 0 key, tag 2 empty (consumed).
class parameters {
 public:
  enum tag_type : uint8_t { key = 0, password = 1, empty = 2 };
  parameters() noexcept = default;
  parameters(const password_parameters& p) noexcept : tag_(password), password_(p) {}
  parameters(const key_parameters& k) noexcept : tag_(key), key_(k) {}
  tag_type tag() const noexcept { return tag_; }
  const password_parameters& as_password() const noexcept { return password_; }
  const key_parameters& as_key() const noexcept { return key_; }
  void clear() noexcept { tag_ = empty; }

 private:
  tag_type tag_ = empty;
  password_parameters password_;
  key_parameters key_;
};

// Appends the container to output; false (output unchanged) for bad
// parameters. The secret is the password or the 16-byte key. The parameters
// are empty afterwards, whatever the result.
bool encrypt(array<uint8_t>& output, array_const_ref<uint8_t> plaintext, array_const_ref<uint8_t> secret,
             parameters& params);

}  // namespace kivo::pbe
