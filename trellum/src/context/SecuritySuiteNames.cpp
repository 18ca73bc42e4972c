#include "SecuritySuiteNames.h"

#include "RtpSettings.h"
#include "kivo_str.h"

namespace Softphone {

kivo::string enabledSuiteNames(const SuiteList& list) {
  kivo::string out;
  for (const auto& e : list)
    if (e.enabled_by_default) {
      if (!out.empty()) out.append(',');
      out.append(e.name.ref());
    }
  return out;
}

kivo::string disabledSuiteNames(const SuiteList& list, kivo::string_ref enabledNames) {
  const kivo::array<kivo::string_ref> parts = kivo::str::split(enabledNames, ",", kivo::npos, true);
  kivo::string out;
  for (const auto& e : list) {
    if (e.enabled_by_default) continue;
    bool named = false;
    for (const kivo::string_ref& p : parts) named = named || p == e.name.ref();
    if (named) continue;
    if (!out.empty()) out.append(',');
    out.append(e.name.ref());
  }
  return out;
}

kivo::protocol::tls::protocol_version parseTlsVersion(kivo::string_ref text,
                                                      kivo::protocol::tls::protocol_version fallback) noexcept {
  if (text == kivo::string_ref("1.0")) return kivo::protocol::tls::tls_1_0;
  if (text == kivo::string_ref("1.1")) return kivo::protocol::tls::tls_1_1;
  if (text == kivo::string_ref("1.2")) return kivo::protocol::tls::tls_1_2;
  return fallback;
}

kivo::array<SuiteDefault> securitySuiteDefaults() {
  kivo::array<SuiteDefault> out;
  auto both = [&out](const char* enabledKey, const char* disabledKey, const SuiteList& list) {
    out.push_back(SuiteDefault{enabledKey, enabledSuiteNames(list)});
    out.push_back(SuiteDefault{disabledKey, disabledSuiteNames(list, kivo::string_ref())});
  };
  const kivo::network::tls_options tls;
  both("tlsEnabledCipherSuites", "tlsDisabledCipherSuites", tls.cipher_suites);
  both("tlsEnabledNamedEllipticCurves", "tlsDisabledNamedEllipticCurves", tls.elliptic_curves);
  SuiteList list;
  Rtp::supportedSdesSuites(list);
  both("sdesEnabledCipherSuites", "sdesDisabledCipherSuites", list);
  list.clear();
  Rtp::supportedDtlsSrtpProfiles(list);
  both("dtlsEnabledCipherSuites", "dtlsDisabledCipherSuites", list);
  both("dtlsEnabledNamedEllipticCurves", "dtlsDisabledNamedEllipticCurves",
       Rtp::Settings::defaultDtlsParameters().elliptic_curves);
  list.clear();
  Rtp::supportedZrtpKeyAgreements(list);
  both("zrtpEnabledKeyAgreements", "zrtpDisabledKeyAgreements", list);
  list.clear();
  Rtp::supportedZrtpAuthentications(list);
  both("zrtpEnabledAuthentications", "zrtpDisabledAuthentications", list);
  list.clear();
  Rtp::supportedZrtpCiphers(list);
  both("zrtpEnabledCiphers", "zrtpDisabledCiphers", list);
  return out;
}

}  // namespace Softphone
