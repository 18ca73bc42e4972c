#pragma once
// Arithmetic modulo an odd number in Montgomery form, for modular
// exponentiation (RSA, probable-prime tests). Limbs are 64-bit, least
// significant first; every buffer that held a value is wiped on release.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"

namespace kivo::math {

class montgomery {
 public:
  using limb = uint64_t;

  // False for an even or zero modulus (leading zero bytes are ignored).
  bool init(array_const_ref<uint8_t> modulus);
  int32_t limb_count() const noexcept { return n_; }
  // Byte length of the modulus without leading zero bytes.
  int32_t byte_count() const noexcept { return bytes_; }

  // x := v mod m in plain form (n limbs), from big-endian bytes of any length.
  void from_bytes(array<limb>& x, array_const_ref<uint8_t> v) const;
  // x := v mod m for a v below m R (R = 2^(64 n)), by Montgomery reduction
  // and one product with R^2: no division and no branch on the value, for
  // a secret modulus. False, x cleared, when v has more than 2n limbs'
  // worth of significant bytes (the caller keeps v below m R).
  bool reduce_wide(array<limb>& x, array_const_ref<uint8_t> v) const;
  // x := x^-1 mod m for a plain x below m, by the binary extended Euclidean
  // algorithm on the limbs: its time depends on x, so only for values that
  // reveal nothing (a secret multiplied by a fresh random mask). False, x
  // zero, when x and m share a factor.
  bool invert_variable_time(array<limb>& x) const;
  // Right-aligned big-endian, zero-padded; the view must hold the value.
  void to_bytes(array_ref<uint8_t> out, const array<limb>& x) const;

  // x := x^e mod m, x below m in plain form. With `secret` the sequence of
  // operations and memory accesses does not depend on the exponent's bits
  // (only on its length).
  void power(array<limb>& x, array_const_ref<uint8_t> exponent, bool secret) const;

  // Montgomery domain helpers (all n limbs).
  void to_montgomery(limb* x) const;
  void from_montgomery(limb* x) const;
  // r := a * b / R mod m; r may alias a or b.
  void multiply(limb* r, const limb* a, const limb* b) const;
  // r := a * a / R mod m; r may alias a.
  void square(limb* r, const limb* a) const;
  // R mod m: one in the Montgomery domain.
  const limb* one() const noexcept { return one_.data(); }
  const limb* modulus() const noexcept { return m_.data(); }

 private:
  void reduce_final(limb* r, const limb* t) const;
  // r := t / R mod m for a product t of 2n limbs (2n + 1 limbs of room;
  // changed in place).
  void reduce_product(limb* r, limb* t) const;

  array<limb> m_;
  array<uint8_t> m_bytes_;  // the modulus, big-endian, without leading zeros
  array<limb> r2_;
  array<limb> one_;
  limb m0inv_ = 0;
  int32_t n_ = 0;
  int32_t bytes_ = 0;
};

}  // namespace kivo::math
