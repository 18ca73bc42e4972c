// fuzz-label: s03
// Hexadecimal text read back into bytes over arbitrary text: never consumes
// more than it was given, appends at most half the text's length, and what it
// read writes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivo_array.h"
#include "kivo_hex.h"
#include "kivo_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::array<uint8_t> out;
  int32_t consumed = kivo::append_from_hex(out, text);
  if (consumed < 0 || consumed > text.count()) abort();
  if (out.count() > text.count() / 2) abort();
  // Writing the bytes and reading them again gives the same bytes.
  kivo::string digits;
  kivo::append_hex(digits, out.ref(), (size & 1) != 0);
  kivo::array<uint8_t> again;
  if (kivo::append_from_hex(again, digits) != digits.length()) abort();
  if (!(again.ref() == out.ref())) abort();
  return 0;
}
