#pragma once
// Short Weierstrass curves y^2 = x^3 + ax + b over a prime field: affine
// points, the group law, and scalar multiplication in homogeneous
// projective coordinates (one inversion at the end).
#include <cstdint>

#include "kivo_math_unbounded_unsigned_integer.h"

namespace kivo::math::elliptic_curve::hidden {

// A freshly constructed point is the point at infinity (x = y = 0).
struct point {
  bool at_infinity = true;
  unbounded_unsigned_integer x;
  unbounded_unsigned_integer y;

  point() = default;
  point(const point& o) : at_infinity(o.at_infinity), x(o.x), y(o.y) {}
  point& operator=(const point& o) {
    at_infinity = o.at_infinity;
    x = o.x;
    y = o.y;
    return *this;
  }
  void swap(point& o) noexcept {
    const bool t = at_infinity;
    at_infinity = o.at_infinity;
    o.at_infinity = t;
    x.swap(o.x);
    y.swap(o.y);
  }
};

// (X : Y : Z) stands for (X/Z, Y/Z); the point at infinity is (0 : 1 : 0).
struct projective_point {
  unbounded_unsigned_integer X;
  unbounded_unsigned_integer Y;
  unbounded_unsigned_integer Z;
  bool is_infinity() const { return X.is_zero() && Z.is_zero(); }
};

// F is the coordinate field (unbounded_field_fp); instantiated in the .cpp.
template <class F>
class group {
 public:
  using integer = unbounded_unsigned_integer;
  using view = integer::view;

  group() = default;
  group(F f, integer a_coefficient, integer b_coefficient)
      : field(static_cast<F&&>(f)), a(static_cast<integer&&>(a_coefficient)), b(static_cast<integer&&>(b_coefficient)) {}

  // True for the point at infinity, or x, y below p on the curve.
  bool is_on_curve(point P) const;
  // P.x set, P.y the wanted parity (0 or 1): y becomes that root.
  bool decompress(point& P) const;
  point& add(point& out, const point& P1, const point& P2) const;
  projective_point& add_projective(projective_point& R, const projective_point& P1,
                                   const projective_point& P2) const;
  // out = k P.
  point& multiply(point& out, point P, view k) const;
  // R = k T, T is used as the running point.
  projective_point& multiply_projective(projective_point& R, projective_point& T, view k) const;
  point& to_affine(point& out, const projective_point& R) const;

  F field;  // p
  integer a;
  integer b;
};

}  // namespace kivo::math::elliptic_curve::hidden
