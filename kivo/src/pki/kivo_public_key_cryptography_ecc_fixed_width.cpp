// The field and group interfaces on fixed-width Montgomery arithmetic: the
// implementation the named curves use, constant time for secret scalars.
#include "kivo_math_fixed_width_elliptic_curve.h"
#include "kivo_public_key_cryptography_ecc.h"

namespace kivo::public_key_cryptography::ecc::hidden {

namespace {

namespace fw = math::fixed_width;

template <int N>
class fixed_field final : public field::implementation {
 public:
  explicit fixed_field(const integer& modulus) : f(modulus) {}
  const integer& modulus() const override { return f.modulus(); }
  bool is_element(limb_view y) const override { return f.is_element(y); }
  bool is_nonzero_element(limb_view y) const override { return f.is_nonzero_element(y); }
  integer& reduce(integer& x) const override { return f.reduce(x); }
  integer& add(integer& x, limb_view y) const override { return f.add(x, y); }
  integer& subtract(integer& x, limb_view y) const override { return f.subtract(x, y); }
  integer& negate(integer& x) const override { return f.negate(x); }
  integer& multiply(integer& x, limb_view y) const override { return f.multiply(x, y); }
  integer& invert(integer& x) const override { return f.invert(x); }
  integer& divide(integer& x, limb_view y) const override { return f.divide(x, y); }
  integer& power(integer& x, limb_view e) const override { return f.power(x, e); }
  integer& random_nonzero_element(integer& x) const override { return f.random_nonzero_element(x); }
  fw::montgomery_field<N> f;
};

template <int N>
class fixed_group final : public group::implementation {
 public:
  fixed_group(const integer& p, const integer& a, const integer& b) : g(p, a, b) {}
  const integer& modulus() const override { return g.field.modulus(); }
  const integer& a() const override { return g.a; }
  const integer& b() const override { return g.b; }
  bool is_element(limb_view y) const override { return g.field.is_element(y); }
  bool is_nonzero_element(limb_view y) const override { return g.field.is_nonzero_element(y); }
  bool is_on_curve(point P) const override { return g.is_on_curve(static_cast<point&&>(P)); }
  bool decompress(point& P) const override { return g.decompress(P); }
  point& add(point& out, const point& P1, const point& P2) const override { return g.add(out, P1, P2); }
  point& multiply(point& out, point P, limb_view k) const override {
    return g.multiply(out, static_cast<point&&>(P), k);
  }
  fw::montgomery_group<N> g;
};

int32_t width_of(const integer& modulus) {
  const limb_view l = modulus.limbs();
  // Montgomery arithmetic needs an odd modulus; 1 and 3 have no use here.
  if ((l[l.count() - 1] & 1u) == 0 || integer::bit_length(l) < 3) return 0;
  return fw::digits_for_bits(integer::bit_length(l));
}

template <int N>
auto_ptr<group::implementation> group_of_width(const integer& p, const integer& a, const integer& b,
                                               const point* generator) {
  auto* g = new fixed_group<N>(p, a, b);
  if (generator) g->g.precompute_base(*generator);
  return auto_ptr<group::implementation>(g);
}

}  // namespace

auto_ptr<field::implementation> field::create_fixed_width(const integer& modulus) {
  switch (width_of(modulus)) {
    case 4: return auto_ptr<implementation>(new fixed_field<4>(modulus));
    case 6: return auto_ptr<implementation>(new fixed_field<6>(modulus));
    case 8: return auto_ptr<implementation>(new fixed_field<8>(modulus));
    case 9: return auto_ptr<implementation>(new fixed_field<9>(modulus));
    default: return auto_ptr<implementation>();
  }
}

auto_ptr<group::implementation> group::create_fixed_width(const integer& p, const integer& a, const integer& b,
                                                          const point* generator) {
  switch (width_of(p)) {
    case 4: return group_of_width<4>(p, a, b, generator);
    case 6: return group_of_width<6>(p, a, b, generator);
    case 8: return group_of_width<8>(p, a, b, generator);
    case 9: return group_of_width<9>(p, a, b, generator);
    default: return auto_ptr<implementation>();
  }
}

}  // namespace kivo::public_key_cryptography::ecc::hidden
