// fuzz-label: s02
// The 512-byte header of "Confidential" files and encrypted databases as it
// comes from disk: opening a forged header under a fixed password never
// crashes, and a header that opens seals again to the same bytes. The input
// also chooses the salt and the fields of a header that is sealed first:
// that one always opens, to the fields chosen, so inputs get past the CRC.
#include <cstdint>
#include <cstring>

#include "kivo_xts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int32_t n = kivo::hidden::confidential_header_bytes;
  if (size > 4096) return 0;
  uint8_t header[n] = {};
  if (size) std::memcpy(header, data, size < size_t(n) ? size : size_t(n));
  const uint8_t password[] = {'f', 'u', 'z', 'z'};
  uint8_t key[64];
  kivo::hidden::derive_confidential_header_key(kivo::array_const_ref<uint8_t>(password, 4), header, key);

  // As read from disk.
  uint8_t opened[n];
  std::memcpy(opened, header, n);
  if (kivo::hidden::open_confidential_header(opened, key)) {
    uint8_t sealed[n];
    std::memcpy(sealed, opened, n);
    kivo::hidden::seal_confidential_header(sealed, key);
    if (std::memcmp(sealed, header, n) != 0) __builtin_trap();
  }

  // Sealed from the chosen fields, then opened again.
  uint8_t sealed[n];
  std::memcpy(sealed, header, n);
  kivo::hidden::seal_confidential_header(sealed, key);
  if (std::memcmp(sealed, header, 64) != 0) __builtin_trap();  // the salt stays clear
  if (!kivo::hidden::open_confidential_header(sealed, key)) __builtin_trap();
  if (std::memcmp(sealed, header, 508) != 0) __builtin_trap();
  return 0;
}
