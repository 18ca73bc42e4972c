// fuzz-label: s01
// XML documents read from a byte source in pieces and from a file: both
// readers agree, and a failed read leaves the target as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kivo_stream.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  kivo::xml::tree from_source("untouched");
  kivo::hidden::blob_deserializer<kivo::array_const_ref<uint8_t>> source(
      kivo::array_const_ref<uint8_t>(data, int32_t(size)));
  const bool ok = kivo::xml::tree::read(from_source, source);
  if (!ok && from_source.name.ref() != kivo::string_ref("untouched")) __builtin_trap();

  static const std::string file =
      (std::filesystem::temp_directory_path() / ("xml_source_fuzz_" + std::to_string(getpid()) + ".xml")).string();
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    kivo::xml::tree from_file;
    const bool file_ok = kivo::xml::read_file(from_file, kivo::string_ref(file.c_str()));
    std::remove(file.c_str());
    if (file_ok != ok || (ok && !(from_file == from_source))) __builtin_trap();
  }
  return 0;
}
