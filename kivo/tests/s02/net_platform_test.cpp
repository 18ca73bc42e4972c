#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "kivo_charset.h"
#include "kivo_net_platform.h"
#include "platform/dial_up.h"
#include "platform/ip_helper.h"
#include "platform/winsock.h"

namespace ns = kivo::network::system;
namespace ip = platform::ip_helper;

namespace {

sockaddr_storage parse(const char* text) {
  sockaddr_storage s{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
    s.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << text;
    s.ss_family = AF_INET6;
  }
  return s;
}

std::string text_of(const kivo::network::address& a) {
  if (a.ipv4 != 0) {
    char buf[INET_ADDRSTRLEN];
    uint32_t n = htonl(a.ipv4);
    inet_ntop(AF_INET, &n, buf, sizeof buf);
    return buf;
  }
  sockaddr_storage s = ns::address_to_ipv6_storage(a);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  return buf;
}

TEST(NetPlatform, DnsServersIpv4FirstOnlyFromAdaptersThatAreUp) {
  ip::install_adapter_source([](int, uint32_t, std::vector<ip::adapter>& out) {
    ip::adapter up1{"eth0", ip::oper_status_up, {}, {parse("2001:db8::1"), parse("192.0.2.1"), parse("fec0:0:0:ffff::1")}};
    ip::adapter down{"eth1", ip::oper_status_down, {}, {parse("198.51.100.1"), parse("2001:db8::99")}};
    ip::adapter up2{"wlan0", ip::oper_status_up, {}, {parse("fec0:0:0:ffff::2"), parse("2001:db8::2"), parse("192.0.2.2"),
                                                       parse("fec0:0:0:ffff::4")}};
    out = {up1, down, up2};
    return 0u;
  });
  kivo::array<kivo::network::address> servers = ns::dns_servers();
  ip::install_adapter_source(nullptr);
  std::string list;
  for (const auto& s : servers) list += text_of(s) + (s.port == 0 ? " " : ":port ");
  EXPECT_EQ(list, "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2 fec0:0:0:ffff::4 fec0:0:0:ffff::1 fec0:0:0:ffff::2 ");

  ip::install_adapter_source([](int, uint32_t, std::vector<ip::adapter>&) { return 111u; });
  EXPECT_EQ(ns::dns_servers().size(), 0);
  ip::install_adapter_source(nullptr);
}

TEST(NetPlatform, SocketAddressConversions) {
  sockaddr_storage mapped = parse("::ffff:192.0.2.1");
  reinterpret_cast<sockaddr_in6*>(&mapped)->sin6_port = htons(5060);
  sockaddr_storage copy = ns::storage_from(reinterpret_cast<const sockaddr*>(&mapped));
  EXPECT_EQ(std::memcmp(&copy, &mapped, sizeof(sockaddr_in6)), 0);
  kivo::network::address a;
  a.host = "stale";
  ns::storage_to_address(copy, a);
  EXPECT_EQ(a.ipv4, 0xC0000201u);
  EXPECT_EQ(a.port, 5060);
  EXPECT_TRUE(a.ipv6.is_unspecified());
  EXPECT_TRUE(a.host.empty());
  sockaddr_storage back = ns::address_to_ipv6_storage(a);
  EXPECT_EQ(std::memcmp(&back, &mapped, sizeof(sockaddr_in6)), 0);

  sockaddr_storage v4 = ns::address_to_ipv4_storage(a);
  EXPECT_EQ(v4.ss_family, AF_INET);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&v4)->sin_port, htons(5060));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&v4)->sin_addr.s_addr, htonl(0xC0000201u));

  kivo::network::address b;
  ns::storage_to_address(parse("2001:db8::a"), b);
  EXPECT_EQ(b.ipv6.groups[0], 0x2001);
  EXPECT_EQ(b.ipv6.groups[7], 0xA);
  EXPECT_EQ(b.ipv4, 0u);
  const uint8_t four[4] = {10, 0, 0, 1};
  sockaddr_storage f = ns::storage_from_ipv4(four);
  ns::storage_to_address(f, b);
  EXPECT_EQ(b.ipv4, 0x0A000001u);
  sockaddr unix_sa{};
  unix_sa.sa_family = AF_UNIX;
  sockaddr_storage none = ns::storage_from(&unix_sa);
  ns::storage_to_address(none, b);
  EXPECT_EQ(b, kivo::network::address());
}

TEST(NetPlatform, WinsockErrorsHostsFileAndDialUp) {
  struct {
    int32_t code;
    int32_t kind;
  } mapped[] = {{10048, 1}, {10049, 2}, {10051, 8}, {10054, 5}, {10061, 4}, {10065, 7}};
  for (const auto& m : mapped) {
    int32_t kind = -1;
    EXPECT_TRUE(ns::map_winsock_error(m.code, kind));
    EXPECT_EQ(kind, m.kind);
  }
  int32_t kind = -1;
  EXPECT_FALSE(ns::map_winsock_error(10060, kind));
  kivo::string name;
  kivo::network::socket_error::domain().describe(4, name);
  EXPECT_EQ(std::string(name.view()), "Cannot Connect");

  platform::winsock::set_hosts_file_path("/tmp/hosts.test");
  kivo::wstring path(u"=");
  ns::append_hosts_file_path(path);
  platform::winsock::set_hosts_file_path("");
  EXPECT_EQ(std::u16string(path.view()), u"=/tmp/hosts.test");

  std::vector<platform::dial_up::connection> connections(3);
  EXPECT_EQ(ns::enumerate_dial_up_connections(connections), 0u);
  EXPECT_TRUE(connections.empty());
  ns::winsock started;
  EXPECT_EQ(started.result(), 0);
}

}  // namespace
