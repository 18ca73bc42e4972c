#include "kivo_public_key_cryptography_ecc.h"

#include <cstring>

namespace kivo::public_key_cryptography::ecc {

namespace {

bool same_bytes(const fixed_buffer& a, const fixed_buffer& b) { return a.ref() == b.ref(); }

bool all_empty(const domain_parameters& d) {
  return d.p.size == 0 && d.a.size == 0 && d.b.size == 0 && d.generator.size == 0 && d.order.size == 0;
}
bool all_present(const domain_parameters& d) {
  return d.p.size > 0 && d.a.size > 0 && d.b.size > 0 && d.generator.size > 0 && d.order.size > 0;
}

// The bytes as an integer of ceil(8 * length / 32) limbs.
void integer_from_bytes(integer& x, bytes_view bytes) {
  integer fresh((bytes.count() + 3) / 4);
  integer::from_bytes(fresh.limbs(), bytes);
  x.swap(fresh);
}

void swap_buffers(fixed_buffer& a, fixed_buffer& b) noexcept {
  fixed_buffer t(static_cast<fixed_buffer&&>(a));
  a = static_cast<fixed_buffer&&>(b);
  b = static_cast<fixed_buffer&&>(t);
}

}  // namespace

bool domain_parameters::is_valid() const {
  if (curve != 0) return all_empty(*this) && cofactor == 0;
  return all_present(*this);
}

bool domain_parameters::operator==(const domain_parameters& o) const {
  return is_valid() && curve == o.curve && same_bytes(p, o.p) && same_bytes(a, o.a) && same_bytes(b, o.b) &&
         same_bytes(generator, o.generator) && same_bytes(order, o.order);
}

void domain_parameters::swap(domain_parameters& o) noexcept {
  const named_curve c = curve;
  curve = o.curve;
  o.curve = c;
  swap_buffers(p, o.p);
  swap_buffers(a, o.a);
  swap_buffers(b, o.b);
  swap_buffers(generator, o.generator);
  swap_buffers(order, o.order);
  const int32_t h = cofactor;
  cofactor = o.cofactor;
  o.cofactor = h;
}

curve::~curve() {
  order.reset();
  generator.y.assign_word(0);
  generator.x.assign_word(0);
  group.reset();
}

void curve::swap(curve& o) noexcept {
  hidden::group::implementation* g = group.release();
  group.reset(o.group.release());
  o.group.reset(g);
  generator.swap(o.generator);
  hidden::field::implementation* f = order.release();
  order.reset(o.order.release());
  o.order.reset(f);
  const int32_t h = cofactor;
  cofactor = o.cofactor;
  o.cofactor = h;
}

bool curve::assign(const domain_parameters& d) {
  if (d.curve != 0 ? !(all_empty(d) && d.cofactor == 0) : !all_present(d)) return false;
  curve fresh;
  if (d.curve != 0) {
    if (d.curve < 1 || d.curve > named_curves::count) return false;
    named_curves::load(fresh, d.curve);
  } else {
    integer p, a, b, n;
    integer_from_bytes(p, d.p.ref());
    integer_from_bytes(a, d.a.ref());
    if (integer::compare(a.limbs(), p.limbs()) >= 0) return false;
    integer_from_bytes(b, d.b.ref());
    if (integer::compare(b.limbs(), p.limbs()) >= 0) return false;
    fresh.cofactor = d.cofactor;
    fresh.group = hidden::group::create(p, a, b);
    if (!hidden::decode_point(fresh.generator, d.generator.ref(), fresh)) return false;
    integer_from_bytes(n, d.order.ref());
    fresh.order = hidden::field::create(n);
  }
  swap(fresh);
  return true;
}

auto_ptr<curve> make_curve(const domain_parameters& parameters) {
  auto_ptr<curve> c(new curve());
  if (!c->assign(parameters)) c.reset();
  return c;
}

namespace hidden {

bool decode_point(point& P, bytes_view bytes, const curve& c) {
  if (!c.group || bytes.empty()) return false;
  if (bytes.count() == 1) {
    if (bytes[0] != 0) return false;
    point infinity;
    P.swap(infinity);
    return true;
  }
  const integer& p = c.group->modulus();
  const int32_t L = (integer::bit_length(p.limbs()) + 7) / 8;
  point work;
  if (bytes.count() == L + 1 && (bytes[0] == 2 || bytes[0] == 3)) {
    if (!math::hidden::unbounded_field_fp::load_below(work.x, bytes.sub(1, L), p.limbs())) return false;
    work.y.assign_word(bytes[0] == 3 ? 1 : 0);
    if (!c.group->decompress(work)) return false;
  } else if (bytes.count() == 2 * L + 1 && bytes[0] == 4) {
    if (!math::hidden::unbounded_field_fp::load_below(work.x, bytes.sub(1, L), p.limbs())) return false;
    if (!math::hidden::unbounded_field_fp::load_below(work.y, bytes.sub(1 + L, L), p.limbs())) return false;
  } else {
    return false;
  }
  work.at_infinity = false;
  P.swap(work);
  return true;
}

}  // namespace hidden

}  // namespace kivo::public_key_cryptography::ecc
