#include "kivo_digit_generator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_memory.h"

namespace kivo::hidden {
namespace {

using big = math::unbounded_unsigned_integer;

// The tail [from, N) of a most-significant-first limb array as a view.
template <int N>
big::view tail(uint32_t (&a)[N], int from = 0) {
  return big::view(a + from, N - from);
}
template <int N>
big::view tail(const uint32_t (&a)[N], int from = 0) {
  return big::view(const_cast<uint32_t*>(a) + from, N - from);
}

template <int N>
void clear(uint32_t (&a)[N]) {
  big::fill(tail(a), 0);
}

template <int N>
void set_u64(uint32_t (&a)[N], uint64_t v) {
  clear(a);
  a[N - 1] = uint32_t(v);
  if (N > 1) a[N - 2] = uint32_t(v >> 32);
}

template <int N>
void copy(uint32_t (&out)[N], const uint32_t (&a)[N]) {
  std::memcpy(out, a, sizeof a);
}

template <int N>
void shift_left(uint32_t (&a)[N], int bits) {
  big::shift_limbs_left(tail(a), bits);
}

// a *= m (a small factor); the carry out of the top is lost, which the
// sizes of the numbers rule out.
template <int N>
void mul_word(uint32_t (&a)[N], uint32_t m, int from) {
  uint64_t carry = 0;
  for (int i = N - 1; i >= from; --i) {
    uint64_t p = uint64_t(a[i]) * m + carry;
    a[i] = uint32_t(p);
    carry = p >> 32;
  }
}

// a = ceil(a / d)
template <int N>
void div_word_up(uint32_t (&a)[N], uint32_t d, int from) {
  uint32_t remainder = d;
  big::divide_word(tail(a, from), remainder);
  if (remainder) big::add_word(tail(a, from), 1);
}

constexpr uint32_t pow10_small[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

template <int N>
void mul_pow10(uint32_t (&a)[N], int n, int from) {
  for (; n >= 9; n -= 9) mul_word(a, pow10_small[9], from);
  if (n > 0) mul_word(a, pow10_small[n], from);
}

template <int N>
bool is_one(const uint32_t (&a)[N]) {
  return big::leading_zero_limbs(tail(a)) == N - 1 && a[N - 1] == 1;
}

template <int N>
void div_pow10_up(uint32_t (&a)[N], int n, int from) {
  // Nested ceilings compose: ceil(ceil(x / a) / b) = ceil(x / (a * b)); once
  // the number is 1 it stays 1, which ends huge precisions early.
  for (; n >= 9 && !is_one(a); n -= 9) div_word_up(a, pow10_small[9], from);
  if (n > 0 && n < 9) div_word_up(a, pow10_small[n], from);
}

template <int N>
int compare(const uint32_t (&a)[N], const uint32_t (&b)[N], int from) {
  return big::compare(tail(a, from), tail(b, from));
}

// a += b over the tail (no view addition of two numbers exists).
template <int N>
void add_to(uint32_t (&a)[N], const uint32_t (&b)[N], int from) {
  uint64_t c = 0;
  for (int i = N - 1; i >= from; --i) {
    uint64_t s = uint64_t(a[i]) + b[i] + c;
    a[i] = uint32_t(s);
    c = s >> 32;
  }
}

template <int N>
void sub_from(uint32_t (&a)[N], const uint32_t (&b)[N], int from) {
  big::subtract_limbs(tail(a, from), tail(b, from));
}

template <int N>
void double_in_place(uint32_t (&a)[N], int from) {
  big::shift_limbs_left(tail(a, from), 1);
}

// a -= b * m, where the caller keeps b * m <= a.
template <int N>
void mul_sub(uint32_t (&a)[N], const uint32_t (&b)[N], uint32_t m, int from) {
  uint64_t carry = 0, borrow = 0;
  for (int i = N - 1; i >= from; --i) {
    const uint64_t p = uint64_t(b[i]) * m + carry;
    carry = p >> 32;
    const uint64_t d = uint64_t(a[i]) - uint32_t(p) - borrow;
    a[i] = uint32_t(d);
    borrow = (d >> 63) & 1;
  }
}

// floor(a / b) for a < 10 b, from the three limbs at `from` (where b's top
// limb sits at from + 1); one below when the ratio is within reach of an
// integer, so never above the true quotient.
template <int N>
int32_t estimate_quotient(const uint32_t (&a)[N], const uint32_t (&b)[N], int from) {
  auto top = [&](const uint32_t (&x)[N]) {
    double v = 0;
    for (int i = from; i < from + 3; ++i) v = v * 4294967296.0 + (i < N ? x[i] : 0);
    return v;
  };
  const double ratio = top(a) / top(b);
  int32_t u = int32_t(ratio);
  if (u > 9) u = 9;
  if (u > 0 && ratio - u < 1e-6) --u;
  return u;
}

template <int N>
int top_limb(const uint32_t (&a)[N]) {
  return big::leading_zero_limbs(tail(a));
}

template <int N>
int bit_length(const uint32_t (&a)[N]) {
  return big::bit_length(tail(a));
}

template <int N>
void wipe(uint32_t (&a)[N]) {
  secure_wipe(a, sizeof a);
}

}  // namespace

template <int E, int B>
dragon4<E, B>::dragon4(const uint32_t* mantissa_limbs, int32_t e, cutoff_mode mode, int32_t cutoff_place)
    : dragon4(mantissa_limbs, e, mode, cutoff_place, true) {}

template <int E, int B>
dragon4<E, B>::dragon4(const uint32_t* mantissa_limbs, int32_t e, cutoff_mode mode, int32_t cutoff_place,
                       bool small_arithmetic) {
  constexpr int N = limbs;
  constexpr int precision_bits = B == 64 ? 53 : 24;
  uint64_t f = B == 64 ? (uint64_t(mantissa_limbs[0]) << 32) | mantissa_limbs[1] : mantissa_limbs[0];
  // At a normal power of two the next number below is half as far away as
  // the next one above, so the lower margin is half the upper one. Both
  // margins equal there would let digits through that read back as the
  // lower neighbour; the factor 2 keeps every number whole.
  bool narrow = f == (uint64_t(1) << (precision_bits - 1)) && e > -E;
  if (f != 0 && mode == cutoff_none && small_arithmetic && start_small(f, e, narrow)) return;
  clear(scratch1_);
  clear(scratch2_);
  if (f == 0) {
    clear(r_);
    clear(s_);
    clear(m_minus_);
    clear(m_plus_);
    state_ = 0;
    return;
  }
  state_ = 1;
  int extra = narrow ? 1 : 0;
  set_u64(r_, f);
  if (e >= 0) {
    shift_left(r_, e + extra);
    set_u64(s_, uint64_t(1) << extra);
    set_u64(m_plus_, 1);
    shift_left(m_plus_, e + extra);
    set_u64(m_minus_, 1);
    shift_left(m_minus_, e);
  } else {
    shift_left(r_, extra);
    set_u64(s_, 1);
    shift_left(s_, -e + extra);
    set_u64(m_plus_, uint64_t(1) << extra);
    set_u64(m_minus_, 1);
  }
  k_ = 0;

  // Scaling. A floating estimate of log10 skips most single steps of the two
  // loops below; it stays short of their counts, so they finish exactly.
  double log10v = std::log10(double(f)) + e * 0.30102999566398119521;
  // The set-up works on the limbs the numbers can reach: their present
  // size, the power of ten the estimate applies, and a few steps of 10 and 2.
  const int scale_bits = log10v < -3 || log10v > 3 ? int(std::fabs(log10v) * 3.33) : 0;
  int from = N - (std::max(bit_length(r_), bit_length(s_)) + scale_bits + 40) / 32 - 1;
  if (from < 0) from = 0;
  if (log10v < -3) {
    int q = int(std::floor(-log10v)) - 2;
    mul_pow10(r_, q, from);
    mul_pow10(m_minus_, q, from);
    mul_pow10(m_plus_, q, from);
    k_ -= q;
  } else if (log10v > 3) {
    int q = int(std::floor(log10v)) - 2;
    mul_pow10(s_, q, from);
    k_ += q;
  }
  for (;;) {  // while R < ceil(S / 10)
    copy(scratch1_, s_);
    div_word_up(scratch1_, 10, from);
    if (compare(r_, scratch1_, 0) >= 0) break;
    k_ -= 1;
    mul_word(r_, 10, from);
    mul_word(m_minus_, 10, from);
    mul_word(m_plus_, 10, from);
  }
  auto grow_scale = [&] {  // while 2R + M+ >= 2S
    for (;;) {
      copy(scratch1_, r_);
      double_in_place(scratch1_, from);
      add_to(scratch1_, m_plus_, from);
      copy(scratch2_, s_);
      double_in_place(scratch2_, from);
      if (compare(scratch1_, scratch2_, 0) < 0) break;
      mul_word(s_, 10, from);
      k_ += 1;
    }
  };
  grow_scale();

  if (mode == cutoff_none) {
    cutoff_place_ = k_;
  } else {
    cutoff_place_ = mode == cutoff_relative ? cutoff_place + k_ : cutoff_place;
    int32_t a = cutoff_place_ - k_;
    if (a >= 2) {
      // The whole value lies below a hundredth of the cutoff unit, so it
      // rounds to zero there; 10^a * S would not fit the numbers.
      state_ = 3;
    } else {
      copy(scratch1_, s_);
      if (a >= 0) {
        mul_pow10(scratch1_, a, from);
      } else {
        div_pow10_up(scratch1_, -a, from);
        // Rounding S / 10^-a up can widen the cutoff unit by a fifth when S
        // is small, and digits then stop a place early ('%{.2f}' of
        // 12590797914183.10546875 gave .10). Where the unit decides the
        // digits (it exceeds the margins), scale R, S and the margins by
        // 10^-a instead, so that the unit is the old S exactly; the numbers
        // have room for it there, since 10^-a is then below S / M-.
        if (compare(scratch1_, m_minus_, 0) > 0 && bit_length(s_) + (-a) * 10 / 3 + 16 <= 32 * N) {
          copy(scratch1_, s_);
          from -= ((-a) * 10 / 3 + 40) / 32 + 1;
          if (from < 0) from = 0;
          mul_pow10(r_, -a, from);
          mul_pow10(s_, -a, from);
          mul_pow10(m_minus_, -a, from);
          mul_pow10(m_plus_, -a, from);
        }
      }
      if (compare(m_minus_, scratch1_, 0) < 0) copy(m_minus_, scratch1_);
      if (compare(m_plus_, scratch1_, 0) < 0) copy(m_plus_, scratch1_);
      round_up_ = compare(m_plus_, scratch1_, 0) == 0;
      grow_scale();
    }
  }
  // Every number stays below 2^32 times S from here on: R < S, and the
  // margins end generation before they pass 20 S.
  from_ = top_limb(s_);
  if (from_ > 0) from_ -= 1;
  copy(scratch2_, s_);  // 2S, fixed while the digits are generated
  double_in_place(scratch2_, 0);
  (void)N;
}

// The set-up and the scaling loops of the constructor on 128-bit numbers,
// for the shortest digits only. Every comparison of the algorithm depends on
// the ratios of R, M- and M+ to S alone, so the digits are those of the limb
// arrays. False (nothing set) when a number could outgrow 2^120: then, after
// the last scaling, S < 2^120, and during generation (two digits a step)
// 100R < 100S, M+ <= 200S and 2R + M+ < 202S all stay below 2^128.
template <int E, int B>
bool dragon4<E, B>::start_small(uint64_t f, int32_t e, bool narrow) {
  using u128 = unsigned __int128;
  constexpr u128 limit = u128(1) << 120;
  const int extra = narrow ? 1 : 0;
  u128 r, s, m_minus, m_plus;
  if (e >= 0) {
    if (e + extra > 66) return false;  // R = f * 2^(e + extra) < 2^120
    r = u128(f) << (e + extra);
    s = u128(1) << extra;
    m_plus = u128(1) << (e + extra);
    m_minus = u128(1) << e;
  } else {
    if (-e + extra >= 120) return false;
    r = u128(f) << extra;
    s = u128(1) << (-e + extra);
    m_plus = u128(1) << extra;
    m_minus = 1;
  }
  // M- <= M+ <= R throughout, so the checks on R and S cover the margins.
  int32_t k = 0;
  auto pow10 = [](int n) {
    u128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
  };
  // The same jump as the limb arrays take.
  const double log10v = std::log10(double(f)) + e * 0.30102999566398119521;
  if (log10v < -3) {
    const int q = int(std::floor(-log10v)) - 2;
    if (q > 36) return false;
    const u128 p = pow10(q);
    if (r > limit / p) return false;
    r *= p;
    m_minus *= p;
    m_plus *= p;
    k -= q;
  } else if (log10v > 3) {
    const int q = int(std::floor(log10v)) - 2;
    if (q > 36) return false;
    const u128 p = pow10(q);
    if (s > limit / p) return false;
    s *= p;
    k += q;
  }
  while (r * 10 < s) {  // R < ceil(S / 10), for whole numbers
    k -= 1;
    r *= 10;
    m_minus *= 10;
    m_plus *= 10;
    if (r >= limit) return false;
  }
  while (2 * r + m_plus >= 2 * s) {
    s *= 10;
    k += 1;
    if (s >= limit) return false;
  }
  if (s >= limit) return false;
  small_ = true;
  const uint64_t s_high = uint64_t(s >> 64);
  const int s_bits = s_high ? 128 - __builtin_clzll(s_high) : 64 - __builtin_clzll(uint64_t(s));
  small_shift_ = s_bits > 56 ? s_bits - 56 : 0;
  small_inverse_ = 1.0 / double(uint64_t(s >> small_shift_));
  small_r_ = r;
  small_s_ = s;
  small_m_minus_ = m_minus;
  small_m_plus_ = m_plus;
  k_ = k;
  cutoff_place_ = k;  // shortest: the cutoff never ends the digits
  state_ = 1;
  return true;
}

// next() on the 128-bit numbers (no cutoff, no round-up flag), two digits
// at a time where neither ends the digits. The tests of ending only grow
// more true from one digit to the next (2R' <= 20R, S - R' <= 10 (S - R)
// against margins ten times larger), so when neither holds after two digits
// it held after neither; otherwise the digits go one by one as the limb
// arrays take them.
template <int E, int B>
digit_at dragon4<E, B>::next_small() {
  using u128 = unsigned __int128;
  const u128 s = small_s_;
  // floor(x / S) for x < 100 S: an estimate from the top bits (x >> shift
  // stays below 2^63) within one of the quotient, then settled exactly.
  auto quotient = [&](u128 x, int32_t most, u128& product) {
    int32_t u = int32_t(double(uint64_t(x >> small_shift_)) * small_inverse_);
    if (u > most) u = most;
    if (u < 0) u = 0;
    product = s * uint32_t(u);
    while (product > x) {
      product -= s;
      --u;
    }
    while (x - product >= s) {
      product += s;
      ++u;
    }
    return u;
  };
  if (small_pending_ >= 0) {
    k_ -= 1;
    last_digit_ = small_pending_;
    small_pending_ = -1;
    return {last_digit_, k_};
  }
  {
    const u128 r = small_r_ * 100;
    u128 product;
    const int32_t pair = quotient(r, 99, product);
    const u128 two_r = (r - product) << 1;
    const u128 m_minus = small_m_minus_ * 100, m_plus = small_m_plus_ * 100;
    if (!(two_r < m_minus) && !(two_r + m_plus > (s << 1))) {
      small_r_ = r - product;
      small_m_minus_ = m_minus;
      small_m_plus_ = m_plus;
      small_pending_ = pair % 10;
      k_ -= 1;
      last_digit_ = pair / 10;
      return {last_digit_, k_};
    }
  }
  k_ -= 1;
  const u128 r = small_r_ * 10;
  u128 product;
  const int32_t u = quotient(r, 9, product);
  small_r_ = r - product;
  small_m_minus_ *= 10;
  small_m_plus_ *= 10;
  const u128 two_r = small_r_ << 1;
  return settle(u, two_r < small_m_minus_, two_r + small_m_plus_ > (s << 1), false, two_r > s);
}

// Neither test and not at the cutoff: U, and the digits go on. Otherwise the
// last digit: U when only the lower test holds, U + 1 when only the upper
// one does, and when both or neither hold the nearer of the two.
template <int E, int B>
digit_at dragon4<E, B>::settle(int32_t u, bool low, bool high, bool at_cutoff, bool above_half) {
  if (!low && !high && !at_cutoff) {
    last_digit_ = u;
    return {u, k_};
  }
  state_ = 2;
  if (low && !high)
    last_digit_ = u;
  else if (high && !low)
    last_digit_ = u + 1;
  else
    last_digit_ = above_half ? u + 1 : u;
  return {last_digit_, k_};
}

template <int E, int B>
dragon4<E, B>::~dragon4() {
  if (small_) {
    // The limb arrays were never written.
    secure_wipe(&small_r_, sizeof small_r_);
    secure_wipe(&small_s_, sizeof small_s_);
    secure_wipe(&small_m_minus_, sizeof small_m_minus_);
    secure_wipe(&small_m_plus_, sizeof small_m_plus_);
    secure_wipe(&small_inverse_, sizeof small_inverse_);
    return;
  }
  wipe(r_);
  wipe(s_);
  wipe(m_minus_);
  wipe(m_plus_);
  wipe(scratch1_);
  wipe(scratch2_);
}

template <int E, int B>
digit_at dragon4<E, B>::next() {
  switch (state_) {
    case 0:
      state_ = 2;
      k_ = 0;
      last_digit_ = 0;
      return {0, 0};
    case 2:
      k_ -= 1;
      return {-1, k_};
    case 3:
      state_ = 2;
      k_ = cutoff_place_ - 1;
      last_digit_ = 0;
      return {0, k_};
    default:
      break;
  }
  if (small_) return next_small();
  const int from = from_;
  k_ -= 1;
  mul_word(r_, 10, from);
  // U = floor(10R / S), below 10: a floating estimate from the top limbs,
  // kept at or below the true quotient, then settled exactly.
  int32_t u = estimate_quotient(r_, s_, from);
  if (u > 0) mul_sub(r_, s_, uint32_t(u), from);
  while (compare(r_, s_, from) >= 0) {
    sub_from(r_, s_, from);
    ++u;
  }
  mul_word(m_minus_, 10, from);
  mul_word(m_plus_, 10, from);
  std::memcpy(scratch1_ + from, r_ + from, size_t(limbs - from) * sizeof(uint32_t));
  double_in_place(scratch1_, from);  // 2R
  bool low = compare(scratch1_, m_minus_, from) < 0;
  int above_half = compare(scratch1_, s_, from);  // 2R against S
  add_to(scratch1_, m_plus_, from);                // 2R + M+ against 2S (scratch2)
  int c = compare(scratch1_, scratch2_, from);
  bool high = round_up_ ? c >= 0 : c > 0;
  return settle(u, low, high, k_ == cutoff_place_, above_half > 0);
}

template class dragon4<1074, 64>;
template class dragon4<149, 32>;

namespace {

// value = mantissa * 2^exponent from the bit pattern of a binary format with
// the given stored mantissa bits and exponent bias.
template <class Bits, int MantissaBits, int ExponentBits>
float_parts decompose_bits(Bits bits) {
  constexpr int total = int(sizeof(Bits) * 8);
  constexpr uint32_t all_ones = (1u << ExponentBits) - 1;
  constexpr int32_t bias = int32_t(all_ones >> 1) + MantissaBits;
  float_parts p;
  p.negative = (bits >> (total - 1)) != 0;
  uint32_t biased = uint32_t(bits >> MantissaBits) & all_ones;
  uint64_t frac = uint64_t(bits) & ((uint64_t(1) << MantissaBits) - 1);
  if (biased == all_ones) {
    p.is_nan = frac != 0;
    p.is_infinite = frac == 0;
  } else if (biased == 0) {
    p.mantissa = frac;
    p.exponent = 1 - bias;
  } else {
    p.mantissa = frac | (uint64_t(1) << MantissaBits);
    p.exponent = int32_t(biased) - bias;
  }
  return p;
}

}  // namespace

namespace {

// Whether n * 2^p (n > 0, below 2^58) equals a decimal of at most 18
// significant digits. Conservative (true) for the few values from 2^127 to
// 2^143; above that the decimal has 43 or more digits of which at most 24
// (the power of 5 dividing n) can be trailing zeros.
bool short_decimal(uint64_t n, int32_t p) noexcept {
  using u128 = unsigned __int128;
  constexpr u128 limit = u128(1000000000000000000ull);  // 10^18
  const int t = __builtin_ctzll(n);
  n >>= t;
  p += t;
  if (p < 0) {
    // n / 2^k has k decimal places; as a decimal it is n * 5^k / 10^k, whose
    // digits n * 5^k never end in 0 (n is odd).
    const int k = -p;
    if (k > 26) return false;  // 5^26 alone is above 10^18
    u128 y = n;
    for (int i = 0; i < k; ++i) y *= 5;
    return y < limit;
  }
  const int bits = 64 - __builtin_clzll(n);
  if (p + bits > 127) return p + bits <= 143;
  u128 y = u128(n) << p;
  while (y % 10 == 0) y /= 10;
  return y < limit;
}

}  // namespace

bool shortest_digits_may_differ(uint64_t m, int32_t e) noexcept {
  // Each number checked is below 2^58 times 2^(e - 2) to 2^e: far from 1
  // none can be a short decimal (see short_decimal), which settles most
  // doubles at once.
  if (e < -26 - 64 || e > 143 - 50) return false;
  // The value, then the half-way points to its neighbours (the lower one a
  // quarter step away below a power of two).
  return short_decimal(m, e) || short_decimal(2 * m + 1, e - 1) || short_decimal(2 * m - 1, e - 1) ||
         short_decimal(4 * m - 1, e - 2);
}

shortest_double_digits::shortest_double_digits(double magnitude) noexcept {
  // "d.ddde+XX": the significant digits, then the decimal exponent.
  char text[40];
  const auto r = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  const char* end = r.ptr;
  // The first digit, then those after the point up to the 'e'.
  const char* e = static_cast<const char*>(std::memchr(text, 'e', size_t(end - text)));
  if (e == nullptr) e = end;
  digits_[0] = text[0];
  int32_t count = 1;
  if (e - text > 2) {
    std::memcpy(digits_ + 1, text + 2, size_t(e - text - 2));
    count += int32_t(e - text - 2);
  }
  count_ = count;
  const char* p = e;
  int32_t exponent = 0;
  bool negative = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  position_ = negative ? -exponent : exponent;
}

double magnitude_of(const float_parts& p) noexcept {
  // Normal numbers carry the leading bit at 2^52; subnormals have the
  // smallest exponent and no leading bit.
  const uint64_t bits = p.mantissa >> 52 ? uint64_t(p.exponent + 1075) << 52 | (p.mantissa & ((1ull << 52) - 1))
                                          : p.mantissa;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

float_parts decompose(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return decompose_bits<uint64_t, 52, 11>(bits);
}

float_parts decompose(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return decompose_bits<uint32_t, 23, 8>(bits);
}

}  // namespace kivo::hidden
