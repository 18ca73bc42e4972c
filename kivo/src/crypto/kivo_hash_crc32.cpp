#include "kivo_hash_crc32.h"

#include <array>
#include <cstring>

#include "kivo_bytes.h"
#include "kivo_cpu_features.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#define KIVO_SSE42 __attribute__((target("sse4.2")))
#endif

namespace kivo::hash {

namespace {

// Row 0 is the standard byte-at-a-time table. Rows 1 to 15 let sixteen bytes
// be folded per step ("slicing by 16"); the result is the same as feeding the
// bytes one at a time through row 0.
using crc_tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr crc_tables make_tables(uint32_t polynomial) {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? polynomial ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int row = 1; row < 16; ++row)
    for (uint32_t i = 0; i < 256; ++i) t[row][i] = (t[row - 1][i] >> 8) ^ t[0][t[row - 1][i] & 0xFF];
  return t;
}

constexpr crc_tables tables = make_tables(0xEDB88320u);
constexpr crc_tables castagnoli_tables = make_tables(0x82F63B78u);

uint32_t sliced(const crc_tables& t, uint32_t r, const uint8_t* data, size_t n) noexcept {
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
  for (; n > 0; --n, ++data) r = (r >> 8) ^ t[0][(r ^ *data) & 0xFF];
  return r;
}

#if defined(__x86_64__)
// The instruction folds eight bytes at a time into the same register the
// tables use, so the two paths can be mixed freely between calls.
KIVO_SSE42 uint32_t castagnoli_sse42(uint32_t r, const uint8_t* data, size_t n) noexcept {
  for (; n > 0 && (reinterpret_cast<uintptr_t>(data) & 7) != 0; --n, ++data) r = _mm_crc32_u8(r, *data);
  uint64_t wide = r;
  for (; n >= 8; n -= 8, data += 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  r = uint32_t(wide);
  for (; n > 0; --n, ++data) r = _mm_crc32_u8(r, *data);
  return r;
}
#endif

}  // namespace

crc32& crc32::put(array_const_ref<uint8_t> bytes) noexcept {
  register_ = sliced(tables, register_, bytes.data(), size_t(bytes.count()));
  return *this;
}

crc32c& crc32c::put(array_const_ref<uint8_t> bytes) noexcept {
#if defined(__x86_64__)
  if (cpu::usable(cpu::sse42)) {
    register_ = castagnoli_sse42(register_, bytes.data(), size_t(bytes.count()));
    return *this;
  }
#endif
  register_ = sliced(castagnoli_tables, register_, bytes.data(), size_t(bytes.count()));
  return *this;
}

}  // namespace kivo::hash
