// fuzz-label: s01
// Identifier text from peers and files: an accepted text writes out as the
// 36-character form, which reads back as the same identifier; a refused one
// leaves the target alone.
#include <cstdint>
#include <cstring>

#include "kivo_string.h"
#include "kivo_uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::uuid id;
  std::memset(&id, 0xA5, sizeof id);
  kivo::uuid before = id;
  if (!kivo::uuid::parse(id, text)) {
    if (!(id == before)) __builtin_trap();
    return 0;
  }
  kivo::string out;
  id.to_text(out);
  kivo::uuid back;
  if (out.length() != 36 || !kivo::uuid::parse(back, out.ref()) || !(back == id)) __builtin_trap();
  return 0;
}
