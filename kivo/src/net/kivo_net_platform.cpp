#include "kivo_net_platform.h"

#include <netinet/in.h>

#include <cstring>

#include "kivo_charset.h"
#include "platform/dial_up.h"
#include "platform/ip_helper.h"
#include "platform/winsock.h"

namespace kivo::network {

namespace {

// The text at an index of a constant table; "!!!" outside it (negative
// values included, as the comparison is unsigned).
template <size_t N>
string_ref table_text(const char* const (&table)[N], int32_t value) noexcept {
  return uint32_t(value) < N ? string_ref(table[value]) : string_ref("!!!");
}

const char* const socket_error_texts[] = {"General",
                                          "Address In Use",
                                          "Address Not Available",
                                          "Bad Server Certificate",
                                          "Cannot Connect",
                                          "Connection Reset",
                                          "Host Name Not Found",
                                          "Host Unreachable",
                                          "Network Unreachable",
                                          "Unacceptable Security Level",
                                          "Unsatisfiable Interface Constraint"};
const char* const socket_state_texts[] = {"Invalid",       "Not Connected", "Looking Up", "Connecting",
                                          "Connected",     "Disconnecting", "Disconnected", "Error"};
const char* const stream_protocol_texts[] = {"Unspecified", "SASL", "TCP", "TLS"};
const char* const datagram_protocol_texts[] = {"Unspecified", "ICMP", "UDP"};

constinit const socket_error::_domain socket_error_domain;

}  // namespace

string_ref socket_error::_domain::name() const { return "KIVO-SOCKET"; }

void socket_error::_domain::describe(int32_t code, string& out) const { out.append(table_text(socket_error_texts, code)); }

const socket_error::_domain& socket_error::domain() noexcept { return socket_error_domain; }

string_ref socket_state::name(int32_t state) noexcept { return table_text(socket_state_texts, state); }
string_ref stream_protocol::name(int32_t protocol) noexcept { return table_text(stream_protocol_texts, protocol); }
string_ref datagram_protocol::name(int32_t protocol) noexcept { return table_text(datagram_protocol_texts, protocol); }

namespace system {
namespace {

bool is_site_local_default(const in6_addr& a) {
  static const uint8_t prefix[15] = {0xfe, 0xc0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0};
  return std::memcmp(a.s6_addr, prefix, 15) == 0 && a.s6_addr[15] >= 1 && a.s6_addr[15] <= 3;
}

}  // namespace

void append_hosts_file_path(wstring& out) {
  std::string p = platform::winsock::hosts_file_path();
  str::to_wide(out, string_ref(p.data(), int32_t(p.size())));
}

array<address> dns_servers() {
  array<address> out;
  std::vector<platform::ip_helper::adapter> adapters;
  constexpr uint32_t flags = platform::ip_helper::skip_unicast | platform::ip_helper::skip_anycast |
                             platform::ip_helper::skip_multicast | platform::ip_helper::skip_friendly_name;
  if (enumerate_adapters(AF_UNSPEC, flags, adapters) != 0) return out;
  // IPv4 servers, then IPv6 servers, then the site-local defaults the
  // adapters list (kept, but tried last: they rarely answer).
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& a : adapters) {
      if (a.oper_status != platform::ip_helper::oper_status_up) continue;
      for (const sockaddr_storage& s : a.dns_servers) {
        if (pass == 0) {
          if (s.ss_family != AF_INET) continue;
        } else if (s.ss_family != AF_INET6 ||
                   is_site_local_default(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr) != (pass == 2)) {
          continue;
        }
        address addr;
        storage_to_address(s, addr);
        out.push_back(std::move(addr));
      }
    }
  }
  return out;
}

sockaddr_storage storage_from_ipv4(const uint8_t (&bytes)[4]) {
  sockaddr_storage s{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&s);
  sin->sin_family = AF_INET;
  std::memcpy(&sin->sin_addr, bytes, 4);
  return s;
}

sockaddr_storage storage_from_ipv6(const uint8_t (&bytes)[16]) {
  sockaddr_storage s{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s);
  sin6->sin6_family = AF_INET6;
  std::memcpy(&sin6->sin6_addr, bytes, 16);
  return s;
}

sockaddr_storage storage_from(const sockaddr* sa) {
  sockaddr_storage s{};
  if (sa == nullptr) return s;
  if (sa->sa_family == AF_INET6)
    std::memcpy(&s, sa, sizeof(sockaddr_in6));
  else if (sa->sa_family == AF_INET)
    std::memcpy(&s, sa, sizeof(sockaddr_in));
  return s;
}

void storage_to_address(const sockaddr_storage& s, address& out) {
  out.reset();
  if (s.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&s);
    out.ipv4 = ntohl(sin->sin_addr.s_addr);
    out.port = ntohs(sin->sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&s);
    for (int i = 0; i < 8; ++i)
      out.ipv6.groups[i] = uint16_t((sin6->sin6_addr.s6_addr[2 * i] << 8) | sin6->sin6_addr.s6_addr[2 * i + 1]);
    out.port = ntohs(sin6->sin6_port);
    out.unmap_ipv4();
  }
}

sockaddr_storage address_to_ipv4_storage(const address& a) {
  sockaddr_storage s{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&s);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(a.ipv4);
  sin->sin_port = htons(a.port);
  return s;
}

sockaddr_storage address_to_ipv6_storage(const address& a) {
  sockaddr_storage s{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  ipv6_address groups = a.ipv6;
  if (groups.is_unspecified() && a.ipv4 != 0) {
    groups.groups[5] = 0xFFFF;
    groups.groups[6] = uint16_t(a.ipv4 >> 16);
    groups.groups[7] = uint16_t(a.ipv4);
  }
  for (int i = 0; i < 8; ++i) {
    sin6->sin6_addr.s6_addr[2 * i] = uint8_t(groups.groups[i] >> 8);
    sin6->sin6_addr.s6_addr[2 * i + 1] = uint8_t(groups.groups[i]);
  }
  return s;
}

uint32_t enumerate_adapters(int family, uint32_t flags, std::vector<platform::ip_helper::adapter>& out) {
  return platform::ip_helper::get_adapters_addresses(family, flags, out);
}

uint32_t enumerate_dial_up_connections(std::vector<platform::dial_up::connection>& out) {
  return platform::dial_up::enumerate_connections(out);
}

winsock::winsock() : result_(platform::winsock::startup(0x0202)) {}

winsock::~winsock() {
  if (result_ == 0) platform::winsock::cleanup();
}

bool map_winsock_error(int32_t code, int32_t& kind) {
  switch (code) {
    case 10048: kind = socket_error::address_in_use; return true;
    case 10049: kind = socket_error::address_not_available; return true;
    case 10051: kind = socket_error::network_unreachable; return true;
    case 10054: kind = socket_error::connection_reset; return true;
    case 10061: kind = socket_error::cannot_connect; return true;
    case 10065: kind = socket_error::host_unreachable; return true;
    default: return false;
  }
}

}  // namespace system
}  // namespace kivo::network
