#pragma once
// The defaults of the preference keys that enable or disable individual
// TLS, DTLS, SDES and ZRTP algorithms, computed from the built-in lists, and
// the TLS version texts of the preference keys.
#include "kivo_array.h"
#include "kivo_net_tls_options.h"
#include "kivo_string.h"

namespace Softphone {

using SuiteList = kivo::array<kivo::network::tls_options::entry>;

// The names the list enables by default, in list order, joined by ",".
kivo::string enabledSuiteNames(const SuiteList& list);
// The names the list leaves off by default and that are not among the
// comma-separated enabledNames (each part trimmed; exact comparison),
// joined by ",".
kivo::string disabledSuiteNames(const SuiteList& list, kivo::string_ref enabledNames);

// "1.0", "1.1", "1.2" give TLS 1.0, 1.1, 1.2; any other text the fallback.
kivo::protocol::tls::protocol_version parseTlsVersion(kivo::string_ref text,
                                                      kivo::protocol::tls::protocol_version fallback) noexcept;

struct SuiteDefault {
  const char* key;
  kivo::string value;
};
// The sixteen defaults ("tlsEnabledCipherSuites" ... "zrtpDisabledCiphers"),
// each from a freshly built list.
kivo::array<SuiteDefault> securitySuiteDefaults();

}  // namespace Softphone
