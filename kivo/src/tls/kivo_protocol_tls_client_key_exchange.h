#pragma once
// The client's key-exchange work: from the pending parameters and what the
// server's first flight taught, the master secret and the ClientKeyExchange
// message, through the handshake's RSA, DHE and ECDHE key exchanges. For
// DHE and ECDHE the ServerKeyExchange signature over client random, server
// random and the parameter bytes is checked first; a failed check ends the
// work with handshake_failure. background_key_exchange runs the work on the
// thread pool and answers on the launching loop.
#include "kivo_background_work.h"
#include "kivo_protocol_tls_clients.h"

namespace kivo::protocol::tls {

key_exchange_result generate_final_security_parameters(const key_exchange_request& request);

// Checks a ServerKeyExchange signature over client random, server random
// and the parameter bytes with the certificate's key (DER certificate).
bool verify_server_key_exchange(const key_exchange_request& request);

class background_key_exchange final : public key_exchange_runner {
 public:
  // The route the work's answer comes back on; empty: the calling thread's
  // message loop (a socket group's worker has none and passes its own).
  explicit background_key_exchange(shared_ptr<message::dispatcher> route = shared_ptr<message::dispatcher>())
      : route_(std::move(route)) {}
  void start(key_exchange_request request, callback<void(key_exchange_result)> done) override;
  void cancel() override;

 private:
  message::source route_;
  background_work_handle<key_exchange_result> handle_;
};

}  // namespace kivo::protocol::tls
