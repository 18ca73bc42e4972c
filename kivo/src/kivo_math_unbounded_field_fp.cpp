#include "kivo_math_unbounded_field_fp.h"

#include <cstring>

#include "kivo_fixed_buffer.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"

namespace kivo::math::hidden {

namespace {

using integer = unbounded_unsigned_integer;
using view = integer::view;
using u32 = uint32_t;
using u64 = uint64_t;

int32_t significant(view v) { return v.count() - integer::leading_zero_limbs(v); }

bool is_word(view v, u32 w) {
  const int32_t n = v.count();
  for (int32_t i = 0; i < n - 1; ++i)
    if (v[i] != 0) return false;
  return n > 0 && v[n - 1] == w;
}

// Moduli up to this many limbs multiply and reduce in stack buffers; larger
// ones take the integer's own multiply and reduce.
constexpr int32_t stack_limbs = 40;

// out[0 .. an + bn) = a * b, most significant limb first.
void multiply_limbs(u32* out, const u32* a, int32_t an, const u32* b, int32_t bn) {
  std::memset(out, 0, sizeof(u32) * static_cast<size_t>(an + bn));
  for (int32_t i = an - 1; i >= 0; --i) {
    const u64 ai = a[i];
    u64 carry = 0;
    for (int32_t j = bn - 1; j >= 0; --j) {
      const u64 t = ai * b[j] + out[i + j + 1] + carry;
      out[i + j + 1] = static_cast<u32>(t);
      carry = t >> 32;
    }
    out[i] = static_cast<u32>(carry);
  }
}

// Draws a value uniform in 0 .. bound (bound included): k bytes per
// attempt give X uniform in 0 .. M = 256^k - 1; X / floor(M / (bound + 1))
// is accepted when it is below bound + 1, so every result comes from the
// same number of X.
template <class Fill>
void draw_uniform(integer& out, integer bound, Fill fill) {
  const int32_t k = (integer::bit_length(bound.limbs()) + 7) / 8;
  const int32_t w = (8 * k + 63) / 32;
  fixed_buffer bytes(k);
  std::memset(bytes.data, 0xFF, static_cast<size_t>(k));
  integer all_ones(w);
  integer::from_bytes(all_ones.limbs(), bytes.ref());
  if (out.count() < w) out.reserve_discarding(w);
  integer::fill(out.limbs(), 0);
  if (integer::compare(bound.limbs(), all_ones.limbs()) == 0) {
    fill(bytes.ref());
    integer::from_bytes(out.limbs(), bytes.ref());
    return;
  }
  integer m(bound);
  m.add(1u);
  integer d(all_ones);
  {
    integer divisor(m);
    d.divide_by(divisor.limbs());
  }
  for (;;) {
    fill(bytes.ref());
    integer::from_bytes(out.limbs(), bytes.ref());
    integer divisor(d);
    out.divide_by(divisor.limbs());
    if (integer::compare(out.limbs(), m.limbs()) < 0) break;
  }
}

}  // namespace

bool unbounded_field_fp::is_element(view y) const { return integer::compare(y, modulus_.limbs()) < 0; }

bool unbounded_field_fp::is_nonzero_element(view y) const {
  return significant(y) > 0 && integer::compare(y, modulus_.limbs()) < 0;
}

integer& unbounded_field_fp::reduce(integer& x) const { return x.reduce(modulus_); }

integer& unbounded_field_fp::add(integer& x, view y) const {
  x.add(y);
  if (integer::compare(x.limbs(), modulus_.limbs()) >= 0) x.subtract(modulus_.limbs());
  return x;
}

integer& unbounded_field_fp::subtract(integer& x, view y) const {
  modulus_.subtract_mod(x, y);
  return x;
}

integer& unbounded_field_fp::negate(integer& x) const {
  if (x.is_zero()) return x;
  integer t(modulus_);
  t.subtract(x.limbs());
  x.assign(t.limbs());
  return x;
}

integer& unbounded_field_fp::multiply(integer& x, view y) const {
  const view m = modulus_.limbs();
  const int32_t mn = significant(m);
  const int32_t xn = significant(x.limbs());
  const int32_t yn = significant(y);
  if (mn > stack_limbs || xn > stack_limbs || yn > stack_limbs) {
    modulus_.multiply_mod(x, y);
    return x;
  }
  // The product, one zero limb in front as the long division needs; then
  // the remainder by the modulus, which lands in the modulus copy.
  u32 u[2 * stack_limbs + 1], v[stack_limbs], q[2 * stack_limbs + 1];
  const int32_t un = xn + yn + 1;
  u[0] = 0;
  multiply_limbs(u + 1, x.limbs().data() + (x.count() - xn), xn, y.data() + (y.count() - yn), yn);
  std::memcpy(v, m.data() + (m.count() - mn), sizeof(u32) * static_cast<size_t>(mn));
  const view uv(u, un), vv(v, mn);
  if (!integer::divide_trivial(uv, vv, mn)) {
    const int32_t us = significant(uv);
    integer::divide(uv, vv, view(q, us - mn + 1), us, mn, us - mn + 1);
  }
  x.assign(vv);
  secure_wipe(u, sizeof(u32) * static_cast<size_t>(un));
  secure_wipe(v, sizeof v);
  secure_wipe(q, sizeof q);
  return x;
}

integer& unbounded_field_fp::multiply_word(integer& x, uint32_t w) const {
  // The same product and long division as multiply, with a one-limb factor.
  return multiply(x, view(&w, 1));
}

integer& unbounded_field_fp::square(integer& x) const { return multiply(x, x.limbs()); }

integer& unbounded_field_fp::invert(integer& x) const { return x.inverse_mod(modulus_.limbs()); }

integer& unbounded_field_fp::divide(integer& x, view y) const {
  integer t;
  t.assign(y);
  invert(t);
  return multiply(x, t.limbs());
}

integer& unbounded_field_fp::power(integer& x, view e) const {
  modulus_.power_mod(x, e);
  return x;
}

integer& unbounded_field_fp::random_nonzero_element(integer& x) const {
  // A modulus of 0 or 1 (possible only in explicit parameters from outside)
  // has no non-zero element: 0, instead of drawing for ever.
  if (integer::bit_length(modulus_.limbs()) <= 1) {
    x.assign_word(0);
    return x;
  }
  for (;;) {
    draw_uniform(x, modulus_, [](array_ref<uint8_t> b) { random::fortuna::generate(b); });
    if (!x.is_zero() && integer::compare(x.limbs(), modulus_.limbs()) != 0) return x;
  }
}

bool unbounded_field_fp::load_below(integer& x, array_const_ref<uint8_t> bytes, view bound) {
  const int32_t need = (bytes.count() + 3) / 4;
  if (x.count() < need) x.reserve_discarding(need);
  const bool loaded = integer::from_bytes(x.limbs(), bytes);
  return loaded && integer::compare(x.limbs(), bound) < 0;
}

bool unbounded_field_fp::sqrt(integer& g) const {
  if (g.is_zero()) return true;
  const view p = modulus_.limbs();
  const u32 low = p[p.count() - 1];
  integer seven, thirteen, eight;
  seven.assign_word(7);
  thirteen.assign_word(13);
  eight.assign_word(8);
  const integer given(g);
  if ((low & 3) == 3 && integer::compare(p, seven.limbs()) >= 0) {
    // z = g^((p + 1) / 4)
    integer e(modulus_);
    e.add(1u);
    integer::shift_limbs_right(e.limbs(), 2);
    power(g, e.limbs());
    integer z2(g);
    square(z2);
    return integer::compare(z2.limbs(), given.limbs()) == 0;
  }
  if ((low & 7) == 5 && integer::compare(p, thirteen.limbs()) >= 0) {
    // k = (p - 5) / 8; gamma = (2g)^k; i = 2g gamma^2; z = g gamma (i - 1)
    integer k(modulus_);
    integer::subtract_word(k.limbs(), 5);
    integer::shift_limbs_right(k.limbs(), 3);
    integer two_g(g);
    multiply_word(two_g, 2);
    integer gamma(two_g);
    power(gamma, k.limbs());
    integer i(gamma);
    square(i);
    multiply(i, two_g.limbs());
    if (i.is_zero()) i.assign(p);
    integer::subtract_word(i.limbs(), 1);
    multiply(g, gamma.limbs());
    multiply(g, i.limbs());
    integer z2(g);
    square(z2);
    return integer::compare(z2.limbs(), given.limbs()) == 0;
  }
  if (integer::compare(p, eight.limbs()) <= 0) return false;
  // p = 1 mod 8: Lucas sequences with random P until one reveals the root.
  integer k(modulus_);
  k.add(1u);
  integer::shift_limbs_right(k.limbs(), 1);
  integer h;
  h.assign_word(2);
  invert(h);
  integer pm1(modulus_), pm2(modulus_);
  integer::subtract_word(pm1.limbs(), 1);
  integer::subtract_word(pm2.limbs(), 2);
  random::uniform::generator source;
  // Modulo a prime each attempt ends with probability about one half or
  // more; a composite modulus (explicit parameters from outside) could keep
  // the search going for ever, so it gives up after this many.
  constexpr int attempts = 128;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    integer P;
    draw_uniform(P, pm2, [&source](array_ref<uint8_t> b) {
      for (int32_t i = 0; i < b.count(); ++i) b[i] = static_cast<uint8_t>(source.draw(255));
    });
    P.add(1u);
    integer Q(given);
    lucas_sequence(P, Q, k.limbs());
    multiply(P, h.limbs());
    integer z2(P);
    square(z2);
    if (integer::compare(z2.limbs(), given.limbs()) == 0) {
      g.assign(P.limbs());
      return true;
    }
    if (Q.is_zero() || is_word(Q.limbs(), 1)) continue;
    if (integer::compare(Q.limbs(), pm1.limbs()) < 0) return false;
  }
  return false;
}

void unbounded_field_fp::lucas_sequence(integer& P, integer& Q, view k) const {
  integer v0, v1(P), q0, q1, u;
  v0.assign_word(2);
  q0.assign_word(1);
  q1.assign_word(1);
  const int32_t bits = integer::bit_length(k);
  const int32_t n = k.count();
  for (int32_t b = bits - 1; b >= 0; --b) {
    const bool set = (k[n - 1 - b / 32] >> (b % 32)) & 1u;
    multiply(q0, q1.limbs());
    if (set) {
      q1.assign(q0.limbs());
      multiply(q1, Q.limbs());
      // v0 = v0 v1 - P q0; v1 = v1^2 - 2 q1
      multiply(v0, v1.limbs());
      u.assign(P.limbs());
      multiply(u, q0.limbs());
      subtract(v0, u.limbs());
      square(v1);
      u.assign(q1.limbs());
      multiply_word(u, 2);
      subtract(v1, u.limbs());
    } else {
      q1.assign(q0.limbs());
      // v1 = v0 v1 - P q0; v0 = v0^2 - 2 q0
      multiply(v1, v0.limbs());
      u.assign(P.limbs());
      multiply(u, q0.limbs());
      subtract(v1, u.limbs());
      square(v0);
      u.assign(q0.limbs());
      multiply_word(u, 2);
      subtract(v0, u.limbs());
    }
  }
  P.assign(v0.limbs());
  Q.assign(q0.limbs());
}

}  // namespace kivo::math::hidden
