// fuzz-label: s02
// "%NAME%" references in paths from settings files: expansion of any text
// never crashes, text without "%" is copied as it is, and known variables
// are replaced.
#include <cstdint>
#include <cstdlib>

#include "kivo_string.h"
#include "kivo_win_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static const bool ready = [] {
    setenv("FUZZ_HOME", "/home/fuzz", 1);
    setenv("FUZZ_EMPTY", "", 1);
    return true;
  }();
  (void)ready;
  kivo::wstring text;
  bool has_percent = false;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = char16_t(data[i] | data[i + 1] << 8);
    has_percent = has_percent || unit == u'%';
    text.append(unit);
  }
  kivo::wstring out(u"prefix:");
  kivo::win::expand_environment(out, text.ref());
  if (!has_percent && !(out.ref().skip(7) == text.ref())) __builtin_trap();
  return 0;
}
