// fuzz-label: s01
// Token text as a peer sends it: a malformed token is refused with 2, and a
// decoded header is a dict that writes out and reads back.
#include <cstdint>

#include "kivo_json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const kivo::string_ref token(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::json::dict header;
  kivo::string payload;
  const int32_t r = kivo::jwt::decode(token, header, payload);
  if (r != 0 && r != 2) __builtin_trap();
  if (r == 2 && (header.size() != 0 || !payload.empty())) __builtin_trap();
  if (r == 0) {
    kivo::json::dict back;
    if (!kivo::json::parse_dict(kivo::json::write_dict(header).ref(), back)) __builtin_trap();
  }
  return 0;
}
