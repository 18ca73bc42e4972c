// fuzz-label: s05
// Arbitrary client records into a started server under the null cipher, in
// TLS and DTLS: ClientHellos, client flights, alerts, application data and
// the end of the input. Whatever arrives, the server stays in a defined
// state, records at most one error and never crashes. The background work
// runs on this thread's loop (a dispatcher route), so a ClientHello that
// gets through reaches the first flight and the key-exchange steps.
//
// Input: first byte picks the mode (bit 0: DTLS), whether the input ends
// (bit 1), a required client certificate (bit 2) and SRTP profiles (bit 3);
// then network items of (2-byte length, bytes).
#include <cstdint>

#include "kivo_msg_loop.h"
#include "kivo/tests/s05/tls_loop_dispatcher.h"
#include "kivo_protocol_tls_server2.h"
#include "platform/message_window.h"

namespace tls = kivo::protocol::tls;
namespace srv = kivo::protocol::tls::server2;
namespace pkc = kivo::public_key_cryptography;

namespace {

// A throw-away P-256 test certificate; the key protects nothing.
const char kPem[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCARugAwIBAgIUZTnByjiWcjSiMCXPSl1EgR3BzJ0wCgYIKoZIzj0EAwIw\n"
    "DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTcwMjI0MDJaGA8yMTI2MTEyMzAyMjQw\n"
    "MlowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABExu\n"
    "e4kTLJhmX+CnqCjf27LlTSZEBhcEyHIb+8HEKuaZwPWaMHcyDhpA5nN/ntpPXmda\n"
    "dwTJebXZplP3b94w1PCjUzBRMB0GA1UdDgQWBBR5Ja4lj0PhsoyCUjDLXTvAIAXg\n"
    "GjAfBgNVHSMEGDAWgBR5Ja4lj0PhsoyCUjDLXTvAIAXgGjAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0kAMEYCIQDhJMyf1Iyyiqi6ITTqAqvF+lV9Iw8eWcGF\n"
    "aqMS5IvtcgIhAK++cequPcWnQ4wUZcFYNj5tEVWMUx7t+4qPeIND3TdC\n"
    "-----END CERTIFICATE-----\n"
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgOmmXkiaphrVw3W3H\n"
    "fpkN7NW0QUeG6A8yRdTDZ65zHTqhRANCAARMbnuJEyyYZl/gp6go39uy5U0mRAYX\n"
    "BMhyG/vBxCrmmcD1mjB3Mg4aQOZzf57aT15nWncEyXm12aZT92/eMNTw\n"
    "-----END PRIVATE KEY-----\n";


kivo::shared_ptr<tls::private_certificate> certificate() {
  static kivo::shared_ptr<tls::private_certificate> c = [] {
    kivo::shared_ptr<pkc::pem::binary_data> pem(new pkc::pem::binary_data);
    pkc::pem::reader::read(*pem, kivo::array_const_ref<char>(kPem, static_cast<int32_t>(sizeof kPem - 1)));
    return kivo::make_shared<tls::private_certificate>(pem);
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t mode = data[0] & 1;
  const bool end = (data[0] & 2) != 0;
  kivo::message_loop loop;
  {
    tls::record::byte_queue plaintext_out, network_out;
    srv::server s(mode, kivo::shared_ptr<kivo::message::dispatcher>(new tls_test::loop_dispatcher));
    s.plaintext_out = &plaintext_out;
    s.network_out = &network_out;
    srv::options o;
    o.min_version = mode ? tls::tls_1_1 : tls::tls_1_0;
    for (uint16_t suite : {0xC02B, 0xC023, 0xC009, 0x002F}) o.cipher_suites.push_back(tls::cipher_suite::from_value(suite));
    o.elliptic_curves.push_back(23);
    o.certificates[kivo::string("*")] = certificate();
    o.request_client_certificate = (data[0] & 4) != 0;
    if (data[0] & 8) o.srtp_profiles.push_back(tls::cipher_suite{0x00, 0x01});
    s.start(o);
    size_t at = 1;
    while (at + 2 <= size) {
      size_t n = (size_t(data[at]) << 8) | data[at + 1];
      at += 2;
      if (n > size - at) n = size - at;
      s.network_in.push(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(data + at, static_cast<int32_t>(n))));
      at += n;
      s.network_in.signal();
      for (int i = 0; i < 1000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
      if (s.state() == srv::server::received_client_finished) s.finish_handshake();
    }
    if (end) {
      s.network_in.set_ended(true);
      s.network_in.signal();
    }
    if (s.state() < srv::server::waiting_for_client_hello || s.state() > srv::server::error) __builtin_trap();
    if (s.errors().size() > 1 || (s.state() == srv::server::error) != (s.errors().size() == 1)) __builtin_trap();
  }
  while (platform::pending_window_messages() > 0) platform::pump_pending();
  return 0;
}
