#include "kivo_public_key_cryptography_x509_validation.h"

#include <cctype>
#include <cstring>

#include "kivo_asn1.h"
#include "kivo_auto_ptr.h"
#include "kivo_base64.h"
#include "kivo_hash_computer.h"
#include "kivo_incident.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509_description.h"
#include "kivo_xml_tree.h"

namespace kivo::public_key_cryptography::x509 {

namespace oids = object_identifiers;

namespace {

constexpr uint32_t tag_sequence = 0x20000010;
constexpr const char* message_text = "Cannot validate certificate chain";

// ------------------------------------------------------------ log entries

// The DER as the record re-encodes it, in Base64 lines of 70 characters.
string der_text(const certificate& c) {
  array<uint8_t> der;
  write_certificate(der, c);
  string text;
  base64::encode_append(text, der.ref(), 0, 70, string_ref("\n"));
  return text;
}

void add_certificate_fields(incident::report& r, const certificate& c) {
  r.add_field("Certificate XML", description_text(c).ref());
  r.add_field("Certificate", der_text(c).ref());
}

void add_validity_fields(incident::report& r, const certificate& c, const time::parts& t) {
  r.add_field("Time", time::format(t).ref());
  r.add_field("Not Valid Before", time::format(c.tbs_certificate.validity.not_before).ref());
  r.add_field("Not Valid After", time::format(c.tbs_certificate.validity.not_after).ref());
}

incident::report begin(int32_t severity, const char* reason) {
  incident::report r = incident::report::make(severity, KIVO_HERE);
  if (r.entry) {
    r.append_message(message_text);
    r.add_field("Reason", reason);
  }
  return r;
}

// An entry whose further parameters are one certificate's tree and DER.
validation_result refuse(validation_result result, const char* reason, const certificate& c) {
  if (incident::report r = begin(incident::warning_severity, reason); r.entry)
    add_certificate_fields(r, c);
  return result;
}

validation_result refuse_validity(validation_result result, const char* reason, const certificate& c,
                                  const time::parts& t) {
  if (incident::report r = begin(incident::warning_severity, reason); r.entry) {
    add_validity_fields(r, c, t);
    add_certificate_fields(r, c);
  }
  return result;
}

validation_result refuse_link(validation_result result, const char* reason, const certificate& subject,
                              const certificate& issuer) {
  if (incident::report r = begin(incident::warning_severity, reason); r.entry) {
    r.add_field("Subject Certificate XML", description_text(subject).ref());
    r.add_field("Issuer Certificate XML", description_text(issuer).ref());
    r.add_field("Subject Certificate", der_text(subject).ref());
    r.add_field("Issuer Certificate", der_text(issuer).ref());
  }
  return result;
}

// ----------------------------------------------------------------- checks

bool same_algorithm(const algorithm_identifier& a, const algorithm_identifier& b) {
  return a.object_identifier == b.object_identifier && a.parameters.ref() == b.parameters.ref();
}

bool same_bytes(const certificate& a, const certificate& b) {
  return a.tbs_certificate_blob == b.tbs_certificate_blob && same_algorithm(a.signature_algorithm, b.signature_algorithm) &&
         a.signature.padding_bit_count == b.signature.padding_bit_count && a.signature.data == b.signature.data;
}

uint8_t lower(uint8_t c) { return uint8_t(std::tolower(c)); }

bool equal_ignoring_case(const char* a, const char* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (lower(uint8_t(a[i])) != lower(uint8_t(b[i]))) return false;
  return true;
}

// A dotted IPv4 literal of four decimal parts, or any text with a colon
// (an IPv6 literal, bracketed or not).
bool is_ip_literal(string_ref host) {
  for (char c : host)
    if (c == ':') return true;
  int parts = 1, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

bool is_unspecified(const uint16_t (&groups)[8]) {
  for (uint16_t g : groups)
    if (g != 0) return false;
  return true;
}

}  // namespace

// ============================================================= host names

bool host_name_matches(string_ref pattern, string_ref host) {
  if (pattern.empty()) return false;
  int stars = 0;
  for (char c : pattern)
    if (c == '*') ++stars;
  if (stars == 0) return pattern.count() == host.count() && equal_ignoring_case(pattern.data(), host.data(), host.count());
  if (stars > 1 || pattern.count() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  // The star stands for exactly one label that is not empty, of a host name.
  if (is_ip_literal(host)) return false;
  const int32_t suffix = pattern.count() - 1;
  if (host.count() <= suffix) return false;
  const int32_t head = host.count() - suffix;
  if (!equal_ignoring_case(pattern.data() + 1, host.data() + head, suffix)) return false;
  for (int32_t i = 0; i < head; ++i)
    if (host[i] == '.') return false;
  return true;
}

bool matches_address(const optional<peer_identity>& peer, const certificate& leaf) {
  if (!peer) return false;
  const peer_identity& a = *peer;
  const string& host = a.host;
  const extensions& e = leaf.tbs_certificate.extensions;
  if (e.subject_alt_name) {
    for (const general_name& n : e.subject_alt_name->names) {
      string dns;
      uint32_t v4 = 0;
      uint16_t v6[8];
      if (n.kind == 2) {
        if (!host.empty() && dns_name_text(n, dns) && host_name_matches(dns.ref(), host.ref())) return true;
      } else if (ipv4_address(n, v4)) {
        if (a.ipv4 != 0 && a.ipv4 == v4) return true;
      } else if (ipv6_address(n, v6)) {
        if (!is_unspecified(a.ipv6) && std::memcmp(v6, a.ipv6, sizeof(v6)) == 0) return true;
      }
    }
    return false;
  }
  for (const relative_distinguished_name& rdn : leaf.tbs_certificate.subject) {
    const int32_t at = find_attribute(rdn, oids::id_at_common_name.arcs());
    if (at >= rdn.size() || !oids::id_at_common_name.matches(rdn.at_index(at).key.ref())) continue;
    asn1::bytes_view input = rdn.at_index(at).value.ref(), content;
    uint32_t tag = 0;
    string text;
    if (!asn1::read_element(tag, content, input) || !attribute_value_text(text, tag, content)) continue;
    if (host_name_matches(text.ref(), host.ref())) return true;
  }
  return false;
}

// ================================================================ trusted

const certificate* find_trusted(array_const_ref<certificate_set*> trusted_sets, const certificate& c) {
  const certificate_store::key k = certificate_store::make_key(c);
  for (int32_t i = trusted_sets.count() - 1; i >= 0; --i) {
    certificate_set* set = trusted_sets[i];
    if (!set) continue;
    const int32_t at = set->find(k);
    if (at >= set->key_count()) continue;
    if (const certificate_store::entry* e = set->entry_at(at)) return &e->certificate;
  }
  return nullptr;
}

bool is_trusted(array_const_ref<certificate_set*> trusted_sets, const certificate& c) {
  const certificate* stored = find_trusted(trusted_sets, c);
  return stored && same_bytes(*stored, c);
}

// ============================================================= validation

namespace {

enum class link_check { verified, unsupported, bad_key, bad_signature };

// A link signed by an elliptic-curve key: ecdsa-with-SHA256 by a P-256 key
// or ecdsa-with-SHA384 by a P-384 key (what public CAs use); any other curve
// or hash stays unsupported.
link_check check_ecdsa_link(const certificate& s, const subject_public_key_info& issuer_key) {
  ecc::key key;
  if (!key.from_subject_public_key_info(issuer_key)) return link_check::bad_key;
  ecc::named_curve wanted = 0;
  hash::algorithm digest = hash::algorithm::unspecified;
  if (s.signature_algorithm.is(oids::ecdsa_with_sha256)) {
    wanted = 13;  // secp256r1
    digest = hash::algorithm::sha256;
  } else if (s.signature_algorithm.is(oids::ecdsa_with_sha384)) {
    wanted = 14;  // secp384r1
    digest = hash::algorithm::sha384;
  }
  if (wanted == 0 || key.parameters.curve != wanted) return link_check::unsupported;
  // The BIT STRING holds one ECDSA-Sig-Value and nothing else.
  if (s.signature.padding_bit_count != 0) return link_check::bad_signature;
  array_const_ref<uint8_t> in = s.signature.data.ref(), content;
  ecc::signature sig;
  if (!asn1::read_expected_element(tag_sequence, content, in) || !in.empty() || !sig.read_der_content(content))
    return link_check::bad_signature;
  const auto_ptr<ecc::curve> curve = ecc::make_curve(key.parameters);
  hash::computer h(digest);
  h.put(s.tbs_certificate_blob.ref());
  int32_t result = -1;
  ecc::verify(result, sig, h.finish(), key.public_key.ref(), curve);
  // 3: the issuer's point does not decode or lies off the curve.
  if (result == 3) return link_check::bad_key;
  return result == 0 ? link_check::verified : link_check::bad_signature;
}

}  // namespace

validation_result validate_chain(array_const_ref<const certificate*> chain, const time::parts& t) {
  const int32_t n = chain.count();
  if (n < 2) {
    begin(incident::debug_severity, "The chain is empty");  // submitted as the statement ends
    return validation_result::bad_chain;
  }
  const certificate& root = *chain[n - 1];
  if (!is_valid_at(root.tbs_certificate.validity, t))
    return refuse_validity(validation_result::invalid_certificate,
                           "The trusted root certificate is expired (or is not valid yet)", root, t);
  if (has_unsupported_critical_extensions(root))
    return refuse(validation_result::unsupported_critical_extension,
                  "The trusted root certificate has unsupported critical extensions", root);

  uint32_t remaining = uint32_t(n - 1);
  const certificate* issuer = &root;
  for (int32_t index = n - 2; index >= 0; --index) {
    const certificate& s = *chain[index];
    const certificate& i = *issuer;
    const tbs_certificate& tbs = s.tbs_certificate;
    if (!same_algorithm(s.signature_algorithm, tbs.signature_algorithm))
      return refuse(validation_result::invalid_certificate, "A certificate signature algorithm identifiers don't match",
                    s);
    const subject_public_key_info& issuer_key = i.tbs_certificate.subject_public_key_info;
    if (issuer_key.algorithm.is(oids::id_ec_public_key)) {
      const link_check checked = check_ecdsa_link(s, issuer_key);
      if (checked == link_check::unsupported)
        return refuse_link(validation_result::unsupported_signature_algorithm,
                           "A certificate uses unsupported signature algorithm", s, i);
      if (checked == link_check::bad_key)
        return refuse_link(validation_result::invalid_certificate, "Cannot parse issuer's public key information", s,
                           i);
      if (checked == link_check::bad_signature)
        return refuse_link(validation_result::invalid_certificate, "A certificate's signature is not valid", s, i);
    } else {
      if (!i.tbs_certificate.subject_public_key_info.algorithm.is(oids::rsa_encryption))
        return refuse_link(validation_result::unsupported_signature_algorithm,
                           "A certificate uses unsupported signature algorithm", s, i);
      rsa::public_key key;
      if (!key.from_subject_public_key_info(i.tbs_certificate.subject_public_key_info))
        return refuse_link(validation_result::invalid_certificate, "Cannot parse issuer's public key information", s, i);
      // MD5 no longer protects a certificate: collisions let a forger get a
      // second certificate signed along with an innocent one.
      if (s.signature_algorithm.is(oids::md5_with_rsa_encryption))
        return refuse_link(validation_result::unsupported_signature_algorithm,
                           "A certificate uses unsupported signature algorithm", s, i);
      const array_const_ref<uint8_t> signed_bytes = s.tbs_certificate_blob.ref();
      const rsa::verification_result verified =
          rsa::verify(key, &s.signature_algorithm, s.signature.data.ref(), &signed_bytes, 1);
      if (verified == rsa::verification_result::unsupported_digest)
        return refuse_link(validation_result::unsupported_signature_algorithm,
                           "A certificate uses unsupported signature algorithm", s, i);
      if (verified != rsa::verification_result::verified)
        return refuse_link(validation_result::invalid_certificate, "A certificate's signature is not valid", s, i);
    }
    if (!is_valid_at(tbs.validity, t))
      return refuse_validity(validation_result::invalid_certificate, "A certificate is expired (or is not valid yet)", s,
                             t);
    if (!names_equal(tbs.issuer, i.tbs_certificate.subject))
      return refuse_link(validation_result::bad_chain, "A certificate issuer name and issuer subject name don't match",
                         s, i);
    if (index == 0) return validation_result::valid;

    const optional<basic_constraints>& bc = tbs.extensions.basic_constraints;
    if (tbs.version < 2 || !bc || !bc->ca) {
      if (incident::report r = begin(incident::warning_severity,
                                     "An issuer certificate uses unsupported version or is not intended for signing "
                                     "other certificates");
          r.entry) {
        r.add_field("Version", int64_t(tbs.version));
        r.add_field("Basic Constraints CA", !bc ? "Null" : (bc->ca ? "Yes" : "No"));
        add_certificate_fields(r, s);
      }
      return validation_result::invalid_certificate;
    }
    if (!names_equal(tbs.subject, tbs.issuer)) {
      if (remaining == 0) {
        begin(incident::warning_severity, "The certificate chain violates chain size constraint");
        return validation_result::bad_chain;
      }
      --remaining;
    }
    if (bc->path_size_constraint < remaining) remaining = bc->path_size_constraint;
    const optional<key_usage>& usage = tbs.extensions.key_usage;
    if (usage && (usage->bits & key_usage::key_cert_sign) != key_usage::key_cert_sign) {
      if (incident::report r =
              begin(incident::warning_severity, "An issuer certificate is not intended for signing other certificates");
          r.entry) {
        xml::tree root_element;
        write_to(*usage, root_element);
        r.add_field("Key Usage", xml::tree::to_string(root_element, 2, 0).ref());
        add_certificate_fields(r, s);
      }
      return validation_result::invalid_certificate;
    }
    if (has_unsupported_critical_extensions(s))
      return refuse(validation_result::unsupported_critical_extension,
                    "A certificate has unsupported critical extensions", s);
    issuer = &s;
  }
  return validation_result::valid;  // not reached: the leaf returns above
}

bool verify_server_chain(const optional<peer_identity>& peer, array_const_ref<array<uint8_t>> chain,
                         certificate_store& store, array_const_ref<certificate_set*> trusted_sets,
                         const time::parts& t) {
  if (chain.empty() || trusted_sets.empty()) return false;
  array<auto_ptr<certificate>> records;
  records.reserve(chain.count());
  array<const certificate*> path;
  for (int32_t index = 0; index < chain.count(); ++index) {
    asn1::bytes_view input = chain[index].ref(), content;
    uint32_t tag = 0;
    if (!asn1::read_element(tag, content, input) || tag != tag_sequence) return false;
    auto_ptr<certificate>& record = records.emplace_back(new certificate());
    if (!read_certificate(*record, content)) return false;
    path.push_back(record.get());
    if (index == 0) {
      if (!matches_address(peer, *record)) return false;
      // A certificate the user trusts as it is needs no chain (and is pinned
      // whatever its validity period says).
      if (is_trusted(trusted_sets, *record)) return true;
    }
  }
  store.complete_chain(path);
  // Anchor on the last certificate the trusted sets hold. The validation
  // runs from the store's own record: a presented copy that merely shares a
  // trusted certificate's key identifier is replaced by the trusted one, so
  // the certificates below must verify under the trusted key.
  while (!path.empty()) {
    if (const certificate* stored = find_trusted(trusted_sets, *path.back())) {
      path.back() = stored;
      break;
    }
    path.pop_back();
  }
  if (path.size() < 2) return false;
  return validate_chain(path.ref(), t) == validation_result::valid;
}

}  // namespace kivo::public_key_cryptography::x509
