#include "kivo_ghash.h"

#include <cstring>

#include "kivo_cpu_features.h"
#include "kivo_crypto_hw.h"
#include "kivo_memory.h"

namespace kivo::hash {

namespace {
inline uint64_t load_be64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store_be64(uint8_t* p, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}
constexpr uint32_t clmul_features = cpu::pclmul | cpu::ssse3 | cpu::sse41;

}  // namespace

ghash::ghash() noexcept {
  std::memset(this, 0, sizeof(*this));
  active_ = &aad_bits_;
  free_ = 16;
}

ghash::~ghash() { secure_wipe(this, sizeof(*this)); }

void ghash::reset_message() noexcept {
  aad_bits_ = data_bits_ = 0;
  active_ = &aad_bits_;
  std::memset(buffer_, 0, sizeof(buffer_));
  position_ = 0;
  free_ = 16;
  y_[0] = y_[1] = 0;
}

void ghash::init(const uint8_t* h) noexcept {
  h_[0] = load_be64(h);
  h_[1] = load_be64(h + 8);
  // V_i = H * x^i; the bit order of the standard puts x^0 in the top bit.
  uint64_t v[128][2];
  v[0][0] = h_[0];
  v[0][1] = h_[1];
  for (int i = 1; i < 128; ++i) {
    const uint64_t carry = v[i - 1][1] & 1;
    v[i][1] = (v[i - 1][1] >> 1) | (v[i - 1][0] << 63);
    v[i][0] = (v[i - 1][0] >> 1) ^ (carry ? 0xE100000000000000ull : 0);
  }
  for (int t = 0; t < 32; ++t) {
    for (int j = 0; j < 16; ++j) {
      uint64_t a = 0, b = 0;
      for (int k = 0; k < 4; ++k) {
        if (j & (8 >> k)) {
          a ^= v[4 * t + k][0];
          b ^= v[4 * t + k][1];
        }
      }
      tables_[t][j][0] = a;
      tables_[t][j][1] = b;
    }
  }
  secure_wipe(v, sizeof(v));
  // Made whenever the CPU can use them, so that the path may change later.
  if ((cpu::detected() & clmul_features) == clmul_features) kivo::hidden::hw::ghash_init(h, powers_);
  reset_message();
}

void ghash::absorb_blocks(const uint8_t* blocks, int32_t count) noexcept {
  if (cpu::usable(clmul_features)) return kivo::hidden::hw::ghash_blocks(y_, powers_, blocks, size_t(count));
  for (int32_t i = 0; i < count; ++i) absorb_table(blocks + 16 * i);
}

void ghash::absorb_table(const uint8_t* block) noexcept {
  const uint64_t x[2] = {y_[0] ^ load_be64(block), y_[1] ^ load_be64(block + 8)};
  uint64_t a = 0, b = 0;
  // Byte i of X (most significant first): its high nibble selects from table
  // 2i, its low nibble from table 2i + 1.
  for (int half = 0; half < 2; ++half) {
    const uint64_t w = x[half];
    const uint64_t(*t)[16][2] = tables_ + 16 * half;
    for (int i = 0; i < 8; ++i) {
      const unsigned byte = static_cast<unsigned>(w >> (56 - 8 * i)) & 0xFF;
      const uint64_t* hi = t[2 * i][byte >> 4];
      const uint64_t* lo = t[2 * i + 1][byte & 15];
      a ^= hi[0] ^ lo[0];
      b ^= hi[1] ^ lo[1];
    }
  }
  y_[0] = a;
  y_[1] = b;
}

void ghash::update(array_const_ref<uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  int32_t n = bytes.count();
  *active_ += 8ull * static_cast<uint64_t>(n);
  while (n > 0) {
    if (position_ == 0 && n >= 16) {
      const int32_t whole = n / 16;
      absorb_blocks(p, whole);
      p += 16 * whole;
      n -= 16 * whole;
      continue;
    }
    const int32_t take = n < free_ ? n : free_;
    std::memcpy(buffer_ + position_, p, static_cast<size_t>(take));
    position_ += take;
    free_ -= take;
    p += take;
    n -= take;
    if (free_ == 0) {
      absorb(buffer_);
      position_ = 0;
      free_ = 16;
    }
  }
}

void ghash::close_aad() noexcept {
  if (position_ > 0) {
    std::memset(buffer_ + position_, 0, static_cast<size_t>(free_));
    absorb(buffer_);
    position_ = 0;
    free_ = 16;
  }
  active_ = &data_bits_;
}

void ghash::finish(uint8_t* out) noexcept {
  if (position_ > 0) {
    std::memset(buffer_ + position_, 0, static_cast<size_t>(free_));
    absorb(buffer_);
    position_ = 0;
    free_ = 16;
  }
  uint8_t lengths[16];
  store_be64(lengths, aad_bits_);
  store_be64(lengths + 8, data_bits_);
  absorb(lengths);
  store_be64(out, y_[0]);
  store_be64(out + 8, y_[1]);
  reset_message();
}

}  // namespace kivo::hash
