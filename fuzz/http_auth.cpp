// fuzz-label: s06
// Server challenges as a response carries them: the bytes are one
// WWW-Authenticate value, cut into challenges, each offered to a Basic and a
// Digest authenticator, which then authorize a request; the value is also
// read as an Authorization field and given to the log masking.
#include <cstdint>

#include "kivo_net_http_auth.h"

namespace auth = kivo::network::http::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const kivo::string_ref value(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::array<kivo::string_pair> fields;
  auth::split_challenges(fields, "WWW-Authenticate", value);
  if (fields.empty()) __builtin_trap();

  auth::digest::authenticator digest(auth::credentials("", "user", "password"));
  auth::basic::authenticator basic(auth::credentials("", "user", "password"));
  for (const auto& f : fields) {
    for (int round = 0; round < 2; ++round) {
      if (digest.take_challenge(f.value.ref())) {
        auth::digest::header::authorization_string h;
        digest.authorize(h, "POST", "/a?b", kivo::bytes_ref(data, int32_t(size)));
        if (!h.value.starts_with("Digest username=\"user\",realm=")) __builtin_trap();
        kivo::string p[11];
        h.get(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]);
        digest.accepted();
      }
      if (basic.take_challenge(f.value.ref())) {
        auth::basic::header::authorization_string h;
        basic.authorize(h);
        kivo::string token;
        h.get(token);
        if (token.empty()) __builtin_trap();
        basic.accepted();
      }
    }
  }
  kivo::string token;
  auth::basic::header::authorization_string(value).get(token);
  (void)auth::masked_field_value(value, value);
  (void)auth::quote(auth::unquote(value));
  return 0;
}
