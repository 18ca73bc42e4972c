#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "kivo_format.h"
#include "kivo_net_address.h"

namespace net = kivo::network;

namespace {

std::string str(const kivo::string& s) { return std::string(s.view()); }
template <int N>
std::string str(const kivo::fixed_string<N>& s) {
  return std::string(s.c_str(), size_t(s.length()));
}

net::ipv6_address groups(std::initializer_list<uint16_t> g) {
  net::ipv6_address out;
  int i = 0;
  for (uint16_t v : g) out.groups[i++] = v;
  return out;
}

net::ipv6_address from_pton(const char* text) {
  uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1) << text;
  net::ipv6_address out;
  for (int i = 0; i < 8; ++i) out.groups[i] = uint16_t((b[2 * i] << 8) | b[2 * i + 1]);
  return out;
}

std::string log_form(const net::address& a) { return str(a.to_string()); }

}  // namespace

// The numbers-and-dots grammar is the classic one: every text glibc's
// inet_aton reads the same way gives the same value, except where the
// parser is deliberately stricter (no trailing text) or more lenient
// (a leading '+').
TEST(NetAddressIpv4, AgreesWithInetAton) {
  const char* texts[] = {"127.0.0.1", "0x7f.1", "010.0.0.1", "0", "5060", "4294967295", "4294967296", "1.2.3.256",
                         "1.2.3.4.5", "1.2.65535", "1.2.65536", "1.16777215", "1.16777216", "256.1", "0xff.0xff.0xff.0xff",
                         "0377.0377.0377.0377", "08.1.1.1", "1..2", "1.2.3.", ".1.2.3", "", "0x", "0X1F", "00000000001",
                         "1.2.3.4x", "-1", "-0", "-0.1.2.3", "0x100000000", "1.0xFFFFFF", "9.0377.1", "a.b.c.d"};
  for (const char* text : texts) {
    in_addr ref{};
    const bool ref_ok = inet_aton(text, &ref) != 0;
    uint32_t ours = 0xDEADBEEF;
    const bool ok = net::address::parse_ipv4(kivo::string_ref(text), ours);
    if (std::string(text) == "-0" || std::string(text) == "-0.1.2.3") {
      // A minus sign admits only zero; glibc rejects the sign outright.
      EXPECT_TRUE(ok) << text;
      EXPECT_FALSE(ref_ok) << text;
      continue;
    }
    EXPECT_EQ(ok, ref_ok) << text;
    if (ok && ref_ok) {
      EXPECT_EQ(ours, ntohl(ref.s_addr)) << text;
    }
    if (!ok) {
      EXPECT_EQ(ours, 0xDEADBEEF) << text << ": written on failure";
    }
  }
  struct {
    const char* text;
    bool ok;
    uint32_t value;
  } differences[] = {
      {"+1.2.3.4", true, 0x01020304},    // a sign is read before every number
      {"1.+2.3.4", true, 0x01020304},
      {"1.2.3.4 ", false, 0},             // inet_aton stops at white space
      {"1.2.3.4\tjunk", false, 0},
  };
  for (const auto& d : differences) {
    uint32_t v = 0;
    EXPECT_EQ(net::address::parse_ipv4(kivo::string_ref(d.text), v), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(v, d.value) << d.text;
    }
  }
}

TEST(NetAddressIpv6, AgreesWithInetPton) {
  const char* texts[] = {"::", "::1", "1::", "1:2:3:4:5:6:7:8", "2001:db8::a", "fe80::1:5060", "::ffff:1.2.3.4",
                         "::1.2.3.4", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5::1.2.3.4", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                         "1:2:3:4:5:6:7:8:9", ":1", "1::2::3", "1:2:3:4:5:6:7:8::", "::ffff:1.2.3", "::ffff:1.2.3.4.5",
                         "::1.2.3.4:5", "1:2:3:4:5:6:7", ":::", "1:::2", "g::1", "::ffff:256.1.1.1", "ABCD:EF01::",
                         "1", "", ":", "::ffff:1.2.3.", "1:2:3:4:5:6:7:1.2.3.4", "fffff::", "1.2.3.4", "10000::", "0:0:0:0:0:0:0:0:0:0:0", "1:2:3:4:5:6:7:8:9:10:11:12"};
  for (const char* text : texts) {
    uint8_t ref[16];
    const bool ref_ok = inet_pton(AF_INET6, text, ref) == 1;
    net::ipv6_address ours = groups({0xDEAD});
    const bool ok = net::address::parse_ip(kivo::string_ref(text), ours);
    EXPECT_EQ(ok, ref_ok) << text;
    if (ok && ref_ok) {
      EXPECT_EQ(ours, from_pton(text)) << text;
    }
    if (!ok) {
      EXPECT_EQ(ours.groups[0], 0xDEAD) << text << ": written on failure";
    }
  }
  // Deliberate differences: groups are read as numbers, so zero padding and
  // a sign are accepted (the value must still fit 16 bits); dotted parts
  // are always decimal; a single trailing colon is not a token.
  struct {
    const char* text;
    bool ok;
    net::ipv6_address value;
  } differences[] = {
      {"00000001::", true, groups({1})},
      {"+1::", true, groups({1})},
      {"::ffff:010.0.0.1", true, groups({0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001})},
      {"1:2:3:4:5:6:7:8:", true, groups({1, 2, 3, 4, 5, 6, 7, 8})},
  };
  for (const auto& d : differences) {
    uint8_t ref[16];
    EXPECT_NE(inet_pton(AF_INET6, d.text, ref) == 1, d.ok) << d.text << " is no longer a difference";
    net::ipv6_address v;
    EXPECT_EQ(net::address::parse_ip(kivo::string_ref(d.text), v), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(v, d.value) << d.text;
    }
  }
}

TEST(NetAddressText, NumericForms) {
  struct {
    const char* text;
    const char* full;
    const char* compact;
  } cases[] = {
      {"::", "0:0:0:0:0:0:0:0", "::"},
      {"::1", "0:0:0:0:0:0:0:1", "::1"},
      {"2001:db8::a", "2001:DB8:0:0:0:0:0:A", "2001:db8::a"},
      {"::ffff:1.2.3.4", "0:0:0:0:0:FFFF:102:304", "::ffff:102:304"},
      {"2001:db8:0:1:1:1:1:1", "2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:0:0:0:0:0", "1:0:0:0:0:0:0:0", "1::"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    const net::ipv6_address v = from_pton(c.text);
    EXPECT_EQ(str(net::ipv6_to_text(v)), c.full) << c.text;
    EXPECT_EQ(str(net::ipv6_to_rfc5952_text(v)), c.compact) << c.text;
    // The compact form reads back to the same value.
    net::ipv6_address back;
    EXPECT_TRUE(net::address::parse_ip(kivo::string_ref(c.compact), back)) << c.compact;
    EXPECT_EQ(back, v) << c.compact;
  }
  const uint32_t v4[] = {0, 0x7F000001, 0xFFFFFFFF, 0x0A00640B, 0x01020304};
  for (uint32_t v : v4) {
    char ref[INET_ADDRSTRLEN];
    const uint32_t n = htonl(v);
    inet_ntop(AF_INET, &n, ref, sizeof ref);
    EXPECT_EQ(str(net::ipv4_to_text(v)), ref);
  }
  kivo::string port;
  for (uint16_t p : {uint16_t(0), uint16_t(9), uint16_t(5060), uint16_t(65535)}) {
    port.clear();
    net::append_port_text(port, p);
    EXPECT_EQ(str(port), std::to_string(p));
  }
}

TEST(NetAddressText, WholeAddressForms) {
  struct {
    const char* host;
    uint32_t ipv4;
    const char* ipv6;
    uint16_t port;
    const char* log;
    const char* endpoint;
    const char* host_or_ip;
    const char* ip;
    const char* bracketed;
  } cases[] = {
      {"", 0, "::", 0, "(unspecified)", "0.0.0.0", "-", "-", "-"},
      {"", 0, "::", 5060, "(unspecified):5060", "0.0.0.0:5060", "-", "-", "-"},
      {"pbx", 0x0A000001, "::", 5060, "pbx/10.0.0.1:5060", "pbx:5060", "pbx", "10.0.0.1", "10.0.0.1"},
      {"", 0, "fe80::1", 5061, "[FE80:0:0:0:0:0:0:1]:5061", "[FE80:0:0:0:0:0:0:1]:5061", "FE80:0:0:0:0:0:0:1",
       "FE80:0:0:0:0:0:0:1", "[FE80:0:0:0:0:0:0:1]"},
      {"h", 0x01020304, "::1", 0, "h/1.2.3.4/[0:0:0:0:0:0:0:1]", "h", "h", "0:0:0:0:0:0:0:1", "[0:0:0:0:0:0:0:1]"},
      {"", 0x01020304, "::1", 80, "1.2.3.4/[0:0:0:0:0:0:0:1]:80", "[0:0:0:0:0:0:0:1]:80", "0:0:0:0:0:0:0:1",
       "0:0:0:0:0:0:0:1", "[0:0:0:0:0:0:0:1]"},
      {"", 0xC0000201, "::", 0, "192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    net::address a;
    a.host = c.host;
    a.ipv4 = c.ipv4;
    a.ipv6 = from_pton(c.ipv6);
    a.port = c.port;
    EXPECT_EQ(log_form(a), c.log);
    kivo::string endpoint;
    a.append_endpoint(endpoint);
    EXPECT_EQ(str(endpoint), c.endpoint) << c.log;
    EXPECT_EQ(str(a.host_or_ip_text("-")), c.host_or_ip) << c.log;
    EXPECT_EQ(str(a.ip_text("-")), c.ip) << c.log;
    EXPECT_EQ(str(a.ip_text_bracketed("-")), c.bracketed) << c.log;
    kivo::string formatted;
    kivo::append_formatted(formatted, "<%{}>", a);
    EXPECT_EQ(str(formatted), "<" + std::string(c.log) + ">");
  }
}

TEST(NetAddressParse, FromString) {
  struct {
    const char* text;
    uint16_t default_port;
    const char* log;
  } cases[] = {
      {"", 0, "(unspecified)"},
      {"", 7, "(unspecified):7"},
      {"[::1]:5060", 1, "[0:0:0:0:0:0:0:1]:5060"},
      {"::1", 9, "[0:0:0:0:0:0:0:1]:9"},
      {"fe80::1:5060", 0, "[FE80:0:0:0:0:0:1:5060]"},
      {"[name]:80", 0, "name:80"},
      {"host:0", 5, "host:5"},
      {"host:abc", 5, "host:5"},
      {"host:", 5, "host:5"},
      {"5060", 0, "0.0.19.196"},
      {"[2001:db8::1]:0", 5061, "[2001:DB8:0:0:0:0:0:1]:5061"},
      {"10.0.0.1:65536", 3, "10.0.0.1:3"},
      {"10.0.0.1:65535", 3, "10.0.0.1:65535"},
      {"[::1", 0, "[::1"},
      {"[::1]5060", 0, "[::1]5060"},
      {"[10.1.2.3]", 0, "10.1.2.3"},
      {"[::ffff:1.2.3.4]:1", 0, "[0:0:0:0:0:FFFF:102:304]:1"},
      {":5060", 0, ":5060"},
      {"Mixed.Case:5060", 0, "Mixed.Case:5060"},
      {"[]:5", 0, "(unspecified):5"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_form(net::address::from_string(c.text, c.default_port)), c.log) << c.text;

  net::address a = net::address::from_string("Host", 0), b = net::address::from_string("host", 0);
  EXPECT_FALSE(a == b);
  b.host = "Host";
  EXPECT_TRUE(a == b);
  b.server_name = "sni";
  EXPECT_FALSE(a == b);
}

TEST(NetAddressParse, Ports) {
  struct {
    const char* text;
    bool port_ok;
    bool port16_ok;
    uint16_t value;
  } cases[] = {{"0", true, false, 0},      {"5060", true, true, 5060}, {"65535", true, true, 65535},
               {"65536", false, false, 0}, {"5060x", false, false, 0}, {"", false, false, 0},
               {"+80", true, true, 80},    {"-0", true, false, 0},     {"-1", false, false, 0}};
  for (const auto& c : cases) {
    uint16_t p = 4242, q = 4242;
    EXPECT_EQ(net::parse_port(kivo::string_ref(c.text), p), c.port_ok) << c.text;
    EXPECT_EQ(net::parse_port16(kivo::string_ref(c.text), q), c.port16_ok) << c.text;
    EXPECT_EQ(p, c.port_ok ? c.value : 4242) << c.text;
    EXPECT_EQ(q, c.port16_ok ? c.value : 4242) << c.text;
  }
}

TEST(NetAddressIpv6, HelpersAndOrder) {
  uint32_t v4 = 7;
  EXPECT_TRUE(from_pton("64:ff9b::192.0.2.33").extract_nat64_well_known(v4));
  EXPECT_EQ(v4, 0xC0000221u);
  v4 = 7;
  EXPECT_FALSE(from_pton("64:ff9b:1::192.0.2.33").extract_nat64_well_known(v4));
  EXPECT_FALSE(from_pton("::ffff:192.0.2.33").extract_nat64_well_known(v4));
  EXPECT_EQ(v4, 7u);
  EXPECT_TRUE(from_pton("::ffff:192.0.2.33").extract_ipv4_mapped(v4));
  EXPECT_EQ(v4, 0xC0000221u);
  EXPECT_FALSE(from_pton("::1:ffff:192.0.2.33").extract_ipv4_mapped(v4));
  net::ipv6_address m = from_pton("2001:db8::1");
  m.make_ipv4_mapped(0x01020304);
  EXPECT_EQ(m, from_pton("::ffff:1.2.3.4"));

  const char* ordered[] = {"::", "::1", "::ffff:0.0.0.0", "1::", "2001:db8::", "2001:db8::1", "fe80::", "ffff::"};
  for (size_t i = 0; i < std::size(ordered); ++i)
    for (size_t j = 0; j < std::size(ordered); ++j) {
      const int expect = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(net::ipv6_three_way_compare(from_pton(ordered[i]), from_pton(ordered[j])), expect)
          << ordered[i] << " vs " << ordered[j];
    }
  EXPECT_TRUE(net::ipv6_is_unspecified(net::ipv6_address()));
  EXPECT_FALSE(net::ipv6_is_unspecified(from_pton("::1")));
}

TEST(NetAddressSameIp, ComparesTheIpPartsOnly) {
  using kivo::network::address;
  auto v4 = [](uint32_t ip, uint16_t port, const char* host = "") {
    address a;
    a.ipv4 = ip;
    a.port = port;
    a.host = kivo::string(host);
    return a;
  };
  auto v6 = [](uint16_t last, uint16_t port) {
    address a;
    a.ipv6.groups[0] = 0x2001;
    a.ipv6.groups[7] = last;
    a.port = port;
    return a;
  };
  address both = v4(0x7F000001, 1);
  both.ipv6 = v6(5, 0).ipv6;
  const struct {
    address a, b;
    bool same;
  } cases[] = {
      {v4(0x7F000001, 1000, "x"), v4(0x7F000001, 2000, "y"), true},  // ports and host texts ignored
      {v4(0x7F000001, 1000), v4(0x7F000002, 1000), false},
      {v4(0, 1000), v4(0, 1000), false},  // no IP on either side is not the same IP
      {v6(5, 1), v6(5, 2), true},
      {v6(5, 1), v6(6, 1), false},
      {address(), address(), false},
      {both, v6(5, 9), true},              // the IPv6 parts decide
      {v4(0x7F000001, 1), both, true},     // the IPv4 parts decide
      {v6(5, 1), v4(0x7F000001, 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivo::network::same_ip(c.a, c.b), c.same) << str(c.a.to_string()) << " / " << str(c.b.to_string());
  }
}
