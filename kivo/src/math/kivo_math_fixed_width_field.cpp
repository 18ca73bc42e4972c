#include "kivo_math_fixed_width_field.h"

#include "kivo_math_unbounded_field_fp.h"
#include "kivo_memory.h"

namespace kivo::math::fixed_width {

namespace {

using integer = unbounded_unsigned_integer;
using view = integer::view;
using u32 = uint32_t;

// -m^-1 mod 2^64 for odd m (Newton's iteration doubles the correct bits).
u64 negated_inverse(u64 m) {
  u64 x = m;  // correct to 3 bits
  for (int i = 0; i < 6; ++i) x *= 2 - m * x;
  return 0 - x;
}

}  // namespace

int32_t digits_for_bits(int32_t bits) {
  if (bits <= 256) return 4;
  if (bits <= 384) return 6;
  if (bits <= 512) return 8;
  if (bits <= 576) return 9;
  return 0;
}

template <int N>
montgomery_field<N>::montgomery_field(const integer& modulus) : modulus_(modulus) {
  load(m_, modulus.limbs());
  m0_ = negated_inverse(m_[0]);
  limbs_ = modulus.count() - integer::leading_zero_limbs(modulus.limbs());
  // R mod m and R^2 mod m, from the public modulus by long division; R is
  // 2N zero limbs of 32 bits under a one.
  integer r2(4 * N + 1);
  r2.limbs()[0] = 1;
  r2.reduce(modulus);
  load(r2_, r2.limbs());
  integer r1(2 * N + 1);
  r1.limbs()[0] = 1;
  r1.reduce(modulus);
  load(one_, r1.limbs());
  integer e(modulus);
  integer::subtract_word(e.limbs(), 2);
  load(m_minus_2_, e.limbs());
}

template <int N>
bool montgomery_field<N>::load(u64* out, view x) {
  for (int i = 0; i < N; ++i) out[i] = 0;
  const int32_t n = x.count();
  u32 beyond = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t position = n - 1 - i;  // 32-bit position from the bottom
    const u32 limb = x[i];
    if (position < 2 * N) out[position / 2] |= static_cast<u64>(limb) << (32 * (position % 2));
    else beyond |= limb;
  }
  if (beyond != 0) {
    for (int i = 0; i < N; ++i) out[i] = 0;
    return false;
  }
  return true;
}

template <int N>
void montgomery_field<N>::store(integer& x, const u64* a) const {
  integer fresh(limbs_);
  const view l = fresh.limbs();
  for (int32_t i = 0; i < limbs_; ++i) {
    const int32_t position = limbs_ - 1 - i;
    l[i] = position < 2 * N ? static_cast<u32>(a[position / 2] >> (32 * (position % 2))) : 0;
  }
  x.swap(fresh);
}

template <int N>
void montgomery_field<N>::from_montgomery(u64* r, const u64* a) const {
  u64 unit[N] = {1};
  multiply(r, a, unit);
}

template <int N>
u64 montgomery_field<N>::is_zero_mask(const u64* a) {
  u64 any = 0;
  for (int i = 0; i < N; ++i) any |= a[i];
  return zero_mask(any);
}

template <int N>
void montgomery_field<N>::power(u64* r, const u64* a, view e) const {
  // Window of 4 bits over the exponent's whole width; table[i] = a^i.
  u64 table[16][N];
  for (int i = 0; i < N; ++i) table[0][i] = one_[i];
  for (int i = 0; i < N; ++i) table[1][i] = a[i];
  for (int k = 2; k < 16; ++k) multiply(table[k], table[k - 1], a);
  u64 acc[N], pick[N];
  for (int i = 0; i < N; ++i) acc[i] = one_[i];
  const int32_t windows = (32 * e.count() + 3) / 4;
  for (int32_t w = windows - 1; w >= 0; --w) {
    for (int s = 0; s < 4; ++s) square(acc, acc);
    const u32 digit = window_of(e, w);
    for (int i = 0; i < N; ++i) pick[i] = 0;
    for (u32 k = 0; k < 16; ++k) select(pick, table[k], zero_mask(static_cast<u64>(k ^ digit)));
    multiply(acc, acc, pick);
  }
  for (int i = 0; i < N; ++i) r[i] = acc[i];
  secure_wipe(table, sizeof table);
  secure_wipe(acc, sizeof acc);
  secure_wipe(pick, sizeof pick);
}

template <int N>
void montgomery_field<N>::invert(u64* r, const u64* a) const {
  // The exponent m - 2 is public.
  u32 limbs[2 * N];
  for (int i = 0; i < 2 * N; ++i) limbs[2 * N - 1 - i] = static_cast<u32>(m_minus_2_[i / 2] >> (32 * (i % 2)));
  power(r, a, view(limbs, 2 * N));
}

// ---- operations on unbounded integers ---------------------------------------

namespace {

// x := op on the plain digits of x and y (op leaves its result in the first).
template <int N, class Op>
unbounded_unsigned_integer& on_digits(const montgomery_field<N>& f, unbounded_unsigned_integer& x,
                                      unbounded_unsigned_integer::view y, Op op) {
  u64 a[N], b[N];
  montgomery_field<N>::load(a, x.limbs());
  montgomery_field<N>::load(b, y);
  op(a, b);
  f.store(x, a);
  secure_wipe(a, sizeof a);
  secure_wipe(b, sizeof b);
  return x;
}

}  // namespace

template <int N>
bool montgomery_field<N>::is_element(view y) const {
  u64 a[N];
  const bool fits = load(a, y);
  u64 borrow = 0;
  for (int j = 0; j < N; ++j) {
    const u128 x = static_cast<u128>(a[j]) - m_[j] - borrow;
    borrow = static_cast<u64>(x >> 64) & 1;
  }
  secure_wipe(a, sizeof a);
  return fits & (borrow == 1);
}

template <int N>
bool montgomery_field<N>::is_nonzero_element(view y) const {
  u64 a[N];
  load(a, y);
  const u64 zero = is_zero_mask(a);
  secure_wipe(a, sizeof a);
  return is_element(y) & (zero == 0);
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::reduce(integer& x) const {
  u64 a[N];
  if (!load(a, x.limbs())) return x.reduce(modulus_);  // wider than the field: public values only
  // x R^-1 (x < R < m R), then times R^2 R^-1.
  u64 unit[N] = {1}, t[N];
  multiply(t, a, unit);
  multiply(a, t, r2_);
  store(x, a);
  secure_wipe(a, sizeof a);
  secure_wipe(t, sizeof t);
  return x;
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::add(integer& x, view y) const {
  return on_digits(*this, x, y, [this](u64* a, u64* b) { add(a, a, b); });
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::subtract(integer& x, view y) const {
  return on_digits(*this, x, y, [this](u64* a, u64* b) { subtract(a, a, b); });
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::negate(integer& x) const {
  u64 a[N], zero[N] = {};
  load(a, x.limbs());
  subtract(a, zero, a);
  store(x, a);
  secure_wipe(a, sizeof a);
  return x;
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::multiply(integer& x, view y) const {
  // (x y R^-1) R^2 R^-1 = x y.
  return on_digits(*this, x, y, [this](u64* a, u64* b) {
    multiply(a, a, b);
    multiply(a, a, r2_);
  });
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::invert(integer& x) const {
  u64 a[N];
  load(a, x.limbs());
  to_montgomery(a, a);
  invert(a, a);
  from_montgomery(a, a);
  store(x, a);
  secure_wipe(a, sizeof a);
  return x;
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::divide(integer& x, view y) const {
  // Plain x times the Montgomery form of y^-1 gives plain x y^-1.
  return on_digits(*this, x, y, [this](u64* a, u64* b) {
    to_montgomery(b, b);
    invert(b, b);
    multiply(a, a, b);
  });
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::power(integer& x, view e) const {
  u64 a[N];
  load(a, x.limbs());
  to_montgomery(a, a);
  power(a, a, e);
  from_montgomery(a, a);
  store(x, a);
  secure_wipe(a, sizeof a);
  return x;
}

template <int N>
unbounded_unsigned_integer& montgomery_field<N>::random_nonzero_element(integer& x) const {
  // Rejection sampling draws until a value lands in range; the accepted
  // value does not depend on how many were rejected.
  const hidden::unbounded_field_fp draw(modulus_);
  return draw.random_nonzero_element(x);
}

template class montgomery_field<4>;
template class montgomery_field<6>;
template class montgomery_field<8>;
template class montgomery_field<9>;

}  // namespace kivo::math::fixed_width
