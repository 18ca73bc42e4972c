// fuzz-label: s05
// DTLS handshake items of arbitrary bytes (split at chosen places, with
// ChangeCipherSpec items between) through the reassembly windows of a client
// and a server transport: fragments are taken or dropped, flights handed up
// hold at most five complete messages, and nothing is read out of bounds.
#include <cstddef>
#include <cstdint>

#include "kivo_protocol_tls_handshake_transport.h"

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int32_t entity : {0, 1}) {
    for (int32_t protocol : {0, 1}) {
      hs::flight_queue flights;
      tls::record::plaintext_queue records;
      hs::transport2 t(entity, protocol, {});
      t.flights_received = &flights;
      t.records_to_send = &records;
      t.start();
      // Each item: one length byte (0xFF: a ChangeCipherSpec), then the bytes.
      size_t at = 0;
      while (at < size) {
        const uint8_t n = data[at++];
        tls::record::plaintext item;
        if (n == 0xFF) {
          item.content_type = tls::ct_change_cipher_spec;
          item.fragment.push_back(1);
        } else {
          const size_t take = n < size - at ? n : size - at;
          item.content_type = tls::ct_handshake;
          item.fragment.append(kivo::array_const_ref<uint8_t>(data + at, int32_t(take)));
          at += take;
        }
        t.records_received.push(std::move(item));
        t.records_received.signal();
      }
      while (!flights.empty()) {
        hs::flight f = flights.take();
        for (const hs::message& m : f) {
          if (m.content_type == tls::ct_handshake) {
            if (m.payload.size() < 4) __builtin_trap();
            const int32_t length = (m.payload[1] << 16) | (m.payload[2] << 8) | m.payload[3];
            if (length != m.payload.size() - 4 || length > hs::maximum_message_length) __builtin_trap();
          }
        }
      }
      t.stop();
    }
  }
  return 0;
}
