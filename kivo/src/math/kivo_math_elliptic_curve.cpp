#include "kivo_math_elliptic_curve.h"

#include "kivo_math_unbounded_field_fp.h"

namespace kivo::math::elliptic_curve::hidden {

namespace {

using integer = unbounded_unsigned_integer;
using view = integer::view;

bool is_word(const integer& v, uint32_t w) {
  const view l = v.limbs();
  const int32_t n = l.count();
  for (int32_t i = 0; i < n - 1; ++i)
    if (l[i] != 0) return false;
  return l[n - 1] == w;
}

bool equal(const integer& a, const integer& b) { return integer::compare(a.limbs(), b.limbs()) == 0; }

// Field shorthands: d = a * b, d = a^2.
template <class F>
void product(const F& f, integer& d, const integer& a, const integer& b) {
  d.assign(a.limbs());
  f.multiply(d, b.limbs());
}
template <class F>
void squared(const F& f, integer& d, const integer& a) {
  d.assign(a.limbs());
  f.square(d);
}

}  // namespace

template <class F>
bool group<F>::is_on_curve(point P) const {
  if (P.at_infinity) return true;
  if (!field.is_element(P.x.limbs()) || !field.is_element(P.y.limbs())) return false;
  integer l, r;
  squared(field, l, P.y);
  squared(field, r, P.x);
  field.add(r, a.limbs());
  field.multiply(r, P.x.limbs());
  field.add(r, b.limbs());
  return equal(l, r);
}

template <class F>
bool group<F>::decompress(point& P) const {
  if (!field.is_element(P.x.limbs())) return false;
  uint32_t parity;
  if (P.y.is_zero()) parity = 0;
  else if (is_word(P.y, 1)) parity = 1;
  else return false;
  integer y;
  squared(field, y, P.x);
  field.add(y, a.limbs());
  field.multiply(y, P.x.limbs());
  field.add(y, b.limbs());
  if (!field.sqrt(y)) return false;
  const view yl = y.limbs();
  if ((yl[yl.count() - 1] & 1u) != parity) field.negate(y);
  P.y.swap(y);
  return true;
}

template <class F>
point& group<F>::add(point& out, const point& P1, const point& P2) const {
  point result;
  if (P1.at_infinity) {
    result = P2;
  } else if (P2.at_infinity) {
    result = P1;
  } else {
    integer lambda, t;
    bool finite = true;
    if (equal(P1.x, P2.x)) {
      if (equal(P1.y, P2.y) && !P1.y.is_zero()) {
        // (3x^2 + a) / 2y
        squared(field, lambda, P1.x);
        field.multiply_word(lambda, 3);
        field.add(lambda, a.limbs());
        t.assign(P1.y.limbs());
        field.multiply_word(t, 2);
        field.divide(lambda, t.limbs());
      } else {
        finite = false;
      }
    } else {
      // (y2 - y1) / (x2 - x1)
      lambda.assign(P2.y.limbs());
      field.subtract(lambda, P1.y.limbs());
      t.assign(P2.x.limbs());
      field.subtract(t, P1.x.limbs());
      field.divide(lambda, t.limbs());
    }
    if (finite) {
      // x3 = lambda^2 - x1 - x2; y3 = lambda (x1 - x3) - y1
      squared(field, result.x, lambda);
      field.subtract(result.x, P1.x.limbs());
      field.subtract(result.x, P2.x.limbs());
      result.y.assign(P1.x.limbs());
      field.subtract(result.y, result.x.limbs());
      field.multiply(result.y, lambda.limbs());
      field.subtract(result.y, P1.y.limbs());
      result.at_infinity = false;
    }
  }
  out.swap(result);
  return out;
}

template <class F>
projective_point& group<F>::add_projective(projective_point& R, const projective_point& P1,
                                           const projective_point& P2) const {
  projective_point r;
  if (P1.is_infinity()) {
    r = P2;
  } else if (P2.is_infinity()) {
    r = P1;
  } else {
    integer u, v, t;
    product(field, u, P2.Y, P1.Z);
    product(field, t, P1.Y, P2.Z);
    field.subtract(u, t.limbs());
    product(field, v, P2.X, P1.Z);
    product(field, t, P1.X, P2.Z);
    field.subtract(v, t.limbs());
    if (v.is_zero() && u.is_zero()) {
      // Doubling (Cohen, Miyaji and Ono): w = a Z1^2 + 3 X1^2; s = Y1 Z1;
      // B = X1 Y1 s; h = w^2 - 8B; X3 = 2hs; Y3 = w (4B - h) - 8 Y1^2 s^2;
      // Z3 = 8 s^3.
      integer w, s, B, h, ss;
      squared(field, t, P1.Z);
      field.multiply(t, a.limbs());
      squared(field, w, P1.X);
      field.multiply_word(w, 3);
      field.add(w, t.limbs());
      product(field, s, P1.Y, P1.Z);
      product(field, B, P1.X, P1.Y);
      field.multiply(B, s.limbs());
      squared(field, h, w);
      t.assign(B.limbs());
      field.multiply_word(t, 8);
      field.subtract(h, t.limbs());
      product(field, r.X, h, s);
      field.multiply_word(r.X, 2);
      t.assign(B.limbs());
      field.multiply_word(t, 4);
      field.subtract(t, h.limbs());
      field.multiply(t, w.limbs());
      squared(field, u, P1.Y);
      squared(field, ss, s);
      field.multiply(u, ss.limbs());
      field.multiply_word(u, 8);
      field.subtract(t, u.limbs());
      r.Y.swap(t);
      product(field, r.Z, ss, s);
      field.multiply_word(r.Z, 8);
    } else if (v.is_zero()) {
      r.Y.assign_word(1);
    } else {
      // Addition (Cohen, Miyaji and Ono): vv = v^2; vvv = v vv;
      // R0 = vv X1 Z2; A = u^2 Z1 Z2 - vvv - 2 R0; X3 = v A;
      // Y3 = u (R0 - A) - vvv Y1 Z2; Z3 = vvv Z1 Z2.
      integer z1z2, vv, vvv, r0, A;
      product(field, z1z2, P1.Z, P2.Z);
      squared(field, vv, v);
      product(field, vvv, v, vv);
      product(field, r0, vv, P1.X);
      field.multiply(r0, P2.Z.limbs());
      squared(field, A, u);
      field.multiply(A, z1z2.limbs());
      field.subtract(A, vvv.limbs());
      t.assign(r0.limbs());
      field.multiply_word(t, 2);
      field.subtract(A, t.limbs());
      product(field, r.X, v, A);
      field.subtract(r0, A.limbs());
      field.multiply(r0, u.limbs());
      product(field, t, vvv, P1.Y);
      field.multiply(t, P2.Z.limbs());
      field.subtract(r0, t.limbs());
      r.Y.swap(r0);
      product(field, r.Z, vvv, z1z2);
    }
  }
  R.X.swap(r.X);
  R.Y.swap(r.Y);
  R.Z.swap(r.Z);
  return R;
}

template <class F>
projective_point& group<F>::multiply_projective(projective_point& R, projective_point& T, view k) const {
  R.X.assign_word(0);
  R.Y.assign_word(1);
  R.Z.assign_word(0);
  const int32_t count = k.count();
  const int32_t n = count - integer::leading_zero_limbs(k);
  int32_t pending = 0;
  for (int32_t li = count - 1; li >= count - n; --li) {
    const uint32_t word = k[li];
    for (int32_t bit = 0; bit < 32; ++bit) {
      if ((word >> bit) & 1u) {
        for (; pending > 0; --pending) add_projective(T, T, T);
        add_projective(R, R, T);
      }
      ++pending;
    }
  }
  return R;
}

template <class F>
point& group<F>::to_affine(point& out, const projective_point& R) const {
  point result;
  if (!R.is_infinity()) {
    integer z(R.Z);
    field.invert(z);
    product(field, result.x, R.X, z);
    product(field, result.y, R.Y, z);
    result.at_infinity = false;
  }
  out.swap(result);
  return out;
}

template <class F>
point& group<F>::multiply(point& out, point P, view k) const {
  projective_point T, R;
  if (P.at_infinity) {
    T.Y.assign_word(1);
  } else {
    T.X.swap(P.x);
    T.Y.swap(P.y);
    T.Z.assign_word(1);
  }
  multiply_projective(R, T, k);
  return to_affine(out, R);
}

template class group<math::hidden::unbounded_field_fp>;

}  // namespace kivo::math::elliptic_curve::hidden
