// fuzz-label: s04
// Address texts from settings, SIP headers and DNS answers: the general
// parser, the IPv4 and IPv6 grammars and the port readers. Whatever parses
// must print and read back to the same value.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_address.h"

namespace net = kivo::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), static_cast<int32_t>(size));

  uint32_t v4 = 0;
  if (net::address::parse_ipv4(text, v4)) {
    uint32_t back = 0;
    if (!net::address::parse_ipv4(net::ipv4_to_text(v4).ref(), back) || back != v4) std::abort();
  }
  net::ipv6_address v6;
  if (net::address::parse_ip(text, v6)) {
    net::ipv6_address a, b;
    if (!net::address::parse_ip(net::ipv6_to_text(v6).ref(), a) || !(a == v6)) std::abort();
    if (!net::address::parse_ip(net::ipv6_to_rfc5952_text(v6).ref(), b) || !(b == v6)) std::abort();
  }
  uint16_t port = 0;
  if (net::parse_port16(text, port) && port == 0) std::abort();
  (void)net::parse_port(text, port);

  const net::address a = net::address::from_string(text, 5060);
  if (a.port == 0) std::abort();
  if (a.host.length() > text.count()) std::abort();
  kivo::string out;
  a.append_to(out);
  a.append_endpoint(out);
  (void)a.host_or_ip_text("-");
  (void)a.ip_text_bracketed("-");
  // A numeric address reads back from its endpoint form.
  if (a.host.empty()) {
    kivo::string endpoint;
    a.append_endpoint(endpoint);
    if (!(net::address::from_string(endpoint.ref(), 5060) == a)) std::abort();
  }
  return 0;
}
