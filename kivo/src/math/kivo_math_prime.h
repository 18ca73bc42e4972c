#pragma once
// Uniform random big integers below a bound, probable primes (Miller-Rabin
// with random witnesses, a small-prime sieve), the well-known primes of the
// named curves and finite-field groups, and random prime drawing for RSA.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_callback.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_optional.h"

namespace kivo::random::uniform {
class generator;
}

namespace kivo::math {

// Fills the whole range with random bytes (kivo::random::fortuna::generate).
using fill_function = void (*)(array_ref<uint8_t>);

namespace random::integer {
// out := a value uniform in 0 .. bound (bound included).
unbounded_unsigned_integer& draw_in_place(fill_function fill, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound);
unbounded_unsigned_integer& draw_in_place(kivo::random::uniform::generator& source, unbounded_unsigned_integer& out,
                                          unbounded_unsigned_integer bound);
}  // namespace random::integer

namespace prime {

// True for a probable prime, false for a composite, empty when `cancel`
// asked to stop.
optional<bool> is_probable_prime(const unbounded_unsigned_integer& candidate, int32_t rounds,
                                 const callback<bool()>& cancel = callback<bool()>());
// Miller-Rabin rounds for a candidate of this many bits.
int32_t rounds_for_bits(int32_t bits);
// Moves the candidate (at its fixed width) to the next value that neither it
// nor it minus one is divisible by an odd small prime: true when found,
// false when the search range ran out, empty when cancelled.
optional<bool> next_sieved_candidate(unbounded_unsigned_integer::view candidate,
                                     const callback<bool()>& cancel = callback<bool()>());
// The first `count` primes (2, 3, 5, ... 17863), at most 2048.
array_const_ref<uint32_t> small_primes(int32_t count);
// The field primes and group orders of the named curves and the RFC 3526
// MODP primes.
bool is_well_known_prime(unbounded_unsigned_integer::view value);

namespace random {
// A probable prime in low .. high that the constraint accepts (an empty
// constraint accepts every candidate); false when cancelled.
bool draw_in_place(fill_function fill, unbounded_unsigned_integer& out, const unbounded_unsigned_integer& low,
                   const unbounded_unsigned_integer& high,
                   const callback<bool(const unbounded_unsigned_integer&)>& constraint,
                   const callback<bool()>& cancel);
// The same with the constraint gcd(x - 1, e) = 1.
bool draw_in_place_with_relative_prime_constraint(fill_function fill, unbounded_unsigned_integer& out,
                                                  const unbounded_unsigned_integer& low,
                                                  const unbounded_unsigned_integer& high,
                                                  const unbounded_unsigned_integer& e,
                                                  const callback<bool()>& cancel);
}  // namespace random

}  // namespace prime
}  // namespace kivo::math
