#pragma once
// Byte order: loads and stores of big- and little-endian integers, counter
// increments and a left shift of a byte string.
#include <cstdint>
#include <cstring>

#include "kivo_array_ref.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte-order helpers assume a little-endian host");

namespace kivo::hidden {

// Fixed-width forms used inside the hash and cipher code; p needs no alignment.
inline uint32_t load_be32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_le32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_be32(uint8_t* p, uint32_t v) noexcept {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void store_le32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

inline uint32_t rotl32(uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

}  // namespace kivo::hidden

namespace kivo::bytes {

// Positions and widths are byte counts. A width outside the listed range, or
// bytes outside the view, make a load return 0 and a store write nothing.

namespace detail {
inline bool fits(int32_t count, int32_t position, int32_t width, int32_t max_width) noexcept {
  return width >= 1 && width <= max_width && position >= 0 && position <= count - width;
}
}  // namespace detail

// Widths 1 to 4, big-endian.
inline uint32_t load_be(array_const_ref<uint8_t> v, int32_t position, int32_t width) noexcept {
  if (!detail::fits(v.count(), position, width, 4)) return 0;
  uint32_t value = 0;
  for (int32_t i = 0; i < width; ++i) value = (value << 8) | v[position + i];
  return value;
}

// Widths 1 to 8, little-endian.
inline uint64_t load_le64(array_const_ref<uint8_t> v, int32_t position, int32_t width) noexcept {
  if (!detail::fits(v.count(), position, width, 8)) return 0;
  uint64_t value = 0;
  for (int32_t i = width - 1; i >= 0; --i) value = (value << 8) | v[position + i];
  return value;
}

// The stores write the low `width` bytes of the value and return the view, so
// that they chain.
inline array_ref<uint8_t> store_be64(array_ref<uint8_t> v, int32_t position, uint64_t value, int32_t width) noexcept {
  if (detail::fits(v.count(), position, width, 8))
    for (int32_t i = width - 1; i >= 0; --i, value >>= 8) v[position + i] = uint8_t(value);
  return v;
}
inline array_ref<uint8_t> store_le64(array_ref<uint8_t> v, int32_t position, uint64_t value, int32_t width) noexcept {
  if (detail::fits(v.count(), position, width, 8))
    for (int32_t i = 0; i < width; ++i, value >>= 8) v[position + i] = uint8_t(value);
  return v;
}
inline array_ref<uint8_t> store_be(array_ref<uint8_t> v, int32_t position, uint32_t value, int32_t width) noexcept {
  return width <= 4 ? store_be64(v, position, value, width) : v;
}
inline array_ref<uint8_t> store_le(array_ref<uint8_t> v, int32_t position, uint32_t value, int32_t width) noexcept {
  return width <= 4 ? store_le64(v, position, value, width) : v;
}

// Adds 1 to the view read as one unsigned number (counter-mode counters).
// Returns the carry out of the most significant byte: 1 when every byte
// wrapped to zero, and for an empty view.
int increment_big_endian(array_ref<uint8_t> v) noexcept;
int increment_little_endian(array_ref<uint8_t> v) noexcept;

// Multiplies the view, read as a big-endian number, by 2^bits modulo
// 256^length (bits not negative).
array_ref<uint8_t> shift_left(array_ref<uint8_t> v, int32_t bits) noexcept;

}  // namespace kivo::bytes
