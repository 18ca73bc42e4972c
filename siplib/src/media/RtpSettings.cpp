#include "RtpSettings.h"

#include <utility>

#include "kivo_protocol_tls_registry.h"

namespace Rtp {

namespace {

void appendChoices(ChoiceList& out, std::initializer_list<std::pair<const char*, bool>> entries) {
  for (const auto& [name, enabled] : entries) {
    kivo::choice& c = out.emplace_back();
    c.name = name;
    c.enabled_by_default = enabled;
    c.enabled = enabled;
  }
}

bool sameCertificate(const kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data>& a,
                     const kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data>& b) noexcept {
  if (!a || !b) return !a && !b;
  if (a->size() != b->size()) return false;
  for (int32_t i = 0; i < a->size(); ++i) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (!kivo::equals_ignore_case(kivo::string_ref(x.label), kivo::string_ref(y.label))) return false;
    if (!(x.data == y.data)) return false;
  }
  return true;
}

}  // namespace

void supportedDtlsSrtpProfiles(ChoiceList& out) {
  appendChoices(out, {{"AEAD_AES_256_GCM", true},
                      {"AEAD_AES_128_GCM", true},
                      {"AES_CM_128_HMAC_SHA1_80", true},
                      {"AES_CM_128_HMAC_SHA1_32", true}});
}

void supportedSdesSuites(ChoiceList& out) {
  appendChoices(out, {{"AES_CM_128_HMAC_SHA1_80", true},
                      {"AES_CM_128_HMAC_SHA1_32", true},
                      {"AES_192_CM_HMAC_SHA1_80", false},
                      {"AES_192_CM_HMAC_SHA1_32", false},
                      {"AES_256_CM_HMAC_SHA1_80", false},
                      {"AES_256_CM_HMAC_SHA1_32", false},
                      {"AEAD_AES_128_GCM", false},
                      {"AEAD_AES_256_GCM", false}});
}

void supportedZrtpKeyAgreements(ChoiceList& out) {
  appendChoices(out, {{"DH_P3072", true}, {"ECDH_P384", true}, {"ECDH_P256", true}, {"ECDH_P521", false}, {"DH_P2048", false}});
}

void supportedZrtpCiphers(ChoiceList& out) {
  appendChoices(out, {{"AES_256_CM", true}, {"AES_192_CM", true}, {"AES_128_CM", true}});
}

void supportedZrtpAuthentications(ChoiceList& out) {
  appendChoices(out, {{"HMAC_SHA1_80", true}, {"HMAC_SHA1_32", true}});
}

void supportedZrtpSases(ChoiceList& out) { appendChoices(out, {{"Base256", true}, {"Base32", true}}); }

kivo::network::tls_options Settings::defaultDtlsParameters() {
  namespace tls = kivo::protocol::tls;
  kivo::network::tls_options o;
  o.min_version = tls::tls_1_1;
  o.max_version = tls::tls_1_2;
  // DTLS forbids stream ciphers: keep the known suites whose bulk cipher is
  // not RC4, in order, flags as they were.
  int32_t kept = 0;
  for (int32_t i = 0; i < o.cipher_suites.size(); ++i) {
    tls::cipher_suite suite{};
    if (!tls::cipher_suite_from_name(kivo::string_ref(o.cipher_suites[i].name), suite)) continue;
    if (tls::cipher_suite_info::lookup(suite, tls::tls_1_2).bulk_cipher == tls::bulk_rc4_128) continue;
    if (kept != i) o.cipher_suites[kept] = std::move(o.cipher_suites[i]);
    ++kept;
  }
  while (o.cipher_suites.size() > kept) o.cipher_suites.pop_back();
  return o;
}

Settings::Srtp_::Dtls_::Dtls_() { supportedDtlsSrtpProfiles(CipherSuites); }

bool operator==(const Settings::Srtp_::Dtls_& a, const Settings::Srtp_::Dtls_& b) noexcept {
  if (a.Mode != b.Mode) return false;
  if (a.TlsOptions != b.TlsOptions) return false;
  if (a.CipherSuites.size() != b.CipherSuites.size()) return false;
  for (int32_t i = 0; i < a.CipherSuites.size(); ++i)
    if (!(a.CipherSuites[i] == b.CipherSuites[i])) return false;
  if (!sameCertificate(a.Certificate, b.Certificate)) return false;
  if (a.CertificateType != b.CertificateType) return false;
  if (!(a.CertificateEllipticCurve == b.CertificateEllipticCurve)) return false;
  return a.UseRtpSavpTransportByDefault == b.UseRtpSavpTransportByDefault;
}

Settings::Srtp_::Zrtp_::Zrtp_() {
  supportedZrtpKeyAgreements(KeyAgreements);
  supportedZrtpCiphers(Ciphers);
  supportedZrtpAuthentications(Authentications);
  supportedZrtpSases(Sases);
}

Settings::Srtp_::Sdes_::Sdes_() { supportedSdesSuites(CipherSuites); }

Settings::Msrp_::Msrp_() {
  kivo::mime::content_type& plain = ContentTypes.emplace_back();
  plain.type = "text";
  plain.subtype = "plain";
}

Settings::Settings() {
  PerNetworkType[NetworkType::ThreeG].CodecOptions.Video.BitRateInBitsPerSecond.Max = 64000;
}

void Settings::swap(Settings& o) noexcept {
  Settings t(std::move(o));
  o = std::move(*this);
  *this = std::move(t);
}

}  // namespace Rtp
