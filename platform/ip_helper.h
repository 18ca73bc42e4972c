#pragma once
// Stand-in for the IP helper's adapter enumeration (GetAdaptersAddresses).
//
// Interfaces come from getifaddrs. Linux keeps the DNS servers per system,
// not per interface: they are read from resolv.conf's "nameserver" lines and
// reported on one extra adapter named "resolv.conf" that is up. Tests may
// point the reader at another file or install their own adapter list.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::ip_helper {

// Flags of the enumeration.
constexpr uint32_t skip_unicast = 0x1;
constexpr uint32_t skip_anycast = 0x2;
constexpr uint32_t skip_multicast = 0x4;
constexpr uint32_t skip_dns_server = 0x8;
constexpr uint32_t skip_friendly_name = 0x20;

constexpr int oper_status_up = 1;
constexpr int oper_status_down = 2;

struct adapter {
  std::string name;
  int oper_status = oper_status_down;
  std::vector<sockaddr_storage> unicast;      // family AF_INET or AF_INET6
  std::vector<sockaddr_storage> dns_servers;  // in the configured order
  // The interface index for IPv4 and for IPv6 (Linux has one per
  // interface; 0 when unknown, as for the resolv.conf adapter).
  uint32_t ipv4_index = 0;
  uint32_t ipv6_index = 0;
};

// family: AF_UNSPEC, AF_INET or AF_INET6. Returns 0 or a Windows error number.
uint32_t get_adapters_addresses(int family, uint32_t flags, std::vector<adapter>& out);

// Tests: another resolv.conf (empty: /etc/resolv.conf).
void set_resolv_conf_path(std::string path);
// Tests: a source that replaces the whole enumeration (empty: the system's).
using adapter_source = std::function<uint32_t(int family, uint32_t flags, std::vector<adapter>& out)>;
void install_adapter_source(adapter_source source);

// Parses resolv.conf text; nameservers of the given family (AF_UNSPEC: all).
std::vector<sockaddr_storage> parse_resolv_conf(const std::string& text, int family);

}  // namespace platform::ip_helper
