// fuzz-label: s01
// The date-time parsers over arbitrary text: a parse either fails and
// leaves its outputs as they were, or yields valid calendar parts that the
// matching writer can format.
#include <cstdint>
#include <cstdlib>

#include "kivo_string.h"
#include "kivo_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  const kivo::time::parts untouched{1, 2, 3, 4, 5, 6, 7};
  auto check = [&](bool ok, const kivo::time::parts& p) {
    if (!ok) {
      if (!(p == untouched)) abort();
      return;
    }
    if (!p.is_valid_date() || !p.is_valid_time()) abort();
    kivo::string out;
    kivo::time::append_formatted(out, p, kivo::string_ref("iso8601w3c"));
  };
  int32_t zone = 0;
  kivo::time::parts p = untouched;
  check(kivo::time::parse_rfc1123(text, p, zone), p);
  p = untouched;
  check(kivo::time::parse_rfc3339(text, p, zone), p);
  p = untouched;
  check(kivo::time::parse_iso8601_basic(text, p), p);
  p = untouched;
  if (kivo::time::parse_date(text, p) && !p.is_valid_date()) abort();
  return 0;
}
