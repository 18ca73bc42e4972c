// fuzz-label: s01
// BSON documents from disk: whatever decodes must encode again.
#include <cstdint>

#include "kivo_bson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  kivo::json::object v;
  if (!kivo::bson::decode_dict(kivo::bytes_ref(data, int32_t(size)), v)) return 0;
  kivo::array<uint8_t> out;
  if (!kivo::bson::encode_dict(out, v)) __builtin_trap();
  kivo::json::object back;
  if (!kivo::bson::decode_dict(out.ref(), back)) __builtin_trap();
  return 0;
}
