#pragma once
// The prime field GF(m) on unbounded integers: elements are integers below
// the modulus, every product is reduced by long division. It serves the
// elliptic-curve groups (modulus p) and their scalars (modulus n).
#include <cstdint>

#include "kivo_math_unbounded_unsigned_integer.h"

namespace kivo::math::hidden {

class unbounded_field_fp {
 public:
  using integer = unbounded_unsigned_integer;
  using view = integer::view;

  unbounded_field_fp() = default;
  explicit unbounded_field_fp(integer modulus) : modulus_(static_cast<integer&&>(modulus)) {}

  const integer& modulus() const { return modulus_; }
  integer& modulus_storage() { return modulus_; }

  bool is_element(view y) const;
  bool is_nonzero_element(view y) const;
  // x mod modulus, for x of any size.
  integer& reduce(integer& x) const;
  // The following take x and y below the modulus; y may point into x.
  integer& add(integer& x, view y) const;
  integer& subtract(integer& x, view y) const;
  integer& negate(integer& x) const;
  integer& multiply(integer& x, view y) const;
  integer& multiply_word(integer& x, uint32_t w) const;
  integer& square(integer& x) const;
  // 0 when x has no inverse.
  integer& invert(integer& x) const;
  // x / y; 0 when y has no inverse.
  integer& divide(integer& x, view y) const;
  integer& power(integer& x, view e) const;
  // Uniform in [1, modulus - 1] from the Fortuna generator; 0 when the
  // modulus is 0 or 1.
  integer& random_nonzero_element(integer& x) const;
  // Loads big-endian bytes into x (grown to hold them); true when they were
  // loaded and the value is below the bound.
  static bool load_below(integer& x, array_const_ref<uint8_t> bytes, view bound);
  // g becomes a square root of itself; false when none exists (or, for a
  // modulus that is 1 mod 8 and in fact composite, when none was found).
  bool sqrt(integer& g) const;
  // P becomes V_k(P, Q) and Q becomes Q^floor(k/2), modulo the modulus.
  void lucas_sequence(integer& P, integer& Q, view k) const;

 private:
  integer modulus_;
};

}  // namespace kivo::math::hidden
