#include "kivo_math_montgomery.h"

#include <cstring>

#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_memory.h"

namespace kivo::math {

namespace {

using limb = montgomery::limb;
using u128 = unsigned __int128;

// Big-endian bytes into n little-endian 64-bit limbs (the value must fit).
void load_limbs(limb* out, int32_t n, array_const_ref<uint8_t> bytes) {
  std::memset(out, 0, sizeof(limb) * size_t(n));
  int32_t k = 0;
  for (int32_t i = bytes.count() - 1; i >= 0 && k < n * 8; --i, ++k) out[k / 8] |= limb(bytes[i]) << (8 * (k % 8));
}

// t[0 .. n) += a[0 .. n) * w; returns the carry out of t[n - 1].
inline limb mul_add_row(limb* t, const limb* a, int32_t n, limb w) {
  limb carry = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  // The compiler's 128-bit arithmetic zeroes registers to add carries; the
  // instructions below add them straight from the flags, and add the word of
  // t before the carry so that only two additions wait for the previous limb.
#pragma GCC unroll 4
  for (int32_t j = 0; j < n; ++j) {
    limb low = a[j], high;
    __asm__(
        "mulq %[w]\n\t"
        "addq %[t], %%rax\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %[c], %%rax\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rax, %[t]"
        : "+&a"(low), "=&d"(high), [t] "+m"(t[j])
        : [w] "r"(w), [c] "r"(carry)
        : "cc");
    carry = high;
  }
#else
  for (int32_t j = 0; j < n; ++j) {
    const u128 p = u128(a[j]) * w + t[j] + carry;
    t[j] = limb(p);
    carry = limb(p >> 64);
  }
#endif
  return carry;
}

// Wipes a stack or heap block of limbs when the scope ends.
struct wiped {
  array<limb> limbs;
  explicit wiped(int32_t n) { limbs.resize(n); }
  limb* data() { return limbs.data(); }
};

}  // namespace

bool montgomery::init(array_const_ref<uint8_t> modulus) {
  int32_t skip = 0;
  while (skip < modulus.count() && modulus[skip] == 0) ++skip;
  const array_const_ref<uint8_t> m = modulus.skip(skip);
  if (m.empty() || (m[m.count() - 1] & 1) == 0) return false;
  bytes_ = m.count();
  n_ = (m.count() + 7) / 8;
  m_.clear();
  m_.resize(n_);
  load_limbs(m_.data(), n_, m);
  m_bytes_.assign(m);
  // -m^-1 mod 2^64 by Newton's iteration.
  limb inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m_[0] * inv;
  m0inv_ = ~inv + 1;
  // R^2 mod m, with R = 2^(64 n), through one long division.
  unbounded_unsigned_integer r2(2 * n_ * 2 + 1), divisor(n_ * 2);
  r2.limbs()[0] = 1;
  unbounded_unsigned_integer::from_bytes(divisor.limbs(), m);
  r2.divide_by(divisor.limbs());
  array<uint8_t> bytes;
  bytes.resize(n_ * 8);
  unbounded_unsigned_integer::to_bytes(bytes.mut(), divisor.limbs());
  r2_.clear();
  r2_.resize(n_);
  load_limbs(r2_.data(), n_, bytes.ref());
  one_.clear();
  one_.resize(n_);
  one_[0] = 1;
  to_montgomery(one_.data());
  return true;
}

void montgomery::from_bytes(array<limb>& x, array_const_ref<uint8_t> v) const {
  x.clear();
  x.resize(n_);
  int32_t skip = 0;
  while (skip < v.count() && v[skip] == 0) ++skip;
  v = v.skip(skip);
  if (v.count() < bytes_ || (v.count() == bytes_ && std::memcmp(v.data(), m_bytes_.data(), size_t(bytes_)) < 0)) {
    load_limbs(x.data(), n_, v);  // already below the modulus
    return;
  }
  // Reduce through a long division.
  const int32_t vl = (v.count() + 3) / 4 + 1;
  unbounded_unsigned_integer value(vl), divisor(n_ * 2);
  unbounded_unsigned_integer::from_bytes(value.limbs(), v);
  unbounded_unsigned_integer::from_bytes(divisor.limbs(), m_bytes_.ref());
  value.divide_by(divisor.limbs());
  array<uint8_t> bytes;
  bytes.resize(n_ * 8);
  unbounded_unsigned_integer::to_bytes(bytes.mut(), divisor.limbs());
  load_limbs(x.data(), n_, bytes.ref());
}

bool montgomery::reduce_wide(array<limb>& x, array_const_ref<uint8_t> v) const {
  x.clear();
  x.resize(n_);
  // Only bytes beyond the width are looked at one by one; their count is
  // public.
  uint8_t beyond = 0;
  for (int32_t i = 0; i < v.count() - 16 * n_; ++i) beyond |= v[i];
  if (beyond != 0) return false;
  wiped t(2 * n_ + 1);
  load_limbs(t.data(), 2 * n_, v);
  t.data()[2 * n_] = 0;
  reduce_product(x.data(), t.data());        // v R^-1
  multiply(x.data(), x.data(), r2_.data());  // v R^-1 R^2 R^-1 = v
  return true;
}

namespace {

bool is_zero_limbs(const limb* a, int32_t n) {
  limb any = 0;
  for (int32_t i = 0; i < n; ++i) any |= a[i];
  return any == 0;
}

// a >= b over n limbs.
bool at_least(const limb* a, const limb* b, int32_t n) {
  for (int32_t i = n - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

void subtract_in_place(limb* a, const limb* b, int32_t n) {
  limb borrow = 0;
  for (int32_t i = 0; i < n; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = limb(d);
    borrow = limb(d >> 64) & 1;
  }
}

// a := a - b mod m, for a and b below m.
void subtract_mod(limb* a, const limb* b, const limb* m, int32_t n) {
  limb borrow = 0;
  for (int32_t i = 0; i < n; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    a[i] = limb(d);
    borrow = limb(d >> 64) & 1;
  }
  if (borrow) {
    limb carry = 0;
    for (int32_t i = 0; i < n; ++i) {
      const u128 s = u128(a[i]) + m[i] + carry;
      a[i] = limb(s);
      carry = limb(s >> 64);
    }
  }
}

void shift_right(limb* a, int32_t n, int bits) {
  for (int32_t i = 0; i < n - 1; ++i) a[i] = (a[i] >> bits) | (a[i + 1] << (64 - bits));
  a[n - 1] >>= bits;
}

// x := x / 2^z mod m for x below m and z from 1 to 63 (m odd, minv =
// -m^-1 mod 2^64): x + q m with the low z bits cancelled, z bits right,
// less m once if needed.
void divide_by_power_of_two(limb* x, const limb* m, int32_t n, limb minv, int z) {
  const limb q = (x[0] * minv) & ((limb(1) << z) - 1);
  const limb top = mul_add_row(x, m, n, q);
  shift_right(x, n, z);
  x[n - 1] |= top << (64 - z);
  // The sum's bit beyond the width (possible for m close to 2^(64 n)):
  // the value is then above m, and the subtraction wraps back into range.
  const limb beyond = top >> z;
  if (beyond != 0 || at_least(x, m, n)) subtract_in_place(x, m, n);
}

}  // namespace

bool montgomery::invert_variable_time(array<limb>& x) const {
  const int32_t n = n_;
  const limb* m = m_.data();
  wiped u(n), v(n), x1(n), x2(n);
  std::memcpy(u.data(), x.data(), sizeof(limb) * size_t(n));
  std::memcpy(v.data(), m, sizeof(limb) * size_t(n));
  x1.data()[0] = 1;
  // x1 a = u and x2 a = v (mod m) throughout; v stays odd.
  while (!is_zero_limbs(u.data(), n)) {
    while ((u.data()[0] & 1) == 0) {
      const int z = u.data()[0] == 0 ? 63 : __builtin_ctzll(u.data()[0]);
      shift_right(u.data(), n, z);
      divide_by_power_of_two(x1.data(), m, n, m0inv_, z);
    }
    if (at_least(u.data(), v.data(), n)) {
      subtract_in_place(u.data(), v.data(), n);
      subtract_mod(x1.data(), x2.data(), m, n);
    } else {
      subtract_in_place(v.data(), u.data(), n);
      subtract_mod(x2.data(), x1.data(), m, n);
      // v - u is even: move the factor 2 over to u's side by swapping.
      u.limbs.swap(v.limbs);
      x1.limbs.swap(x2.limbs);
    }
  }
  // gcd = v.
  const bool one = v.data()[0] == 1 && is_zero_limbs(v.data() + 1, n - 1);
  if (one) std::memcpy(x.data(), x2.data(), sizeof(limb) * size_t(n));
  else std::memset(x.data(), 0, sizeof(limb) * size_t(n));
  return one;
}

void montgomery::to_bytes(array_ref<uint8_t> out, const array<limb>& x) const {
  const int32_t total = out.count();
  for (int32_t k = 0; k < total; ++k) {
    const int32_t li = k / 8;
    out[total - 1 - k] = li < x.size() ? uint8_t(x[li] >> (8 * (k % 8))) : 0;
  }
}

void montgomery::reduce_final(limb* r, const limb* t) const {
  // t has n + 1 limbs and is below 2m: subtract m when t >= m, without a
  // branch on the value.
  limb s[128 + 1];
  limb* d = n_ <= 128 ? s : static_cast<limb*>(kivo::hidden::allocate(sizeof(limb) * size_t(n_)));
  limb borrow = 0;
  for (int32_t j = 0; j < n_; ++j) {
    const u128 diff = u128(t[j]) - m_[j] - borrow;
    d[j] = limb(diff);
    borrow = limb(diff >> 64) & 1;
  }
  // Keep t when it was below m: the subtraction borrowed and no top limb.
  const limb keep = limb(0) - (borrow & (t[n_] ^ 1) & 1);
  for (int32_t j = 0; j < n_; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
  secure_wipe(d, sizeof(limb) * size_t(n_));
  if (d != s) kivo::hidden::wipe_and_free(d, sizeof(limb) * size_t(n_));
}

void montgomery::multiply(limb* r, const limb* a, const limb* b) const {
  const int32_t n = n_;
  limb small[2 * 64 + 1];
  limb* t = n <= 64 ? small : static_cast<limb*>(kivo::hidden::allocate(sizeof(limb) * size_t(2 * n + 1)));
  std::memset(t, 0, sizeof(limb) * size_t(2 * n + 1));
  for (int32_t i = 0; i < n; ++i) t[i + n] = mul_add_row(t + i, a, n, b[i]);
  reduce_product(r, t);
  secure_wipe(t, sizeof(limb) * size_t(2 * n + 1));
  if (t != small) kivo::hidden::wipe_and_free(t, sizeof(limb) * size_t(2 * n + 1));
}

void montgomery::reduce_product(limb* r, limb* t) const {
  const int32_t n = n_;
  const limb* m = m_.data();
  limb extra = 0;
  for (int32_t i = 0; i < n; ++i) {
    const limb c = mul_add_row(t + i, m, n, t[i] * m0inv_);
    const u128 s = u128(t[i + n]) + c + extra;
    t[i + n] = limb(s);
    extra = limb(s >> 64);
  }
  // The result t[n .. 2n) with `extra` on top is below 2m.
  t[2 * n] = extra;
  reduce_final(r, t + n);
}

void montgomery::square(limb* r, const limb* a) const {
  const int32_t n = n_;
  limb small[2 * 64 + 1];
  limb* t = n <= 64 ? small : static_cast<limb*>(kivo::hidden::allocate(sizeof(limb) * size_t(2 * n + 1)));
  std::memset(t, 0, sizeof(limb) * size_t(2 * n + 1));
  // The products a[i] a[j] with i < j, then doubled, then the squares.
  for (int32_t i = 0; i < n; ++i) t[i + n] = mul_add_row(t + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  limb shifted = 0;
  for (int32_t k = 0; k < 2 * n; ++k) {
    const limb v = t[k];
    t[k] = (v << 1) | shifted;
    shifted = v >> 63;
  }
  limb c = 0;
  for (int32_t i = 0; i < n; ++i) {
    const u128 p = u128(a[i]) * a[i];
    u128 s = u128(t[2 * i]) + limb(p) + c;
    t[2 * i] = limb(s);
    s = u128(t[2 * i + 1]) + limb(p >> 64) + limb(s >> 64);
    t[2 * i + 1] = limb(s);
    c = limb(s >> 64);
  }
  reduce_product(r, t);
  secure_wipe(t, sizeof(limb) * size_t(2 * n + 1));
  if (t != small) kivo::hidden::wipe_and_free(t, sizeof(limb) * size_t(2 * n + 1));
}

void montgomery::to_montgomery(limb* x) const { multiply(x, x, r2_.data()); }

void montgomery::from_montgomery(limb* x) const {
  wiped t(2 * n_ + 1);
  std::memcpy(t.data(), x, sizeof(limb) * size_t(n_));
  reduce_product(x, t.data());
}

void montgomery::power(array<limb>& x, array_const_ref<uint8_t> exponent, bool secret) const {
  const int32_t n = n_;
  int32_t skip = 0;
  while (skip < exponent.count() && exponent[skip] == 0) ++skip;
  exponent = exponent.skip(skip);
  const int32_t bits = exponent.count() * 8;
  auto bit = [&](int32_t i) -> uint32_t {  // bit i counted from the least significant
    return (exponent[exponent.count() - 1 - i / 8] >> (i % 8)) & 1;
  };
  if (bits == 0) {
    std::memset(x.data(), 0, sizeof(limb) * size_t(n));
    x[0] = 1;
    if (n == 1 && m_[0] == 1) x[0] = 0;
    return;
  }
  to_montgomery(x.data());
  if (!secret && bits <= 64) {
    // Short public exponents (65537, 3): left-to-right square and multiply.
    wiped base(n);
    std::memcpy(base.data(), x.data(), sizeof(limb) * size_t(n));
    int32_t top = bits - 1;
    while (top > 0 && !bit(top)) --top;
    for (int32_t i = top - 1; i >= 0; --i) {
      square(x.data(), x.data());
      if (bit(i)) multiply(x.data(), x.data(), base.data());
    }
    from_montgomery(x.data());
    return;
  }
  // Fixed windows of w bits, the table holding x^0 .. x^(2^w - 1).
  const int w = bits > 512 ? 5 : bits > 128 ? 4 : 3;
  const int32_t entries = 1 << w;
  wiped table(entries * n);
  limb* tab = table.data();
  std::memcpy(tab, one_.data(), sizeof(limb) * size_t(n));
  std::memcpy(tab + n, x.data(), sizeof(limb) * size_t(n));
  for (int32_t k = 2; k < entries; ++k) multiply(tab + k * n, tab + (k - 1) * n, tab + n);
  wiped pick(n);
  const int32_t windows = (bits + w - 1) / w;
  std::memcpy(x.data(), one_.data(), sizeof(limb) * size_t(n));
  for (int32_t wi = windows - 1; wi >= 0; --wi) {
    if (wi != windows - 1)
      for (int s = 0; s < w; ++s) square(x.data(), x.data());
    uint32_t index = 0;
    for (int s = w - 1; s >= 0; --s) {
      const int32_t b = wi * w + s;
      index = (index << 1) | (b < bits ? bit(b) : 0);
    }
    if (secret) {
      // Read every entry so that the access pattern is the same for all indices.
      limb* p = pick.data();
      std::memset(p, 0, sizeof(limb) * size_t(n));
      for (int32_t k = 0; k < entries; ++k) {
        const limb mask = limb(0) - limb(uint32_t(k) == index);
        const limb* e = tab + k * n;
        for (int32_t j = 0; j < n; ++j) p[j] |= e[j] & mask;
      }
      multiply(x.data(), x.data(), p);
    } else if (index) {
      multiply(x.data(), x.data(), tab + index * n);
    }
  }
  from_montgomery(x.data());
}

}  // namespace kivo::math
