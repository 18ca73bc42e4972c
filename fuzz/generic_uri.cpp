// fuzz-label: s01
// Texts to call or write to, from contacts, push messages and web pages:
// classify, take apart, complete and compare.
#include <cstdint>
#include <cstdlib>

#include "kivo_generic_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  const int32_t half = text.find('|');
  kivo::generic_uri a{kivo::string(text.first(half))};
  kivo::generic_uri b{kivo::string(text.skip(half == kivo::npos ? text.count() : half + 1))};
  if (a.kind < 0 || a.kind > 2 || a.text.length() > text.count()) std::abort();
  if (a.kind == kivo::generic_uri::phone_number && !(kivo::filter_dial_string(a.text) == a.text)) std::abort();
  (void)a.scheme();
  (void)a.user();
  (void)a.domain();
  const kivo::string full = a.to_uri("sip", "example.com");
  if ((a == b) != (b == a)) std::abort();
  if (!(a == a)) std::abort();
  (void)kivo::generic_uri::is_phone_number(text);
  return 0;
}
