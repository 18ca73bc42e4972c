#pragma once
// The engine's certificate verifier: exceptions first, then the platform's
// chain building and server policy (CertificatePolicy). Every refusal
// writes one diagnostic entry with the statuses and the chains in PEM form.
#include <cstdint>

#include "CertificatePolicy.h"
#include "CertificateVerifiers.h"
#include "kivo_auto_ptr.h"

namespace Security::Certificates {

class CertificateVerifier final : public VerifierBase {
 public:
  // The extra trusted roots are the provider's ("trustedRootCerts", PEM).
  explicit CertificateVerifier(int32_t enabled, kivo::string_ref trustedRootsPem = kivo::string_ref(),
                               bool systemRoots = true);
  bool platformVerify(const kivo::network::address& address, const kivo::string& domain, Chain chain,
                      const kivo::string& chainHash) override;
  void setTrustedRoots(kivo::string_ref pem) { policy_.setExtraRoots(pem); }
  // The last decision's statuses (for diagnostics and tests).
  const ChainStatus& lastStatus() const noexcept { return last_; }

 private:
  CertificatePolicy policy_;
  ChainStatus last_;
};

// The verifier an engine installs. The platform may offer its own; without
// one the chain-checking verifier stands in (never the accept-all form).
kivo::auto_ptr<VerifierBase> createVerifier(int32_t enabled,
                                            kivo::auto_ptr<VerifierBase> (*platformFactory)(int32_t) = nullptr);

}  // namespace Security::Certificates
