#include "CertificatePolicy.h"

#include "kivo_asn1.h"
#include "kivo_format.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_x509_validation.h"
#include "platform/system_certificates.h"

namespace Security::Certificates {

namespace x509 = kivo::public_key_cryptography::x509;
using kivo::public_key_cryptography::certificate_set;
using kivo::public_key_cryptography::certificate_store;

namespace {

constexpr uint32_t tag_sequence = 0x20000010;

bool read_der(x509::certificate& out, kivo::array_const_ref<uint8_t> der) {
  kivo::asn1::bytes_view input = der, content;
  uint32_t tag = 0;
  return kivo::asn1::read_element(tag, content, input) && tag == tag_sequence && x509::read_certificate(out, content);
}

// What the leaf must name: the domain as a host name, or as an address
// when it is an IP literal.
x509::peer_identity identity_for(kivo::string_ref domain) {
  x509::peer_identity id;
  uint32_t v4 = 0;
  kivo::network::ipv6_address v6;
  if (kivo::network::address::parse_ipv4(domain, v4)) {
    id.ipv4 = v4;
  } else if (kivo::network::address::parse_ip(domain, v6)) {
    for (int i = 0; i < 8; ++i) id.ipv6[i] = v6.groups[i];
  } else {
    id.host = domain;
  }
  return id;
}

struct bit_name {
  uint32_t bit;
  const char* name;
};

const bit_name error_bits[] = {
    {0x1, "CERT_TRUST_IS_NOT_TIME_VALID"},
    {0x4, "CERT_TRUST_IS_REVOKED"},
    {0x8, "CERT_TRUST_IS_NOT_SIGNATURE_VALID"},
    {0x10, "CERT_TRUST_IS_NOT_VALID_FOR_USAGE"},
    {0x20, "CERT_TRUST_IS_UNTRUSTED_ROOT"},
    {0x40, "CERT_TRUST_REVOCATION_STATUS_UNKNOWN"},
    {0x80, "CERT_TRUST_IS_CYCLIC"},
    {0x100, "CERT_TRUST_INVALID_EXTENSION"},
    {0x200, "CERT_TRUST_INVALID_POLICY_CONSTRAINTS"},
    {0x400, "CERT_TRUST_INVALID_BASIC_CONSTRAINTS"},
    {0x800, "CERT_TRUST_INVALID_NAME_CONSTRAINTS"},
    {0x1000, "CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT"},
    {0x2000, "CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT"},
    {0x4000, "CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT"},
    {0x8000, "CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT"},
    {0x1000000, "CERT_TRUST_IS_OFFLINE_REVOCATION"},
    {0x2000000, "CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY"},
    {0x4000000, "CERT_TRUST_IS_EXPLICIT_DISTRUST"},
    {0x8000000, "CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT"},
    {0x100000, "CERT_TRUST_HAS_WEAK_SIGNATURE"},
    {0x10000, "CERT_TRUST_IS_PARTIAL_CHAIN"},
    {0x20000, "CERT_TRUST_CTL_IS_NOT_TIME_VALID"},
    {0x40000, "CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID"},
    {0x80000, "CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE"},
};

const bit_name info_bits[] = {
    {0x1, "CERT_TRUST_HAS_EXACT_MATCH_ISSUER"},
    {0x2, "CERT_TRUST_HAS_KEY_MATCH_ISSUER"},
    {0x4, "CERT_TRUST_HAS_NAME_MATCH_ISSUER"},
    {0x8, "CERT_TRUST_IS_SELF_SIGNED"},
    {0x100, "CERT_TRUST_HAS_PREFERRED_ISSUER"},
    {0x200, "CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY"},
    {0x400, "CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS"},
    {0x800, "CERT_TRUST_IS_PEER_TRUSTED"},
    {0x1000, "CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED"},
    {0x2000, "CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE"},
    {0x10000, "CERT_TRUST_IS_COMPLEX_CHAIN"},
    {0x4000, "CERT_TRUST_IS_CA_TRUSTED"},
};

// The names of the set bits in table order, then the rest in hexadecimal.
void append_bits(kivo::string& out, uint32_t status, kivo::array_const_ref<bit_name> table) {
  uint32_t rest = status;
  bool any = false;
  for (const bit_name& b : table) {
    if (!(status & b.bit)) continue;
    if (any) out.append(", ");
    out.append(b.name);
    any = true;
    rest &= ~b.bit;
  }
  if (rest) {
    if (any) out.append(", ");
    kivo::append_formatted(out, "0x%{08X}", rest);
  }
}

}  // namespace

CertificatePolicy::CertificatePolicy(kivo::string_ref extraRootsPem, bool systemRoots)
    : extraRoots_(extraRootsPem), systemRoots_(systemRoots) {}

void CertificatePolicy::setExtraRoots(kivo::string_ref pem) {
  extraRoots_ = pem;
  store_ = kivo::shared_ptr<kivo::public_key_cryptography::guarded_certificate_store>();
}

void CertificatePolicy::buildStore() {
  std::string system;
  if (systemRoots_) platform::system_certificates::read_trusted_roots(system);
  kivo::string all(kivo::string_ref(system.data(), int32_t(system.size())));
  all.append("\n");
  all.append(extraRoots_);
  store_ = kivo::public_key_cryptography::make_trusted_store(all);
}

ChainStatus CertificatePolicy::check(kivo::array_const_ref<kivo::array<uint8_t>> chain, kivo::string_ref domain,
                                     const kivo::time::parts& now) {
  ChainStatus out;
  if (chain.empty()) {
    out.policy = PolicyError::Chaining;
    return out;
  }
  if (!store_) buildStore();
  kivo::array<kivo::auto_ptr<x509::certificate>> records;
  kivo::array<const x509::certificate*> path;
  for (const kivo::array<uint8_t>& der : chain) {
    kivo::auto_ptr<x509::certificate>& r = records.emplace_back(new x509::certificate());
    if (!read_der(*r, der)) {
      out.policy = PolicyError::Chaining;
      return out;
    }
    path.push_back(r.get());
  }

  kivo::critical_section_lock lock(store_->section());
  certificate_store& store = store_->value();
  kivo::array<certificate_set*> sets;
  for (int id : {0, 1})
    if (certificate_set* s = store.find_set(id)) sets.push_back(s);

  // A root the user trusts as it is stands for a whole chain.
  const bool pinned = x509::is_trusted(sets, *path[0]);
  bool anchored = pinned;
  if (pinned) {
    path.resize(1);
  } else {
    store.complete_chain(path);
    while (!path.empty()) {
      if (const x509::certificate* stored = x509::find_trusted(sets, *path.back())) {
        path.back() = stored;
        anchored = true;
        break;
      }
      if (path.size() == 1) break;
      path.pop_back();
    }
    if (!anchored) {
      // Nothing trusted on the way: the chain as far as it links.
      path.clear();
      for (const auto& r : records) path.push_back(r.get());
      store.complete_chain(path);
    }
  }

  for (int32_t i = 0; i < path.size(); ++i) {
    ElementStatus& e = out.elements.emplace_back();
    x509::write_certificate(e.der, *path[i]);
    const x509::tbs_certificate& t = path[i]->tbs_certificate;
    const bool self_signed = x509::names_equal(t.issuer, t.subject);
    if (self_signed) e.info |= TrustInfo::IsSelfSigned;
    if (i + 1 < path.size() || self_signed) e.info |= TrustInfo::HasNameMatchIssuer;
    if (!x509::is_valid_at(t.validity, now)) e.error |= TrustError::IsNotTimeValid;
    if (x509::has_unsupported_critical_extensions(*path[i])) e.error |= TrustError::HasNotSupportedCriticalExt;
  }
  auto fail = [&out](int32_t element, uint32_t error, uint32_t policy) {
    if (element >= 0) out.elements[element].error |= error;
    out.error |= error;
    if (out.policy == PolicyError::Accepted) {
      out.policy = policy;
      out.chainIndex = 0;
      out.elementIndex = element < 0 ? 0 : element;
    }
  };
  const int32_t last = out.elements.size() - 1;
  if (!anchored) {
    const x509::tbs_certificate& top = path.back()->tbs_certificate;
    if (x509::names_equal(top.issuer, top.subject))
      fail(last, TrustError::IsUntrustedRoot, PolicyError::UntrustedRoot);
    else
      fail(last, TrustError::IsPartialChain, PolicyError::Chaining);
  }
  for (int32_t i = 0; i <= last; ++i)
    if (out.elements[i].error & TrustError::IsNotTimeValid) fail(i, TrustError::IsNotTimeValid, PolicyError::Expired);
  if (anchored && !pinned && path.size() >= 2 && out.policy == PolicyError::Accepted) {
    const x509::validation_result r = x509::validate_chain(path.ref(), now);
    if (r == x509::validation_result::unsupported_critical_extension)
      fail(-1, TrustError::HasNotSupportedCriticalExt, PolicyError::Critical);
    else if (r != x509::validation_result::valid)
      fail(-1, TrustError::IsNotSignatureValid, PolicyError::CertSignature);
  }
  if (out.policy == PolicyError::Accepted && !x509::matches_address(kivo::optional<x509::peer_identity>(identity_for(domain)), *path[0]))
    fail(-1, 0, PolicyError::CnNoMatch);
  if (anchored) out.info |= TrustInfo::HasPreferredIssuer;
  for (const ElementStatus& e : out.elements) out.error |= e.error;
  return out;
}

bool CertificatePolicy::readsAsCertificate(kivo::array_const_ref<uint8_t> der) {
  x509::certificate c;
  return read_der(c, der);
}

kivo::string CertificatePolicy::errorStatusText(uint32_t status) {
  kivo::string out;
  kivo::append_formatted(out, "0x%{08X}; ", status);
  if (status == 0) {
    out.append("CERT_TRUST_NO_ERROR");
    return out;
  }
  append_bits(out, status, error_bits);
  return out;
}

kivo::string CertificatePolicy::infoStatusText(uint32_t status) {
  kivo::string out;
  kivo::append_formatted(out, "0x%{08X}", status);
  if (status == 0) return out;
  out.append("; ");
  append_bits(out, status, info_bits);
  return out;
}

kivo::string CertificatePolicy::policyStatusText(uint32_t status) {
  static const struct {
    uint32_t value;
    const char* text;
  } texts[] = {
      {0, "Certificate Accepted"},          {0x80092010, "CRYPT_E_REVOKED"},
      {0x80092012, "CRYPT_E_NO_REVOCATION_CHECK"}, {0x80092013, "CRYPT_E_REVOCATION_OFFLINE"},
      {0x80096004, "TRUST_E_CERT_SIGNATURE"},  {0x80096019, "TRUST_E_BASIC_CONSTRAINTS"},
      {0x800B0101, "CERT_E_EXPIRED"},          {0x800B0102, "CERT_E_VALIDITYPERIODNESTING"},
      {0x800B0103, "CERT_E_ROLE"},             {0x800B0105, "CERT_E_CRITICAL"},
      {0x800B0106, "CERT_E_PURPOSE"},          {0x800B0109, "CERT_E_UNTRUSTEDROOT"},
      {0x800B010A, "CERT_E_CHAINING"},         {0x800B010C, "CERT_E_REVOKED"},
      {0x800B010D, "CERT_E_UNTRUSTEDTESTROOT"}, {0x800B010E, "CERT_E_REVOCATION_FAILURE"},
      {0x800B010F, "CERT_E_CN_NO_MATCH"},      {0x800B0110, "CERT_E_WRONG_USAGE"},
      {0x800B0113, "CERT_E_INVALID_POLICY"},   {0x800B0114, "CERT_E_INVALID_NAME"},
  };
  kivo::string out;
  kivo::append_formatted(out, "0x%{08X}; ", status);
  for (const auto& t : texts)
    if (t.value == status) {
      out.append(t.text);
      return out;
    }
  out.append("?");
  return out;
}

kivo::string CertificatePolicy::chainDump(const ChainStatus& status) {
  kivo::string out;
  for (int32_t j = 0; j < status.elements.size(); ++j) {
    const ElementStatus& e = status.elements[j];
    if (j) out.append("\n\n");
    kivo::append_formatted(out, "Chain[%{}]Element[%{}]\n", 0, j);
    kivo::append_formatted(out, "Trust Error Status: %{}\n Trust Info Status: %{}\n", errorStatusText(e.error),
                           infoStatusText(e.info));
    kivo::public_key_cryptography::pem::write_certificate(out, e.der, "\n");
  }
  return out;
}

}  // namespace Security::Certificates
