#pragma once
// Keys bound to this machine and this application: the TLS 1.2 pseudo-random
// function over HMAC-SHA-256 keyed by the machine identifier mixed with the
// application identifier, one fixed label per purpose ("Settings" for the
// settings document). The same label gives the same bytes on the same
// machine in every process; nothing is stored.
#include "Settings.h"
#include "kivo_array_ref.h"

namespace Softphone::Platform {

// Fills the whole output. A machine without an identifier uses the build's
// fallback identifier.
void deriveMachineKey(kivo::array_ref<uint8_t> out, kivo::string_ref label);

}  // namespace Softphone::Platform

namespace PreferenceKeys {

// The key provider of the desktop settings store.
class MachineKeyProvider : public KeyProvider {
 public:
  void deriveKey(kivo::array_ref<uint8_t> out, kivo::string_ref label) override;
};

}  // namespace PreferenceKeys
