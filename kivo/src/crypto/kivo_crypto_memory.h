#pragma once
// Constant-time comparison of secrets (MACs, tags, digests).
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo {

// True when the n bytes at a and b are equal. The time taken depends on n
// only, never on where the first difference lies, so MACs and tags can be
// checked without leaking how much of a forged value was right.
inline bool constant_time_equal(const void* a, const void* b, size_t n) noexcept {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

// Views of different lengths are unequal (the lengths are not secret).
inline bool constant_time_equal(array_const_ref<uint8_t> a, array_const_ref<uint8_t> b) noexcept {
  return a.count() == b.count() && constant_time_equal(a.data(), b.data(), size_t(a.count()));
}

}  // namespace kivo
