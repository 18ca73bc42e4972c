// fuzz-label: s02
// Path texts: parsing never fails, and a valid path reads back the same
// from its own native text.
#include <cstdint>
#include <cstdlib>

#include "kivo_filesystem2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::wstring_ref text(reinterpret_cast<const char16_t*>(data), static_cast<int32_t>(size / 2));
  kivo::filesystem2::path p(text);
  const bool valid = p.is_valid();
  kivo::wstring native = p.native();
  kivo::filesystem2::path again(native);
  if (valid) {
    if (!again.is_valid() || !(again.root == p.root) || again.components.size() != p.components.size()) std::abort();
    for (int32_t i = 0; i < p.components.size(); ++i)
      if (!(again.components[i] == p.components[i])) std::abort();
    if (!p.root_equals(again) || !again.components_start_with(p)) std::abort();
  }
  for (const kivo::wstring& c : p.components) {
    kivo::wstring name = c;
    kivo::filesystem2::replace_extension(name, u"ext");
    const int32_t dot = kivo::filesystem2::extension_position(c);
    if (dot < 0 || dot > c.size()) std::abort();
  }
  return 0;
}
