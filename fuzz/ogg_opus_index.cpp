// fuzz-label: s22
// link: trellum
// The Ogg Opus page index over any bytes: it accepts or refuses, and every
// entry it makes points inside the input.
#include <cstdint>
#include <cstdlib>

#include "OggOpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  kivo::hidden::blob_deserializer<> in(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(data, int32_t(size))));
  OggOpusIndex index;
  if (readOggOpusIndex(in, index)) {
    if (index.pages.empty()) abort();
    for (const auto& p : index.pages) {
      int64_t body = 0;
      for (uint8_t v : p.lacing) body += v;
      if (p.bodyOffset < 0 || p.bodyOffset + body > int64_t(size) || p.granule == 0 || p.granule == -1) abort();
    }
  }
  return 0;
}
