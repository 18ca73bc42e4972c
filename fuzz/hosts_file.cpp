// fuzz-label: s04
// Hosts-file bytes as anyone with write access to the file may leave them:
// every entry must carry a name from the text and exactly one address.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_hosts_file_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));
  kivo::array<kivo::network::address> entries;
  kivo::network::hosts_file_reader::parse(text, entries);
  for (const auto& e : entries) {
    if (e.host.empty() || e.host.length() > text.count() || e.port != 0) std::abort();
    if ((e.ipv4 != 0) && !e.ipv6.is_unspecified()) std::abort();
    for (char c : e.host)
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '#') std::abort();
  }
  return 0;
}
