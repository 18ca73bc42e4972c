#include "kivo_hash_sha.h"

#include "kivo_cpu_features.h"
#include "kivo_crypto_hw.h"
#include "kivo_hash_block_impl.h"

namespace kivo::hash::hidden {

using kivo::hidden::load_be32;
using kivo::hidden::load_be64;
using kivo::hidden::rotl32;
using kivo::hidden::rotr32;
using kivo::hidden::rotr64;

namespace {

// The rounds are written out in full: with a 16-word rolling schedule every
// index is a compile-time constant, so all state stays in registers.

#define KIVO_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define KIVO_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define KIVO_PARITY(x, y, z) ((x) ^ (y) ^ (z))

// ---- SHA-1 -----------------------------------------------------------------

#define SHA1_LOAD(j) (w[j] = load_be32(p + 4 * (j)))
#define SHA1_SCHED(j) \
  (w[(j) & 15] = rotl32(w[((j) + 13) & 15] ^ w[((j) + 8) & 15] ^ w[((j) + 2) & 15] ^ w[(j) & 15], 1))
#define SHA1_R(a, b, c, d, e, f, k, wj)                 \
  do {                                                  \
    (e) += rotl32((a), 5) + f((b), (c), (d)) + (k) + (wj); \
    (b) = rotl32((b), 30);                              \
  } while (0)
#define SHA1_R5(j, f, k, W)          \
  SHA1_R(a, b, c, d, e, f, k, W(j)); \
  SHA1_R(e, a, b, c, d, f, k, W((j) + 1)); \
  SHA1_R(d, e, a, b, c, f, k, W((j) + 2)); \
  SHA1_R(c, d, e, a, b, f, k, W((j) + 3)); \
  SHA1_R(b, c, d, e, a, f, k, W((j) + 4))

constexpr uint32_t sha_features = cpu::sha | cpu::ssse3 | cpu::sse41;

}  // namespace

void sha1_traits::compress(uint32_t* state, const uint8_t* p, size_t count) noexcept {
  if (cpu::usable(sha_features)) return kivo::hidden::hw::sha1_compress(state, p, count);
  uint32_t w[16];
  for (; count > 0; --count, p += 64) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    constexpr uint32_t k0 = 0x5A827999, k1 = 0x6ED9EBA1, k2 = 0x8F1BBCDC, k3 = 0xCA62C1D6;
    SHA1_R5(0, KIVO_CH, k0, SHA1_LOAD);
    SHA1_R5(5, KIVO_CH, k0, SHA1_LOAD);
    SHA1_R5(10, KIVO_CH, k0, SHA1_LOAD);
    SHA1_R(a, b, c, d, e, KIVO_CH, k0, SHA1_LOAD(15));
    SHA1_R(e, a, b, c, d, KIVO_CH, k0, SHA1_SCHED(16));
    SHA1_R(d, e, a, b, c, KIVO_CH, k0, SHA1_SCHED(17));
    SHA1_R(c, d, e, a, b, KIVO_CH, k0, SHA1_SCHED(18));
    SHA1_R(b, c, d, e, a, KIVO_CH, k0, SHA1_SCHED(19));
    SHA1_R5(20, KIVO_PARITY, k1, SHA1_SCHED);
    SHA1_R5(25, KIVO_PARITY, k1, SHA1_SCHED);
    SHA1_R5(30, KIVO_PARITY, k1, SHA1_SCHED);
    SHA1_R5(35, KIVO_PARITY, k1, SHA1_SCHED);
    SHA1_R5(40, KIVO_MAJ, k2, SHA1_SCHED);
    SHA1_R5(45, KIVO_MAJ, k2, SHA1_SCHED);
    SHA1_R5(50, KIVO_MAJ, k2, SHA1_SCHED);
    SHA1_R5(55, KIVO_MAJ, k2, SHA1_SCHED);
    SHA1_R5(60, KIVO_PARITY, k3, SHA1_SCHED);
    SHA1_R5(65, KIVO_PARITY, k3, SHA1_SCHED);
    SHA1_R5(70, KIVO_PARITY, k3, SHA1_SCHED);
    SHA1_R5(75, KIVO_PARITY, k3, SHA1_SCHED);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
  kivo::secure_wipe(w, sizeof(w));
}

// ---- SHA-256 ---------------------------------------------------------------

namespace {

constexpr uint32_t k256[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2};

inline uint32_t sha256_big_sigma0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t sha256_big_sigma1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t sha256_small_sigma0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t sha256_small_sigma1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

inline uint64_t sha512_big_sigma0(uint64_t x) { return rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39); }
inline uint64_t sha512_big_sigma1(uint64_t x) { return rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41); }
inline uint64_t sha512_small_sigma0(uint64_t x) { return rotr64(x, 1) ^ rotr64(x, 8) ^ (x >> 7); }
inline uint64_t sha512_small_sigma1(uint64_t x) { return rotr64(x, 19) ^ rotr64(x, 61) ^ (x >> 6); }

// One SHA-2 round; the caller rotates the variable names instead of the
// values. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is
// the next round's b ^ c, so ab and bc swap roles from round to round.
#define SHA2_R(bs0, bs1, a, b, c, d, e, f, g, h, k, wj, ab, bc)   \
  do {                                                           \
    auto t1 = (h) + bs1(e) + KIVO_CH((e), (f), (g)) + (k) + (wj); \
    (ab) = (a) ^ (b);                                            \
    (d) += t1;                                                   \
    (h) = t1 + bs0(a) + ((b) ^ ((ab) & (bc)));                   \
  } while (0)

#define SHA2_R16(bs0, bs1, K, i, W)                                      \
  SHA2_R(bs0, bs1, a, b, c, d, e, f, g, h, K[(i) + 0], W(0), x, y);    \
  SHA2_R(bs0, bs1, h, a, b, c, d, e, f, g, K[(i) + 1], W(1), y, x);    \
  SHA2_R(bs0, bs1, g, h, a, b, c, d, e, f, K[(i) + 2], W(2), x, y);    \
  SHA2_R(bs0, bs1, f, g, h, a, b, c, d, e, K[(i) + 3], W(3), y, x);    \
  SHA2_R(bs0, bs1, e, f, g, h, a, b, c, d, K[(i) + 4], W(4), x, y);    \
  SHA2_R(bs0, bs1, d, e, f, g, h, a, b, c, K[(i) + 5], W(5), y, x);    \
  SHA2_R(bs0, bs1, c, d, e, f, g, h, a, b, K[(i) + 6], W(6), x, y);    \
  SHA2_R(bs0, bs1, b, c, d, e, f, g, h, a, K[(i) + 7], W(7), y, x);    \
  SHA2_R(bs0, bs1, a, b, c, d, e, f, g, h, K[(i) + 8], W(8), x, y);    \
  SHA2_R(bs0, bs1, h, a, b, c, d, e, f, g, K[(i) + 9], W(9), y, x);    \
  SHA2_R(bs0, bs1, g, h, a, b, c, d, e, f, K[(i) + 10], W(10), x, y);  \
  SHA2_R(bs0, bs1, f, g, h, a, b, c, d, e, K[(i) + 11], W(11), y, x);  \
  SHA2_R(bs0, bs1, e, f, g, h, a, b, c, d, K[(i) + 12], W(12), x, y);  \
  SHA2_R(bs0, bs1, d, e, f, g, h, a, b, c, K[(i) + 13], W(13), y, x);  \
  SHA2_R(bs0, bs1, c, d, e, f, g, h, a, b, K[(i) + 14], W(14), x, y);  \
  SHA2_R(bs0, bs1, b, c, d, e, f, g, h, a, K[(i) + 15], W(15), y, x)

constexpr uint64_t k512[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC, 0x3956C25BF348B538,
    0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118, 0xD807AA98A3030242, 0x12835B0145706FBE,
    0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2, 0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235,
    0xC19BF174CF692694, 0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5, 0x983E5152EE66DFAB,
    0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4, 0xC6E00BF33DA88FC2, 0xD5A79147930AA725,
    0x06CA6351E003826F, 0x142929670A0E6E70, 0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED,
    0x53380D139D95B3DF, 0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30, 0xD192E819D6EF5218,
    0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8, 0x19A4C116B8D2D0C8, 0x1E376C085141AB53,
    0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8, 0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373,
    0x682E6FF3D6B2B8A3, 0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B, 0xCA273ECEEA26619C,
    0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178, 0x06F067AA72176FBA, 0x0A637DC5A2C898A6,
    0x113F9804BEF90DAE, 0x1B710B35131C471B, 0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC,
    0x431D67C49C100D4C, 0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817};

struct sha256_operations {
  using word = uint32_t;
  static constexpr int rounds = 64;
  static constexpr const uint32_t* k = k256;
  static word load(const uint8_t* p) { return load_be32(p); }
  static word big_sigma0(word x) { return sha256_big_sigma0(x); }
  static word big_sigma1(word x) { return sha256_big_sigma1(x); }
  static word small_sigma0(word x) { return sha256_small_sigma0(x); }
  static word small_sigma1(word x) { return sha256_small_sigma1(x); }
};

struct sha512_operations {
  using word = uint64_t;
  static constexpr int rounds = 80;
  static constexpr const uint64_t* k = k512;
  static word load(const uint8_t* p) { return load_be64(p); }
  static word big_sigma0(word x) { return sha512_big_sigma0(x); }
  static word big_sigma1(word x) { return sha512_big_sigma1(x); }
  static word small_sigma0(word x) { return sha512_small_sigma0(x); }
  static word small_sigma1(word x) { return sha512_small_sigma1(x); }
};

#define SHA2_LOAD(j) (w[j] = O::load(p + sizeof(word) * (j)))
#define SHA2_SCHED(j) \
  (w[j] += O::small_sigma1(w[((j) + 14) & 15]) + w[((j) + 9) & 15] + O::small_sigma0(w[((j) + 1) & 15]))

template <class O>
inline void sha2_compress(typename O::word* state, const uint8_t* p, size_t count) noexcept {
  using word = typename O::word;
  word w[16];
  for (; count > 0; --count, p += 16 * sizeof(word)) {
    word a = state[0], b = state[1], c = state[2], d = state[3];
    word e = state[4], f = state[5], g = state[6], h = state[7];
    word x, y = b ^ c;
    SHA2_R16(O::big_sigma0, O::big_sigma1, O::k, 0, SHA2_LOAD);
#pragma GCC unroll 4
    for (int i = 16; i < O::rounds; i += 16) {
      SHA2_R16(O::big_sigma0, O::big_sigma1, O::k, i, SHA2_SCHED);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
  kivo::secure_wipe(w, sizeof(w));
}

}  // namespace

void sha256_compress::compress(uint32_t* state, const uint8_t* p, size_t count) noexcept {
  if (cpu::usable(sha_features)) return kivo::hidden::hw::sha256_compress(state, p, count);
  sha2_compress<sha256_operations>(state, p, count);
}

void sha512_compress::compress(uint64_t* state, const uint8_t* p, size_t count) noexcept {
  sha2_compress<sha512_operations>(state, p, count);
}

template class block_computer<sha1_traits>;
template class block_computer<sha224_traits>;
template class block_computer<sha256_traits>;
template class block_computer<sha384_traits>;
template class block_computer<sha512_traits>;
template class block_computer<sha512_256_traits>;

}  // namespace kivo::hash::hidden
