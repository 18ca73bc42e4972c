// fuzz-label: s01
// The strict byte-wise JSON reader that hands back the rest of the input.
#include <cstdint>

#include "kivo_json_serializer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  kivo::string_ref rest(reinterpret_cast<const char*>(data), int32_t(size));
  // Read values one after the other, as a caller reading a stream would.
  for (int i = 0; i < 8; ++i) {
    kivo::json::object v;
    const kivo::string_ref before = rest;
    if (!kivo::json2::parse(v, before, rest)) break;
    if (rest.data() < before.data() || rest.data() + rest.count() != before.data() + before.count()) __builtin_trap();
    kivo::json2::write_options o;
    o.indent = 2;
    kivo::string out;
    kivo::json2::write(out, v, o);
  }
  return 0;
}
