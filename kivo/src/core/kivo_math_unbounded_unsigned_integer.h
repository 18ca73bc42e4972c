#pragma once
// Arbitrary-length unsigned integer of 32-bit limbs, most significant limb
// first, with in-place operations on plain limb views.
//
// A limb view is a pointer to the first (most significant) limb and a count.
// Leading zero limbs are allowed anywhere and mean nothing; operations that
// depend on length work on the significant limbs. View operations work at
// the width of their views and never allocate, so fixed-width callers can
// run on stack buffers. Integer operations grow their receiver to a size
// that cannot overflow. Every released limb array is wiped first.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::math {

class unbounded_unsigned_integer {
 public:
  using limb = uint32_t;
  using view = array_ref<uint32_t>;
  using byte_view = array_ref<uint8_t>;

  // One inline limb holding 0.
  unbounded_unsigned_integer() noexcept : word_(0), limbs_(&word_) {}
  // Storage for `count` limbs (inline when 1 or less), all zero.
  explicit unbounded_unsigned_integer(int32_t count);
  // Copy with a minimum size in bits (see assign).
  unbounded_unsigned_integer(const unbounded_unsigned_integer& other, int32_t minimum_bits = 0);
  unbounded_unsigned_integer(unbounded_unsigned_integer&& other) noexcept;
  unbounded_unsigned_integer& operator=(const unbounded_unsigned_integer& other);
  // When the target is longer the value is copied into its storage;
  // otherwise the storages are exchanged (the source keeps the old limbs).
  unbounded_unsigned_integer& operator=(unbounded_unsigned_integer&& other) noexcept;
  ~unbounded_unsigned_integer();

  // The limbs (count >= 1).
  view limbs() const { return view(limbs_, count()); }
  int32_t count() const { return limbs_ == &word_ ? 1 : static_cast<int32_t>(word_); }
  bool is_inline() const { return limbs_ == &word_; }
  bool is_zero() const { return leading_zero_limbs(limbs()) == count(); }

  // ---- operations on limb views (in place, never allocate) ----------------
  static view fill(view v, uint32_t value);
  // -1, 0 or 1; leading zero limbs ignored.
  static int8_t compare(view a, view b);
  static int32_t leading_zero_limbs(view v);
  static int32_t bit_length(view v);
  // -1 for zero.
  static int32_t trailing_zero_bits(view v);
  // Right-aligned copy; false when a non-zero source limb was cut off.
  // Overlapping views are allowed.
  static bool copy_limbs(view destination, view source);
  static view add_word(view v, uint32_t word);
  static view subtract_word(view v, uint32_t word);
  // a -= b with b right-aligned under a; the caller keeps b <= a.
  static view subtract_limbs(view a, view b);
  static view negate(view v);
  // Bits leaving the view are lost; a count of the whole width or more
  // clears the view; a count of 0 or less changes nothing.
  static view shift_limbs_left(view v, int32_t bits);
  static view shift_limbs_right(view v, int32_t bits);
  // v /= divisor; the remainder is stored into divisor (must not be 0).
  static view divide_word(view v, uint32_t& divisor);
  static uint32_t remainder_word(view v, uint32_t modulus);
  // Settles division by zero, by one limb, and u <= v; false otherwise.
  // n is the count of significant limbs of v.
  static bool divide_trivial(view u, view v, int32_t n);
  // Long division: q receives the quotient right-aligned, v the remainder.
  // m, n, k: significant limbs of u, of v (n >= 2, u > v) and of the
  // quotient (m - n + 1). u must have at least m + 1 limbs.
  static void divide(view u, view v, view q, int32_t m, int32_t n, int32_t k);
  // gcd of two non-zero values into b; a is consumed.
  static view binary_gcd(view a, view b);
  static bool to_bytes(byte_view bytes, view v);
  static bool from_bytes(view v, bytes_ref bytes);
  static int32_t leading_zero_bytes(bytes_ref bytes);
  static int32_t bit_length_of_bytes(bytes_ref bytes);

  // ---- operations of an integer (all return the receiver) -----------------
  unbounded_unsigned_integer& assign(view v, int32_t minimum_bits = 0);
  unbounded_unsigned_integer& assign_word(uint32_t value, int32_t minimum_bits = 0);
  unbounded_unsigned_integer& reserve_discarding(int32_t count);
  unbounded_unsigned_integer& swap(unbounded_unsigned_integer& other) noexcept;
  unbounded_unsigned_integer& add(view v);
  unbounded_unsigned_integer& add(uint32_t word);
  // The caller guarantees receiver >= operand.
  unbounded_unsigned_integer& subtract(view v);
  unbounded_unsigned_integer& multiply(view v);
  unbounded_unsigned_integer& multiply(uint32_t word);
  unbounded_unsigned_integer& square();
  unbounded_unsigned_integer& shift_left(int32_t bits);
  // Receiver = quotient; the divisor's limbs receive the remainder.
  unbounded_unsigned_integer& divide_by(view divisor);
  unbounded_unsigned_integer& reduce(unbounded_unsigned_integer modulus);
  // `other` is used as scratch and left changed.
  unbounded_unsigned_integer& gcd(unbounded_unsigned_integer& other);
  unbounded_unsigned_integer& gcd(const unbounded_unsigned_integer& other);
  // 0 when receiver and modulus are not coprime.
  unbounded_unsigned_integer& inverse_mod(view modulus);

  // ---- modular operations, called on the modulus (which is not changed) ---
  void multiply_mod(unbounded_unsigned_integer& x, view y) const;
  // For x, y below the modulus.
  void subtract_mod(unbounded_unsigned_integer& x, view y) const;
  void power_mod(unbounded_unsigned_integer& base, view exponent) const;

 private:
  // Grows to at least `count` limbs keeping the value (right-aligned).
  void grow(int32_t count);
  // Replaces the storage by `fresh` (count limbs), wiping the old.
  void adopt(uint32_t* fresh, int32_t count) noexcept;
  void release() noexcept;
  // Places a product held in `result` (n >= 2 limbs, heap): copied into the
  // storage when that is longer, else the storages are exchanged; `result`
  // is wiped and freed either way.
  void take_result(uint32_t* result, int32_t n) noexcept;

  // The limb count when the limbs are on the heap; the only limb when inline.
  uint32_t word_;
  // Points at word_ when the single limb is inline.
  uint32_t* limbs_;
};

}  // namespace kivo::math
