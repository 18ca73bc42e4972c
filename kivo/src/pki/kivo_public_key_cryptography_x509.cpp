#include "kivo_public_key_cryptography_x509.h"

#include <utility>

namespace kivo::public_key_cryptography::x509 {

namespace oids = object_identifiers;

namespace {

constexpr uint32_t tag_boolean = 1, tag_integer = 2, tag_bit_string = 3, tag_octet_string = 4, tag_oid = 6,
                   tag_utf8 = 12, tag_printable = 19, tag_utc_time = 23, tag_generalized_time = 24,
                   tag_universal = 28, tag_bmp = 30, tag_sequence = 0x20000010, tag_set = 0x20000011;
constexpr uint32_t context(uint32_t n) { return 0x80000000u + n; }
constexpr uint32_t context_constructed(uint32_t n) { return 0xA0000000u + n; }

// ------------------------------------------------------------ DER writing

int32_t open_element(string& out, uint32_t tag) {
  asn1::append_tag(out, tag);
  asn1::append_uint16_be(out, 0);
  return out.size();
}
void close_element(string& out, int32_t start) { asn1::patch_length(out, start); }

void append_bytes(string& out, view bytes) { out.append(as_text(bytes)); }

void append_element(string& out, uint32_t tag, view content) {
  const int32_t at = open_element(out, tag);
  append_bytes(out, content);
  close_element(out, at);
}

void append_small_integer(string& out, uint32_t tag, uint32_t value) {
  const int32_t at = open_element(out, tag);
  asn1::append_integer_content(out, value);
  close_element(out, at);
}

void append_oid(string& out, array_const_ref<uint32_t> arcs) {
  const int32_t at = open_element(out, tag_oid);
  asn1::append_oid_content(out, arcs);
  close_element(out, at);
}

void append_bit_string(string& out, uint32_t tag, const bit_string& bits) {
  const int32_t at = open_element(out, tag);
  if (bits.padding_bit_count <= 7) asn1::append_bit_string_content(out, int32_t(bits.padding_bit_count), bits.data.ref());
  close_element(out, at);
}

void append_algorithm(string& out, const algorithm_identifier& a) {
  const int32_t at = open_element(out, tag_sequence);
  a.write_content(out);
  close_element(out, at);
}

void to_output(array<uint8_t>& output, const string& s) { output.append(as_bytes(s.ref())); }

// ------------------------------------------------------------ DER reading

bool read_small_integer(uint32_t& value, view content) { return asn1::parse_uint32(content, value); }

bool next_tag_is(view input, uint32_t tag) {
  uint32_t t = 0;
  return !input.empty() && asn1::read_tag(t, input, nullptr) && t == tag;
}

bool read_bit_string_content(bit_string& out, view content) {
  if (content.count() < 2 || content[0] >= 8) return false;
  out.padding_bit_count = content[0];
  out.data.assign(content.skip(1));
  return true;
}

// ------------------------------------------------------------------ names

bool read_rdn(relative_distinguished_name& rdn, view content) {
  if (content.empty()) return false;
  array<arcs> types;
  array<view> values;
  while (!content.empty()) {
    view atv;
    arcs type;
    if (!asn1::read_expected_element(tag_sequence, atv, content) || !asn1::read_object_identifier(type, atv))
      return false;
    types.push_back(std::move(type));
    values.push_back(atv);
  }
  for (int32_t i : distinct_arc_order(types.ref())) rdn.insert_or_assign(types[i], array<uint8_t>(values[i]));
  return true;
}

void write_name_to(string& out, const name& n) {
  const int32_t seq = open_element(out, tag_sequence);
  for (const relative_distinguished_name& rdn : n) {
    const int32_t set = open_element(out, tag_set);
    for (const auto& entry : rdn) {
      const int32_t atv = open_element(out, tag_sequence);
      append_oid(out, entry.key.ref());
      append_bytes(out, entry.value.ref());
      close_element(out, atv);
    }
    close_element(out, set);
  }
  close_element(out, seq);
}

void write_general_name_to(string& out, const general_name& n) {
  const bool constructed = n.kind == 0 || n.kind == 3 || n.kind == 4 || n.kind == 5;
  const uint32_t number = uint32_t(n.kind) & 0x1FFFFFFF;
  append_element(out, constructed ? context_constructed(number) : context(number), n.value.ref());
}

bool read_one_general_name(general_name& out, view& content) {
  uint32_t tag = 0;
  view value;
  if (!asn1::read_element(tag, value, content)) return false;
  out.kind = int32_t(tag & 0x1FFFFFFF);
  out.value.assign(value);
  return true;
}

// -------------------------------------------------------------- extensions

// An optional element of the tag: absent (true, nothing read) when the input
// is empty or the next identifier differs.
bool read_optional_element(uint32_t tag, bool& present, view& content, view& input) {
  present = false;
  if (!next_tag_is(input, tag)) return true;
  present = true;
  return asn1::read_expected_element(tag, content, input);
}

bool decode_authority_key_identifier(x509::authority_key_identifier& out, view value) {
  view seq, part;
  bool present = false;
  if (!asn1::read_expected_element(tag_sequence, seq, value)) return false;
  if (!read_optional_element(context(0), present, part, seq)) return false;
  if (present) out.key_identifier.assign(part);
  if (!read_optional_element(context_constructed(1), present, part, seq)) return false;
  if (!read_optional_element(context(2), present, part, seq)) return false;
  if (present) out.serial_number.assign(part);
  return true;
}

bool decode_subject_key_identifier(x509::subject_key_identifier& out, view value) {
  view id;
  if (!asn1::read_expected_element(tag_octet_string, id, value)) return false;
  out.key_identifier.assign(id);
  return true;
}

bool decode_key_usage(x509::key_usage& out, view value) {
  view bits;
  if (!asn1::read_expected_element(tag_bit_string, bits, value) || bits.count() < 2 || bits[0] >= 8) return false;
  uint32_t v = 0;
  for (int32_t i = 1; i < bits.count() && i <= 4; ++i) v |= uint32_t(bits[i]) << (32 - 8 * i);
  out.bits = v;
  return true;
}

bool decode_alternative_names(alternative_names& out, view value) {
  view seq;
  return asn1::read_expected_element(tag_sequence, seq, value) && read_general_names(out.names, seq);
}

bool decode_basic_constraints(x509::basic_constraints& out, view value) {
  view seq;
  if (!asn1::read_expected_element(tag_sequence, seq, value)) return false;
  bool ca = false;
  uint32_t path = 4294967295u;
  if (!asn1::read_optional_boolean(ca, tag_boolean, seq, &seq)) return false;
  if (!asn1::read_optional_uint32(path, tag_integer, seq, &seq)) return false;
  out.ca = ca;
  out.path_size_constraint = path;
  return true;
}

bool decode_subtrees(array<general_subtree>& out, view content) {
  if (content.empty()) return false;
  while (!content.empty()) {
    view seq, part;
    bool present = false;
    general_subtree subtree;
    if (!asn1::read_expected_element(tag_sequence, seq, content) || !read_one_general_name(subtree.base, seq))
      return false;
    uint32_t v = 0;
    if (!read_optional_element(context(0), present, part, seq)) return false;
    if (present) {
      if (!read_small_integer(v, part)) return false;
      subtree.minimum = int32_t(v);
    }
    if (!read_optional_element(context(1), present, part, seq)) return false;
    if (present) {
      if (!read_small_integer(v, part)) return false;
      subtree.maximum = int32_t(v);
    }
    out.push_back(std::move(subtree));
  }
  return true;
}

bool decode_name_constraints(x509::name_constraints& out, view value) {
  view seq, part;
  bool present = false;
  if (!asn1::read_expected_element(tag_sequence, seq, value)) return false;
  if (!read_optional_element(context_constructed(0), present, part, seq)) return false;
  if (present && !decode_subtrees(out.permitted_subtrees, part)) return false;
  if (!read_optional_element(context_constructed(1), present, part, seq)) return false;
  if (present && !decode_subtrees(out.excluded_subtrees, part)) return false;
  return true;
}

bool decode_policy_constraints(x509::policy_constraints& out, view value) {
  view seq, part;
  bool present = false;
  if (!asn1::read_expected_element(tag_sequence, seq, value)) return false;
  if (!read_optional_element(context(0), present, part, seq)) return false;
  if (present && !read_small_integer(out.require_explicit_policy, part)) return false;
  if (!read_optional_element(context(1), present, part, seq)) return false;
  if (present && !read_small_integer(out.inhibit_policy_mapping, part)) return false;
  return true;
}

bool decode_extended_key_usage(x509::extended_key_usage& out, view value) {
  view seq;
  if (!asn1::read_expected_element(tag_sequence, seq, value) || seq.empty()) return false;
  while (!seq.empty()) {
    arcs purpose;
    if (!asn1::read_object_identifier(purpose, seq)) return false;
    out.purposes.push_back(std::move(purpose));
  }
  return true;
}

bool decode_inhibit_any_policy(x509::inhibit_any_policy& out, view value) {
  return asn1::read_uint32(out.skip_certs, tag_integer, value, nullptr);
}

// One decoder: the field is filled only when it is absent, the identifier
// matches and the value decodes.
template <class T, class Decode>
bool offer(optional<T>& field, const object_identifier_constant& id, const extension& e, Decode decode) {
  if (field.has_value() || !id.matches(e.identifier.ref())) return false;
  T record;
  if (!decode(record, e.value.ref())) return false;
  record.critical = e.critical;
  field = std::move(record);
  return true;
}

void write_extension_value(string& out, const extensions& r, int which) {
  switch (which) {
    case 0: {
      const auto& a = *r.authority_key_identifier;
      const int32_t seq = open_element(out, tag_sequence);
      if (!a.key_identifier.empty()) append_element(out, context(0), a.key_identifier.ref());
      if (!a.serial_number.empty()) append_element(out, context(2), a.serial_number.ref());
      close_element(out, seq);
      break;
    }
    case 1:
      append_element(out, tag_octet_string, r.subject_key_identifier->key_identifier.ref());
      break;
    case 2: {
      const uint32_t bits = r.key_usage->bits;
      const uint8_t content[3] = {7, uint8_t(bits >> 24), uint8_t((bits >> 16) & 0x80)};
      append_element(out, tag_bit_string, view(content, 3));
      break;
    }
    case 3:
    case 4: {
      const int32_t seq = open_element(out, tag_sequence);
      for (const general_name& n : (which == 3 ? *r.subject_alt_name : *r.issuer_alt_name).names)
        write_general_name_to(out, n);
      close_element(out, seq);
      break;
    }
    case 5: {
      const auto& b = *r.basic_constraints;
      const int32_t seq = open_element(out, tag_sequence);
      if (b.ca) asn1::append_boolean(out, tag_boolean, true);
      if (b.path_size_constraint != 4294967295u) append_small_integer(out, tag_integer, b.path_size_constraint);
      close_element(out, seq);
      break;
    }
    case 6: {
      const auto& c = *r.name_constraints;
      const int32_t seq = open_element(out, tag_sequence);
      for (int k = 0; k < 2; ++k) {
        const array<general_subtree>& list = k == 0 ? c.permitted_subtrees : c.excluded_subtrees;
        if (list.empty()) continue;
        const int32_t outer = open_element(out, context_constructed(uint32_t(k)));
        for (const general_subtree& t : list) {
          const int32_t st = open_element(out, tag_sequence);
          write_general_name_to(out, t.base);
          if (t.minimum != 0) append_small_integer(out, context(0), uint32_t(t.minimum));
          if (t.maximum != -1) append_small_integer(out, context(1), uint32_t(t.maximum));
          close_element(out, st);
        }
        close_element(out, outer);
      }
      close_element(out, seq);
      break;
    }
    case 7: {
      const auto& p = *r.policy_constraints;
      const int32_t seq = open_element(out, tag_sequence);
      if (p.require_explicit_policy != 4294967295u) append_small_integer(out, context(0), p.require_explicit_policy);
      if (p.inhibit_policy_mapping != 4294967295u) append_small_integer(out, context(1), p.inhibit_policy_mapping);
      close_element(out, seq);
      break;
    }
    case 8: {
      const int32_t seq = open_element(out, tag_sequence);
      for (const arcs& purpose : r.extended_key_usage->purposes) append_oid(out, purpose.ref());
      close_element(out, seq);
      break;
    }
    case 9:
      append_small_integer(out, tag_integer, r.inhibit_any_policy->skip_certs);
      break;
  }
}

void write_one_extension(string& out, array_const_ref<uint32_t> id, bool critical, const extensions* r, int which,
                         view raw) {
  const int32_t seq = open_element(out, tag_sequence);
  append_oid(out, id);
  if (critical) asn1::append_boolean(out, tag_boolean, true);
  const int32_t octets = open_element(out, tag_octet_string);
  if (r)
    write_extension_value(out, *r, which);
  else
    append_bytes(out, raw);
  close_element(out, octets);
  close_element(out, seq);
}

void write_extensions_to(string& out, const extensions& r) {
  struct slot {
    bool present;
    bool critical;
    const object_identifier_constant& id;
  };
  const slot slots[10] = {
      {r.authority_key_identifier.has_value(), r.authority_key_identifier && r.authority_key_identifier->critical,
       oids::id_ce_authority_key_identifier},
      {r.subject_key_identifier.has_value(), r.subject_key_identifier && r.subject_key_identifier->critical,
       oids::id_ce_subject_key_identifier},
      {r.key_usage.has_value(), r.key_usage && r.key_usage->critical, oids::id_ce_key_usage},
      {r.subject_alt_name.has_value(), r.subject_alt_name && r.subject_alt_name->critical, oids::id_ce_subject_alt_name},
      {r.issuer_alt_name.has_value(), r.issuer_alt_name && r.issuer_alt_name->critical, oids::id_ce_issuer_alt_name},
      {r.basic_constraints.has_value(), r.basic_constraints && r.basic_constraints->critical,
       oids::id_ce_basic_constraints},
      {r.name_constraints.has_value(), r.name_constraints && r.name_constraints->critical, oids::id_ce_name_constraints},
      {r.policy_constraints.has_value(), r.policy_constraints && r.policy_constraints->critical,
       oids::id_ce_policy_constraints},
      {r.extended_key_usage.has_value(), r.extended_key_usage && r.extended_key_usage->critical,
       oids::id_ce_ext_key_usage},
      {r.inhibit_any_policy.has_value(), r.inhibit_any_policy && r.inhibit_any_policy->critical,
       oids::id_ce_inhibit_any_policy},
  };
  for (int i = 0; i < 10; ++i)
    if (slots[i].present) write_one_extension(out, slots[i].id.arcs(), slots[i].critical, &r, i, view());
  for (const extension& e : r.other_extensions)
    write_one_extension(out, e.identifier.ref(), e.critical, nullptr, 0, e.value.ref());
}

// ----------------------------------------------------------------- times

bool read_digits(view text, int32_t at, int32_t count, int32_t& value) {
  int32_t v = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t c = text[at + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = v;
  return true;
}

// YY or YYYY, then MMDDHHMMSS and Z.
bool parse_time_text(view text, int32_t year_digits, time::parts& out) {
  if (text.count() != year_digits + 11 || text[text.count() - 1] != 'Z') return false;
  int32_t f[6];
  if (!read_digits(text, 0, year_digits, f[0])) return false;
  for (int i = 1; i < 6; ++i)
    if (!read_digits(text, year_digits + 2 * (i - 1), 2, f[i])) return false;
  if (year_digits == 2) f[0] += f[0] < 50 ? 2000 : 1900;
  time::parts t;
  t.year = int16_t(f[0]);
  t.month = uint16_t(f[1]);
  t.day = uint16_t(f[2]);
  t.hour = uint16_t(f[3]);
  t.minute = uint16_t(f[4]);
  t.second = uint16_t(f[5]);
  t.millisecond = 0;
  out = t;
  return true;
}

bool read_time(time::parts& out, view& input) {
  view content, p = input;
  if (asn1::read_expected_element(tag_utc_time, content, p) && parse_time_text(content, 2, out)) {
    input = p;
    return true;
  }
  p = input;
  if (asn1::read_expected_element(tag_generalized_time, content, p) && parse_time_text(content, 4, out)) {
    input = p;
    return true;
  }
  return false;
}

void append_two(string& out, uint32_t v) {
  out.append(char('0' + v / 10 % 10));
  out.append(char('0' + v % 10));
}

void append_generalized_time(string& out, const time::parts& t) {
  const int32_t at = open_element(out, tag_generalized_time);
  int32_t year = t.year;
  if (year < 0) {
    out.append('-');
    year = -year;
  }
  out.append(char('0' + year / 1000 % 10));
  out.append(char('0' + year / 100 % 10));
  append_two(out, uint32_t(year % 100));
  append_two(out, t.month);
  append_two(out, t.day);
  append_two(out, t.hour);
  append_two(out, t.minute);
  append_two(out, t.second);
  out.append('Z');
  close_element(out, at);
}

void write_tbs_to(string& out, const tbs_certificate& tbs) {
  const int32_t version = open_element(out, context_constructed(0));
  append_small_integer(out, tag_integer, tbs.version);
  close_element(out, version);
  const int32_t serial = open_element(out, tag_integer);
  asn1::append_integer_content(out, tbs.serial_number.ref());
  close_element(out, serial);
  append_algorithm(out, tbs.signature_algorithm);
  write_name_to(out, tbs.issuer);
  const int32_t validity = open_element(out, tag_sequence);
  append_generalized_time(out, tbs.validity.not_before);
  append_generalized_time(out, tbs.validity.not_after);
  close_element(out, validity);
  write_name_to(out, tbs.subject);
  const int32_t spki = open_element(out, tag_sequence);
  append_algorithm(out, tbs.subject_public_key_info.algorithm);
  append_bit_string(out, tag_bit_string, tbs.subject_public_key_info.public_key);
  close_element(out, spki);
  if (!tbs.issuer_unique_identifier.data.empty()) append_bit_string(out, context(1), tbs.issuer_unique_identifier);
  if (!tbs.subject_unique_identifier.data.empty()) append_bit_string(out, context(2), tbs.subject_unique_identifier);
  if (!is_empty(tbs.extensions)) {
    const int32_t explicit3 = open_element(out, context_constructed(3));
    const int32_t seq = open_element(out, tag_sequence);
    write_extensions_to(out, tbs.extensions);
    close_element(out, seq);
    close_element(out, explicit3);
  }
}

void swap_bits(bit_string& a, bit_string& b) noexcept {
  std::swap(a.padding_bit_count, b.padding_bit_count);
  a.data.swap(b.data);
}

}  // namespace

// =================================================================== names

bool read_name(name& destination, view& input) {
  view content, p = input;
  if (!asn1::read_expected_element(tag_sequence, content, p)) return false;
  name fresh;
  while (!content.empty()) {
    view set;
    if (!asn1::read_expected_element(tag_set, set, content)) return false;
    relative_distinguished_name rdn;
    if (!read_rdn(rdn, set)) return false;
    fresh.push_back(std::move(rdn));
  }
  destination.swap(fresh);
  input = p;
  return true;
}

void write_name(array<uint8_t>& output, const name& n) {
  string out;
  write_name_to(out, n);
  to_output(output, out);
}

int32_t find_attribute(const relative_distinguished_name& rdn, array_const_ref<uint32_t> type) {
  return rdn.lower_bound(type);
}

int32_t find_attribute(const relative_distinguished_name& rdn, const array<uint32_t>& type) {
  return find_attribute(rdn, type.ref());
}

bool names_equal(const name& a, const name& b) {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i) {
    const relative_distinguished_name &x = a[i], &y = b[i];
    if (x.size() != y.size()) return false;
    for (const auto& entry : x) {
      const int32_t at = find_attribute(y, entry.key);
      if (at >= y.size() || !(y.at_index(at).key == entry.key)) return false;
      if (!(y.at_index(at).value == entry.value)) return false;
    }
  }
  return true;
}

bool attribute_value_text(string& text, uint32_t tag, view content) {
  string out;
  switch (tag) {
    case tag_utf8:
      append_bytes(out, content);
      break;
    case tag_printable:
      if (asn1::printable_string_to_utf8(content, out, 0xFFFD) != 0) return false;
      break;
    case tag_universal:
      if (asn1::universal_string_to_utf8(content, out, 0xFFFD) != 0) return false;
      break;
    case tag_bmp:
      if (asn1::bmp_string_to_utf8(content, out, 0xFFFD) != 0) return false;
      break;
    default:
      return false;
  }
  text.swap(out);
  return true;
}

bool read_general_names(array<general_name>& destination, view content) {
  if (content.empty()) return false;
  array<general_name> fresh;
  while (!content.empty()) {
    general_name n;
    if (!read_one_general_name(n, content)) return false;
    fresh.push_back(std::move(n));
  }
  destination.swap(fresh);
  return true;
}

void write_general_name(array<uint8_t>& output, const general_name& n) {
  string out;
  write_general_name_to(out, n);
  to_output(output, out);
}

void write_general_names(array<uint8_t>& output, const array<general_name>& names) {
  string out;
  for (const general_name& n : names) write_general_name_to(out, n);
  to_output(output, out);
}

bool dns_name_text(const general_name& n, string& text) {
  string out;
  if (asn1::seven_bit_string_to_utf8(n.value.ref(), out, 0xFFFD) != 0) return false;
  text.swap(out);
  return true;
}

bool ipv4_address(const general_name& n, uint32_t& address) {
  if (n.kind != 7 || n.value.size() != 4) return false;
  const uint8_t* v = n.value.data();
  address = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
  return true;
}

bool ipv6_address(const general_name& n, uint16_t groups[8]) {
  if (n.kind != 7 || n.value.size() != 16) return false;
  for (int k = 0; k < 8; ++k) groups[k] = uint16_t(n.value[2 * k] * 256 + n.value[2 * k + 1]);
  return true;
}

// ============================================================== extensions

void extensions::swap(extensions& other) noexcept {
  std::swap(authority_key_identifier, other.authority_key_identifier);
  std::swap(subject_key_identifier, other.subject_key_identifier);
  std::swap(key_usage, other.key_usage);
  std::swap(subject_alt_name, other.subject_alt_name);
  std::swap(issuer_alt_name, other.issuer_alt_name);
  std::swap(basic_constraints, other.basic_constraints);
  std::swap(name_constraints, other.name_constraints);
  std::swap(policy_constraints, other.policy_constraints);
  std::swap(extended_key_usage, other.extended_key_usage);
  std::swap(inhibit_any_policy, other.inhibit_any_policy);
  other_extensions.swap(other.other_extensions);
}

bool read_extension(extension& destination, view content) {
  extension fresh;
  view value;
  if (!asn1::read_object_identifier(fresh.identifier, content)) return false;
  if (!asn1::read_optional_boolean(fresh.critical, tag_boolean, content, &content)) return false;
  if (!asn1::read_expected_element(tag_octet_string, value, content) || !content.empty()) return false;
  fresh.value.assign(value);
  destination = std::move(fresh);
  return true;
}

bool decode_extension(extensions& r, const extension& e) {
  return offer(r.authority_key_identifier, oids::id_ce_authority_key_identifier, e, decode_authority_key_identifier) ||
         offer(r.subject_key_identifier, oids::id_ce_subject_key_identifier, e, decode_subject_key_identifier) ||
         offer(r.key_usage, oids::id_ce_key_usage, e, decode_key_usage) ||
         offer(r.subject_alt_name, oids::id_ce_subject_alt_name, e, decode_alternative_names) ||
         offer(r.issuer_alt_name, oids::id_ce_issuer_alt_name, e, decode_alternative_names) ||
         offer(r.basic_constraints, oids::id_ce_basic_constraints, e, decode_basic_constraints) ||
         offer(r.name_constraints, oids::id_ce_name_constraints, e, decode_name_constraints) ||
         offer(r.policy_constraints, oids::id_ce_policy_constraints, e, decode_policy_constraints) ||
         offer(r.extended_key_usage, oids::id_ce_ext_key_usage, e, decode_extended_key_usage) ||
         offer(r.inhibit_any_policy, oids::id_ce_inhibit_any_policy, e, decode_inhibit_any_policy);
}

bool read_extensions(extensions& destination, view content) {
  if (content.empty()) return false;
  array<extension> all;
  while (!content.empty()) {
    view seq;
    extension e;
    if (!asn1::read_expected_element(tag_sequence, seq, content) || !read_extension(e, seq)) return false;
    all.push_back(std::move(e));
  }
  extensions fresh;
  for (extension& e : all)
    if (!decode_extension(fresh, e)) fresh.other_extensions.push_back(std::move(e));
  destination.swap(fresh);
  return true;
}

void write_extensions(array<uint8_t>& output, const extensions& record) {
  string out;
  write_extensions_to(out, record);
  to_output(output, out);
}

bool is_empty(const extensions& r) {
  return !r.authority_key_identifier && !r.subject_key_identifier && !r.key_usage && !r.subject_alt_name &&
         !r.issuer_alt_name && !r.basic_constraints && !r.name_constraints && !r.policy_constraints &&
         !r.extended_key_usage && !r.inhibit_any_policy && r.other_extensions.empty();
}

// ============================================================= certificate

void subject_public_key_info::swap(subject_public_key_info& other) noexcept {
  algorithm.swap(other.algorithm);
  swap_bits(public_key, other.public_key);
}

void tbs_certificate::swap(tbs_certificate& other) noexcept {
  std::swap(version, other.version);
  serial_number.swap(other.serial_number);
  signature_algorithm.swap(other.signature_algorithm);
  issuer.swap(other.issuer);
  std::swap(validity, other.validity);
  subject.swap(other.subject);
  subject_public_key_info.swap(other.subject_public_key_info);
  swap_bits(issuer_unique_identifier, other.issuer_unique_identifier);
  swap_bits(subject_unique_identifier, other.subject_unique_identifier);
  extensions.swap(other.extensions);
}

void certificate::swap(certificate& other) noexcept {
  tbs_certificate.swap(other.tbs_certificate);
  tbs_certificate_blob.swap(other.tbs_certificate_blob);
  signature_algorithm.swap(other.signature_algorithm);
  swap_bits(signature, other.signature);
}

bool read_tbs_certificate(tbs_certificate& destination, view& content) {
  tbs_certificate fresh;
  view p = content, part;
  uint32_t tag = 0;
  if (!p.empty()) {
    if (!asn1::read_tag(tag, p, nullptr)) return false;
    if (tag == context_constructed(0)) {
      if (!asn1::read_element(tag, part, p)) return false;
      if (!asn1::read_uint32(fresh.version, tag_integer, part, &part) || !part.empty()) return false;
    }
  }
  if (!asn1::read_expected_element(tag_integer, part, p)) return false;
  fresh.serial_number.assign(part);
  if (!fresh.signature_algorithm.read(p)) return false;
  if (!read_name(fresh.issuer, p)) return false;
  if (!asn1::read_expected_element(tag_sequence, part, p) || !read_time(fresh.validity.not_before, part) ||
      !read_time(fresh.validity.not_after, part) || !part.empty())
    return false;
  if (!read_name(fresh.subject, p)) return false;
  view key;
  if (!asn1::read_expected_element(tag_sequence, part, p) || !fresh.subject_public_key_info.algorithm.read(part) ||
      !asn1::read_expected_element(tag_bit_string, key, part) ||
      !read_bit_string_content(fresh.subject_public_key_info.public_key, key) || !part.empty())
    return false;
  if (fresh.version != 0) {
    bool present = false;
    if (!read_optional_element(context(1), present, part, p)) return false;
    if (present && !read_bit_string_content(fresh.issuer_unique_identifier, part)) return false;
    if (!read_optional_element(context(2), present, part, p)) return false;
    if (present && !read_bit_string_content(fresh.subject_unique_identifier, part)) return false;
    if (fresh.version != 1 && !p.empty()) {
      if (!asn1::read_tag(tag, p, nullptr)) return false;
      if (tag == context_constructed(3)) {
        view seq;
        if (!asn1::read_element(tag, part, p) || !asn1::read_expected_element(tag_sequence, seq, part) ||
            !read_extensions(fresh.extensions, seq))
          return false;
      }
    }
  }
  destination.swap(fresh);
  content = p;
  return true;
}

bool read_certificate(certificate& destination, view& content) {
  certificate fresh;
  view p = content, tbs;
  const uint8_t* tbs_start = p.data();
  if (!asn1::read_expected_element(tag_sequence, tbs, p) || !read_tbs_certificate(fresh.tbs_certificate, tbs))
    return false;
  fresh.tbs_certificate_blob.assign(view(tbs_start, int32_t(p.data() - tbs_start)));
  view signature;
  if (!fresh.signature_algorithm.read(p) || !asn1::read_expected_element(tag_bit_string, signature, p) ||
      !read_bit_string_content(fresh.signature, signature) || !p.empty())
    return false;
  destination.swap(fresh);
  content = p;
  return true;
}

void write_tbs_certificate(array<uint8_t>& output, const tbs_certificate& tbs) {
  string out;
  write_tbs_to(out, tbs);
  to_output(output, out);
}

namespace {
void write_certificate_content_to(string& out, const certificate& c) {
  append_bytes(out, c.tbs_certificate_blob.ref());
  append_algorithm(out, c.signature_algorithm);
  append_bit_string(out, tag_bit_string, c.signature);
}
}  // namespace

void write_certificate_content(array<uint8_t>& output, const certificate& c) {
  string out;
  write_certificate_content_to(out, c);
  to_output(output, out);
}

void write_certificate(array<uint8_t>& output, const certificate& c) {
  string out;
  const int32_t at = open_element(out, tag_sequence);
  write_certificate_content_to(out, c);
  close_element(out, at);
  to_output(output, out);
}

int compare_times(const time::parts& a, const time::parts& b) {
  const int16_t x[7] = {a.year, int16_t(a.month), int16_t(a.day), int16_t(a.hour), int16_t(a.minute),
                        int16_t(a.second), int16_t(a.millisecond)};
  const int16_t y[7] = {b.year, int16_t(b.month), int16_t(b.day), int16_t(b.hour), int16_t(b.minute),
                        int16_t(b.second), int16_t(b.millisecond)};
  for (int i = 0; i < 7; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

bool is_valid_at(const validity& v, const time::parts& t) {
  auto valid = [](const time::parts& p) { return p.is_valid_date() && p.is_valid_time(); };
  return valid(v.not_before) && valid(v.not_after) && valid(t) && compare_times(v.not_before, t) != 1 &&
         compare_times(t, v.not_after) != 1;
}

bool has_unsupported_critical_extensions(const certificate& c) {
  const extensions& e = c.tbs_certificate.extensions;
  for (const extension& other : e.other_extensions)
    if (other.critical) return true;
  return (e.inhibit_any_policy && e.inhibit_any_policy->critical) ||
         (e.name_constraints && e.name_constraints->critical) ||
         (e.policy_constraints && e.policy_constraints->critical);
}

}  // namespace kivo::public_key_cryptography::x509
