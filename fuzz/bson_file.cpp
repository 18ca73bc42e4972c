// fuzz-label: s01
// BSON files from disk: a file that loads saves again and loads back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kivo_bson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  static const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string in = dir + "/bson_file_fuzz_" + std::to_string(getpid()) + ".bson";
  const std::string out = in + ".out";
  FILE* f = std::fopen(in.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  kivo::json::object v;
  if (kivo::bson::load(kivo::string_ref(in.c_str()), v)) {
    kivo::json::object back;
    if (!kivo::bson::save(kivo::string_ref(out.c_str()), v) || !kivo::bson::load(kivo::string_ref(out.c_str()), back))
      __builtin_trap();
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  return 0;
}
