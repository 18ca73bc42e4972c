#pragma once
// The client's key-exchange work: from the pending parameters and what the
// server's first flight taught, the master secret and the ClientKeyExchange
// message. Runs off the loop thread (background_key_exchange launches it on
// the thread pool and answers on the launching loop).
//
// RSA: the pre-master secret is encrypted to the certificate's key. ECDHE:
// and DHE: the ServerKeyExchange signature is checked first, then an
// ephemeral key on the server's curve (or a 512-bit exponent in the server's
// group, p tested for primality unless it is a known prime or the rounds are
// 0, Ys strictly between 1 and p - 1) gives the shared secret. A failed
// signature check ends the work with handshake_failure.
#include "kivo_background_work.h"
#include "kivo_protocol_tls_clients.h"

namespace kivo::protocol::tls {

key_exchange_result generate_final_security_parameters(const key_exchange_request& request);

// Checks a ServerKeyExchange signature over client random, server random
// and the parameter bytes with the certificate's key (DER certificate).
bool verify_server_key_exchange(const key_exchange_request& request);

class background_key_exchange final : public key_exchange_runner {
 public:
  void start(key_exchange_request request, callback<void(key_exchange_result)> done) override;
  void cancel() override;

 private:
  background_work_handle<key_exchange_result> handle_;
};

}  // namespace kivo::protocol::tls
