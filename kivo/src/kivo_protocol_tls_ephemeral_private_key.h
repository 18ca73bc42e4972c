#pragma once
// The TLS server's ephemeral Diffie-Hellman key: created empty before the
// background key generation fills it, wiped when destroyed. The server sends
// p, g and Ys in its key-exchange message; the private exponent stays
// enciphered under its guard except while it is written or used.
#include "kivo_fixed_buffer.h"
#include "kivo_protected_memory.h"

namespace kivo::protocol::tls::server2 {

struct ephemeral_private_key {
  fixed_buffer p;   // the prime, big-endian, the group's full byte length
  fixed_buffer g;   // the generator (one byte)
  fixed_buffer ys;  // the public value, big-endian without leading zero bytes
  protected_memory private_guard;
  fixed_buffer private_exponent;  // big-endian, under private_guard
};

}  // namespace kivo::protocol::tls::server2
