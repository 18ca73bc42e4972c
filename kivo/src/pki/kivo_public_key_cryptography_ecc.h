#pragma once
// Elliptic curves over prime fields: the field and group interfaces, curve
// descriptions (named or explicit), working curves, and the 22 named curves
// (SEC 2 prime curves and the Brainpool r1 curves) with their object
// identifiers and DER ECParameters.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_fixed_buffer.h"
#include "kivo_math_elliptic_curve.h"
#include "kivo_math_unbounded_field_fp.h"
#include "kivo_protected_bytes.h"
#include "kivo_string.h"

namespace kivo::public_key_cryptography {
struct private_key_info;
namespace x509 {
struct subject_public_key_info;
}
}  // namespace kivo::public_key_cryptography

namespace kivo::public_key_cryptography::ecc {

using integer = math::unbounded_unsigned_integer;
using limb_view = integer::view;
using bytes_view = array_const_ref<uint8_t>;
using point = math::elliptic_curve::hidden::point;

namespace hidden {

namespace field {

// GF(m) behind a virtual interface: the coordinate field and the scalars.
class implementation {
 public:
  virtual ~implementation() = default;
  virtual const integer& modulus() const = 0;
  virtual bool is_element(limb_view y) const = 0;
  virtual bool is_nonzero_element(limb_view y) const = 0;
  virtual integer& reduce(integer& x) const = 0;
  virtual integer& add(integer& x, limb_view y) const = 0;
  virtual integer& subtract(integer& x, limb_view y) const = 0;
  virtual integer& negate(integer& x) const = 0;
  virtual integer& multiply(integer& x, limb_view y) const = 0;
  virtual integer& invert(integer& x) const = 0;
  virtual integer& divide(integer& x, limb_view y) const = 0;
  virtual integer& power(integer& x, limb_view e) const = 0;
  virtual integer& random_nonzero_element(integer& x) const = 0;
};

template <class F>
class implementation_ final : public implementation {
 public:
  implementation_() = default;
  explicit implementation_(F f) : field(static_cast<F&&>(f)) {}
  const integer& modulus() const override { return field.modulus(); }
  bool is_element(limb_view y) const override { return field.is_element(y); }
  bool is_nonzero_element(limb_view y) const override { return field.is_nonzero_element(y); }
  integer& reduce(integer& x) const override { return field.reduce(x); }
  integer& add(integer& x, limb_view y) const override { return field.add(x, y); }
  integer& subtract(integer& x, limb_view y) const override { return field.subtract(x, y); }
  integer& negate(integer& x) const override { return field.negate(x); }
  integer& multiply(integer& x, limb_view y) const override { return field.multiply(x, y); }
  integer& invert(integer& x) const override { return field.invert(x); }
  integer& divide(integer& x, limb_view y) const override { return field.divide(x, y); }
  integer& power(integer& x, limb_view e) const override { return field.power(x, e); }
  integer& random_nonzero_element(integer& x) const override { return field.random_nonzero_element(x); }
  F field;
};

using fp = implementation_<math::hidden::unbounded_field_fp>;

// The field over the modulus: a named curve's p or n is built from the
// built-in constant, any other modulus is copied.
auto_ptr<implementation> create(const integer& modulus);
// The field on fixed-width Montgomery arithmetic (constant time), for an
// odd prime modulus of 3 to 576 bits; empty for any other modulus.
auto_ptr<implementation> create_fixed_width(const integer& modulus);

}  // namespace field

namespace group {

// The point group of y^2 = x^3 + ax + b behind a virtual interface.
class implementation {
 public:
  virtual ~implementation() = default;
  virtual const integer& modulus() const = 0;
  virtual const integer& a() const = 0;
  virtual const integer& b() const = 0;
  virtual bool is_element(limb_view y) const = 0;
  virtual bool is_nonzero_element(limb_view y) const = 0;
  virtual bool is_on_curve(point P) const = 0;
  virtual bool decompress(point& P) const = 0;
  virtual point& add(point& out, const point& P1, const point& P2) const = 0;
  virtual point& multiply(point& out, point P, limb_view k) const = 0;
};

template <class G>
class implementation_ final : public implementation {
 public:
  implementation_() = default;
  explicit implementation_(G g) : group(static_cast<G&&>(g)) {}
  const integer& modulus() const override { return group.field.modulus(); }
  const integer& a() const override { return group.a; }
  const integer& b() const override { return group.b; }
  bool is_element(limb_view y) const override { return group.field.is_element(y); }
  bool is_nonzero_element(limb_view y) const override { return group.field.is_nonzero_element(y); }
  bool is_on_curve(point P) const override { return group.is_on_curve(static_cast<point&&>(P)); }
  bool decompress(point& P) const override { return group.decompress(P); }
  point& add(point& out, const point& P1, const point& P2) const override { return group.add(out, P1, P2); }
  point& multiply(point& out, point P, limb_view k) const override {
    return group.multiply(out, static_cast<point&&>(P), k);
  }
  G group;
};

using fp = implementation_<math::elliptic_curve::hidden::group<math::hidden::unbounded_field_fp>>;

// The group of (p, a, b): a named curve's group when they spell one out,
// otherwise one holding copies.
auto_ptr<implementation> create(const integer& p, const integer& a, const integer& b);
// The group on fixed-width Montgomery arithmetic with complete formulas and
// a regular scalar multiplication, for an odd prime p of 3 to 576 bits;
// empty for any other p. Multiples of `generator` (when given) come from a
// table made once per process.
auto_ptr<implementation> create_fixed_width(const integer& p, const integer& a, const integer& b,
                                            const point* generator);

}  // namespace group

}  // namespace hidden

// 0: explicit parameters; 1 to 22: the named curves; anything else: none.
using named_curve = int32_t;

// A curve's description: named (number, empty byte strings, cofactor 0) or
// explicit (number 0, p, a, b, the encoded generator and the order).
struct domain_parameters {
  named_curve curve = 0;
  fixed_buffer p;
  fixed_buffer a;
  fixed_buffer b;
  fixed_buffer generator;
  fixed_buffer order;
  int32_t cofactor = 0;

  bool is_valid() const;
  // Reads an ECParameters element whose identifier the caller has read:
  // namedCurve (6), specifiedCurve (SEQUENCE) or implicitCA (NULL, giving
  // the invalid default). The receiver changes only on success.
  bool read_der(uint32_t tag, bytes_view content);
  // A FieldID element (the tag given) at the front of the input: a
  // prime-field identifier and the prime's INTEGER octets into record.p.
  static bool read_field_id(uint32_t tag, bytes_view input, bytes_view* rest, domain_parameters& record);
  // Valid left side, same number and equal byte strings; cofactors aside.
  bool operator==(const domain_parameters& o) const;
  void swap(domain_parameters& o) noexcept;
};

// A working curve: group, generator, order field and cofactor.
struct curve {
  auto_ptr<hidden::group::implementation> group;
  point generator;
  auto_ptr<hidden::field::implementation> order;
  int32_t cofactor = 0;
  // Loaded from the library's own table of named curves (not from received
  // parameters), so the cofactor is known to be right.
  bool built_in = false;

  curve() = default;
  ~curve();
  curve(const curve&) = delete;
  curve& operator=(const curve&) = delete;
  void swap(curve& o) noexcept;
  // Builds the described curve and takes it only when complete.
  bool assign(const domain_parameters& parameters);
};

// A new curve, or empty when the description cannot be built.
auto_ptr<curve> make_curve(const domain_parameters& parameters);

// Appends the DER ECParameters of the description: the namedCurve object
// identifier, a specifiedCurve SEQUENCE, or NULL for an inconsistent one.
string& write_parameters(string& der, const domain_parameters& parameters);

namespace named_curves {

constexpr named_curve count = 22;

// Sets the curve record to curve `number` (1 to 22).
void load(curve& c, named_curve number);
// The curve's group and order field on fixed-width Montgomery arithmetic.
auto_ptr<hidden::group::implementation> make_group(named_curve number);
auto_ptr<hidden::field::implementation> make_order_field(named_curve number);
// The same on unbounded integers: variable time, for public values and as
// the reference the fixed-width implementation is tested against.
auto_ptr<hidden::group::implementation> make_unbounded_group(named_curve number);
auto_ptr<hidden::field::implementation> make_unbounded_order_field(named_curve number);
// The curve's object identifier into `arcs`; false for another number.
bool object_identifier(named_curve number, array<uint32_t>& arcs);
bool from_object_identifier(array_const_ref<uint32_t> arcs, named_curve& number);
// The curve number of a TLS NamedCurve value; 0 when none.
named_curve from_tls_named_curve(int32_t value);

}  // namespace named_curves

// An elliptic-curve key: its curve, the encoded public point (empty when
// none) and the private scalar d, big-endian (empty for a public key).
struct key {
  domain_parameters parameters;
  fixed_buffer public_key;
  protected_bytes private_key;

  // The content of an ECPrivateKey SEQUENCE (the tag is not looked at).
  bool read_der_content(uint32_t tag, bytes_view content);
  // The optional [1] publicKey field (tag 0xA0000001) into target's public
  // key; absent when the input is empty or holds another element.
  static bool read_public_key_field(uint32_t tag, bytes_view input, bytes_view* rest, key& target);
  bool from_private_key_info(const private_key_info& info);
  bool from_subject_public_key_info(const x509::subject_public_key_info& info);
  x509::subject_public_key_info& to_subject_public_key_info(x509::subject_public_key_info& info) const;
  // Appends the content of an ECPrivateKey SEQUENCE (version, private key
  // and, for a valid description, [0] parameters; no public key).
  string& write_der_content(string& out) const;
};

// An ECDSA signature: r and s, big-endian.
struct signature {
  fixed_buffer r;
  fixed_buffer s;

  // The content of an ECDSA-Sig-Value SEQUENCE: INTEGER r, INTEGER s.
  bool read_der_content(bytes_view content);
  string& write_der_content(string& out) const;
};

// Result codes (see each operation): 0 done (verify: valid).
// generate_key_pair: 1 no curve.
int32_t& generate_key_pair(int32_t& result, protected_bytes& private_key, fixed_buffer& public_key,
                           const auto_ptr<curve>& c);
// ECDH, x coordinate of d Q in ceil(bits(p) / 8) bytes. 1 no curve, 2 bad
// private key, 3 bad peer key (undecodable, at infinity, off the curve, or
// n Q not at infinity), 4 shared point at infinity.
int32_t& compute_shared_secret(int32_t& result, protected_bytes& secret, const protected_bytes& private_key,
                               bytes_view peer_public_key, const auto_ptr<curve>& c);
// ECDSA with a fresh random nonce. 1 no curve (or a curve on which no
// signature comes out in 64 attempts), 2 bad private key, 4 empty digest.
int32_t& sign(int32_t& result, signature& out, bytes_view digest, const protected_bytes& private_key,
              const auto_ptr<curve>& c);
// 0 valid, 1 invalid, 3 bad input (empty digest, empty or bad public key, no
// curve).
int32_t& verify(int32_t& result, const signature& sig, bytes_view digest, bytes_view public_key,
                const auto_ptr<curve>& c);

namespace hidden {

struct integer_pair {
  integer r;
  integer s;
};

// The digest as a big-endian integer of at most `bits` bits (its leftmost
// bits when longer).
integer& digest_to_integer(integer& e, int32_t bits, bytes_view digest);
// The ECDSA core on integers; sign_integer is false when 64 attempts all
// gave r = 0 or s = 0.
bool sign_integer(integer_pair& rs, const integer& e, const integer& d, const curve& c);
bool verify_integer(const integer_pair& rs, const integer& e, const point& Q, const curve& c);

// Decodes an encoded point (00, 02/03 + x, 04 + x + y) on the curve; the
// point is changed only on success.
bool decode_point(point& P, bytes_view bytes, const curve& c);
}  // namespace hidden

}  // namespace kivo::public_key_cryptography::ecc
