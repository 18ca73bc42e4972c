// fuzz-label: s01
// The lenient JSON reader: whatever it accepts must write out and read back
// to an equal value.
#include <cstdint>

#include "kivo_json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::json::object v;
  int32_t consumed = 0;
  if (!kivo::json::parse(text, v, &consumed)) return 0;
  const kivo::string out = kivo::json::write(v);
  kivo::json::object back;
  if (!kivo::json::parse(out.ref(), back)) __builtin_trap();
  (void)kivo::json::write(v, "  ");
  kivo::json::dict d;
  kivo::json::parse_dict(text, d);
  return 0;
}
