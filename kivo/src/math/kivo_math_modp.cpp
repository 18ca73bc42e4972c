#include "kivo_math_modp.h"

#include <cstring>

#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace kivo::math {

namespace {

using uui = unbounded_unsigned_integer;
using u32 = uint32_t;
using u64 = uint64_t;

// The RFC 3526 primes, most significant limb first.
const u32 modp1536_prime[48] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1,
    0x29024E08, 0x8A67CC74, 0x020BBEA6, 0x3B139B22, 0x514A0879, 0x8E3404DD,
    0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED,
    0xEE386BFB, 0x5A899FA5, 0xAE9F2411, 0x7C4B1FE6, 0x49286651, 0xECE45B3D,
    0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D,
    0x670C354E, 0x4ABC9804, 0xF1746C08, 0xCA237327, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 modp2048_prime[64] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1,
    0x29024E08, 0x8A67CC74, 0x020BBEA6, 0x3B139B22, 0x514A0879, 0x8E3404DD,
    0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED,
    0xEE386BFB, 0x5A899FA5, 0xAE9F2411, 0x7C4B1FE6, 0x49286651, 0xECE45B3D,
    0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D,
    0x670C354E, 0x4ABC9804, 0xF1746C08, 0xCA18217C, 0x32905E46, 0x2E36CE3B,
    0xE39E772C, 0x180E8603, 0x9B2783A2, 0xEC07A28F, 0xB5C55DF0, 0x6F4C52C9,
    0xDE2BCBF6, 0x95581718, 0x3995497C, 0xEA956AE5, 0x15D22618, 0x98FA0510,
    0x15728E5A, 0x8AACAA68, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 modp3072_prime[96] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1,
    0x29024E08, 0x8A67CC74, 0x020BBEA6, 0x3B139B22, 0x514A0879, 0x8E3404DD,
    0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED,
    0xEE386BFB, 0x5A899FA5, 0xAE9F2411, 0x7C4B1FE6, 0x49286651, 0xECE45B3D,
    0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D,
    0x670C354E, 0x4ABC9804, 0xF1746C08, 0xCA18217C, 0x32905E46, 0x2E36CE3B,
    0xE39E772C, 0x180E8603, 0x9B2783A2, 0xEC07A28F, 0xB5C55DF0, 0x6F4C52C9,
    0xDE2BCBF6, 0x95581718, 0x3995497C, 0xEA956AE5, 0x15D22618, 0x98FA0510,
    0x15728E5A, 0x8AAAC42D, 0xAD33170D, 0x04507A33, 0xA85521AB, 0xDF1CBA64,
    0xECFB8504, 0x58DBEF0A, 0x8AEA7157, 0x5D060C7D, 0xB3970F85, 0xA6E1E4C7,
    0xABF5AE8C, 0xDB0933D7, 0x1E8C94E0, 0x4A25619D, 0xCEE3D226, 0x1AD2EE6B,
    0xF12FFA06, 0xD98A0864, 0xD8760273, 0x3EC86A64, 0x521F2B18, 0x177B200C,
    0xBBE11757, 0x7A615D6C, 0x770988C0, 0xBAD946E2, 0x08E24FA0, 0x74E5AB31,
    0x43DB5BFC, 0xE0FD108E, 0x4B82D120, 0xA93AD2CA, 0xFFFFFFFF, 0xFFFFFFFF,
};
const u32 modp4096_prime[128] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xC90FDAA2, 0x2168C234, 0xC4C6628B, 0x80DC1CD1,
    0x29024E08, 0x8A67CC74, 0x020BBEA6, 0x3B139B22, 0x514A0879, 0x8E3404DD,
    0xEF9519B3, 0xCD3A431B, 0x302B0A6D, 0xF25F1437, 0x4FE1356D, 0x6D51C245,
    0xE485B576, 0x625E7EC6, 0xF44C42E9, 0xA637ED6B, 0x0BFF5CB6, 0xF406B7ED,
    0xEE386BFB, 0x5A899FA5, 0xAE9F2411, 0x7C4B1FE6, 0x49286651, 0xECE45B3D,
    0xC2007CB8, 0xA163BF05, 0x98DA4836, 0x1C55D39A, 0x69163FA8, 0xFD24CF5F,
    0x83655D23, 0xDCA3AD96, 0x1C62F356, 0x208552BB, 0x9ED52907, 0x7096966D,
    0x670C354E, 0x4ABC9804, 0xF1746C08, 0xCA18217C, 0x32905E46, 0x2E36CE3B,
    0xE39E772C, 0x180E8603, 0x9B2783A2, 0xEC07A28F, 0xB5C55DF0, 0x6F4C52C9,
    0xDE2BCBF6, 0x95581718, 0x3995497C, 0xEA956AE5, 0x15D22618, 0x98FA0510,
    0x15728E5A, 0x8AAAC42D, 0xAD33170D, 0x04507A33, 0xA85521AB, 0xDF1CBA64,
    0xECFB8504, 0x58DBEF0A, 0x8AEA7157, 0x5D060C7D, 0xB3970F85, 0xA6E1E4C7,
    0xABF5AE8C, 0xDB0933D7, 0x1E8C94E0, 0x4A25619D, 0xCEE3D226, 0x1AD2EE6B,
    0xF12FFA06, 0xD98A0864, 0xD8760273, 0x3EC86A64, 0x521F2B18, 0x177B200C,
    0xBBE11757, 0x7A615D6C, 0x770988C0, 0xBAD946E2, 0x08E24FA0, 0x74E5AB31,
    0x43DB5BFC, 0xE0FD108E, 0x4B82D120, 0xA9210801, 0x1A723C12, 0xA787E6D7,
    0x88719A10, 0xBDBA5B26, 0x99C32718, 0x6AF4E23C, 0x1A946834, 0xB6150BDA,
    0x2583E9CA, 0x2AD44CE8, 0xDBBBC2DB, 0x04DE8EF9, 0x2E8EFC14, 0x1FBECAA6,
    0x287C5947, 0x4E6BC05D, 0x99B2964F, 0xA090C3A2, 0x233BA186, 0x515BE7ED,
    0x1F612970, 0xCEE2D7AF, 0xB81BDD76, 0x2170481C, 0xD0069127, 0xD5B05AA9,
    0x93B4EA98, 0x8D8FDDC1, 0x86FFB7DC, 0x90A6C08F, 0x4DF435C9, 0x34063199,
    0xFFFFFFFF, 0xFFFFFFFF,
};

// The all-zero image that clearing copies over a number.
const u32 zero_limbs[257] = {};

int32_t modp_significant(const u32* p, int32_t n) {
  int32_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return n - i;
}

using u128 = unsigned __int128;

// Montgomery arithmetic on 64-bit digits, least significant first, for the
// powers: the prime p of n digits, R = 2^(64 n), and p' = -p^-1 mod 2^64.
constexpr int32_t max_digits = 64;

u64 negative_inverse(u64 p0) {
  // Newton's iteration doubles the correct low bits each step (p0 is odd).
  u64 inverse = p0;
  for (int i = 0; i < 6; ++i) inverse *= 2 - p0 * inverse;
  return 0 - inverse;
}

// r = a b / R mod p for a, b below p; r may be a or b.
void montgomery_multiply(u64* r, const u64* a, const u64* b, const u64* p, u64 p_inverse, int32_t n) {
  u64 t[max_digits + 2] = {};
  for (int32_t i = 0; i < n; ++i) {
    u64 carry = 0;
    const u128 bi = b[i];
    for (int32_t j = 0; j < n; ++j) {
      const u128 x = static_cast<u128>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<u64>(x);
      carry = static_cast<u64>(x >> 64);
    }
    u128 x = static_cast<u128>(t[n]) + carry;
    t[n] = static_cast<u64>(x);
    t[n + 1] = static_cast<u64>(x >> 64);
    const u64 m = t[0] * p_inverse;
    x = static_cast<u128>(m) * p[0] + t[0];
    carry = static_cast<u64>(x >> 64);
    for (int32_t j = 1; j < n; ++j) {
      x = static_cast<u128>(m) * p[j] + t[j] + carry;
      t[j - 1] = static_cast<u64>(x);
      carry = static_cast<u64>(x >> 64);
    }
    x = static_cast<u128>(t[n]) + carry;
    t[n - 1] = static_cast<u64>(x);
    t[n] = t[n + 1] + static_cast<u64>(x >> 64);
  }
  // t < 2p: subtract p once when t >= p, choosing without a branch.
  u64 d[max_digits];
  u64 borrow = 0;
  for (int32_t j = 0; j < n; ++j) {
    const u128 x = static_cast<u128>(t[j]) - p[j] - borrow;
    d[j] = static_cast<u64>(x);
    borrow = static_cast<u64>(x >> 64) & 1;
  }
  // Keep t when it was below p (a borrow out of t[n]), else t - p.
  const u64 keep = 0 - static_cast<u64>(borrow > t[n]);
  for (int32_t j = 0; j < n; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
  secure_wipe(t, sizeof(u64) * static_cast<size_t>(n + 2));
  secure_wipe(d, sizeof(u64) * static_cast<size_t>(n));
}

// Limbs (most significant first, 2n of them at the end of the view) as n
// digits, and back.
void limbs_to_digits(u64* out, const u32* limbs, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<u64>(limbs[2 * n - 1 - 2 * i]) | (static_cast<u64>(limbs[2 * n - 2 - 2 * i]) << 32);
}
void digits_to_limbs(u32* limbs, const u64* digits, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    limbs[2 * n - 1 - 2 * i] = static_cast<u32>(digits[i]);
    limbs[2 * n - 2 - 2 * i] = static_cast<u32>(digits[i] >> 32);
  }
}

// Wipes the listed stack buffers when the scope ends, also on exceptions.
struct wipe_on_exit {
  void* p[6];
  size_t n[6];
  int count = 0;
  void add(void* q, size_t bytes) {
    p[count] = q;
    n[count++] = bytes;
  }
  ~wipe_on_exit() {
    for (int i = 0; i < count; ++i) secure_wipe(p[i], n[i]);
  }
};

template <int32_t Bits>
uui::view prime_table();
template <>
uui::view prime_table<1536>() {
  return uui::view(const_cast<u32*>(modp1536_prime), 48);
}
template <>
uui::view prime_table<2048>() {
  return uui::view(const_cast<u32*>(modp2048_prime), 64);
}
template <>
uui::view prime_table<3072>() {
  return uui::view(const_cast<u32*>(modp3072_prime), 96);
}
template <>
uui::view prime_table<4096>() {
  return uui::view(const_cast<u32*>(modp4096_prime), 128);
}

}  // namespace

namespace hidden {

void fixed_clear(uint32_t* limbs, int32_t count) noexcept {
  while (count > 0) {
    const int32_t n = count < 257 ? count : 257;
    std::memcpy(limbs, zero_limbs, sizeof(u32) * static_cast<size_t>(n));
    // The copy must not be dropped as a dead store before the release.
    asm volatile("" : : "r"(limbs) : "memory");
    limbs += n;
    count -= n;
  }
}

void fixed_divide_by(uui::view x, uui::view divisor, uint32_t* wide, uint32_t* quotient) {
  const int32_t L = x.count();
  const int32_t n = modp_significant(divisor.data(), divisor.count());
  if (uui::divide_trivial(x, divisor, n)) return;
  const int32_t m = modp_significant(x.data(), L);
  const int32_t k = m - n + 1;
  uui::view q(quotient, L);
  if (m < L) {
    uui::divide(x, divisor, q, m, n, k);
  } else {
    wide[0] = 0;
    std::memcpy(wide + 1, x.data(), sizeof(u32) * static_cast<size_t>(L));
    uui::divide(uui::view(wide, L + 1), divisor, q, m, n, k);
    secure_wipe(wide, sizeof(u32) * static_cast<size_t>(L + 1));
  }
  std::memcpy(x.data(), quotient, sizeof(u32) * static_cast<size_t>(L));
  secure_wipe(quotient, sizeof(u32) * static_cast<size_t>(L));
}

}  // namespace hidden

namespace modp {

template <int32_t Bits>
uui::view group<Bits>::prime() {
  return prime_table<Bits>();
}

template <int32_t Bits>
void group<Bits>::load_prime(element& p) {
  uui::copy_limbs(p.ref(), prime());
}

template <int32_t Bits>
void group<Bits>::power(const element& prime_element, element& base, uui::view exponent) {
  // Montgomery multiplication with a fixed window of four exponent bits:
  // four squarings and one multiplication by a table entry per window,
  // whatever the bits are; the table entry is read by a full scan.
  constexpr int32_t n = prime_limbs / 2;  // 64-bit digits
  constexpr int32_t W = product_limbs;
  static_assert(n <= max_digits, "prime too long");
  u32 T[W], B[W], M[W], wide[W + 1], quotient[W];
  u64 p[n], x[n], r2[n], table[16][n], acc[n], pick[n];
  wipe_on_exit wipe;
  wipe.add(T, sizeof T);
  wipe.add(B, sizeof B);
  wipe.add(x, sizeof x);
  wipe.add(table, sizeof table);
  wipe.add(acc, sizeof acc);
  wipe.add(pick, sizeof pick);

  // The base below the prime (one division when it is not), and
  // R^2 mod p = 2^(64 * 2n) mod p from the same division.
  uui::copy_limbs(uui::view(M, W), uui::view(const_cast<u32*>(prime_element.limbs), element_limbs));
  uui::copy_limbs(uui::view(B, W), uui::view(const_cast<u32*>(base.limbs), element_limbs));
  if (uui::compare(uui::view(B, W), uui::view(M, W)) >= 0) {
    std::memcpy(T, B, sizeof T);
    std::memcpy(B, M, sizeof B);
    hidden::fixed_divide_by(uui::view(T, W), uui::view(B, W), wide, quotient);
  }
  secure_wipe(wide, sizeof wide);
  secure_wipe(quotient, sizeof quotient);
  limbs_to_digits(p, M + (W - prime_limbs), n);
  limbs_to_digits(x, B + (W - prime_limbs), n);
  std::memset(T, 0, sizeof T);
  T[0] = 1;  // 2^(32 (W - 1)) = R^2
  std::memcpy(B, M, sizeof B);
  hidden::fixed_divide_by(uui::view(T, W), uui::view(B, W), wide, quotient);
  limbs_to_digits(r2, B + (W - prime_limbs), n);
  const u64 p_inverse = negative_inverse(p[0]);

  // table[i] = base^i in Montgomery form; table[0] = R mod p.
  u64 one[n] = {};
  one[0] = 1;
  montgomery_multiply(table[0], one, r2, p, p_inverse, n);
  montgomery_multiply(table[1], x, r2, p, p_inverse, n);
  for (int32_t i = 2; i < 16; ++i) montgomery_multiply(table[i], table[i - 1], table[1], p, p_inverse, n);

  std::memcpy(acc, table[0], sizeof acc);
  const int32_t bits = uui::bit_length(exponent);
  const int32_t count = exponent.count();
  const int32_t top = (bits + 3) / 4 * 4;
  for (int32_t position = top - 4; position >= 0; position -= 4) {
    uint32_t window = 0;
    for (int32_t k = 3; k >= 0; --k) {
      const int32_t bit = position + k;
      const u32 limb = exponent[count - 1 - bit / 32];
      window = (window << 1) | ((limb >> (bit % 32)) & 1u);
    }
    for (int32_t k = 0; k < 4; ++k) montgomery_multiply(acc, acc, acc, p, p_inverse, n);
    for (int32_t j = 0; j < n; ++j) pick[j] = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      const u64 mask = 0 - static_cast<u64>(i == window);
      for (int32_t j = 0; j < n; ++j) pick[j] |= table[i][j] & mask;
    }
    montgomery_multiply(acc, acc, pick, p, p_inverse, n);
  }
  // Out of Montgomery form: acc / R.
  montgomery_multiply(acc, acc, one, p, p_inverse, n);
  std::memset(T, 0, sizeof T);
  digits_to_limbs(T + (W - prime_limbs), acc, n);
  uui::copy_limbs(base.ref(), uui::view(T, W));
}

template <int32_t Bits>
bool group<Bits>::generate_key_pair(key_pair& key, int32_t bits) {
  if (bits > Bits) return false;
  element P, Pm1, Y;
  struct clear_all {
    element &a, &b, &c;
    u32 x[16];
    ~clear_all() {
      a.clear();
      b.clear();
      c.clear();
      secure_wipe(x, sizeof x);
    }
  } scope{P, Pm1, Y, {}};
  load_prime(P);
  std::memcpy(Pm1.limbs, P.limbs, sizeof P.limbs);
  uui::subtract_word(Pm1.ref(), 1);
  u32* x = scope.x;
  for (;;) {
    random::fortuna::generate(array_ref<uint8_t>(reinterpret_cast<uint8_t*>(x), 64));
    std::memset(Y.limbs, 0, sizeof Y.limbs);
    Y.limbs[element_limbs - 1] = 2;
    power(P, Y, uui::view(x, 16));
    const uui::view y = Y.ref();
    if (uui::bit_length(y) <= 1) continue;  // 0 or 1
    if (uui::compare(y, Pm1.ref()) >= 0) continue;
    break;
  }
  fixed_buffer p(prime_bytes);
  uui::to_bytes(p.ref(), P.ref());
  fixed_buffer g(1);
  g.data[0] = 2;
  fixed_buffer ys((uui::bit_length(Y.ref()) + 7) / 8);
  uui::to_bytes(ys.ref(), Y.ref());
  // A new guard starts plain with one user: protect and unprotect it once,
  // write the exponent, and protect it again to encipher it.
  protected_memory guard;
  guard.protect(array_ref<uint8_t>());
  guard.unprotect(array_ref<uint8_t>());
  fixed_buffer secret((uui::bit_length(uui::view(x, 16)) + 7) / 8);
  uui::to_bytes(secret.ref(), uui::view(x, 16));
  guard.protect(secret.ref());
  key.p = std::move(p);
  key.g = std::move(g);
  key.ys = std::move(ys);
  key.private_guard.swap(guard);
  key.private_exponent = std::move(secret);
  return true;
}

template <int32_t Bits>
bool group<Bits>::is_public_value(uui::view y) {
  element Pm1;
  load_prime(Pm1);
  uui::subtract_word(Pm1.ref(), 1);
  const bool inside = uui::bit_length(y) > 1 && uui::compare(y, Pm1.ref()) < 0;
  return inside;
}

template struct group<1536>;
template struct group<2048>;
template struct group<3072>;
template struct group<4096>;

int32_t generate_key_pair(key_pair& key, int32_t bits) {
  if (group1536::generate_key_pair(key, bits)) return 0;
  if (group2048::generate_key_pair(key, bits)) return 0;
  if (group3072::generate_key_pair(key, bits)) return 0;
  if (group4096::generate_key_pair(key, bits)) return 0;
  return 4;
}

}  // namespace modp

}  // namespace kivo::math
