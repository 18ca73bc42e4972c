#include "kivo_hash_bytewise.h"

#include <cstring>

#include "kivo_bytes.h"

namespace kivo::hash::hidden {

using kivo::hidden::load_le32;
using kivo::hidden::rotl32;

void md4_traits::compress(uint32_t* state, const uint8_t* p) noexcept {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(p + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
  auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
  auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
  static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
  static constexpr int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  // Each step updates one of a, b, c, d in turn; rotate the roles.
  uint32_t* v[4] = {&a, &d, &c, &b};
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *v[i & 3];
    uint32_t &u = *v[(i + 3) & 3], &w = *v[(i + 2) & 3], &y = *v[(i + 1) & 3];
    t = rotl32(t + f(u, w, y) + x[i], s1[i & 3]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *v[i & 3];
    uint32_t &u = *v[(i + 3) & 3], &w = *v[(i + 2) & 3], &y = *v[(i + 1) & 3];
    t = rotl32(t + g(u, w, y) + x[order2[i]] + 0x5A827999, s2[i & 3]);
  }
  for (int i = 0; i < 16; ++i) {
    uint32_t& t = *v[i & 3];
    uint32_t &u = *v[(i + 3) & 3], &w = *v[(i + 2) & 3], &y = *v[(i + 1) & 3];
    t = rotl32(t + h(u, w, y) + x[order3[i]] + 0x6ED9EBA1, s3[i & 3]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  kivo::secure_wipe(x, sizeof(x));
}

}  // namespace kivo::hash::hidden
