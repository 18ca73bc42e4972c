#include "MachineKey.h"

#include <string>

#include "TrellumBuildSecrets.h"
#include "kivo_array.h"
#include "kivo_memory.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_tls_registry.h"
#include "platform/keys.h"

namespace Softphone::Platform {

void deriveMachineKey(kivo::array_ref<uint8_t> out, kivo::string_ref label) {
  if (out.count() == 0) return;
  std::string id = platform::keys::machine_identifier();
  if (id.empty()) id = TrellumBuildSecrets::machineIdFallback;
  // Two characters per byte, as hexadecimal digits are read: up to "9" by
  // their code minus 48, others minus 87 (so "a"-"f" give 10-15).
  uint8_t value[16] = {};
  auto digit = [&](size_t i) -> int {
    if (i >= id.size()) return 0;
    const int c = static_cast<unsigned char>(id[i]);
    return c <= '9' ? c - 48 : c - 87;
  };
  for (size_t b = 0; b < 16; ++b) value[b] = static_cast<uint8_t>(digit(2 * b) * 16 + digit(2 * b + 1));
  const kivo::string_ref app(TrellumBuildSecrets::applicationId);
  kivo::array<uint8_t> secret;  // wiped when freed
  secret.resize(out.count());
  for (int32_t i = 0; i < out.count(); ++i)
    secret[i] = static_cast<uint8_t>(app[i % app.count()]) ^ value[i % 16];
  kivo::secure_wipe(value, sizeof value);
  kivo::protocol::tls::prf::prf_holder prf(kivo::protocol::tls::prf_sha256, secret.ref(), kivo::as_bytes(label),
                                           kivo::array_const_ref<uint8_t>());
  prf->generate(out);
  kivo::secure_wipe(id.data(), id.size());
}

}  // namespace Softphone::Platform

namespace PreferenceKeys {

void MachineKeyProvider::deriveKey(kivo::array_ref<uint8_t> out, kivo::string_ref label) {
  Softphone::Platform::deriveMachineKey(out, label);
}

}  // namespace PreferenceKeys
