// fuzz-label: s03
// The two elliptic-curve implementations side by side: a curve number, a
// point (decoded from the input, or a multiple of the generator) and a
// scalar from the input (up to a few bytes wider than the order) go to the fixed-width group and to the
// unbounded one, whose results must be identical; so must a sum of two
// points and the scalar field's product and inverse.
#include <cstdint>
#include <cstdlib>

#include "kivo_public_key_cryptography_ecc.h"

namespace ecc = kivo::public_key_cryptography::ecc;
using uui = kivo::math::unbounded_unsigned_integer;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool same(const uui& a, const uui& b) { return uui::compare(a.limbs(), b.limbs()) == 0; }

void same_point(const ecc::point& a, const ecc::point& b) {
  check(a.at_infinity == b.at_infinity);
  if (!a.at_infinity) check(same(a.x, b.x) && same(a.y, b.y));
}

// Big-endian bytes as an integer of ceil(n / 4) limbs.
uui integer_of(const uint8_t* data, size_t n) {
  uui x(int32_t((n + 3) / 4));
  uui::from_bytes(x.limbs(), kivo::array_const_ref<uint8_t>(data, int32_t(n)));
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const ecc::named_curve k = ecc::named_curve(data[0] % ecc::named_curves::count + 1);
  const bool encoded = (data[1] & 1) != 0;
  size_t split = data[2];
  data += 3;
  size -= 3;
  if (split > size) split = size;
  ecc::curve c;
  ecc::named_curves::load(c, k);
  const auto reference = ecc::named_curves::make_unbounded_group(k);
  const auto reference_order = ecc::named_curves::make_unbounded_order_field(k);
  // The point: decoded from the first part (on the curve, any subgroup),
  // or that part as a scalar times the generator.
  ecc::point P;
  // Scalars a few bytes wider than the group's order still exercise the
  // reduction; much wider ones only cost time (a 2040-bit scalar on the
  // unbounded group took most of a second).
  const size_t cap = size_t(c.order->modulus().limbs().size()) * 4 + 4;
  const uui first = integer_of(data, encoded || split < cap ? split : cap);
  if (encoded) {
    if (!ecc::hidden::decode_point(P, kivo::array_const_ref<uint8_t>(data, int32_t(split)), c) ||
        !reference->is_on_curve(P))
      return 0;
  } else {
    ecc::point fixed;
    c.group->multiply(fixed, c.generator, first.limbs());
    reference->multiply(P, c.generator, first.limbs());
    same_point(fixed, P);
  }
  // The rest: a scalar of any width up to the cap.
  size_t rest = size - split;
  if (rest > cap) rest = cap;
  const uui s = integer_of(data + split, rest);
  ecc::point a, b;
  c.group->multiply(a, P, s.limbs());
  reference->multiply(b, P, s.limbs());
  same_point(a, b);
  c.group->add(a, a, P);
  reference->add(b, b, P);
  same_point(a, b);
  // The order field on the two scalars reduced.
  uui x(first), y(s), u(first), v(s);
  c.order->reduce(x);
  reference_order->reduce(u);
  check(same(x, u));
  c.order->reduce(y);
  reference_order->reduce(v);
  check(same(y, v));
  c.order->multiply(x, y.limbs());
  reference_order->multiply(u, v.limbs());
  check(same(x, u));
  c.order->invert(x);
  reference_order->invert(u);
  check(same(x, u));
  return 0;
}
