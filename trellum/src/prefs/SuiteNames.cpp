#include "SuiteNames.h"

#include "kivo_str.h"

namespace Softphone {

kivo::string enabledSuiteNames(kivo::array_const_ref<kivo::network::tls_options::entry> list) {
  kivo::string out;
  for (const auto& e : list) {
    if (!e.enabled_by_default) continue;
    if (!out.empty()) out.append(',');
    out.append(e.name.ref());
  }
  return out;
}

kivo::string disabledSuiteNames(kivo::array_const_ref<kivo::network::tls_options::entry> list,
                                kivo::string_ref enabledNames) {
  const kivo::array<kivo::string_ref> enabled = kivo::str::split(enabledNames, ",", kivo::npos, true);
  kivo::string out;
  for (const auto& e : list) {
    if (e.enabled_by_default) continue;
    bool named = false;
    for (const kivo::string_ref& part : enabled) named = named || part == e.name.ref();
    if (named) continue;
    if (!out.empty()) out.append(',');
    out.append(e.name.ref());
  }
  return out;
}

}  // namespace Softphone
