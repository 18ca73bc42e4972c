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

// Members go in reverse order: the order field, the generator's y and x,
// then the group; every integer wipes its limbs.
curve::~curve() = default;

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
  const bool b = built_in;
  built_in = o.built_in;
  o.built_in = b;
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

integer& digest_to_integer(integer& e, int32_t bits, bytes_view digest) {
  integer_from_bytes(e, digest);
  const int32_t digest_bits = 8 * digest.count();
  if (digest_bits > bits) integer::shift_limbs_right(e.limbs(), digest_bits - bits);
  return e;
}

bool sign_integer(integer_pair& rs, const integer& e, const integer& d, const curve& c) {
  const field::implementation& n = *c.order;
  // With a real group order r and s are zero with negligible probability;
  // explicit parameters from outside whose order does not belong to the
  // generator could make every attempt fail, so the retries are bounded.
  constexpr int attempts = 64;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    integer k;
    n.random_nonzero_element(k);
    point R;
    c.group->multiply(R, c.generator, k.limbs());
    integer r(R.x);
    n.reduce(r);
    if (r.is_zero()) continue;
    // s = k^-1 (e mod n + r d) mod n
    integer t(e);
    n.reduce(t);
    integer u(r);
    n.multiply(u, d.limbs());
    n.add(t, u.limbs());
    n.invert(k);
    n.multiply(k, t.limbs());
    if (k.is_zero()) continue;
    rs.r.swap(r);
    rs.s.swap(k);
    return true;
  }
  return false;
}

bool verify_integer(const integer_pair& rs, const integer& e, const point& Q, const curve& c) {
  const field::implementation& n = *c.order;
  if (!n.is_nonzero_element(rs.r.limbs()) || !n.is_nonzero_element(rs.s.limbs())) return false;
  integer w(rs.s);
  n.invert(w);
  integer u1(e);
  n.reduce(u1);
  n.multiply(u1, w.limbs());
  integer u2(rs.r);
  n.multiply(u2, w.limbs());
  point X1, X2, X;
  c.group->multiply(X1, c.generator, u1.limbs());
  c.group->multiply(X2, Q, u2.limbs());
  c.group->add(X, X1, X2);
  if (X.at_infinity) return false;
  n.reduce(X.x);
  return integer::compare(X.x.limbs(), rs.r.limbs()) == 0;
}

}  // namespace hidden

namespace {

int32_t byte_length(const integer& x) { return (integer::bit_length(x.limbs()) + 7) / 8; }

// The private scalar out of its protected buffer, unprotected for the copy
// only.
void private_integer(integer& d, const protected_bytes& key) {
  protected_bytes::access open(key);
  integer_from_bytes(d, open.bytes());
}

// Writes x big-endian into `size` bytes of the protected buffer, inside one
// unprotect and protect.
void write_protected(protected_bytes& out, const integer& x, int32_t size) {
  fixed_buffer fresh(size);
  integer::to_bytes(fresh.ref(), x.limbs());
  out.guard.unprotect(out.buffer.ref());
  out.buffer = static_cast<fixed_buffer&&>(fresh);
  out.guard.protect(out.buffer.ref());
}

void write_fixed(fixed_buffer& out, const integer& x, int32_t size) {
  fixed_buffer fresh(size);
  integer::to_bytes(fresh.ref(), x.limbs());
  out = static_cast<fixed_buffer&&>(fresh);
}

int32_t coordinate_bytes(const curve& c) { return byte_length(c.group->modulus()); }

}  // namespace

int32_t& generate_key_pair(int32_t& result, protected_bytes& private_key, fixed_buffer& public_key,
                           const auto_ptr<curve>& c) {
  if (!c) return result = 1;
  integer d;
  c->order->random_nonzero_element(d);
  point Q;
  c->group->multiply(Q, c->generator, d.limbs());
  fixed_buffer encoded;
  if (Q.at_infinity) {
    encoded = fixed_buffer(1);
  } else {
    const int32_t L = coordinate_bytes(*c);
    encoded = fixed_buffer(2 * L + 1);
    encoded.data[0] = 4;
    integer::to_bytes(encoded.ref().sub(1, L), Q.x.limbs());
    integer::to_bytes(encoded.ref().sub(1 + L, L), Q.y.limbs());
  }
  write_protected(private_key, d, byte_length(d));
  public_key = static_cast<fixed_buffer&&>(encoded);
  return result = 0;
}

int32_t& compute_shared_secret(int32_t& result, protected_bytes& secret, const protected_bytes& private_key,
                               bytes_view peer_public_key, const auto_ptr<curve>& c) {
  if (private_key.empty()) return result = 2;
  if (peer_public_key.empty()) return result = 3;
  if (!c) return result = 1;
  integer d;
  private_integer(d, private_key);
  if (!c->order->is_nonzero_element(d.limbs())) return result = 2;
  point Q;
  if (!hidden::decode_point(Q, peer_public_key, *c) || Q.at_infinity || !c->group->is_on_curve(Q))
    return result = 3;
  // On a built-in curve of prime order (cofactor 1) every point on the
  // curve other than infinity has order n, so n·Q is known to be infinity
  // and the multiplication is skipped; any other curve is checked.
  if (!(c->built_in && c->cofactor == 1)) {
    point nQ;
    c->group->multiply(nQ, Q, c->order->modulus().limbs());
    if (!nQ.at_infinity) return result = 3;
  }
  point S;
  c->group->multiply(S, Q, d.limbs());
  if (S.at_infinity) return result = 4;
  write_protected(secret, S.x, coordinate_bytes(*c));
  return result = 0;
}

int32_t& sign(int32_t& result, signature& out, bytes_view digest, const protected_bytes& private_key,
              const auto_ptr<curve>& c) {
  if (digest.empty()) return result = 4;
  if (private_key.empty()) return result = 2;
  if (!c) return result = 1;
  integer d;
  private_integer(d, private_key);
  if (!c->order->is_nonzero_element(d.limbs())) return result = 2;
  const int32_t n_bits = integer::bit_length(c->order->modulus().limbs());
  integer e;
  hidden::digest_to_integer(e, n_bits, digest);
  hidden::integer_pair rs;
  // A curve on which no signature comes out cannot sign: reported as no curve.
  if (!hidden::sign_integer(rs, e, d, *c)) return result = 1;
  const int32_t size = (n_bits + 7) / 8;
  signature fresh;
  write_fixed(fresh.r, rs.r, size);
  write_fixed(fresh.s, rs.s, size);
  out.r = static_cast<fixed_buffer&&>(fresh.r);
  out.s = static_cast<fixed_buffer&&>(fresh.s);
  return result = 0;
}

int32_t& verify(int32_t& result, const signature& sig, bytes_view digest, bytes_view public_key,
                const auto_ptr<curve>& c) {
  if (digest.empty() || public_key.empty() || !c) return result = 3;
  point Q;
  if (!hidden::decode_point(Q, public_key, *c) || Q.at_infinity || !c->group->is_on_curve(Q)) return result = 3;
  const int32_t n_bits = integer::bit_length(c->order->modulus().limbs());
  integer e;
  hidden::digest_to_integer(e, n_bits, digest);
  hidden::integer_pair rs;
  integer_from_bytes(rs.r, sig.r.ref());
  integer_from_bytes(rs.s, sig.s.ref());
  return result = hidden::verify_integer(rs, e, Q, *c) ? 0 : 1;
}

}  // namespace kivo::public_key_cryptography::ecc
