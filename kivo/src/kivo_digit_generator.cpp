#include "kivo_digit_generator.h"

#include <algorithm>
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
dragon4<E, B>::dragon4(const uint32_t* mantissa_limbs, int32_t e, cutoff_mode mode, int32_t cutoff_place) {
  constexpr int N = limbs;
  constexpr int precision_bits = B == 64 ? 53 : 24;
  uint64_t f = B == 64 ? (uint64_t(mantissa_limbs[0]) << 32) | mantissa_limbs[1] : mantissa_limbs[0];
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
  // At a normal power of two the next number below is half as far away as
  // the next one above, so the lower margin is half the upper one. Both
  // margins equal there would let digits through that read back as the
  // lower neighbour; the factor 2 keeps every number whole.
  bool narrow = f == (uint64_t(1) << (precision_bits - 1)) && e > -E;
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

template <int E, int B>
dragon4<E, B>::~dragon4() {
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
  if (!low && !high && k_ != cutoff_place_) {
    last_digit_ = u;
    return {u, k_};
  }
  state_ = 2;
  if (low && !high)
    last_digit_ = u;
  else if (high && !low)
    last_digit_ = u + 1;
  else
    last_digit_ = above_half > 0 ? u + 1 : u;
  return {last_digit_, k_};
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
