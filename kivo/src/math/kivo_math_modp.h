#pragma once
// Finite-field Diffie-Hellman in the four MODP groups with generator 2
// (1536, 2048, 3072 and 4096 bits): ephemeral key pairs for the TLS server
// and modular powers in fixed stack buffers for ZRTP. No heap is used for
// the numbers.
#include <cstdint>

#include "kivo_fixed_buffer.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_protected_memory.h"

namespace kivo::math {

namespace hidden {
// Divides the L-limb product x by the divisor view in place (x receives the
// quotient, the divisor the remainder). wide holds L + 1 limbs and quotient
// L limbs of scratch.
void fixed_divide_by(unbounded_unsigned_integer::view x, unbounded_unsigned_integer::view divisor, uint32_t* wide,
                     uint32_t* quotient);
void fixed_clear(uint32_t* limbs, int32_t count) noexcept;
}  // namespace hidden

// L limbs, most significant first, value right-aligned (the conventions of
// unbounded_unsigned_integer's views).
template <int32_t L>
struct fixed_unsigned_integer {
  static constexpr int32_t limb_count = L;
  uint32_t limbs[L];

  unbounded_unsigned_integer::view ref() { return unbounded_unsigned_integer::view(limbs, L); }
  // Copies an all-zero image over the limbs.
  void clear() noexcept { hidden::fixed_clear(limbs, L); }
  // The receiver becomes the quotient, the divisor view the remainder.
  void divide_by(unbounded_unsigned_integer::view divisor) {
    uint32_t wide[L + 1];
    uint32_t quotient[L];
    hidden::fixed_divide_by(ref(), divisor, wide, quotient);
  }
};

namespace modp {

// An ephemeral key pair: p, g and Ys to send, the private exponent kept
// enciphered under its guard except while it is written or used. (The TLS
// server's ephemeral key record is built on it.)
struct key_pair {
  fixed_buffer p;   // the prime, big-endian, the group's full byte length
  fixed_buffer g;   // the generator (one byte)
  fixed_buffer ys;  // the public value, big-endian without leading zero bytes
  protected_memory private_guard;
  fixed_buffer private_exponent;  // big-endian, under private_guard
};

// One MODP group of the given prime size.
template <int32_t Bits>
struct group {
  static constexpr int32_t prime_bits = Bits;
  static constexpr int32_t prime_limbs = Bits / 32;
  static constexpr int32_t element_limbs = prime_limbs + 1;
  static constexpr int32_t product_limbs = 2 * prime_limbs + 1;
  static constexpr int32_t prime_bytes = Bits / 8;
  using element = fixed_unsigned_integer<element_limbs>;
  using product = fixed_unsigned_integer<product_limbs>;

  // The published prime, most significant limb first.
  static unbounded_unsigned_integer::view prime();
  // The prime into an element (one zero limb in front).
  static void load_prime(element& p);
  // False, leaving the record as it was, when `bits` exceeds the prime's size.
  static bool generate_key_pair(key_pair& key, int32_t bits);
  // True when a received public value lies in 2 .. p - 2; any other value
  // is refused before it is used.
  static bool is_public_value(unbounded_unsigned_integer::view y);
  // base = base ^ exponent mod prime; x^0 = 1. Montgomery products with a
  // fixed four-bit window, the same work for every exponent of a length.
  static void power(const element& prime, element& base, unbounded_unsigned_integer::view exponent);
};

using group1536 = group<1536>;
using group2048 = group<2048>;
using group3072 = group<3072>;
using group4096 = group<4096>;

// The smallest group of at least `bits`: 0 when a key pair was made, 4 when
// no group is large enough (the record is then untouched).
int32_t generate_key_pair(key_pair& key, int32_t bits);

}  // namespace modp

}  // namespace kivo::math
