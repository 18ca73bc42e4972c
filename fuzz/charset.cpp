// fuzz-label: s01
// Message bodies in whatever character set a MIME "charset" names: every
// pair of character sets over the same bytes, and the UTF-16 conversions.
#include <cstdint>
#include <cstdlib>

#include "kivo_array.h"
#include "kivo_charset.h"
#include "kivo_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::bytes_ref body(data, static_cast<int32_t>(size));
  for (kivo::convert::charset from = 1; from <= 12; ++from)
    for (kivo::convert::charset to = 1; to <= 12; ++to) {
      kivo::string out;
      const int32_t replaced = kivo::convert::transcode(out, to, body, from, 0xFFFD);
      if (replaced < 0 || replaced > 2 * body.count()) std::abort();
      if (from == to && from == kivo::convert::utf_32le && body.count() % 4 == 0 && !(out.ref() == kivo::as_text(body)))
        std::abort();
    }
  kivo::wstring wide;
  kivo::str::to_wide(wide, body);
  kivo::string back;
  kivo::str::from_wide(back, wide);
  kivo::array<uint8_t> units;
  kivo::str::to_utf16_bytes(units, kivo::as_text(body));
  kivo::string again;
  kivo::str::from_utf16_bytes(again, units);
  if (!(again == back)) std::abort();
  return 0;
}
