#include "kivo_math_modp.h"

#include <cstring>

#include "kivo_memory.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"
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

int32_t significant(const u32* p, int32_t n) {
  int32_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return n - i;
}

// out[0 .. 2n) = a[0 .. n) * b[0 .. n), all most significant limb first.
void multiply_limbs(u32* out, const u32* a, const u32* b, int32_t n) {
  std::memset(out, 0, sizeof(u32) * static_cast<size_t>(2 * n));
  for (int32_t i = n - 1; i >= 0; --i) {
    const u64 ai = a[i];
    if (ai == 0) continue;
    u64 carry = 0;
    for (int32_t j = n - 1; j >= 0; --j) {
      const u64 t = ai * b[j] + out[i + j + 1] + carry;
      out[i + j + 1] = static_cast<u32>(t);
      carry = t >> 32;
    }
    out[i] = static_cast<u32>(carry);
  }
}

// out[0 .. 2n) = a^2: every cross product once, then doubled, then the
// squares of the limbs added.
void square_limbs(u32* out, const u32* a, int32_t n) {
  std::memset(out, 0, sizeof(u32) * static_cast<size_t>(2 * n));
  for (int32_t i = n - 1; i > 0; --i) {
    const u64 ai = a[i];
    if (ai == 0) continue;
    u64 carry = 0;
    for (int32_t j = i - 1; j >= 0; --j) {
      const u64 t = ai * a[j] + out[i + j + 1] + carry;
      out[i + j + 1] = static_cast<u32>(t);
      carry = t >> 32;
    }
    out[i] = static_cast<u32>(carry);
  }
  u32 top = 0;
  for (int32_t k = 2 * n - 1; k >= 0; --k) {
    const u32 w = out[k];
    out[k] = (w << 1) | top;
    top = w >> 31;
  }
  u64 carry = 0;
  for (int32_t i = n - 1; i >= 0; --i) {
    const u64 sq = static_cast<u64>(a[i]) * a[i];
    u64 t = static_cast<u64>(out[2 * i + 1]) + static_cast<u32>(sq) + carry;
    out[2 * i + 1] = static_cast<u32>(t);
    t = static_cast<u64>(out[2 * i]) + (sq >> 32) + (t >> 32);
    out[2 * i] = static_cast<u32>(t);
    carry = t >> 32;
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
  const int32_t n = significant(divisor.data(), divisor.count());
  if (uui::divide_trivial(x, divisor, n)) return;
  const int32_t m = significant(x.data(), L);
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
  constexpr int32_t n = prime_limbs;
  constexpr int32_t W = product_limbs;
  u32 R[W], B[W], M[W], T[W], Q[W];
  wipe_on_exit wipe;
  wipe.add(R, sizeof R);
  wipe.add(B, sizeof B);
  wipe.add(T, sizeof T);
  wipe.add(Q, sizeof Q);
  std::memset(R, 0, sizeof R);
  R[W - 1] = 1;
  uui::copy_limbs(uui::view(B, W), uui::view(const_cast<u32*>(base.limbs), element_limbs));
  uui::copy_limbs(uui::view(M, W), uui::view(const_cast<u32*>(prime_element.limbs), element_limbs));
  u32 wide[W + 1], quotient[W];
  wipe.add(wide, sizeof wide);
  wipe.add(quotient, sizeof quotient);

  // B may still be above the prime before its first reduction, so the
  // square and product run over the low n limbs only after it is reduced:
  // an unreduced base is reduced once here.
  if (uui::compare(uui::view(B, W), uui::view(M, W)) >= 0) {
    std::memcpy(T, B, sizeof T);
    std::memcpy(B, M, sizeof B);
    hidden::fixed_divide_by(uui::view(T, W), uui::view(B, W), wide, quotient);
  }

  const int32_t e_count = exponent.count();
  const int32_t e_significant = significant(exponent.data(), e_count);
  int32_t pending = 0;
  for (int32_t li = e_count - 1; li >= e_count - e_significant; --li) {
    const u32 word = exponent[li];
    for (int32_t bit = 0; bit < 32; ++bit) {
      if (((word >> bit) & 1u) == 0) {
        ++pending;
        continue;
      }
      for (; pending > 0; --pending) {
        square_limbs(Q + 1, B + (W - n), n);
        Q[0] = 0;
        std::memcpy(T, Q, sizeof T);
        std::memcpy(B, M, sizeof B);
        hidden::fixed_divide_by(uui::view(T, W), uui::view(B, W), wide, quotient);
      }
      multiply_limbs(Q + 1, R + (W - n), B + (W - n), n);
      Q[0] = 0;
      std::memcpy(T, Q, sizeof T);
      std::memcpy(R, M, sizeof R);
      hidden::fixed_divide_by(uui::view(T, W), uui::view(R, W), wide, quotient);
      pending = 1;
    }
  }
  uui::copy_limbs(base.ref(), uui::view(R, W));
}

template <int32_t Bits>
bool group<Bits>::generate_key_pair(protocol::tls::server2::ephemeral_private_key& key, int32_t bits) {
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

int32_t generate_key_pair(protocol::tls::server2::ephemeral_private_key& key, int32_t bits) {
  if (group1536::generate_key_pair(key, bits)) return 0;
  if (group2048::generate_key_pair(key, bits)) return 0;
  if (group3072::generate_key_pair(key, bits)) return 0;
  if (group4096::generate_key_pair(key, bits)) return 0;
  return 4;
}

}  // namespace modp

}  // namespace kivo::math
