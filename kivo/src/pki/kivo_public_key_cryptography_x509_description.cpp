#include "kivo_public_key_cryptography_x509_description.h"

#include <cstdio>

#include "kivo_asn1.h"
#include "kivo_format.h"
#include "kivo_hex.h"
#include "kivo_time.h"
#include "kivo_xml_tree.h"

namespace kivo::public_key_cryptography {

namespace {

string hex_text(array_const_ref<uint8_t> bytes) {
  string out;
  append_hex(out, bytes, false);
  return out;
}

string oid_text(array_const_ref<uint32_t> arcs) {
  string out;
  asn1::oid_to_text(arcs, out);
  return out;
}

string unsigned_text(uint32_t v) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof(buffer), "%u", v);
  return string(string_ref(buffer, n));
}

string signed_text(int32_t v) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof(buffer), "%d", v);
  return string(string_ref(buffer, n));
}

void set(xml::tree& element, const char* name, const string& value) { element.attributes.set(name, value.ref()); }
void set_flag(xml::tree& element, const char* name, bool value) {
  element.attributes.set(name, string_ref(value ? "Yes" : "No"));
}
void set_text(xml::tree& element, const string& text) { element.data = stable_string(text.ref()); }

}  // namespace

xml::tree& write_to(const algorithm_identifier& a, xml::tree& element) {
  set(element, "Identifier", oid_text(a.object_identifier.ref()));
  if (!a.parameters.ref().empty()) set_text(element.add(string_ref("Parameters")), hex_text(a.parameters.ref()));
  return element;
}

}  // namespace kivo::public_key_cryptography

namespace kivo::public_key_cryptography::x509 {

namespace oids = object_identifiers;

namespace {

constexpr uint32_t tag_utf8 = 12, tag_printable = 19, tag_universal = 28, tag_bmp = 30;

// The attributes every extension element ends with.
void finish_extension(xml::tree& element, array_const_ref<uint32_t> identifier, bool critical) {
  set(element, "Identifier", oid_text(identifier));
  set_flag(element, "IsCritical", critical);
}

// 7-bit text: the octets below pass unchanged; 0x0E, 0x0F and 0x1B refuse
// the whole content; every other octet would be replaced. True when the
// whole content passed unchanged.
bool seven_bit_text(array_const_ref<uint8_t> bytes, string& out) {
  for (uint8_t b : bytes) {
    const bool plain = b <= 0x0D || (b >= 0x10 && b <= 0x1A) || (b >= 0x20 && b <= 0x3F) || (b >= 0x41 && b <= 0x5A) ||
                       b == 0x5F || (b >= 0x61 && b <= 0x7A) || b == 0x7F;
    if (!plain) return false;
  }
  out.assign(string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.count()));
  return true;
}

string ipv4_text(array_const_ref<uint8_t> b) {
  char buffer[20];
  const int n = std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return string(string_ref(buffer, n));
}

// RFC 5952: lower-case groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written as "::".
string ipv6_text(array_const_ref<uint8_t> b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append(string_ref("::"));
      i += best_length - 1;
      continue;
    }
    if (i != 0 && i != best + best_length) out.append(':');
    const int n = std::snprintf(buffer, sizeof(buffer), "%x", g[i]);
    out.append(string_ref(buffer, n));
  }
  return out;
}

string general_name_text(const general_name& n) {
  const array_const_ref<uint8_t> v = n.value.ref();
  string text;
  switch (n.kind) {
    case 8: {
      array<uint32_t> arcs;
      if (asn1::parse_oid(v, arcs)) return oid_text(arcs.ref());
      break;
    }
    case 7:
      if (v.count() == 4) return ipv4_text(v);
      if (v.count() == 16) return ipv6_text(v);
      break;
    case 1:
    case 2:
    case 6:
      if (seven_bit_text(v, text)) return text;
      break;
    default:
      break;
  }
  return hex_text(v);
}

struct type_name {
  const object_identifier_constant& oid;
  const char* element;
};

const type_name attribute_types[] = {
    {oids::id_at_common_name, "CommonName"},
    {oids::id_at_country_name, "CountryName"},
    {oids::id_at_dn_qualifier, "DnQualifier"},
    {oids::id_at_domain_component, "DomainComponent"},
    {oids::id_at_email_address, "EmailAddress"},
    {oids::id_at_generation_qualifier, "GenerationQualifier"},
    {oids::id_at_given_name, "GivenName"},
    {oids::id_at_initials, "Initials"},
    {oids::id_at_locality_name, "LocalityName"},
    {oids::id_at_name, "Name"},
    {oids::id_at_organizational_unit_name, "OrganizationalUnitName"},
    {oids::id_at_organization_name, "OrganizationName"},
    {oids::id_at_pseudonym, "Pseudonym"},
    {oids::id_at_serial_number, "SerialNumber"},
    {oids::id_at_state_or_province_name, "StateOrProvinceName"},
    {oids::id_at_surname, "Surname"},
    {oids::id_at_title, "Title"},
};

const type_name key_purposes[] = {
    {oids::id_kp_server_auth, "ServerAuthentication"},
    {oids::id_kp_client_auth, "ClientAuthentication"},
    {oids::id_kp_code_signing, "CodeSigning"},
    {oids::id_kp_email_protection, "EmailProtection"},
    {oids::id_kp_time_stamping, "TimeStamping"},
    {oids::id_kp_ocsp_signing, "OcspSigning"},
    {oids::any_extended_key_usage, "AnyExtendedKeyUsage"},
};

template <size_t N>
const char* element_name(const type_name (&table)[N], array_const_ref<uint32_t> arcs, const char* other) {
  for (const type_name& t : table)
    if (t.oid.matches(arcs)) return t.element;
  return other;
}

// The value as text for the four character-string types that convert
// without replacement, otherwise the hex of the whole encoding.
string attribute_value(array_const_ref<uint8_t> encoding) {
  asn1::bytes_view input = encoding, content;
  uint32_t tag = 0;
  string text;
  if (asn1::read_element(tag, content, input)) {
    if (tag == tag_utf8) return string(string_ref(reinterpret_cast<const char*>(content.data()), content.count()));
    if ((tag == tag_printable || tag == tag_universal || tag == tag_bmp) && attribute_value_text(text, tag, content))
      return text;
  }
  return hex_text(encoding);
}

}  // namespace

string general_name::kind_text() const {
  static const char* const kinds[] = {"Other Name", "RFC822 Name",    "DNS Name", "X.400 Address", "Directory Name",
                                      "EDI Party Name", "URI", "IP Address", "Registered Id"};
  if (kind >= 0 && kind <= 8) return string(string_ref(kinds[kind]));
  string out;
  append_formatted(out, "Unknown (%{})", kind);
  return out;
}

xml::tree& write_to(const bit_string& bits, xml::tree& element) {
  set(element, "PaddingBitCount", signed_text(int32_t(bits.padding_bit_count)));
  set_text(element, hex_text(bits.data.ref()));
  return element;
}

xml::tree& write_to(const relative_distinguished_name& rdn, xml::tree& element) {
  for (const auto& attribute : rdn) {
    xml::tree& child = element.add(string_ref(element_name(attribute_types, attribute.key.ref(), "Attribute")));
    set(child, "Identifier", oid_text(attribute.key.ref()));
    set_text(child, attribute_value(attribute.value.ref()));
  }
  return element;
}

xml::tree& write_to(const name& n, xml::tree& element) {
  for (const relative_distinguished_name& rdn : n) write_to(rdn, element.add(string_ref("Name")));
  return element;
}

xml::tree& write_to(const general_name& n, xml::tree& element) {
  set(element, "Type", n.kind_text());
  set_text(element, general_name_text(n));
  return element;
}

xml::tree& write_to(const alternative_names& e, xml::tree& element) {
  for (const general_name& n : e.names) write_to(n, element.add(string_ref("Name")));
  return element;
}

xml::tree& write_to(const alternative_names& e, xml::tree& element, array_const_ref<uint32_t> identifier) {
  write_to(e, element);
  finish_extension(element, identifier, e.critical);
  return element;
}

xml::tree& write_to(const authority_key_identifier& e, xml::tree& element) {
  if (!e.key_identifier.empty()) set(element, "KeyIdentifier", hex_text(e.key_identifier.ref()));
  if (!e.serial_number.empty()) set(element, "SerialNumber", hex_text(e.serial_number.ref()));
  finish_extension(element, oids::id_ce_authority_key_identifier.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const subject_key_identifier& e, xml::tree& element) {
  if (!e.key_identifier.empty()) set(element, "KeyIdentifier", hex_text(e.key_identifier.ref()));
  finish_extension(element, oids::id_ce_subject_key_identifier.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const key_usage& e, xml::tree& element) {
  static const struct {
    uint32_t mask;
    const char* name;
  } bits[] = {
      {key_usage::digital_signature, "DigitalSignature"}, {key_usage::non_repudiation, "NonRepudiation"},
      {key_usage::non_repudiation, "ContentCommitment"},  {key_usage::key_encipherment, "KeyEncipherment"},
      {key_usage::data_encipherment, "DataEncipherment"}, {key_usage::key_agreement, "KeyAgreement"},
      {key_usage::key_cert_sign, "KeyCertSign"},          {key_usage::crl_sign, "CrlSign"},
      {key_usage::encipher_only, "EncipherOnly"},         {key_usage::decipher_only, "DecipherOnly"},
  };
  for (const auto& b : bits)
    if (e.bits & b.mask) element.add(string_ref(b.name));
  finish_extension(element, oids::id_ce_key_usage.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const basic_constraints& e, xml::tree& element) {
  set_flag(element, "Ca", e.ca);
  set(element, "PathSizeConstraint", unsigned_text(e.path_size_constraint));
  finish_extension(element, oids::id_ce_basic_constraints.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const array<general_subtree>& subtrees, xml::tree& element) {
  for (const general_subtree& s : subtrees) {
    xml::tree& child = element.add(string_ref("Subtree"));
    set(child, "Minimum", unsigned_text(uint32_t(s.minimum)));
    set(child, "Maximum", unsigned_text(uint32_t(s.maximum)));
    write_to(s.base, child[string_ref("Base")]);
  }
  return element;
}

xml::tree& write_to(const name_constraints& e, xml::tree& element) {
  if (!e.permitted_subtrees.empty()) write_to(e.permitted_subtrees, element[string_ref("PermittedSubtrees")]);
  if (!e.excluded_subtrees.empty()) write_to(e.excluded_subtrees, element[string_ref("ExcludedSubtrees")]);
  finish_extension(element, oids::id_ce_name_constraints.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const policy_constraints& e, xml::tree& element) {
  set(element, "RequireExplicitPolicy", unsigned_text(e.require_explicit_policy));
  set(element, "InhibitPolicyMapping", unsigned_text(e.inhibit_policy_mapping));
  finish_extension(element, oids::id_ce_policy_constraints.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const extended_key_usage& e, xml::tree& element) {
  for (const arcs& purpose : e.purposes) {
    xml::tree& child = element.add(string_ref(element_name(key_purposes, purpose.ref(), "Unknown")));
    set(child, "Identifier", oid_text(purpose.ref()));
  }
  finish_extension(element, oids::id_ce_ext_key_usage.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const inhibit_any_policy& e, xml::tree& element) {
  set(element, "Value", unsigned_text(e.skip_certs));
  finish_extension(element, oids::id_ce_inhibit_any_policy.arcs(), e.critical);
  return element;
}

xml::tree& write_to(const extension& e, xml::tree& element) {
  set_text(element, hex_text(e.value.ref()));
  finish_extension(element, e.identifier.ref(), e.critical);
  return element;
}

xml::tree& write_to(const extensions& e, xml::tree& element) {
  if (e.authority_key_identifier) write_to(*e.authority_key_identifier, element[string_ref("AuthorityKeyIdentifier")]);
  if (e.subject_key_identifier) write_to(*e.subject_key_identifier, element[string_ref("SubjectKeyIdentifier")]);
  if (e.key_usage) write_to(*e.key_usage, element[string_ref("KeyUsage")]);
  if (e.subject_alt_name)
    write_to(*e.subject_alt_name, element[string_ref("SubjectAltName")], oids::id_ce_subject_alt_name.arcs());
  if (e.issuer_alt_name)
    write_to(*e.issuer_alt_name, element[string_ref("IssuerAltName")], oids::id_ce_issuer_alt_name.arcs());
  if (e.basic_constraints) write_to(*e.basic_constraints, element[string_ref("BasicConstraints")]);
  if (e.name_constraints) write_to(*e.name_constraints, element[string_ref("NameConstraints")]);
  if (e.policy_constraints) write_to(*e.policy_constraints, element[string_ref("PolicyConstraints")]);
  if (e.extended_key_usage) write_to(*e.extended_key_usage, element[string_ref("ExtendedKeyUsage")]);
  if (e.inhibit_any_policy) write_to(*e.inhibit_any_policy, element[string_ref("InhibitAnyPolicy")]);
  for (const extension& other : e.other_extensions) write_to(other, element.add(string_ref("Extension")));
  return element;
}

xml::tree& write_to(const tbs_certificate& tbs, xml::tree& element) {
  set(element, "Version", unsigned_text(tbs.version));
  set(element, "SerialNumber", hex_text(tbs.serial_number.ref()));
  write_to(tbs.signature_algorithm, element[string_ref("SignatureAlgorithm")]);
  write_to(tbs.issuer, element[string_ref("Issuer")]);
  xml::tree& validity = element[string_ref("Validity")];
  set(validity, "NotBefore", time::format(tbs.validity.not_before));
  set(validity, "NotAfter", time::format(tbs.validity.not_after));
  write_to(tbs.subject, element[string_ref("Subject")]);
  xml::tree& key = element[string_ref("SubjectPublicKeyInfo")];
  write_to(tbs.subject_public_key_info.algorithm, key[string_ref("Algorithm")]);
  write_to(tbs.subject_public_key_info.public_key, key[string_ref("PublicKey")]);
  write_to(tbs.issuer_unique_identifier, element[string_ref("IssuerUniqueIdentifier")]);
  write_to(tbs.subject_unique_identifier, element[string_ref("SubjectUniqueIdentifier")]);
  write_to(tbs.extensions, element[string_ref("Extensions")]);
  return element;
}

xml::tree& write_to(const certificate& c, xml::tree& element) {
  write_to(c.tbs_certificate, element[string_ref("TbsCertificate")]);
  set_text(element.add(string_ref("TbsCertificateBlob")), hex_text(c.tbs_certificate_blob.ref()));
  write_to(c.signature_algorithm, element[string_ref("SignatureAlgorithm")]);
  write_to(c.signature, element[string_ref("Signature")]);
  return element;
}

string description_text(const certificate& c) {
  xml::tree root;
  write_to(c, root);
  return xml::tree::to_string(root, 2, 0);
}

}  // namespace kivo::public_key_cryptography::x509
