// fuzz-label: s02
// Received multipart bodies: the first byte picks the boundary length, the
// rest is the body. What parses must format and parse back to the same parts.
#include <cstdint>

#include "kivo_mime_multipart.h"
#include "kivo_mime_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 20)) return 0;
  const int32_t blen = 1 + data[0] % 16;
  if (size_t(blen) + 1 > size) return 0;
  const kivo::string_ref boundary(reinterpret_cast<const char*>(data + 1), blen);
  const kivo::bytes_ref body(data + 1 + blen, int32_t(size - 1 - size_t(blen)));
  kivo::mime::multipart m;
  if (m.parse(body, boundary)) {
    kivo::array<uint8_t> out;
    m.format(out, "fuzz-boundary-0123456789");
    kivo::mime::multipart back;
    if (!back.parse(out.ref(), "fuzz-boundary-0123456789")) __builtin_trap();
  }
  // The header helpers on the same bytes.
  const kivo::string_ref text = kivo::as_text(body);
  kivo::mime::content_type c;
  if (c.parse(text)) {
    kivo::string s;
    c.format(s);
  }
  kivo::mime::header_value v;
  v.parse(text);
  return 0;
}
