#include "kivo_des.h"

#include <array>

namespace kivo::des {
namespace {

// The tables of the standard, with its 1-based bit numbers turned into
// zero-based positions counted from the most significant bit.
constexpr uint8_t initial_permutation[64] = {
    57, 49, 41, 33, 25, 17,  9,  1,
    59, 51, 43, 35, 27, 19, 11,  3,
    61, 53, 45, 37, 29, 21, 13,  5,
    63, 55, 47, 39, 31, 23, 15,  7,
    56, 48, 40, 32, 24, 16,  8,  0,
    58, 50, 42, 34, 26, 18, 10,  2,
    60, 52, 44, 36, 28, 20, 12,  4,
    62, 54, 46, 38, 30, 22, 14,  6,
};

constexpr uint8_t final_permutation[64] = {
    39,  7, 47, 15, 55, 23, 63, 31,
    38,  6, 46, 14, 54, 22, 62, 30,
    37,  5, 45, 13, 53, 21, 61, 29,
    36,  4, 44, 12, 52, 20, 60, 28,
    35,  3, 43, 11, 51, 19, 59, 27,
    34,  2, 42, 10, 50, 18, 58, 26,
    33,  1, 41,  9, 49, 17, 57, 25,
    32,  0, 40,  8, 48, 16, 56, 24,
};

constexpr uint8_t expansion[48] = {
    31,  0,  1,  2,  3,  4,
     3,  4,  5,  6,  7,  8,
     7,  8,  9, 10, 11, 12,
    11, 12, 13, 14, 15, 16,
    15, 16, 17, 18, 19, 20,
    19, 20, 21, 22, 23, 24,
    23, 24, 25, 26, 27, 28,
    27, 28, 29, 30, 31,  0,
};

constexpr uint8_t p_permutation[32] = {
    15,  6, 19, 20, 28, 11, 27, 16,
     0, 14, 22, 25,  4, 17, 30,  9,
     1,  7, 23, 13, 31, 26,  2,  8,
    18, 12, 29,  5, 21, 10,  3, 24,
};

constexpr uint8_t permuted_choice_1[56] = {
    56, 48, 40, 32, 24, 16,  8,
     0, 57, 49, 41, 33, 25, 17,
     9,  1, 58, 50, 42, 34, 26,
    18, 10,  2, 59, 51, 43, 35,
    62, 54, 46, 38, 30, 22, 14,
     6, 61, 53, 45, 37, 29, 21,
    13,  5, 60, 52, 44, 36, 28,
    20, 12,  4, 27, 19, 11,  3,
};

constexpr uint8_t permuted_choice_2[48] = {
    13, 16, 10, 23,  0,  4,
     2, 27, 14,  5, 20,  9,
    22, 18, 11,  3, 25,  7,
    15,  6, 26, 19, 12,  1,
    40, 51, 30, 36, 46, 54,
    29, 39, 50, 44, 32, 47,
    43, 48, 38, 55, 33, 52,
    45, 41, 49, 35, 28, 31,
};

constexpr uint8_t s_boxes[8][64] = {
    {
        14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
         0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
         4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
        15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13,
    },
    {
        15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
         3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
         0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
        13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9,
    },
    {
        10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
        13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
        13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
         1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12,
    },
    {
         7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
        13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
        10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
         3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14,
    },
    {
         2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
        14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
         4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
        11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3,
    },
    {
        12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
        10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
         9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
         4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13,
    },
    {
         4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
        13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
         1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
         6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12,
    },
    {
        13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
         1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
         7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
         2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11,
    },
};

constexpr uint8_t rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Bit `pos` (from the most significant) of a value `width` bits wide.
constexpr uint64_t bit_at(uint64_t v, int width, int pos) { return (v >> (width - 1 - pos)) & 1; }

// Applies a selection table: output bit i is input bit table[i].
template <size_t N>
constexpr uint64_t permute(uint64_t in, int in_width, const uint8_t (&table)[N]) {
  uint64_t out = 0;
  for (size_t i = 0; i < N; ++i) out = (out << 1) | bit_at(in, in_width, table[i]);
  return out;
}

// Byte-indexed lookup tables derived from a selection table at compile time:
// the result for a whole input is the OR of one entry per input byte.
template <int InBytes, size_t N>
constexpr std::array<std::array<uint64_t, 256>, InBytes> byte_tables(const uint8_t (&table)[N]) {
  std::array<std::array<uint64_t, 256>, InBytes> t{};
  for (int j = 0; j < InBytes; ++j)
    for (int v = 0; v < 256; ++v)
      t[j][v] = permute(uint64_t(v) << (8 * (InBytes - 1 - j)), 8 * InBytes, table);
  return t;
}

// S-box i followed by P, indexed by the 6-bit group (its first bit most
// significant); row from the outer bits, column from the inner four.
constexpr std::array<std::array<uint32_t, 64>, 8> sp_tables() {
  std::array<std::array<uint32_t, 64>, 8> t{};
  for (int i = 0; i < 8; ++i)
    for (int g = 0; g < 64; ++g) {
      int row = ((g >> 4) & 2) | (g & 1);
      int column = (g >> 1) & 15;
      uint64_t s = uint64_t(s_boxes[i][row * 16 + column]) << (28 - 4 * i);
      t[i][g] = uint32_t(permute(s, 32, p_permutation));
    }
  return t;
}

constexpr auto ip_lookup = byte_tables<8>(initial_permutation);
constexpr auto fp_lookup = byte_tables<8>(final_permutation);
constexpr auto e_lookup = byte_tables<4>(expansion);
constexpr auto sp_lookup = sp_tables();

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}

template <int Bytes>
uint64_t lookup(const std::array<std::array<uint64_t, 256>, Bytes>& t, uint64_t v) {
  uint64_t out = 0;
  for (int j = 0; j < Bytes; ++j) out |= t[j][(v >> (8 * (Bytes - 1 - j))) & 0xFF];
  return out;
}

uint32_t feistel(uint32_t r, const uint8_t* k) {
  uint64_t e = lookup<4>(e_lookup, r);
  uint64_t key = 0;
  for (int i = 0; i < 6; ++i) key = (key << 8) | k[i];
  e ^= key;
  uint32_t f = 0;
  for (int i = 0; i < 8; ++i) f |= sp_lookup[i][(e >> (42 - 6 * i)) & 63];
  return f;
}

// The sixteen rounds with the round keys taken in the given direction.
void crypt(const schedule& s, uint8_t* block, bool decrypt) {
  uint64_t v = lookup<8>(ip_lookup, load64(block));
  uint32_t l = uint32_t(v >> 32), r = uint32_t(v);
  for (int round = 0; round < 16; ++round) {
    uint32_t next = l ^ feistel(r, s.round_keys[decrypt ? 15 - round : round]);
    l = r;
    r = next;
  }
  store64(block, lookup<8>(fp_lookup, (uint64_t(r) << 32) | l));
}

}  // namespace

void key_schedule(schedule& out, bytes_ref key) {
  // PC-1 never selects a parity bit, so those bits cannot reach the schedule.
  const uint64_t cd = permute(load64(key.data()), 64, permuted_choice_1);
  uint32_t c = uint32_t(cd >> 28), d = uint32_t(cd & 0x0FFFFFFF);
  for (int round = 0; round < 16; ++round) {
    for (int r = 0; r < rotations[round]; ++r) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t k = permute((uint64_t(c) << 28) | d, 56, permuted_choice_2);
    for (int i = 5; i >= 0; --i, k >>= 8) out.round_keys[round][i] = uint8_t(k);
  }
}

void set_key(bytes_ref key, schedule& out) { key_schedule(out, key); }

void encrypt_block(const schedule& s, array_ref<uint8_t> block) { crypt(s, block.data(), false); }

void decrypt_block(const schedule& s, array_ref<uint8_t> block) { crypt(s, block.data(), true); }

}  // namespace kivo::des
