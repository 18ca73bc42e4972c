#include "kivo_math_unbounded_field_fp.h"

#include <cstring>

#include "kivo_math_prime.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"

namespace kivo::math::hidden {

namespace {

using integer = unbounded_unsigned_integer;
using view = integer::view;
using u32 = uint32_t;
using u64 = uint64_t;

int32_t significant(view v) { return v.count() - integer::leading_zero_limbs(v); }

bool is_word(view v, u32 w) {
  const int32_t n = v.count();
  for (int32_t i = 0; i < n - 1; ++i)
    if (v[i] != 0) return false;
  return n > 0 && v[n - 1] == w;
}

// Moduli up to this many limbs multiply and reduce in stack buffers; larger
// ones take the integer's own multiply and reduce.
constexpr int32_t stack_limbs = 40;

using u128 = unsigned __int128;

// Limbs (32-bit, most significant first) as 64-bit digits, least
// significant first; returns the digit count (at least 1).
int32_t to_digits(u64* out, const u32* limbs, int32_t n) {
  int32_t d = 0;
  for (int32_t i = n - 1; i >= 0; i -= 2) {
    const u64 low = limbs[i];
    const u64 high = i > 0 ? limbs[i - 1] : 0;
    out[d++] = low | (high << 32);
  }
  if (d == 0) out[d++] = 0;
  return d;
}

// The low `n` limbs of a digit number, most significant limb first.
void from_digits(u32* out, int32_t n, const u64* digits, int32_t count) {
  for (int32_t i = 0; i < n; ++i) {
    const int32_t bit = 32 * i;
    const int32_t d = bit / 64;
    out[n - 1 - i] = d < count ? static_cast<u32>(digits[d] >> (bit % 64)) : 0;
  }
}

// out[0 .. an + bn) = a * b (schoolbook).
void multiply_digits(u64* out, const u64* a, int32_t an, const u64* b, int32_t bn) {
  for (int32_t i = 0; i < an + bn; ++i) out[i] = 0;
  for (int32_t i = 0; i < an; ++i) {
    u64 carry = 0;
    const u128 ai = a[i];
    for (int32_t j = 0; j < bn; ++j) {
      const u128 t = ai * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<u64>(t);
      carry = static_cast<u64>(t >> 64);
    }
    out[i + bn] = carry;
  }
}

// (high, low) / d and the remainder, for a normalised d.
inline void divide_two_digits(u128& q, u128& r, u64 high, u64 low, u64 d) {
#if defined(__x86_64__)
  if (high < d) {
    // The quotient fits one digit: the processor's own division.
    u64 quotient, remainder;
    asm("divq %4" : "=a"(quotient), "=d"(remainder) : "a"(low), "d"(high), "rm"(d) : "cc");
    q = quotient;
    r = remainder;
    return;
  }
#endif
  const u128 numerator = static_cast<u128>(high) << 64 | low;
  q = numerator / d;
  r = numerator % d;
}

int32_t significant_digits(const u64* d, int32_t n) {
  while (n > 0 && d[n - 1] == 0) --n;
  return n;
}

// r[0 .. vn) = u mod v (Knuth's algorithm D on 64-bit digits, remainder
// only). u has un digits; v is not zero. u is left changed.
void remainder_digits(u64* r, u64* u, int32_t un, const u64* v_in, int32_t vn) {
  for (int32_t i = 0; i < vn; ++i) r[i] = 0;
  const int32_t n = significant_digits(v_in, vn);
  int32_t m = significant_digits(u, un);
  if (n == 0) return;  // division by zero leaves 0
  if (n == 1) {
    u64 rem = 0;
    for (int32_t i = m - 1; i >= 0; --i) rem = static_cast<u64>((static_cast<u128>(rem) << 64 | u[i]) % v_in[0]);
    r[0] = rem;
    return;
  }
  if (m < n) {
    for (int32_t i = 0; i < m; ++i) r[i] = u[i];
    return;
  }
  // Normalise so that the divisor's top digit has its top bit set; the
  // dividend gets one more digit on top.
  u64 v[stack_limbs / 2 + 1];
  const int s = __builtin_clzll(v_in[n - 1]);
  for (int32_t i = n - 1; i > 0; --i) v[i] = s ? (v_in[i] << s) | (v_in[i - 1] >> (64 - s)) : v_in[i];
  v[0] = v_in[0] << s;
  u[m] = s ? u[m - 1] >> (64 - s) : 0;
  for (int32_t i = m - 1; i > 0; --i) u[i] = s ? (u[i] << s) | (u[i - 1] >> (64 - s)) : u[i];
  u[0] <<= s;
  const u64 top = v[n - 1], next = v[n - 2];
  for (int32_t j = m - n; j >= 0; --j) {
    // Estimate the quotient digit from the top two digits and correct it
    // (at most twice) with the third.
    u128 qhat, rhat;
    divide_two_digits(qhat, rhat, u[j + n], u[j + n - 1], top);
    while ((qhat >> 64) != 0 || qhat * next > ((rhat << 64) | u[j + n - 2])) {
      --qhat;
      rhat += top;
      if ((rhat >> 64) != 0) break;
    }
    // u[j .. j + n] -= qhat * v
    u64 borrow = 0, carry = 0;
    for (int32_t i = 0; i < n; ++i) {
      const u128 p = qhat * v[i] + carry;
      carry = static_cast<u64>(p >> 64);
      const u64 low = static_cast<u64>(p);
      const u64 t = u[i + j] - low - borrow;
      borrow = (u[i + j] < low) || (u[i + j] - low < borrow) ? 1 : 0;
      u[i + j] = t;
    }
    const u64 t = u[j + n] - carry - borrow;
    const bool negative = (u[j + n] < carry) || (u[j + n] - carry < borrow);
    u[j + n] = t;
    if (negative) {
      // The estimate was one too large: add the divisor back.
      u64 c = 0;
      for (int32_t i = 0; i < n; ++i) {
        const u128 sum = static_cast<u128>(u[i + j]) + v[i] + c;
        u[i + j] = static_cast<u64>(sum);
        c = static_cast<u64>(sum >> 64);
      }
      u[j + n] += c;
    }
  }
  // Undo the normalisation on the low n digits.
  for (int32_t i = 0; i < n; ++i) r[i] = s ? (u[i] >> s) | (i + 1 < n ? u[i + 1] << (64 - s) : (u[n] << (64 - s))) : u[i];
  secure_wipe(v, sizeof(u64) * static_cast<size_t>(n));
}

}  // namespace

bool unbounded_field_fp::is_element(view y) const { return integer::compare(y, modulus_.limbs()) < 0; }

bool unbounded_field_fp::is_nonzero_element(view y) const {
  return significant(y) > 0 && integer::compare(y, modulus_.limbs()) < 0;
}

integer& unbounded_field_fp::reduce(integer& x) const { return x.reduce(modulus_); }

integer& unbounded_field_fp::add(integer& x, view y) const {
  x.add(y);
  if (integer::compare(x.limbs(), modulus_.limbs()) >= 0) x.subtract(modulus_.limbs());
  return x;
}

integer& unbounded_field_fp::subtract(integer& x, view y) const {
  modulus_.subtract_mod(x, y);
  return x;
}

integer& unbounded_field_fp::negate(integer& x) const {
  if (x.is_zero()) return x;
  integer t(modulus_);
  t.subtract(x.limbs());
  x.assign(t.limbs());
  return x;
}

integer& unbounded_field_fp::multiply(integer& x, view y) const {
  const view m = modulus_.limbs();
  const int32_t mn = significant(m);
  const int32_t xn = significant(x.limbs());
  const int32_t yn = significant(y);
  if (mn > stack_limbs || xn > stack_limbs || yn > stack_limbs) {
    modulus_.multiply_mod(x, y);
    return x;
  }
  // The full product, then its remainder by long division, both on 64-bit
  // digits (half as many as the integer's 32-bit limbs) in stack buffers.
  constexpr int32_t digits = stack_limbs / 2 + 1;
  u64 a[digits], b[digits], v[digits], product[2 * digits + 1], remainder[digits];
  const int32_t an = to_digits(a, x.limbs().data() + (x.count() - xn), xn);
  const int32_t bn = to_digits(b, y.data() + (y.count() - yn), yn);
  const int32_t vn = to_digits(v, m.data() + (m.count() - mn), mn);
  multiply_digits(product, a, an, b, bn);
  remainder_digits(remainder, product, an + bn, v, vn);
  u32 out[stack_limbs + 1];
  from_digits(out, mn, remainder, vn);
  x.assign(view(out, mn));
  // Only the digits and limbs in use held anything.
  secure_wipe(a, sizeof(u64) * static_cast<size_t>(an));
  secure_wipe(b, sizeof(u64) * static_cast<size_t>(bn));
  secure_wipe(product, sizeof(u64) * static_cast<size_t>(an + bn + 1));
  secure_wipe(remainder, sizeof(u64) * static_cast<size_t>(vn));
  secure_wipe(out, sizeof(u32) * static_cast<size_t>(mn));
  return x;
}

integer& unbounded_field_fp::multiply_word(integer& x, uint32_t w) const {
  // The point formulas scale by 2, 3, 4 and 8: a few modular additions cost
  // far less than a product and its long division. x is a field element.
  if (w <= 16) {
    integer sum;
    for (int32_t bit = 4; bit >= 0; --bit) {
      add(sum, sum.limbs());  // the integer's add takes its own limbs safely
      if ((w >> bit) & 1u) add(sum, x.limbs());
    }
    x.swap(sum);
    return x;
  }
  // The same product and long division as multiply, with a one-limb factor.
  return multiply(x, view(&w, 1));
}

integer& unbounded_field_fp::square(integer& x) const { return multiply(x, x.limbs()); }

integer& unbounded_field_fp::invert(integer& x) const { return x.inverse_mod(modulus_.limbs()); }

integer& unbounded_field_fp::divide(integer& x, view y) const {
  integer t;
  t.assign(y);
  invert(t);
  return multiply(x, t.limbs());
}

integer& unbounded_field_fp::power(integer& x, view e) const {
  modulus_.power_mod(x, e);
  return x;
}

integer& unbounded_field_fp::random_nonzero_element(integer& x) const {
  // A modulus of 0 or 1 (possible only in explicit parameters from outside)
  // has no non-zero element: 0, instead of drawing for ever.
  if (integer::bit_length(modulus_.limbs()) <= 1) {
    x.assign_word(0);
    return x;
  }
  for (;;) {
    math::random::integer::draw_in_place(&kivo::random::fortuna::generate, x, modulus_);
    if (!x.is_zero() && integer::compare(x.limbs(), modulus_.limbs()) != 0) return x;
  }
}

bool unbounded_field_fp::load_below(integer& x, array_const_ref<uint8_t> bytes, view bound) {
  const int32_t need = (bytes.count() + 3) / 4;
  if (x.count() < need) x.reserve_discarding(need);
  const bool loaded = integer::from_bytes(x.limbs(), bytes);
  return loaded && integer::compare(x.limbs(), bound) < 0;
}

bool unbounded_field_fp::sqrt(integer& g) const {
  if (g.is_zero()) return true;
  const view p = modulus_.limbs();
  const u32 low = p[p.count() - 1];
  integer seven, thirteen, eight;
  seven.assign_word(7);
  thirteen.assign_word(13);
  eight.assign_word(8);
  const integer given(g);
  if ((low & 3) == 3 && integer::compare(p, seven.limbs()) >= 0) {
    // z = g^((p + 1) / 4)
    integer e(modulus_);
    e.add(1u);
    integer::shift_limbs_right(e.limbs(), 2);
    power(g, e.limbs());
    integer z2(g);
    square(z2);
    return integer::compare(z2.limbs(), given.limbs()) == 0;
  }
  if ((low & 7) == 5 && integer::compare(p, thirteen.limbs()) >= 0) {
    // k = (p - 5) / 8; gamma = (2g)^k; i = 2g gamma^2; z = g gamma (i - 1)
    integer k(modulus_);
    integer::subtract_word(k.limbs(), 5);
    integer::shift_limbs_right(k.limbs(), 3);
    integer two_g(g);
    multiply_word(two_g, 2);
    integer gamma(two_g);
    power(gamma, k.limbs());
    integer i(gamma);
    square(i);
    multiply(i, two_g.limbs());
    if (i.is_zero()) i.assign(p);
    integer::subtract_word(i.limbs(), 1);
    multiply(g, gamma.limbs());
    multiply(g, i.limbs());
    integer z2(g);
    square(z2);
    return integer::compare(z2.limbs(), given.limbs()) == 0;
  }
  if (integer::compare(p, eight.limbs()) <= 0) return false;
  // p = 1 mod 8: Lucas sequences with random P until one reveals the root.
  integer k(modulus_);
  k.add(1u);
  integer::shift_limbs_right(k.limbs(), 1);
  integer h;
  h.assign_word(2);
  invert(h);
  integer pm1(modulus_), pm2(modulus_);
  integer::subtract_word(pm1.limbs(), 1);
  integer::subtract_word(pm2.limbs(), 2);
  kivo::random::uniform::generator source;
  // Modulo a prime each attempt ends with probability about one half or
  // more; a composite modulus (explicit parameters from outside) could keep
  // the search going for ever, so it gives up after this many.
  constexpr int attempts = 128;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    integer P;
    math::random::integer::draw_in_place(source, P, pm2);
    P.add(1u);
    integer Q(given);
    lucas_sequence(P, Q, k.limbs());
    multiply(P, h.limbs());
    integer z2(P);
    square(z2);
    if (integer::compare(z2.limbs(), given.limbs()) == 0) {
      g.assign(P.limbs());
      return true;
    }
    if (Q.is_zero() || is_word(Q.limbs(), 1)) continue;
    if (integer::compare(Q.limbs(), pm1.limbs()) < 0) return false;
  }
  return false;
}

void unbounded_field_fp::lucas_sequence(integer& P, integer& Q, view k) const {
  integer v0, v1(P), q0, q1, u;
  v0.assign_word(2);
  q0.assign_word(1);
  q1.assign_word(1);
  const int32_t bits = integer::bit_length(k);
  const int32_t n = k.count();
  for (int32_t b = bits - 1; b >= 0; --b) {
    const bool set = (k[n - 1 - b / 32] >> (b % 32)) & 1u;
    multiply(q0, q1.limbs());
    if (set) {
      q1.assign(q0.limbs());
      multiply(q1, Q.limbs());
      // v0 = v0 v1 - P q0; v1 = v1^2 - 2 q1
      multiply(v0, v1.limbs());
      u.assign(P.limbs());
      multiply(u, q0.limbs());
      subtract(v0, u.limbs());
      square(v1);
      u.assign(q1.limbs());
      multiply_word(u, 2);
      subtract(v1, u.limbs());
    } else {
      q1.assign(q0.limbs());
      // v1 = v0 v1 - P q0; v0 = v0^2 - 2 q0
      multiply(v1, v0.limbs());
      u.assign(P.limbs());
      multiply(u, q0.limbs());
      subtract(v1, u.limbs());
      square(v0);
      u.assign(q0.limbs());
      multiply_word(u, 2);
      subtract(v0, u.limbs());
    }
  }
  P.assign(v0.limbs());
  Q.assign(q0.limbs());
}

}  // namespace kivo::math::hidden
