#include "kivo_hash_lookup3.h"

#include "kivo_bytes.h"

namespace kivo::hash {

uint32_t lookup3(array_const_ref<uint8_t> bytes, uint32_t initial) noexcept {
  const uint8_t* k = bytes.data();
  size_t length = size_t(bytes.count());
  using kivo::hidden::rotl32;
  uint32_t a, b, c;
  a = b = c = 0xDEADBEEF + uint32_t(length) + initial;
  // Byte-wise little-endian reads give the same result at any alignment.
  while (length > 12) {
    a += kivo::hidden::load_le32(k);
    b += kivo::hidden::load_le32(k + 4);
    c += kivo::hidden::load_le32(k + 8);
    a -= c; a ^= rotl32(c, 4);  c += b;
    b -= a; b ^= rotl32(a, 6);  a += c;
    c -= b; c ^= rotl32(b, 8);  b += a;
    a -= c; a ^= rotl32(c, 16); c += b;
    b -= a; b ^= rotl32(a, 19); a += c;
    c -= b; c ^= rotl32(b, 4);  b += a;
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  uint8_t tail[12] = {};
  for (size_t i = 0; i < length; ++i) tail[i] = k[i];
  a += kivo::hidden::load_le32(tail);
  b += kivo::hidden::load_le32(tail + 4);
  c += kivo::hidden::load_le32(tail + 8);
  c ^= b; c -= rotl32(b, 14);
  a ^= c; a -= rotl32(c, 11);
  b ^= a; b -= rotl32(a, 25);
  c ^= b; c -= rotl32(b, 16);
  a ^= c; a -= rotl32(c, 4);
  b ^= a; b -= rotl32(a, 14);
  c ^= b; c -= rotl32(b, 24);
  return c;
}

}  // namespace kivo::hash
