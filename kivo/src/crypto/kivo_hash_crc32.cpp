#include "kivo_hash_crc32.h"

#include <array>

#include "kivo_bytes.h"

namespace kivo::hash {

namespace {

// Row 0 is the standard byte-at-a-time table. Rows 1 to 15 let sixteen bytes
// be folded per step ("slicing by 16"); the result is the same as feeding the
// bytes one at a time through row 0.
using crc_tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int row = 1; row < 16; ++row)
    for (uint32_t i = 0; i < 256; ++i) t[row][i] = (t[row - 1][i] >> 8) ^ t[0][t[row - 1][i] & 0xFF];
  return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

crc32& crc32::put(array_const_ref<uint8_t> bytes) noexcept {
  const uint8_t* data = bytes.data();
  size_t n = size_t(bytes.count());
  uint32_t r = register_;
  const auto& t = tables;
  while (n >= 16) {
    uint32_t a = kivo::hidden::load_le32(data) ^ r, b = kivo::hidden::load_le32(data + 4);
    uint32_t c = kivo::hidden::load_le32(data + 8), d = kivo::hidden::load_le32(data + 12);
    r = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
        t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    data += 16;
    n -= 16;
  }
  for (; n > 0; --n, ++data) r = (r >> 8) ^ tables[0][(r ^ *data) & 0xFF];
  register_ = r;
  return *this;
}

}  // namespace kivo::hash
