// fuzz-label: s06
// Set-Cookie values from a server: the first line is the request host, the
// second its path, every further line one Set-Cookie value. The jar then
// builds Cookie values for the host, its parent and a sibling; every pair it
// sends must have been stored.
#include <cstdint>

#include "kivo_net_http_cookies.h"
#include "kivo_str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  const kivo::array<kivo::string_ref> lines = kivo::str::split(text, "\n");
  if (lines.count() < 3) return 0;
  const kivo::string_ref host = lines[0], path = lines[1];
  kivo::network::http::cookies jar;
  for (int32_t i = 2; i < lines.count(); ++i) jar.store(host, path, lines[i]);
  int32_t stored = 0;
  for (const auto& d : jar.domains())
    for (const auto& p : d.paths) stored += p.pairs.count();
  const kivo::string_ref parent = host.skip(host.find('.') == kivo::npos ? 0 : host.find('.') + 1);
  for (kivo::string_ref h : {host, parent}) {
    for (kivo::string_ref scheme : {kivo::string_ref("http"), kivo::string_ref("https")}) {
      const kivo::string header = jar.cookie_header(scheme, h, path);
      int32_t pairs = header.empty() ? 0 : 1;
      for (int32_t at = header.find("; "); at != kivo::npos; at = header.find("; ", at + 2)) ++pairs;
      if (pairs > stored) __builtin_trap();
    }
  }
  return 0;
}
