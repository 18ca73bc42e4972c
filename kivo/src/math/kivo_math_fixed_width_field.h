#pragma once
// The prime field GF(m) on fixed-width Montgomery arithmetic: elements are
// N 64-bit digits (least significant first) holding x R mod m, R = 2^(64 N),
// for an odd prime modulus of at most 64 N bits. Every operation runs the
// same instructions and touches the same memory whatever the values:
// carries and the final subtraction are handled by masks, inversion is by
// Fermat's little theorem, table reads touch every entry. Only the modulus
// and the widths of the given integers are public.
//
// The class offers the same operations on unbounded integers as
// unbounded_field_fp (so both stand behind one interface) and, for the
// point group, the Montgomery-form core on digit arrays.
#include <cstdint>

#include "kivo_math_unbounded_unsigned_integer.h"

namespace kivo::math::fixed_width {

using u64 = uint64_t;
using u128 = unsigned __int128;

// The digit count serving a modulus of `bits` bits: 4, 6, 8 or 9; 0 for
// wider moduli.
int32_t digits_for_bits(int32_t bits);

// Carry chains: the processor's add-with-carry where the compiler offers
// it, else 128-bit sums.
inline unsigned char add_carry(unsigned char c, u64 a, u64 b, u64& out) {
#if defined(__x86_64__)
  unsigned long long o;
  c = __builtin_ia32_addcarryx_u64(c, a, b, &o);
  out = o;
  return c;
#else
  const u128 s = static_cast<u128>(a) + b + c;
  out = static_cast<u64>(s);
  return static_cast<unsigned char>(s >> 64);
#endif
}
inline unsigned char subtract_borrow(unsigned char c, u64 a, u64 b, u64& out) {
#if defined(__x86_64__)
  unsigned long long o;
#if defined(__clang__)
  c = __builtin_ia32_subborrow_u64(c, a, b, &o);
#else
  c = __builtin_ia32_sbb_u64(c, a, b, &o);
#endif
  out = o;
  return c;
#else
  const u128 s = static_cast<u128>(a) - b - c;
  out = static_cast<u64>(s);
  return static_cast<unsigned char>((s >> 64) & 1);
#endif
}

// All ones when x is zero, else zero.
inline u64 zero_mask(u64 x) { return ((x | (0 - x)) >> 63) - 1; }

// Bit i of a limb view (most significant limb first), 0 beyond its width.
inline uint32_t bit_of(unbounded_unsigned_integer::view v, int32_t i) {
  const int32_t limb = v.count() - 1 - i / 32;
  return limb >= 0 ? (v[limb] >> (i % 32)) & 1u : 0;
}

// The 4-bit window w of a limb view.
inline uint32_t window_of(unbounded_unsigned_integer::view k, int32_t w) {
  uint32_t digit = 0;
  for (int s = 3; s >= 0; --s) digit = (digit << 1) | bit_of(k, 4 * w + s);
  return digit;
}

template <int N>
class montgomery_field {
 public:
  using integer = unbounded_unsigned_integer;
  using view = integer::view;
  using element = u64[N];

  montgomery_field() = default;
  // The modulus must be odd, above 2 and at most 64 N bits wide (see
  // digits_for_bits).
  explicit montgomery_field(const integer& modulus);

  const integer& modulus() const { return modulus_; }
  integer& modulus_storage() { return modulus_; }

  // ---- the unbounded-integer operations (values are plain, not Montgomery)
  bool is_element(view y) const;
  bool is_nonzero_element(view y) const;
  integer& reduce(integer& x) const;
  integer& add(integer& x, view y) const;
  integer& subtract(integer& x, view y) const;
  integer& negate(integer& x) const;
  integer& multiply(integer& x, view y) const;
  integer& square(integer& x) const { return multiply(x, x.limbs()); }
  integer& invert(integer& x) const;
  integer& divide(integer& x, view y) const;
  integer& power(integer& x, view e) const;
  integer& random_nonzero_element(integer& x) const;

  // ---- the digit core ---------------------------------------------------
  // Plain digits of an integer that fits 64 N bits: false (and out zero)
  // when a limb lies beyond; the check looks at every limb.
  static bool load(u64* out, view x);
  // x becomes the plain value of the digits, at the modulus's significant
  // limb count.
  void store(integer& x, const u64* a) const;
  // Montgomery form of a plain value below the modulus, and back.
  void to_montgomery(u64* r, const u64* a) const { multiply(r, a, r2_); }
  void from_montgomery(u64* r, const u64* a) const;
  const u64* one() const { return one_; }

  void multiply(u64* r, const u64* a, const u64* b) const;
  void square(u64* r, const u64* a) const { multiply(r, a, a); }
  void add(u64* r, const u64* a, const u64* b) const;
  void subtract(u64* r, const u64* a, const u64* b) const;
  // r = a^e for a public or secret exponent of any width (4-bit window,
  // every table entry read each time).
  void power(u64* r, const u64* a, view e) const;
  // r = a^(m - 2): the inverse, 0 for 0.
  void invert(u64* r, const u64* a) const;
  // All ones when the element is zero.
  static u64 is_zero_mask(const u64* a);

  // r = mask ? a : r, by masks.
  static void select(u64* r, const u64* a, u64 mask) {
    for (int i = 0; i < N; ++i) r[i] ^= (r[i] ^ a[i]) & mask;
  }

 private:
  integer modulus_;
  u64 m_[N] = {};
  u64 m0_ = 0;  // -m^-1 mod 2^64
  u64 r2_[N] = {};
  u64 one_[N] = {};
  u64 m_minus_2_[N] = {};
  int32_t limbs_ = 0;  // significant 32-bit limbs of the modulus
};

// The core is inline: the point formulas call it a few thousand times per
// scalar multiplication.
template <int N>
inline void montgomery_field<N>::multiply(u64* r, const u64* a, const u64* b) const {
  // Coarsely integrated operand scanning; t stays below 2m.
  u64 t[N + 2] = {};
#pragma GCC unroll 9
  for (int i = 0; i < N; ++i) {
    u64 c = 0;
    const u64 bi = b[i];
#pragma GCC unroll 9
    for (int j = 0; j < N; ++j) {
      const u128 s = static_cast<u128>(a[j]) * bi + t[j] + c;
      t[j] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    u128 s = static_cast<u128>(t[N]) + c;
    t[N] = static_cast<u64>(s);
    t[N + 1] = static_cast<u64>(s >> 64);
    const u64 q = t[0] * m0_;
    s = static_cast<u128>(q) * m_[0] + t[0];
    c = static_cast<u64>(s >> 64);
#pragma GCC unroll 9
    for (int j = 1; j < N; ++j) {
      s = static_cast<u128>(q) * m_[j] + t[j] + c;
      t[j - 1] = static_cast<u64>(s);
      c = static_cast<u64>(s >> 64);
    }
    s = static_cast<u128>(t[N]) + c;
    t[N - 1] = static_cast<u64>(s);
    t[N] = t[N + 1] + static_cast<u64>(s >> 64);
  }
  u64 d[N];
  u64 borrow = 0;
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) {
    const u128 s = static_cast<u128>(t[j]) - m_[j] - borrow;
    d[j] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  // Negative (t below m): keep t.
  const u64 keep = static_cast<u64>((static_cast<u128>(t[N]) - borrow) >> 64);
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

template <int N>
inline void montgomery_field<N>::add(u64* r, const u64* a, const u64* b) const {
  u64 s[N], d[N];
  unsigned char carry = 0, borrow = 0;
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) carry = add_carry(carry, a[j], b[j], s[j]);
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) borrow = subtract_borrow(borrow, s[j], m_[j], d[j]);
  // Keep the sum when subtracting m went below zero (borrow beyond carry).
  const u64 keep = 0 - static_cast<u64>(borrow & (carry ^ 1));
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) r[j] = (s[j] & keep) | (d[j] & ~keep);
}

template <int N>
inline void montgomery_field<N>::subtract(u64* r, const u64* a, const u64* b) const {
  u64 d[N];
  unsigned char borrow = 0, carry = 0;
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) borrow = subtract_borrow(borrow, a[j], b[j], d[j]);
  const u64 mask = 0 - static_cast<u64>(borrow);
#pragma GCC unroll 9
  for (int j = 0; j < N; ++j) carry = add_carry(carry, d[j], m_[j] & mask, r[j]);
}

extern template class montgomery_field<4>;
extern template class montgomery_field<6>;
extern template class montgomery_field<8>;
extern template class montgomery_field<9>;

}  // namespace kivo::math::fixed_width
