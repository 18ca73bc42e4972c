// fuzz-label: s06
// Documents from a push server into a push client that has no socket: the
// first byte picks the read size, the rest arrives in reads of that size,
// then the stream ends. Whatever arrives (requests, responses, unknown
// roots, framing errors), the client must answer or drop it without harm,
// and the notifications it queued must all be readable.
#include <cstdint>

#include "kivo_msg_loop.h"
#include "kivo_net_corvel.h"

namespace corvel = kivo::network::corvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  static kivo::message_loop loop;
  static kivo::network::communicator2 comm;
  const size_t piece = 1 + data[0] % 64 * 37;
  corvel::client c(comm, corvel::client::settings{}, "Fuzz");
  kivo::protocol::xml_stream::processor& p = c.processor();
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    p.transport_incoming.data.append(kivo::bytes_ref(data + at, int32_t(n)));
    p.transport_incoming.changed();
  }
  p.transport_incoming.finished = true;
  p.transport_incoming.changed();
  kivo::array<corvel::client::notification> n = c.read_notifications();
  if (n.size() > corvel::client::max_unread_notifications) __builtin_trap();
  return 0;
}
