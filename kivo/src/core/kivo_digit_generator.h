#pragma once
// Decimal digits of binary floating-point numbers (Steele and White's Dragon4
// over fixed-size big integers): the shortest digits that read back as the
// same number, or digits up to an absolute or relative cutoff place.
#include <cstdint>

namespace kivo::hidden {

struct digit_at {
  int32_t digit;     // 0..9, or -1 once the digits are exhausted
  int32_t position;  // decimal exponent of the digit's place (0 units, -1 tenths)
};

class decimal_digit_generator {
 public:
  virtual ~decimal_digit_generator() = default;
  virtual digit_at next() = 0;
};

enum cutoff_mode : int32_t { cutoff_none = 0, cutoff_absolute = 1, cutoff_relative = 2 };

// Big numbers: arrays of 32-bit limbs, most significant first.
// E: negated binary exponent of the smallest subnormal; B: width of the format.
template <int E, int B>
class dragon4 final : public decimal_digit_generator {
 public:
  static constexpr int limbs = B == 64 ? 36 : 6;

  // value = mantissa * 2^exponent; mantissa limbs most significant first
  // (two limbs for double, one for float). cutoff_place is -precision for
  // absolute mode and -(precision + 1) for relative mode.
  dragon4(const uint32_t* mantissa_limbs, int32_t binary_exponent, cutoff_mode mode, int32_t cutoff_place);
  // small_arithmetic false keeps the limb arrays even where the shortest
  // digits could run on 128-bit numbers (tests compare the two).
  dragon4(const uint32_t* mantissa_limbs, int32_t binary_exponent, cutoff_mode mode, int32_t cutoff_place,
          bool small_arithmetic);
  ~dragon4() override;
  digit_at next() override;

  dragon4(const dragon4&) = delete;
  dragon4& operator=(const dragon4&) = delete;

 private:
  using number = uint32_t[limbs];
  number r_, s_, m_minus_, m_plus_, scratch1_, scratch2_;
  int32_t state_ = 0;  // 0 zero value, nothing produced yet; 1 generating; 2 exhausted
  int32_t k_ = 0;      // one above the position of the next digit
  int32_t cutoff_place_ = 0;
  bool round_up_ = false;
  int32_t last_digit_ = 0;
  int32_t from_ = 0;  // first limb that can be non-zero once S is scaled
  // Shortest digits of values of everyday magnitude: the same numbers R, S,
  // M- and M+ fit 128 bits, and the limb arrays stay unused.
  bool small_ = false;
  unsigned __int128 small_r_ = 0, small_s_ = 0, small_m_minus_ = 0, small_m_plus_ = 0;
  int32_t small_shift_ = 0;    // S >> shift has at most 56 bits
  int32_t small_pending_ = -1;  // the second digit of a pair already checked
  double small_inverse_ = 0;  // 1 / (S >> shift), for the digit estimate
  bool start_small(uint64_t mantissa, int32_t binary_exponent, bool narrow);
  digit_at next_small();
  // The digit U of the current place after the tests of ending.
  digit_at settle(int32_t u, bool low, bool high, bool at_cutoff, bool above_half);
};

using dragon4_double = dragon4<1074, 64>;

// The shortest digits of a positive finite double (cutoff_none) from the
// standard library's shortest round-trip conversion; digits and positions
// come out as dragon4's do. Both give the shortest digits nearest the value,
// so they can differ only where a decision is an exact tie: the value or a
// half-way point to a neighbour equal to a decimal of at most 18 significant
// digits. Use it only where shortest_digits_may_differ() is false (a
// differential test holds the two together on every other value).
class shortest_double_digits final : public decimal_digit_generator {
 public:
  explicit shortest_double_digits(double magnitude) noexcept;
  digit_at next() override {
    if (next_ < count_) return {digits_[next_] - '0', position_ - next_++};
    return {-1, position_ - next_++};
  }
  // All the digits at once: count() characters '0' to '9', the first at
  // place first_position().
  const char* digits() const noexcept { return digits_; }
  int32_t count() const noexcept { return count_; }
  int32_t first_position() const noexcept { return position_; }

 private:
  char digits_[24];
  int32_t count_ = 0;
  int32_t next_ = 0;
  int32_t position_ = 0;  // place of the first digit
};
using dragon4_float = dragon4<149, 32>;

// True when mantissa * 2^exponent (a double, mantissa not zero) is a value
// whose shortest digits may hinge on an exact tie (see above).
bool shortest_digits_may_differ(uint64_t mantissa, int32_t exponent) noexcept;

// Decomposition of a binary floating-point value (value = mantissa * 2^exponent).
struct float_parts {
  uint64_t mantissa = 0;
  int32_t exponent = 0;
  bool negative = false;
  bool is_nan = false;
  bool is_infinite = false;
};
float_parts decompose(double value);
// The positive double mantissa * 2^exponent of a finite decompose() result.
double magnitude_of(const float_parts& p) noexcept;
float_parts decompose(float value);

}  // namespace kivo::hidden
