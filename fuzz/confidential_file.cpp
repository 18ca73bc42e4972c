// fuzz-label: s02
// "Confidential" files as they come from disk, read under a fixed password.
// The input chooses the declared length, the block size, the file key and
// the body; the header is then sealed, so every input gets past the header's
// CRC to the reading of the body. Reading never crashes and never gives more
// than the declared length; and a file written from the input reads back to
// the input.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kivo_charset.h"
#include "kivo_file_contents.h"
#include "kivo_xts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  static const std::string file =
      (std::filesystem::temp_directory_path() / ("confidential_fuzz_" + std::to_string(getpid()))).string();
  static const kivo::wstring path = [] {
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(file.c_str()));
    return w;
  }();
  const uint8_t password[] = {'f', 'u', 'z', 'z'};
  const kivo::array_const_ref<uint8_t> pw(password, 4);
  const kivo::array_const_ref<uint8_t> input(data, int32_t(size));

  kivo::array<uint8_t> back;
  if (!kivo::file_contents::write_confidential(path, pw, input)) __builtin_trap();
  if (!kivo::file_contents::read_confidential(path, pw, back) || !(back.ref() == input)) __builtin_trap();

  // A forged file: fields from the input, header sealed under the password.
  constexpr int32_t n = kivo::hidden::confidential_header_bytes;
  uint8_t header[n] = {};
  std::memcpy(header + 64, "Confidential", 12);
  kivo::hidden::store_be(header + 76, 1, 2);
  size_t used = 0;
  auto take = [&](uint8_t* to, size_t count) {
    const size_t k = std::min(count, size - used);
    if (k) std::memcpy(to, data + used, k);
    used += k;
  };
  take(header + 78, 8);   // length
  take(header + 86, 4);   // block size
  take(header + 256, 64); // file key
  const int64_t declared = int64_t(kivo::hidden::load_be(header + 78, 8));
  uint8_t key[64];
  kivo::hidden::derive_confidential_header_key(pw, header, key);
  kivo::hidden::seal_confidential_header(header, key);
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(header, 1, n, f);
    if (size > used) std::fwrite(data + used, 1, size - used, f);
    std::fclose(f);
  }
  back.clear();
  if (kivo::file_contents::read_confidential(path, pw, back) && int64_t(back.size()) > declared) __builtin_trap();
  std::remove(file.c_str());
  return 0;
}
