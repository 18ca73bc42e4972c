#pragma once
// The TLS server's ephemeral key: created empty before the background key
// generation fills it, wiped when destroyed. For DHE the server sends p, g
// and Ys in its key-exchange message; the private exponent stays enciphered
// under its guard except while it is written or used. For ECDHE the curve,
// the public point and the private scalar (guarded) fill the EC key. Either
// way the signed ServerKeyExchange message, header included, travels with
// the key so that the first flight can leave as soon as the work is done.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_math_modp.h"
#include "kivo_public_key_cryptography_ecc.h"

namespace kivo::protocol::tls::server2 {

// The DHE part (p, g, Ys and the guarded private exponent) is the MODP key
// pair the math layer makes.
struct ephemeral_private_key : math::modp::key_pair {
  // ECDHE: the TLS curve number and the key on it (empty for DHE).
  uint16_t named_curve = 0;
  public_key_cryptography::ecc::key ec_key;
  // The whole ServerKeyExchange handshake message.
  array<uint8_t> server_key_exchange;
};

}  // namespace kivo::protocol::tls::server2
