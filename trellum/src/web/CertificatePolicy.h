#pragma once
// The platform's trust decision for a TLS server chain on Linux: the chain
// is built from the server's certificates and the trusted roots (the
// system's bundle plus the provider's extra roots), checked link by link,
// for validity dates and for the expected server name. No revocation is
// looked at. Outcomes carry the status values the diagnostic entry shows
// (the subset of the chain and policy codes this check produces).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_net_address.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace Security::Certificates {

// Bits of a chain or element error status.
namespace TrustError {
inline constexpr uint32_t IsNotTimeValid = 0x1;
inline constexpr uint32_t IsNotSignatureValid = 0x8;
inline constexpr uint32_t IsUntrustedRoot = 0x20;
inline constexpr uint32_t IsPartialChain = 0x10000;
inline constexpr uint32_t HasNotSupportedCriticalExt = 0x8000000;
}  // namespace TrustError
// Bits of a chain or element info status.
namespace TrustInfo {
inline constexpr uint32_t HasNameMatchIssuer = 0x4;
inline constexpr uint32_t IsSelfSigned = 0x8;
inline constexpr uint32_t HasPreferredIssuer = 0x100;
}  // namespace TrustInfo
// Policy errors.
namespace PolicyError {
inline constexpr uint32_t Accepted = 0;
inline constexpr uint32_t CertSignature = 0x80096004;  // TRUST_E_CERT_SIGNATURE
inline constexpr uint32_t Expired = 0x800B0101;        // CERT_E_EXPIRED
inline constexpr uint32_t Critical = 0x800B0105;       // CERT_E_CRITICAL
inline constexpr uint32_t UntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t Chaining = 0x800B010A;       // CERT_E_CHAINING
inline constexpr uint32_t CnNoMatch = 0x800B010F;      // CERT_E_CN_NO_MATCH
}  // namespace PolicyError

struct ElementStatus {
  uint32_t error = 0;
  uint32_t info = 0;
  kivo::array<uint8_t> der;
};

struct ChainStatus {
  uint32_t error = 0;
  uint32_t info = 0;
  uint32_t policy = PolicyError::Accepted;
  int32_t chainIndex = -1;
  int32_t elementIndex = -1;
  kivo::array<ElementStatus> elements;  // the built chain, server first
  bool accepted() const noexcept { return policy == PolicyError::Accepted; }
};

class CertificatePolicy {
 public:
  // Anchored in the system's trusted roots (unless told otherwise) and the
  // extra roots given as PEM text.
  explicit CertificatePolicy(kivo::string_ref extraRootsPem = kivo::string_ref(), bool systemRoots = true);
  // Replaces the extra roots (the store is rebuilt on the next check).
  void setExtraRoots(kivo::string_ref pem);

  // The certificates as read (server first; intermediates that did not
  // read are left out by the caller), judged for the domain at the time.
  ChainStatus check(kivo::array_const_ref<kivo::array<uint8_t>> chain, kivo::string_ref domain,
                    const kivo::time::parts& now);

  // Whether DER bytes read as one certificate.
  static bool readsAsCertificate(kivo::array_const_ref<uint8_t> der);

  // Text forms of the status values for the diagnostic entry.
  static kivo::string errorStatusText(uint32_t status);
  static kivo::string infoStatusText(uint32_t status);
  static kivo::string policyStatusText(uint32_t status);
  // The built chain: "Chain[0]Element[j]", statuses and the PEM text.
  static kivo::string chainDump(const ChainStatus& status);

 private:
  void buildStore();

  kivo::string extraRoots_;
  bool systemRoots_;
  kivo::shared_ptr<kivo::public_key_cryptography::guarded_certificate_store> store_;
};

}  // namespace Security::Certificates
