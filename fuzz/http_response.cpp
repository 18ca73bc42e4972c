// fuzz-label: s06
// A server's response as it arrives on a connection: the first byte picks
// the request method (HEAD or GET) and the read step; the rest is the
// response. The header parser takes it (fed in pieces), the decoder for
// the header is chosen, and the body is decoded until it ends, fails or
// stalls. Counts returned must stay within the buffers given.
#include <cstdint>

#include "kivo_net_http_request.h"
#include "kivo_net_http_transfer_decoder.h"

namespace http = kivo::network::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const bool head = data[0] & 1;
  const int32_t step = 1 + (data[0] >> 1);
  const kivo::bytes_ref wire(data + 1, int32_t(size - 1));

  http::response r;
  int32_t at = 0;
  while (at < wire.count() && !r.header_complete && !r.failed()) {
    const int32_t piece = step < wire.count() - at ? step : wire.count() - at;
    const int32_t taken = r.feed(wire.sub(at, piece));
    if (taken < 0) break;
    if (taken > piece) __builtin_trap();
    at += taken;
  }
  if (r.failed() || !r.header_complete) return 0;

  http::memory_body_source source(wire.sub(at), step, true);
  kivo::string unsupported;
  auto decoder = http::basic_request::transfer_decoder::choose(source, kivo::shared_ptr<kivo::message::dispatcher>(),
                                                               head ? "HEAD" : "GET", r, "Fuzz", unsupported);
  if (!decoder) {
    if (unsupported.empty()) __builtin_trap();
    return 0;
  }
  uint8_t out[97];
  for (int guard = 0; guard < (1 << 20); ++guard) {
    const int n = decoder->read(kivo::array_ref<uint8_t>(out, int32_t(sizeof out)));
    if (n < 0) {
      if (decoder->errors().empty()) __builtin_trap();
      break;
    }
    if (n > int(sizeof out)) __builtin_trap();
    if (decoder->is_eof() || n == 0) break;
  }
  return 0;
}
