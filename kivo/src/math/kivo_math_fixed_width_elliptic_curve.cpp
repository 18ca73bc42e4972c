#include "kivo_math_fixed_width_elliptic_curve.h"

#include <mutex>

#include "kivo_memory.h"

namespace kivo::math::fixed_width {

namespace {

using integer = unbounded_unsigned_integer;
using view = integer::view;
using u32 = uint32_t;

bool same_value(const integer& x, const integer& y) { return integer::compare(x.limbs(), y.limbs()) == 0; }

// Tables of multiples of a curve's generator, made once per process and
// shared by every group of that curve; they hold public values only.
struct base_entry {
  integer p;
  integer gx;
  int digits = 0;
  const void* table = nullptr;
};
std::mutex base_lock;
base_entry base_entries[32];
int base_count = 0;

}  // namespace

template <int N>
montgomery_group<N>::montgomery_group(const integer& p, const integer& a_coefficient, const integer& b_coefficient)
    : field(p), a(a_coefficient), b(b_coefficient), reference_(hidden::unbounded_field_fp(p), a_coefficient, b_coefficient) {
  u64 t[N];
  montgomery_field<N>::load(t, a.limbs());
  field.to_montgomery(a_, t);
  montgomery_field<N>::load(t, b.limbs());
  field.to_montgomery(t, t);
  field.add(b3_, t, t);
  field.add(b3_, b3_, t);
  integer p_minus_3(p);
  integer::subtract_word(p_minus_3.limbs(), 3);
  if (a.is_zero()) a_shape_ = 1;
  else if (same_value(a, p_minus_3)) a_shape_ = 2;
}

template <int N>
montgomery_group<N>::~montgomery_group() = default;

template <int N>
void montgomery_group<N>::multiply_a(u64* r, const u64* x) const {
  // The shape of a is public: a branch on it reveals nothing.
  if (a_shape_ == 1) {
    for (int i = 0; i < N; ++i) r[i] = 0;
  } else if (a_shape_ == 2) {
    u64 t[N], zero[N] = {};
    field.add(t, x, x);
    field.add(t, t, x);
    field.subtract(r, zero, t);
  } else {
    field.multiply(r, x, a_);
  }
}

template <int N>
void montgomery_group<N>::identity(projective& r) const {
  for (int i = 0; i < N; ++i) {
    r.X[i] = 0;
    r.Y[i] = field.one()[i];
    r.Z[i] = 0;
  }
}

template <int N>
void montgomery_group<N>::select(projective& r, const projective& t, u64 mask) {
  montgomery_field<N>::select(r.X, t.X, mask);
  montgomery_field<N>::select(r.Y, t.Y, mask);
  montgomery_field<N>::select(r.Z, t.Z, mask);
}

namespace {

template <class P>
void set_coordinates(P& r, const u64* X, const u64* Y, const u64* Z) {
  for (size_t i = 0; i < sizeof r.X / sizeof r.X[0]; ++i) {
    r.X[i] = X[i];
    r.Y[i] = Y[i];
    r.Z[i] = Z[i];
  }
}

}  // namespace

// Complete addition for any a (the paper's first algorithm); r may be p or q.
template <int N>
void montgomery_group<N>::add_projective(projective& r, const projective& p, const projective& q) const {
  const montgomery_field<N>& f = field;
  u64 t0[N], t1[N], t2[N], t3[N], t4[N], t5[N], X3[N], Y3[N], Z3[N];
  f.multiply(t0, p.X, q.X);
  f.multiply(t1, p.Y, q.Y);
  f.multiply(t2, p.Z, q.Z);
  f.add(t3, p.X, p.Y);
  f.add(t4, q.X, q.Y);
  f.multiply(t3, t3, t4);
  f.add(t4, t0, t1);
  f.subtract(t3, t3, t4);
  f.add(t4, p.X, p.Z);
  f.add(t5, q.X, q.Z);
  f.multiply(t4, t4, t5);
  f.add(t5, t0, t2);
  f.subtract(t4, t4, t5);
  f.add(t5, p.Y, p.Z);
  f.add(X3, q.Y, q.Z);
  f.multiply(t5, t5, X3);
  f.add(X3, t1, t2);
  f.subtract(t5, t5, X3);
  multiply_a(Z3, t4);
  f.multiply(X3, b3_, t2);
  f.add(Z3, X3, Z3);
  f.subtract(X3, t1, Z3);
  f.add(Z3, t1, Z3);
  f.multiply(Y3, X3, Z3);
  f.add(t1, t0, t0);
  f.add(t1, t1, t0);
  multiply_a(t2, t2);
  f.multiply(t4, b3_, t4);
  f.add(t1, t1, t2);
  f.subtract(t2, t0, t2);
  multiply_a(t2, t2);
  f.add(t4, t4, t2);
  f.multiply(t0, t1, t4);
  f.add(Y3, Y3, t0);
  f.multiply(t0, t5, t4);
  f.multiply(X3, t3, X3);
  f.subtract(X3, X3, t0);
  f.multiply(t0, t3, t1);
  f.multiply(Z3, t5, Z3);
  f.add(Z3, Z3, t0);
  set_coordinates(r, X3, Y3, Z3);
}

// Complete doubling for any a (the paper's third algorithm).
template <int N>
void montgomery_group<N>::double_projective(projective& r, const projective& p) const {
  const montgomery_field<N>& f = field;
  u64 t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
  f.square(t0, p.X);
  f.square(t1, p.Y);
  f.square(t2, p.Z);
  f.multiply(t3, p.X, p.Y);
  f.add(t3, t3, t3);
  f.multiply(Z3, p.X, p.Z);
  f.add(Z3, Z3, Z3);
  multiply_a(X3, Z3);
  f.multiply(Y3, b3_, t2);
  f.add(Y3, X3, Y3);
  f.subtract(X3, t1, Y3);
  f.add(Y3, t1, Y3);
  f.multiply(Y3, X3, Y3);
  f.multiply(X3, t3, X3);
  f.multiply(Z3, b3_, Z3);
  multiply_a(t2, t2);
  f.subtract(t3, t0, t2);
  multiply_a(t3, t3);
  f.add(t3, t3, Z3);
  f.add(Z3, t0, t0);
  f.add(t0, Z3, t0);
  f.add(t0, t0, t2);
  f.multiply(t0, t0, t3);
  f.add(Y3, Y3, t0);
  f.multiply(t2, p.Y, p.Z);
  f.add(t2, t2, t2);
  f.multiply(t0, t2, t3);
  f.subtract(X3, X3, t0);
  f.multiply(Z3, t2, t1);
  f.add(Z3, Z3, Z3);
  f.add(Z3, Z3, Z3);
  set_coordinates(r, X3, Y3, Z3);
}

template <int N>
bool montgomery_group<N>::from_affine(projective& r, const point& P) const {
  if (P.at_infinity) {
    identity(r);
    return true;
  }
  if (!field.is_element(P.x.limbs()) || !field.is_element(P.y.limbs())) return false;
  montgomery_field<N>::load(r.X, P.x.limbs());
  montgomery_field<N>::load(r.Y, P.y.limbs());
  field.to_montgomery(r.X, r.X);
  field.to_montgomery(r.Y, r.Y);
  for (int i = 0; i < N; ++i) r.Z[i] = field.one()[i];
  return true;
}

template <int N>
bool montgomery_group<N>::to_affine(point& out, const projective& R) const {
  const u64 z_zero = montgomery_field<N>::is_zero_mask(R.Z);
  if (z_zero != 0) {
    // (0 : 0 : 0) is the formulas' exceptional case; (X : Y : 0) with Y not
    // zero is the point at infinity. Whether the result is infinity is
    // public (the caller learns it anyway).
    if ((montgomery_field<N>::is_zero_mask(R.X) & montgomery_field<N>::is_zero_mask(R.Y)) != 0) return false;
    point infinity;
    out.swap(infinity);
    return true;
  }
  u64 zi[N], t[N];
  field.invert(zi, R.Z);
  point result;
  field.multiply(t, R.X, zi);
  field.from_montgomery(t, t);
  field.store(result.x, t);
  field.multiply(t, R.Y, zi);
  field.from_montgomery(t, t);
  field.store(result.y, t);
  result.at_infinity = false;
  out.swap(result);
  secure_wipe(zi, sizeof zi);
  secure_wipe(t, sizeof t);
  return true;
}

template <int N>
elliptic_curve::hidden::point& montgomery_group<N>::add(point& out, const point& P1, const point& P2) const {
  projective p, q;
  if (!from_affine(p, P1) || !from_affine(q, P2)) return reference_.add(out, P1, P2);
  // Complete: equal points, opposite points and the identity need no
  // case of their own.
  add_projective(p, p, q);
  if (!to_affine(out, p)) return reference_.add(out, P1, P2);
  return out;
}

template <int N>
elliptic_curve::hidden::point& montgomery_group<N>::multiply(point& out, point P, view k) const {
  // Every bit of the field's width is processed whatever the scalar's
  // value; a scalar of more bits (never a secret one: those lie below the
  // order, which fits the field's width) takes all of its bits.
  uint32_t beyond = 0;
  for (int32_t i = 0; i < k.count() - 2 * N; ++i) beyond |= k[i];
  const int32_t bits = beyond != 0 ? 32 * k.count() : 64 * N;
  const int32_t windows = (bits + 3) / 4;
  projective R;
  identity(R);
  if (base_table_ && windows == base_windows_ && !P.at_infinity && same_value(P.x, base_.x) && same_value(P.y, base_.y)) {
    // One addition per window from the table of j 16^w G.
    projective pick;
    for (int32_t w = 0; w < windows; ++w) {
      const u32 digit = window_of(k, w);
      const projective* row = base_table_ + 16 * w;
      identity(pick);
      for (u32 j = 1; j < 16; ++j) select(pick, row[j], zero_mask(static_cast<u64>(j ^ digit)));
      add_projective(R, R, pick);
    }
    secure_wipe(&pick, sizeof pick);
  } else {
    projective table[16];
    if (!from_affine(table[1], P)) return reference_.multiply(out, static_cast<point&&>(P), k);
    identity(table[0]);
    double_projective(table[2], table[1]);
    for (int j = 3; j < 16; ++j) add_projective(table[j], table[j - 1], table[1]);
    projective pick;
    for (int32_t w = windows - 1; w >= 0; --w) {
      for (int s = 0; s < 4; ++s) double_projective(R, R);
      const u32 digit = window_of(k, w);
      identity(pick);
      for (u32 j = 1; j < 16; ++j) select(pick, table[j], zero_mask(static_cast<u64>(j ^ digit)));
      add_projective(R, R, pick);
    }
    secure_wipe(table, sizeof table);
    secure_wipe(&pick, sizeof pick);
  }
  const bool done = to_affine(out, R);
  secure_wipe(&R, sizeof R);
  if (!done) return reference_.multiply(out, static_cast<point&&>(P), k);
  return out;
}

template <int N>
void montgomery_group<N>::precompute_base(const point& G) {
  projective g;
  if (G.at_infinity || !from_affine(g, G)) return;
  const int32_t windows = 64 * N / 4;
  std::lock_guard<std::mutex> hold(base_lock);
  const void* found = nullptr;
  for (int i = 0; i < base_count; ++i)
    if (base_entries[i].digits == N && same_value(base_entries[i].p, field.modulus()) && same_value(base_entries[i].gx, G.x))
      found = base_entries[i].table;
  if (!found) {
    if (base_count == static_cast<int>(sizeof base_entries / sizeof base_entries[0])) return;
    projective* table = new projective[16 * windows];
    for (int32_t w = 0; w < windows; ++w) {
      projective* row = table + 16 * w;
      identity(row[0]);
      row[1] = g;
      double_projective(row[2], g);
      for (int j = 3; j < 16; ++j) add_projective(row[j], row[j - 1], g);
      // The next window's unit: 16 g.
      add_projective(g, row[15], g);
    }
    base_entry& e = base_entries[base_count++];
    e.p = field.modulus();
    e.gx = G.x;
    e.digits = N;
    e.table = table;
    found = table;
  }
  base_ = G;
  base_windows_ = windows;
  base_table_ = static_cast<const projective*>(found);
}

template class montgomery_group<4>;
template class montgomery_group<6>;
template class montgomery_group<8>;
template class montgomery_group<9>;

}  // namespace kivo::math::fixed_width
