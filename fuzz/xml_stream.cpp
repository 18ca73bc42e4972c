// fuzz-label: s06
// Bytes from a push server into the XML stream processor: the first byte
// picks the read size, the rest arrives in reads of that size. Every message
// delivered is written out again and read by a second processor.
#include <cstdint>

#include "kivo_protocol_xml_stream.h"

namespace xs = kivo::protocol::xml_stream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 21)) return 0;
  const size_t piece = 1 + data[0] % 64 * 37;
  xs::processor reader("Fuzz");
  xs::message_queue received;
  reader.application_incoming = &received;
  for (size_t at = 1; at < size && reader.current_state() == xs::processor::ready; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    reader.transport_incoming.data.append(kivo::bytes_ref(data + at, int32_t(n)));
    reader.transport_incoming.changed();
  }
  reader.transport_incoming.finished = true;
  reader.transport_incoming.changed();
  if (!received.finished) __builtin_trap();

  xs::processor writer("Fuzz"), echo("Fuzz");
  xs::message_queue echoed;
  kivo::protocol::byte_queue wire;
  writer.transport_outgoing = &wire;
  echo.application_incoming = &echoed;
  wire.changed = [&] {
    echo.transport_incoming.data.append(wire.data.ref());
    wire.data.clear();
    echo.transport_incoming.changed();
  };
  int32_t sent = 0;
  while (!received.empty()) {
    xs::message m = received.take();
    sent += !m.document.is_empty();
    writer.application_outgoing.push(static_cast<xs::message&&>(m));
  }
  writer.application_outgoing.changed();
  // Written documents may grow (escaping) past the limit or meet the
  // writer's verbatim CDATA rule, so only the count is bounded.
  if (echoed.count() > sent) __builtin_trap();
  return 0;
}
