#pragma once
// The network address record: a named or numeric host and a port. Numbers
// are in host byte order; zero means "not set".
#include <cstdint>

#include "kivo_string.h"

namespace kivo::network {

// Eight 16-bit groups in text order, each in host byte order.
struct ipv6_address {
  uint16_t groups[8] = {};
  bool is_unspecified() const noexcept {
    for (uint16_t g : groups)
      if (g != 0) return false;
    return true;
  }
  friend bool operator==(const ipv6_address& a, const ipv6_address& b) noexcept {
    for (int i = 0; i < 8; ++i)
      if (a.groups[i] != b.groups[i]) return false;
    return true;
  }
};

struct address {
  string host;
  uint32_t ipv4 = 0;
  ipv6_address ipv6;
  uint16_t port = 0;
  string server_name;  // sent instead of the host as the TLS server name when set

  // Empties the texts and zeroes the numbers.
  void reset() noexcept {
    host.clear();
    ipv4 = 0;
    ipv6 = ipv6_address();
    port = 0;
    server_name.clear();
  }
  // ::ffff:a.b.c.d becomes the IPv4 address a.b.c.d with the groups cleared.
  void unmap_ipv4() noexcept {
    const uint16_t* g = ipv6.groups;
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
      ipv4 = (uint32_t(g[6]) << 16) | g[7];
      ipv6 = ipv6_address();
    }
  }
  friend bool operator==(const address& a, const address& b) noexcept {
    return a.host == b.host && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port && a.server_name == b.server_name;
  }
};

}  // namespace kivo::network
