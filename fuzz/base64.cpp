// fuzz-label: s01
// Base64 decoding and its strict check over arbitrary text: never reads past
// the input, never consumes more than it was given, and text the strict
// check accepts decodes whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivo_array.h"
#include "kivo_base64.h"
#include "kivo_string.h"
#include "kivo_utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  for (int alphabet : {0, 1}) {
    kivo::array<uint8_t> out;
    int32_t consumed = kivo::base64::decode_append(out, text, alphabet);
    if (consumed < 0 || consumed > text.count()) abort();
    if (out.size() > (text.count() + 3) / 4 * 3) abort();
    bool valid = kivo::base64::is_valid(text, alphabet);
    if (valid && consumed != text.count()) abort();
  }
  uint32_t cp;
  kivo::bytes_ref bytes(data, int32_t(size));
  for (int32_t i = 0; i < bytes.count();) {
    int32_t n = kivo::utf8::decode(bytes.sub(i), cp);
    i += n ? n : 1;
  }
  return 0;
}
