#include "kivo_hash_crc32.h"

#include <array>

#include "kivo_bytes.h"

namespace kivo::hash {

namespace {

// Row 0 is the standard byte-at-a-time table. Rows 1 to 7 let eight bytes be
// folded per step ("slicing by 8"); the result is the same as feeding the
// bytes one at a time through row 0.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int row = 1; row < 8; ++row)
    for (uint32_t i = 0; i < 256; ++i) t[row][i] = (t[row - 1][i] >> 8) ^ t[0][t[row - 1][i] & 0xFF];
  return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

crc32& crc32::put(array_const_ref<uint8_t> bytes) noexcept {
  const uint8_t* data = bytes.data();
  size_t n = size_t(bytes.count());
  uint32_t r = register_;
  while (n >= 8) {
    uint32_t lo = kivo::hidden::load_le32(data) ^ r;
    uint32_t hi = kivo::hidden::load_le32(data + 4);
    r = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
        tables[3][hi & 0xFF] ^ tables[2][(hi >> 8) & 0xFF] ^ tables[1][(hi >> 16) & 0xFF] ^ tables[0][hi >> 24];
    data += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++data) r = (r >> 8) ^ tables[0][(r ^ *data) & 0xFF];
  register_ = r;
  return *this;
}

}  // namespace kivo::hash
