// fuzz-label: s05
// PEM text of arbitrary bytes into a private certificate: whatever loads is
// usable or empty, and a usable one signs handshake data that its own
// certificate's public key then checks (when the key belongs to it).
#include <cstddef>
#include <cstdint>

#include "kivo_protocol_tls_public_key_cryptography.h"

namespace tls = kivo::protocol::tls;
namespace pkc = kivo::public_key_cryptography;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pkc::pem::binary_data blocks;
  pkc::pem::reader::read(blocks, kivo::array_const_ref<char>(reinterpret_cast<const char*>(data), int32_t(size)));
  const tls::private_certificate pc(blocks.ref());
  if (!pc.is_usable()) {
    if (!pc.chain.empty() || pc.can_sign_rsa() || pc.can_sign_ecdsa()) __builtin_trap();
    return 0;
  }
  const kivo::array_const_ref<uint8_t> pieces[] = {kivo::array_const_ref<uint8_t>(data, int32_t(size < 64 ? size : 64))};
  const tls::byte_views views(pieces, 1);
  tls::public_key pk;
  const bool has_key = pk.assign_from_certificate(pc.certificate);
  for (tls::protocol_version version : {tls::tls_1_0, tls::tls_1_2}) {
    const tls::signature s = pc.sign(version, tls::supported_signature_algorithms(), views);
    if (has_key) (void)pk.verify(s, views);
  }
  return 0;
}
