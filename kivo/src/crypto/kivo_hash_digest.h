#pragma once
// The fixed-size digest that the hash computers return.
#include <cstdint>

#include "kivo_crypto_memory.h"
#include "kivo_memory.h"

namespace kivo::hash {

// Exactly N bytes of digest. A digest may be key material (HMAC keys are
// hashed into one), so it is wiped when it goes out of scope.
template <int N>
struct digest {
  uint8_t bytes[N] = {};

  digest() noexcept = default;
  digest(const digest&) noexcept = default;
  digest& operator=(const digest&) noexcept = default;
  ~digest() { kivo::secure_wipe(bytes, N); }

  static constexpr int32_t size() noexcept { return N; }
  uint8_t* data() noexcept { return bytes; }
  const uint8_t* data() const noexcept { return bytes; }
  uint8_t& operator[](int32_t i) noexcept { return bytes[i]; }
  uint8_t operator[](int32_t i) const noexcept { return bytes[i]; }

  // Constant time: digests are compared as MACs and tags.
  friend bool operator==(const digest& a, const digest& b) noexcept {
    return kivo::constant_time_equal(a.bytes, b.bytes, N);
  }
};

}  // namespace kivo::hash
