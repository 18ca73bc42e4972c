// fuzz-label: s01
// The persistent log's ring file as found on disk: whatever its bytes, a
// write leaves a file of at most 2 MiB whose header names an offset inside it.
#include <filesystem>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kivo_charset.h"
#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"
#include "kivo_incident_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  static const std::string file =
      (std::filesystem::temp_directory_path() / ("incident_ring_fuzz_" + std::to_string(getpid()) + ".log")).string();
  static bool ready = [] {
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(file.c_str()));
    kivo::incident::persistent_file::set_path(kivo::filesystem2::path(w));
    std::atexit([] { unlink(file.c_str()); });
    return true;
  }();
  (void)ready;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  kivo::incident::entry e;
  e.severity = kivo::incident::debug_severity;
  e.message = "fuzz entry";
  kivo::incident::persistent_file::write(e);

  f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) std::abort();
  std::string bytes;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  if (bytes.size() < 8 || bytes.size() > 0x200000) std::abort();
  const unsigned long offset = std::strtoul(bytes.substr(0, 8).c_str(), nullptr, 16);
  if (offset < 8 || offset > bytes.size()) std::abort();
  if (bytes.find("fuzz entry") == std::string::npos) std::abort();
  return 0;
}
