#pragma once
// The network address record: a named or numeric host and a port, with its
// text forms and parsers. Numbers are in host byte order; zero means "not
// set". Formatting writes into fixed buffers on the caller's stack, so that
// printing an address in a log line allocates nothing but the line itself.
#include <cstdint>

#include "kivo_convert.h"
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
  // 64:ff9b::a.b.c.d (the NAT64 well-known prefix): the embedded IPv4
  // address. The out value is written only on success.
  bool extract_nat64_well_known(uint32_t& ipv4) const noexcept;
  // ::ffff:a.b.c.d: the mapped IPv4 address. Written only on success.
  bool extract_ipv4_mapped(uint32_t& ipv4) const noexcept;
  // Becomes ::ffff:a.b.c.d.
  void make_ipv4_mapped(uint32_t ipv4) noexcept;

  friend bool operator==(const ipv6_address& a, const ipv6_address& b) noexcept {
    for (int i = 0; i < 8; ++i)
      if (a.groups[i] != b.groups[i]) return false;
    return true;
  }
};

// Numeric order of the 128-bit values: -1, 0 or 1.
int ipv6_three_way_compare(const ipv6_address& a, const ipv6_address& b) noexcept;
inline bool ipv6_is_unspecified(const ipv6_address& v) noexcept { return v.is_unspecified(); }

using ipv4_text = fixed_string<16>;
using ipv6_text = fixed_string<41>;

// "a.b.c.d", decimal octets without leading zeros.
ipv4_text ipv4_to_text(uint32_t ipv4);
// All eight groups, upper-case hexadecimal without leading zeros, never
// compressed and never with a dotted tail: "2001:DB8:0:0:0:0:0:A". Every log
// line and endpoint text of the system uses this form.
ipv6_text ipv6_to_text(const ipv6_address& ipv6);
// The recommended compact form of RFC 5952 for protocol texts that expect
// it (certificate names, HTTP, SIP, SDP): lower-case hexadecimal, the
// longest run of two or more zero groups (the first of equal runs) written
// as "::", no brackets and no dotted tail: "2001:db8::a".
ipv6_text ipv6_to_rfc5952_text(const ipv6_address& ipv6);
// Appends the port in decimal.
void append_port_text(string& out, uint16_t port);

// A decimal port 0..65535 over the whole text; the out value is written only
// on success.
bool parse_port(string_ref text, uint16_t& port) noexcept;
// The same without 0.
bool parse_port16(string_ref text, uint16_t& port) noexcept;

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
  bool is_unspecified() const noexcept {
    return host.empty() && ipv4 == 0 && ipv6.is_unspecified() && port == 0 && server_name.empty();
  }
  // ::ffff:a.b.c.d becomes the IPv4 address a.b.c.d with the groups cleared.
  void unmap_ipv4() noexcept {
    if (ipv6.extract_ipv4_mapped(ipv4)) ipv6 = ipv6_address();
  }

  // The log form: host, "/a.b.c.d", "/[IPv6]" for the parts that are set,
  // "(unspecified)" when none is, then ":port" when the port is set.
  void append_to(string& out) const;
  string to_string() const;
  // The host, else "[IPv6]" when IPv6 is set, else the IPv4 text (0.0.0.0
  // when neither is set).
  void append_host(string& out) const;
  // append_host, then ":port" when the port is set.
  void append_endpoint(string& out) const;
  // The host, else the IPv6 text, else the IPv4 text, else the default.
  string host_or_ip_text(string_ref default_text = string_ref()) const;
  // The IPv6 text, else the IPv4 text, else the default (host ignored).
  string ip_text(string_ref default_text = string_ref()) const;
  // As ip_text, with the IPv6 text in brackets.
  string ip_text_bracketed(string_ref default_text = string_ref()) const;

  // The general parser: "[IPv6]:port", "a.b.c.d:port", "host:port", a bare
  // IPv6 text or a host name. Never fails: what is not an IP text becomes
  // the host. A missing, malformed or zero port leaves the default port.
  static address from_string(string_ref text, uint16_t default_port = 0);
  // Numbers-and-dots IPv4 (one to four parts, each decimal, octal with a
  // leading 0 or hexadecimal with 0x) over the whole text.
  static bool parse_ipv4(string_ref text, uint32_t& ipv4) noexcept;
  // IPv6 text with optional "::" and an optional dotted IPv4 tail over the
  // whole text. Written only on success.
  static bool parse_ip(string_ref text, ipv6_address& ipv6) noexcept;

  friend bool operator==(const address& a, const address& b) noexcept {
    return a.host == b.host && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6 && a.port == b.port && a.server_name == b.server_name;
  }
  friend bool operator!=(const address& a, const address& b) noexcept { return !(a == b); }
};

// One host under both addresses: their IPv4 parts are equal and non-zero, or
// the first's IPv6 part is specified and equal to the second's. Ports and
// texts play no part.
inline bool same_ip(const address& a, const address& b) noexcept {
  return (a.ipv4 != 0 && a.ipv4 == b.ipv4) || (!a.ipv6.is_unspecified() && a.ipv6 == b.ipv6);
}

// "%{}" of an address writes its log form.
void append_formatted(string& out, const address& a, string_ref directive);

}  // namespace kivo::network
