// fuzz-label: s02
// The ZIP reader over arbitrary archive bytes: opening never crashes, every
// entry's extraction stays within its declared size and within the sink, and
// each entry name either passes the path check as a plain relative path or
// is refused. The raw inflater is driven with the input directly too.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivo_exception.h"
#include "kivo_zip_reader.h"

namespace zip = kivo::file_archive::zip;
using view_source = kivo::hidden::blob_deserializer<kivo::array_const_ref<uint8_t>>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  kivo::array_const_ref<uint8_t> bytes(data, int32_t(size));
  view_source source(bytes);
  zip::reader r;
  bool opened = false;
  try {
    opened = r.open(source);
  } catch (const kivo::exception&) {
    opened = false;
  }
  if (opened) {
    r.password = "pw";
    int n = 0;
    for (const auto& e : r.entries) {
      if (++n > 8) break;
      zip::memory_sink sink(1 << 20);
      try {
        r.extract(*e, sink);
      } catch (const kivo::exception&) {
      }
      if (int64_t(sink.bytes.size()) > int64_t(e->uncompressed_size)) abort();
      kivo::string path;
      if (zip::checked_relative_path(*e, path)) {
        kivo::string_ref p = path.ref();
        if (p.empty() || p[0] == '/' || p.contains('\\') || p.contains('\0')) abort();
        // Checked per path part, as the reader does: "..a" is a name, ".." a step up.
        for (int32_t start = 0; start <= p.count();) {
          int32_t slash = p.find('/', start);
          if (slash == kivo::npos) slash = p.count();
          const kivo::string_ref part = p.sub(start, slash - start);
          if (part.empty() || part == kivo::string_ref(".") || part == kivo::string_ref("..")) abort();
          start = slash + 1;
        }
      }
    }
  }
  zip::memory_sink sink(1 << 16);
  uint32_t crc = 0;
  zip::hidden::inflate(bytes, sink, 1 << 16, crc);
  if (sink.bytes.size() > (1 << 16)) abort();
  return 0;
}
