// The DER forms of elliptic-curve parameters, keys and signatures:
// ECParameters, ECPrivateKey, the key inside PKCS #8 and SubjectPublicKeyInfo,
// and ECDSA-Sig-Value.
#include "kivo_asn1.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_x509.h"

namespace kivo::public_key_cryptography::ecc {

namespace {

constexpr uint32_t tag_integer = 2;
constexpr uint32_t tag_bit_string = 3;
constexpr uint32_t tag_octet_string = 4;
constexpr uint32_t tag_null = 5;
constexpr uint32_t tag_oid = 6;
constexpr uint32_t tag_sequence = 0x20000010;
constexpr uint32_t tag_parameters = 0xA0000000;
constexpr uint32_t tag_public_key = 0xA0000001;

namespace oids = public_key_cryptography::object_identifiers;

int32_t open_element(string& out, uint32_t tag) {
  asn1::append_tag(out, tag);
  asn1::append_uint16_be(out, 0);
  return out.size();
}

void append_raw(string& out, bytes_view bytes) {
  out.append(string::view_type(reinterpret_cast<const char*>(bytes.data()), bytes.count()));
}

void append_bytes_element(string& out, uint32_t tag, bytes_view content) {
  const int32_t start = open_element(out, tag);
  append_raw(out, content);
  asn1::patch_length(out, start);
}

void append_integer_element(string& out, bytes_view magnitude) {
  const int32_t start = open_element(out, tag_integer);
  asn1::append_integer_content(out, magnitude);
  asn1::patch_length(out, start);
}

void append_small_integer_element(string& out, uint32_t value) {
  const int32_t start = open_element(out, tag_integer);
  asn1::append_integer_content(out, value);
  asn1::patch_length(out, start);
}

void append_oid_element(string& out, array_const_ref<uint32_t> arcs) {
  const int32_t start = open_element(out, tag_oid);
  asn1::append_oid_content(out, arcs);
  asn1::patch_length(out, start);
}

// The named form: a curve number, no byte strings, cofactor 0; the explicit
// form: number 0 and all five byte strings.
bool is_named(const domain_parameters& d) {
  return d.curve != 0 && d.p.size == 0 && d.a.size == 0 && d.b.size == 0 && d.generator.size == 0 &&
         d.order.size == 0 && d.cofactor == 0;
}
bool is_explicit(const domain_parameters& d) {
  return d.curve == 0 && d.p.size > 0 && d.a.size > 0 && d.b.size > 0 && d.generator.size > 0 && d.order.size > 0;
}

// The one element at the front of `in` given to read_der.
bool read_parameters_element(domain_parameters& d, bytes_view in) {
  uint32_t tag = 0;
  bytes_view content;
  return asn1::read_element(tag, content, in) && d.read_der(tag, content);
}

}  // namespace

string& write_parameters(string& der, const domain_parameters& d) {
  const bool named = is_named(d), explicit_form = is_explicit(d);
  const int32_t start = open_element(der, named ? tag_oid : explicit_form ? tag_sequence : tag_null);
  if (named) {
    array<uint32_t> arcs;
    if (named_curves::object_identifier(d.curve, arcs)) asn1::append_oid_content(der, arcs.ref());
    for (int32_t i = 0; i < arcs.size(); ++i) arcs.mut()[i] = 0;
  } else if (explicit_form) {
    // specifiedCurve: version 1, the prime field, the coefficients, the
    // base point, the order and, when known, the cofactor.
    append_small_integer_element(der, 1);
    const int32_t field = open_element(der, tag_sequence);
    append_oid_element(der, oids::prime_field.arcs());
    append_integer_element(der, d.p.ref());
    asn1::patch_length(der, field);
    const int32_t curve = open_element(der, tag_sequence);
    append_bytes_element(der, tag_octet_string, d.a.ref());
    append_bytes_element(der, tag_octet_string, d.b.ref());
    asn1::patch_length(der, curve);
    append_bytes_element(der, tag_octet_string, d.generator.ref());
    append_integer_element(der, d.order.ref());
    if (d.cofactor > 0) append_small_integer_element(der, static_cast<uint32_t>(d.cofactor));
  }
  asn1::patch_length(der, start);
  return der;
}

bool domain_parameters::read_field_id(uint32_t tag, bytes_view input, bytes_view* rest, domain_parameters& record) {
  bytes_view content;
  if (!asn1::read_expected_element(tag, content, input)) return false;
  array<uint32_t> arcs;
  if (!asn1::read_object_identifier(arcs, content) || !oids::prime_field.matches(arcs.ref())) return false;
  // Anything after the prime inside the SEQUENCE is skipped.
  if (!asn1::read_bytes(record.p, tag_integer, content, nullptr)) return false;
  if (rest) *rest = input;
  return true;
}

bool domain_parameters::read_der(uint32_t tag, bytes_view content) {
  domain_parameters fresh;
  if (tag == tag_oid) {
    array<uint32_t> arcs;
    if (!asn1::parse_oid(content, arcs) || !named_curves::from_object_identifier(arcs.ref(), fresh.curve)) return false;
  } else if (tag == tag_sequence) {
    bytes_view in = content, curve;
    uint32_t version = 0, cofactor = 0;
    if (!asn1::read_uint32(version, tag_integer, in, &in)) return false;
    if (!read_field_id(tag_sequence, in, &in, fresh)) return false;
    // Curve: a and b; the optional seed after them is skipped.
    if (!asn1::read_expected_element(tag_sequence, curve, in)) return false;
    if (!asn1::read_bytes(fresh.a, tag_octet_string, curve, &curve)) return false;
    if (!asn1::read_bytes(fresh.b, tag_octet_string, curve, &curve)) return false;
    if (!asn1::read_bytes(fresh.generator, tag_octet_string, in, &in)) return false;
    if (!asn1::read_bytes(fresh.order, tag_integer, in, &in)) return false;
    if (!asn1::read_optional_uint32(cofactor, tag_integer, in, &in)) return false;
    fresh.cofactor = static_cast<int32_t>(cofactor);
  } else if (tag != tag_null) {
    return false;
  }
  swap(fresh);
  return true;
}

bool key::read_public_key_field(uint32_t tag, bytes_view input, bytes_view* rest, key& target) {
  bytes_view in = input, content;
  uint32_t next = 0;
  if (in.empty() || !asn1::read_tag(next, in, nullptr) || next != tag) {
    if (rest) *rest = input;
    return true;
  }
  if (!asn1::read_expected_element(tag, content, in)) return false;
  bytes_view bits;
  if (!asn1::read_expected_element(tag_bit_string, bits, content)) return false;
  asn1::bit_string value;
  if (!asn1::parse_bit_string(bits, value) || value.unused_bits != 0) return false;
  target.public_key = static_cast<fixed_buffer&&>(value.bytes);
  if (rest) *rest = in;
  return true;
}

bool key::read_der_content(uint32_t, bytes_view content) {
  bytes_view in = content;
  uint32_t version = 0;
  if (!asn1::read_uint32(version, tag_integer, in, &in)) return false;
  key parsed;
  if (!asn1::read_protected_bytes(parsed.private_key, tag_octet_string, in, &in)) return false;
  if (!in.empty()) {
    uint32_t next = 0;
    if (!asn1::read_tag(next, in, nullptr)) return false;
    if (next == tag_parameters) {
      bytes_view inner;
      if (!asn1::read_expected_element(tag_parameters, inner, in)) return false;
      if (!read_parameters_element(parsed.parameters, inner)) return false;
    }
  }
  // Anything after [1], or another element where it could stand, is not
  // looked at.
  if (!in.empty() && !read_public_key_field(tag_public_key, in, nullptr, parsed)) return false;
  if (parsed.parameters.is_valid() && parameters.is_valid() && !(parsed.parameters == parameters)) return false;
  if (parsed.public_key.size > 0 && public_key.size > 0 && !(bytes_view(parsed.public_key.ref()) == bytes_view(public_key.ref()))) return false;
  private_key.swap(parsed.private_key);
  if (!parameters.is_valid() && parsed.parameters.is_valid()) parameters.swap(parsed.parameters);
  if (public_key.size == 0 && parsed.public_key.size > 0) public_key = static_cast<fixed_buffer&&>(parsed.public_key);
  return true;
}

bool key::from_private_key_info(const private_key_info& info) {
  if (!info.algorithm.is(oids::id_ec_public_key)) return false;
  key parsed;
  if (info.algorithm.parameters.size > 0 && !read_parameters_element(parsed.parameters, info.algorithm.parameters.ref()))
    return false;
  {
    protected_bytes::access open(info.private_key);
    bytes_view in = open.bytes(), content;
    if (!asn1::read_expected_element(tag_sequence, content, in)) return false;
    if (!parsed.read_der_content(tag_sequence, content)) return false;
  }
  const bytes_view outer_public = info.public_key.bytes.ref();
  if (parsed.public_key.size > 0 && !outer_public.empty() && !(bytes_view(parsed.public_key.ref()) == outer_public)) return false;
  if (parsed.parameters.is_valid() && parameters.is_valid() && !(parameters == parsed.parameters)) return false;
  const bytes_view incoming = parsed.public_key.size > 0 ? parsed.public_key.ref() : outer_public;
  if (!incoming.empty() && public_key.size > 0 && !(incoming == bytes_view(public_key.ref()))) return false;
  private_key.swap(parsed.private_key);
  if (parsed.public_key.size == 0 && !outer_public.empty()) parsed.public_key = outer_public;
  if (!parameters.is_valid() && parsed.parameters.is_valid()) parameters.swap(parsed.parameters);
  if (public_key.size == 0 && parsed.public_key.size > 0) public_key = static_cast<fixed_buffer&&>(parsed.public_key);
  return true;
}

bool key::from_subject_public_key_info(const x509::subject_public_key_info& info) {
  const algorithm_identifier& a = info.algorithm;
  if (!a.is(oids::id_ec_public_key) && !a.is(oids::id_ec_public_key_type_restricted) &&
      !a.is(oids::id_ec_public_key_type_supplemented))
    return false;
  domain_parameters d;
  if (a.parameters.size == 0 || !read_parameters_element(d, a.parameters.ref())) return false;
  if (info.public_key.padding_bit_count != 0) return false;
  if (d.is_valid() && parameters.is_valid() && !(parameters == d)) return false;
  public_key = info.public_key.data.ref();
  if (!parameters.is_valid() && d.is_valid()) parameters.swap(d);
  return true;
}

x509::subject_public_key_info& key::to_subject_public_key_info(x509::subject_public_key_info& info) const {
  x509::subject_public_key_info fresh;
  fresh.algorithm.object_identifier.assign(oids::id_ec_public_key.arcs());
  string der;
  write_parameters(der, parameters);
  fresh.algorithm.parameters =
      bytes_view(reinterpret_cast<const uint8_t*>(der.data()), static_cast<int32_t>(der.size()));
  fresh.public_key.padding_bit_count = 0;
  fresh.public_key.data.assign(public_key.ref());
  info.swap(fresh);
  return info;
}

string& key::write_der_content(string& out) const {
  append_small_integer_element(out, 1);
  {
    protected_bytes::access open(private_key);
    append_bytes_element(out, tag_octet_string, open.bytes());
  }
  if (parameters.is_valid()) {
    const int32_t start = open_element(out, tag_parameters);
    write_parameters(out, parameters);
    asn1::patch_length(out, start);
  }
  return out;
}

bool signature::read_der_content(bytes_view content) {
  signature fresh;
  bytes_view in = content;
  if (!asn1::read_bytes(fresh.r, tag_integer, in, &in)) return false;
  if (!asn1::read_bytes(fresh.s, tag_integer, in, &in)) return false;
  r = static_cast<fixed_buffer&&>(fresh.r);
  s = static_cast<fixed_buffer&&>(fresh.s);
  return true;
}

string& signature::write_der_content(string& out) const {
  append_integer_element(out, r.ref());
  append_integer_element(out, s.ref());
  return out;
}

}  // namespace kivo::public_key_cryptography::ecc
