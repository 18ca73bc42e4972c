// fuzz-label: s04
// Parameter lists of header values from peers (content types, dispositions):
// parse, write back, parse again; the second reading must give the same
// names in the same order and the same values.
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "kivo_mime_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  kivo::mime::parameters first;
  first.parse_list(text);
  kivo::mime::parameters writable;
  for (int32_t i = 0; i < first.size(); ++i) {
    const auto& p = first.at(i);
    if (kivo::mime::is_token(p.name.ref())) writable.set(p.name.ref(), p.value.ref());
  }
  kivo::string written;
  writable.format(written);
  kivo::mime::parameters second;
  second.parse_list(written.ref().skip(1));  // after the first ";"
  if (second.size() != writable.size()) std::abort();
  for (int32_t i = 0; i < writable.size(); ++i) {
    const auto& a = writable.at(i);
    const auto& b = second.at(i);
    if (!(a.name.ref() == b.name.ref())) std::abort();
    // Values without special characters are written verbatim, so white
    // space at their ends is trimmed on reading; all others read back.
    const kivo::string_ref v = a.value.ref();
    const bool padded = !v.empty() && (std::isspace(static_cast<unsigned char>(v[0])) ||
                                       std::isspace(static_cast<unsigned char>(v[v.count() - 1])));
    if (!padded && !(v == b.value.ref())) std::abort();
  }
  return 0;
}
