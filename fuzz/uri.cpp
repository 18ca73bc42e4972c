// fuzz-label: s01
// URL texts from the network (redirects, provisioning, web services): split,
// compose, mask, resolve against another text, and percent coding.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kivo_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));

  const kivo::uri::url_view u = kivo::uri::parse(text);
  kivo::string plain, masked;
  kivo::uri::compose(plain, u);
  kivo::uri::compose_masked(masked, u);
  if (plain.length() > text.count() + 3) std::abort();  // at most "//" and ":" come back

  // The first line is the reference, the rest the base.
  const int32_t nl = text.find('\n');
  kivo::string reference(text.first(nl));
  kivo::uri::resolve_text(reference, text.skip(nl == kivo::npos ? text.count() : nl + 1));

  for (bool plus : {false, true}) {
    kivo::uri::escape_options options = kivo::uri::unreserved_characters();
    options.plus_for_space = plus;
    kivo::string encoded, decoded, raw;
    kivo::uri::percent_encode_append(encoded, text, options);
    kivo::uri::percent_decode_append(decoded, encoded, options);
    if (!(decoded == text)) std::abort();
    kivo::uri::percent_decode_append(raw, text, options);
    if (raw.length() > text.count()) std::abort();
  }
  return 0;
}
