#include "CertificateVerifier.h"

#include "kivo_incident.h"
#include "kivo_public_key_cryptography_pem.h"

namespace Security::Certificates {

namespace {

kivo::string pem_of(kivo::array_const_ref<uint8_t> der) {
  kivo::string out;
  kivo::public_key_cryptography::pem::write_certificate(out, der, "\n");
  return out;
}

kivo::string pem_of(Chain chain) {
  kivo::string out;
  for (const kivo::array_const_ref<uint8_t>& c : chain) kivo::public_key_cryptography::pem::write_certificate(out, c, "\n");
  return out;
}

// One entry per failure, fields in the order the diagnostics read them.
kivo::incident::report entry(const char* line, const kivo::network::address& address, const kivo::string& domain) {
  kivo::incident::report r = kivo::incident::report::debug(KIVO_HERE);
  if (r.entry) {
    r.append_message("Security::Certificates::CertificateVerifier::platformVerify\n");
    r.append_message(line);
    r.add_field("Remote Address", address.to_string().ref());
    r.add_field("Remote Host Name", domain.ref());
  }
  return r;
}

}  // namespace

CertificateVerifier::CertificateVerifier(int32_t enabled, kivo::string_ref trustedRootsPem, bool systemRoots)
    : VerifierBase(enabled), policy_(trustedRootsPem, systemRoots) {}

bool CertificateVerifier::platformVerify(const kivo::network::address& address, const kivo::string& domain,
                                         Chain chain, const kivo::string&) {
  last_ = ChainStatus();
  if (chain.empty()) return false;
  if (!CertificatePolicy::readsAsCertificate(chain[0])) {
    if (auto r = entry("Failed to create certificate context.", address, domain); r.entry)
      r.add_field("Input Certificate", pem_of(chain[0]).ref());
    last_.policy = PolicyError::Chaining;
    return false;
  }
  kivo::array<kivo::array<uint8_t>> usable;
  usable.push_back(kivo::array<uint8_t>(chain[0]));
  for (int32_t i = 1; i < chain.count(); ++i) {
    if (CertificatePolicy::readsAsCertificate(chain[i])) {
      usable.push_back(kivo::array<uint8_t>(chain[i]));
      continue;
    }
    if (auto r = entry("Failed to add intermediate certificate into certificate store.", address, domain); r.entry)
      r.add_field("Input Certificate", pem_of(chain[i]).ref());
  }
  last_ = policy_.check(usable, domain, kivo::time::now_parts());
  if (last_.accepted()) return true;
  if (auto r = entry("Failed to verify certificate chain policy.", address, domain); r.entry) {
    r.add_field("Trust Error Status", CertificatePolicy::errorStatusText(last_.error).ref());
    r.add_field("Trust Info Status", CertificatePolicy::infoStatusText(last_.info).ref());
    r.add_field("Policy Status", CertificatePolicy::policyStatusText(last_.policy).ref());
    r.add_field("Problematic Chain Index", last_.chainIndex);
    r.add_field("Problematic Element Index", last_.elementIndex);
    r.add_field("Input Certificate Chain", pem_of(chain).ref());
    r.add_field("Output Certificate Chain", CertificatePolicy::chainDump(last_).ref());
  }
  return false;
}

kivo::auto_ptr<VerifierBase> createVerifier(int32_t enabled, kivo::auto_ptr<VerifierBase> (*platformFactory)(int32_t)) {
  if (platformFactory)
    if (kivo::auto_ptr<VerifierBase> v = platformFactory(enabled)) return v;
  return kivo::auto_ptr<VerifierBase>(new CertificateVerifier(enabled));
}

}  // namespace Security::Certificates
