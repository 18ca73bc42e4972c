// fuzz-label: s01
// JSON arrays read into an array that may already hold elements: what is
// read is appended, whatever was there stays, and an accepted text writes
// out and reads back.
#include <cstdint>

#include "kivo_json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::json::array a;
  a.append(kivo::json::object::from_int(7));
  int32_t consumed = -1;
  const bool ok = kivo::json::parse_array(text, a, &consumed);
  if (a.empty() || a[0].get_int() != 7 || consumed < 0 || consumed > int32_t(size)) __builtin_trap();
  if (ok) {
    kivo::json::array back;
    if (!kivo::json::parse_array(kivo::json::write_array(a).ref(), back) || back.size() != a.size()) __builtin_trap();
  }
  return 0;
}
