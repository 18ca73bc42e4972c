// fuzz-label: s02
// The system's resolver configuration: every parsed nameserver is an IPv4
// or IPv6 address, whatever the text.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ip_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int families[] = {AF_UNSPEC, AF_INET, AF_INET6};
  for (int family : families) {
    for (const sockaddr_storage& s : platform::ip_helper::parse_resolv_conf(text, family)) {
      if (s.ss_family != AF_INET && s.ss_family != AF_INET6) std::abort();
      if (family != AF_UNSPEC && s.ss_family != family) std::abort();
    }
  }
  return 0;
}
