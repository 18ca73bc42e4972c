#pragma once
// The default texts of the security-suite preference keys: from an ordered
// algorithm list (TLS suites and curves, SRTP profiles, SDES suites, ZRTP
// algorithms), the names it enables by default and the names it leaves off.
#include "kivo_array.h"
#include "kivo_net_tls_options.h"
#include "kivo_string.h"

namespace Softphone {

// The names enabled by default, in list order, joined by ",".
kivo::string enabledSuiteNames(kivo::array_const_ref<kivo::network::tls_options::entry> list);
// The names not enabled by default and not among the (comma-separated,
// trimmed) enabled names, in list order, joined by ",".
kivo::string disabledSuiteNames(kivo::array_const_ref<kivo::network::tls_options::entry> list,
                                kivo::string_ref enabledNames);

}  // namespace Softphone
