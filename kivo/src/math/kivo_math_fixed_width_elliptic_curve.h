#pragma once
// Short Weierstrass curves y^2 = x^3 + ax + b over a fixed-width
// Montgomery field, for secret scalars: complete projective addition and
// doubling (Renes, Costello and Batina 2016, one formula for every pair of
// points of an odd-order group, so no branch on the points' values), and a
// scalar multiplication by a fixed 4-bit window over a fixed number of
// bits whatever the scalar's length, reading every table entry. The
// identity takes part in the additions like any other point, so leading
// zero bits of a short scalar cost the same as any other bits.
//
// On a curve of even order a pair of points whose difference has order 2
// makes the formulas give (0 : 0 : 0); that happens only for points outside
// the prime-order subgroup (never for a secret scalar's point, which is the
// generator or a peer key checked to lie in the subgroup) and is then
// recomputed on the unbounded implementation. Decoding and the curve check
// work on public values and stay on the unbounded implementation too.
#include <cstdint>

#include "kivo_math_elliptic_curve.h"
#include "kivo_math_fixed_width_field.h"
#include "kivo_math_unbounded_field_fp.h"

namespace kivo::math::fixed_width {

template <int N>
class montgomery_group {
 public:
  using integer = unbounded_unsigned_integer;
  using view = integer::view;
  using point = elliptic_curve::hidden::point;

  // p an odd prime of at most 64 N bits; a and b below p.
  montgomery_group(const integer& p, const integer& a_coefficient, const integer& b_coefficient);
  ~montgomery_group();
  montgomery_group(const montgomery_group&) = delete;
  montgomery_group& operator=(const montgomery_group&) = delete;

  bool is_on_curve(point P) const { return reference_.is_on_curve(static_cast<point&&>(P)); }
  bool decompress(point& P) const { return reference_.decompress(P); }
  point& add(point& out, const point& P1, const point& P2) const;
  // out = k P; k of any width, its bits all read.
  point& multiply(point& out, point P, view k) const;

  // Multiples of this point (the curve's generator) come from a table of
  // fixed windows made once: one addition per window and no doubling. The
  // table is public (multiples of a public point) and kept for the group's
  // life.
  void precompute_base(const point& G);

  montgomery_field<N> field;  // p
  integer a;
  integer b;

 private:
  struct projective {
    u64 X[N];
    u64 Y[N];
    u64 Z[N];
  };

  void add_projective(projective& r, const projective& p, const projective& q) const;
  void double_projective(projective& r, const projective& p) const;
  void multiply_a(u64* r, const u64* x) const;
  void identity(projective& r) const;
  // false when the plain coordinates do not fit below p.
  bool from_affine(projective& r, const point& P) const;
  // false for the exceptional (0 : 0 : 0).
  bool to_affine(point& out, const projective& R) const;
  static void select(projective& r, const projective& t, u64 mask);

  elliptic_curve::hidden::group<hidden::unbounded_field_fp> reference_;
  u64 a_[N];
  u64 b3_[N];
  // 0: general a; 1: a = 0; 2: a = -3 (products by a become additions).
  int a_shape_ = 0;
  point base_;
  int32_t base_windows_ = 0;
  const projective* base_table_ = nullptr;  // base_windows_ x 16
};

extern template class montgomery_group<4>;
extern template class montgomery_group<6>;
extern template class montgomery_group<8>;
extern template class montgomery_group<9>;

}  // namespace kivo::math::fixed_width
