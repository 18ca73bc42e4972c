// fuzz-label: s01
// Character-set names and bodies as a MIME part declares them: a name that
// is accepted names a set whose MIME name is accepted again, and a refused
// name leaves the result alone.
#include <cstdint>

#include "kivo_charset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Up to the first NUL is the name, the rest the body.
  size_t cut = 0;
  while (cut < size && data[cut] != 0) ++cut;
  const kivo::string_ref name(reinterpret_cast<const char*>(data), int32_t(cut));
  const kivo::bytes_ref body(data + (cut < size ? cut + 1 : size), int32_t(cut < size ? size - cut - 1 : 0));
  kivo::convert::charset c = 99;
  if (kivo::convert::charset_from_name(c, name)) {
    kivo::convert::charset again = 99;
    if (!kivo::convert::charset_from_name(again, kivo::convert::charset_name(c)) || again != c) __builtin_trap();
  } else if (c != 99) {
    __builtin_trap();
  }
  kivo::convert::charset d = 99;
  if (!kivo::convert::detect_charset(d, name, body) && d != 99) __builtin_trap();
  return 0;
}
