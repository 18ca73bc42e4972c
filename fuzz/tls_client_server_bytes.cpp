// fuzz-label: s05
// A server's bytes, whole, into a started client of either generation over
// the real record layer and handshake transport: whatever arrives and
// however it is cut, the client stays in a defined state, and once in error
// it stays there. A server certificate that gets as far as the owner's
// decision is accepted, so later flights reach the final-flight checks; the
// key-exchange work runs on this thread's loop.
//
// Input: the first byte picks the generation (bit 0), DTLS (bit 1) and
// whether the input ends (bit 2); then pieces of (2-byte length, bytes).
#include <cstdint>

#include "kivo/tests/s05/tls_loop_dispatcher.h"
#include "kivo_msg_loop.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "platform/message_window.h"

namespace tls = kivo::protocol::tls;
using engine = tls::handshake_engine;

namespace {

void pump() {
  for (int i = 0; i < 1000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

template <class Client>
void drive(Client& c, const uint8_t* data, size_t size, bool second, bool end) {
  kivo::network::tls_options o;
  if (second)
    c.start(kivo::network::make_client2_options(o));
  else
    c.start(kivo::network::make_client_options(o));
  pump();
  bool failed = false;
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    c.engine().network_input().data.push_back(tls::handshake::bytes(tls::handshake::byte_view(data + at, int32_t(n))));
    at += n;
    if (second)
      c.engine().network_input().changed();
    else
      c.engine().post_network_input();
    pump();
    if (c.engine().state_internal() == engine::received_server_hello_done) {
      c.engine().continue_handshake();
      pump();
    }
    const int32_t s = c.engine().state_internal();
    if (s < engine::not_started || s > engine::error) __builtin_trap();
    if (failed && s != engine::error) __builtin_trap();  // an error is final
    failed = s == engine::error;
  }
  if (end) {
    c.engine().network_input().finished = true;
    if (second)
      c.engine().network_input().changed();
    else
      c.engine().post_network_input();
    pump();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const bool second = (data[0] & 1) != 0;
  const int32_t kind = (data[0] & 2) ? tls::handshake::transport_dtls : tls::handshake::transport_tls;
  const bool end = (data[0] & 4) != 0;
  pump();
  {
    kivo::message_loop loop;
    kivo::shared_ptr<kivo::message::dispatcher> route(new tls_test::loop_dispatcher);
    tls::background_key_exchange runner(route);
    if (second) {
      tls::client_pipe application_output, network_output;
      tls::client2 c(kind, route, &runner);
      c.connect_pipes(&application_output, &network_output);
      drive(c, data, size, true, end);
    } else {
      tls::client c(kind, route, &runner);
      c.engine().set_output_notifications([] {}, [&c] { c.engine().network_output_ring().clear(); });
      drive(c, data, size, false, end);
    }
    pump();
  }
  pump();
  return 0;
}
