// Transport records: destination lifetime, identical destinations and their
// texts, target matching, transport forms, the peer registry and the STUN
// message codec the UDP channel uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_stun.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

namespace layer = kivo::network::sip::layer;
namespace stun = kivo::network::stun;
using sip_channel_test::addr;

namespace {

using namespace sip_tree_text;

layer::destination_entry entry_with_ttl(int32_t ttl) {
  layer::destination_entry e;
  e.ttl = ttl;
  return e;
}

TEST(SipTransportRecords, LifetimeTakesSmallestTtlWithinBounds) {
  const struct {
    std::vector<int32_t> ttls;
    int32_t expected;
  } cases[] = {
      {{30, 7200}, 600}, {{100000}, 86400}, {{}, 86400}, {{900, 700, 700}, 700}, {{601}, 601},
  };
  for (const auto& c : cases) {
    layer::destination d;
    for (int32_t t : c.ttls) d.addresses.push_back(entry_with_ttl(t));
    EXPECT_EQ(layer::lifetime_seconds(d), c.expected) << c.ttls.size();
  }
}

TEST(SipTransportRecords, IdenticalDestinationTexts) {
  layer::error_info info;
  EXPECT_TRUE(layer::add_destination(info, layer::identical_destination{kivo::string("proxy"), kivo::string("192.0.2.10"), kivo::string("5060")}));
  EXPECT_TRUE(layer::add_destination(info, layer::identical_destination{kivo::string(), kivo::string("192.0.2.11"), kivo::string("5060")}));
  EXPECT_FALSE(layer::add_destination(info, layer::identical_destination{kivo::string(), kivo::string("192.0.2.11"), kivo::string("5060")}));
  EXPECT_EQ(s(layer::identical_destinations_text(info)), "proxy/192.0.2.10:5060; 192.0.2.11:5060");

  layer::error_info v6;
  layer::add_destination(v6, layer::identical_destination{kivo::string(), kivo::string("2001:db8::1"), kivo::string()});
  EXPECT_EQ(s(layer::identical_destinations_text(v6)), "2001:db8::1");

  // IPv6 in the compact form without brackets; a bare host text stays.
  layer::identical_destination a = layer::make_identical_destination(addr("[2001:db8:0:0:0:0:0:1]:5062"));
  EXPECT_EQ(s(a.host), "2001:db8::1");
  EXPECT_EQ(s(a.port), "5062");
  EXPECT_TRUE(a.host_name.empty());
  layer::identical_destination h = layer::make_identical_destination(addr("sip.example.org:5060"));
  EXPECT_EQ(s(h.host), "sip.example.org");
}

TEST(SipTransportRecords, TargetMatching) {
  layer::error_info info;
  info.transport = "tls";
  layer::add_destination(info, layer::identical_destination{kivo::string("proxy.example"), kivo::string("192.0.2.10"), kivo::string("5061")});
  const struct {
    const char* host;
    const char* port;
    const char* transport;
    bool match;
  } cases[] = {
      {"proxy.example", "5061", "tls", true},
      {"192.0.2.10", "5061", "tls", true},
      {"192.0.2.10", "5060", "tls", false},
      {"192.0.2.10", "5061", "tls+sip:", false},
      {"other.example", "5061", "tls", false},
  };
  for (const auto& c : cases) {
    layer::identical_destination target{kivo::string(), kivo::string(c.host), kivo::string(c.port)};
    EXPECT_EQ(layer::matches_target(info, target, c.transport), c.match) << c.host << " " << c.port << " " << c.transport;
  }
}

TEST(SipTransportRecords, TransportForms) {
  const struct {
    const char* transport;
    const char* via;
    const char* uri;
    bool tls;
  } cases[] = {
      {"udp", "UDP", "udp", false}, {"tcp", "TCP", "tcp", false},       {"tls", "TLS", "tcp", true},
      {"tls+sip:", "TLS", "tls", true}, {"sctp", "UDP", "udp", false}, {"TLS", "UDP", "udp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s(layer::via_transport(c.transport)), c.via) << c.transport;
    EXPECT_EQ(s(layer::uri_transport(c.transport)), c.uri) << c.transport;
    EXPECT_EQ(layer::is_tls_transport(c.transport), c.tls) << c.transport;
  }
}

TEST(SipTransportRecords, HostNameAndXmlForm) {
  layer::destination d;
  layer::destination_entry e;
  e.address = addr("192.0.2.10:5060");
  e.address.host = "proxy.example";
  d.addresses.push_back(e);
  kivo::network::address other = addr("192.0.2.11:5060");
  EXPECT_FALSE(layer::find_host_name(d, other));
  kivo::network::address same = addr("192.0.2.10:9");
  ASSERT_TRUE(layer::find_host_name(d, same));
  EXPECT_EQ(s(same.host), "proxy.example");

  layer::add_destination(*d.info, layer::identical_destination{kivo::string(), kivo::string("192.0.2.10"), kivo::string("5060")});
  kivo::xml::tree m("Response");
  layer::add_identical_destinations_element(d, m);
  const kivo::xml::tree* node = m.find("IdenticalDestinations", "Destination");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->attributes.size(), 3);
  EXPECT_EQ(s(node->attributes.at(0).name.ref()), "host-name");
  EXPECT_EQ(s(node->attributes["host"].value.ref()), "192.0.2.10");
}

TEST(SipTransportRecords, PeerPurgeKeepsExactlyOneDay) {
  layer::peer_registry r;
  layer::destination d;
  layer::destination_entry e;
  e.address = addr("192.0.2.1:5060");
  d.addresses.push_back(e);
  e.address = addr("[2001:db8::5]:5060");
  d.addresses.push_back(e);
  layer::register_destination_addresses(r, d, 1000);
  ASSERT_EQ(r.size(), 2);
  EXPECT_EQ(r.find(addr("192.0.2.1:9"))->known, 1);  // the port plays no part
  EXPECT_EQ(r.find(addr("192.0.2.2")), nullptr);

  layer::destination empty;
  layer::register_destination_addresses(r, empty, 1000 + layer::peer_registry::peer_lifetime_ms);
  EXPECT_EQ(r.size(), 2);
  layer::register_destination_addresses(r, empty, 1001 + layer::peer_registry::peer_lifetime_ms);
  EXPECT_EQ(r.size(), 0);
}

// ---- STUN codec

// The IPv4 sample response of RFC 5769: SOFTWARE, XOR-MAPPED-ADDRESS
// 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT.
const uint8_t kRfc5769Ipv4Response[] = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

TEST(SipStunCodec, DecodesSampleResponseAndReproducesItsFingerprint) {
  stun::message m;
  kivo::array<uint8_t> input;
  ASSERT_TRUE(stun::decode(m, input, kRfc5769Ipv4Response, int32_t(sizeof kRfc5769Ipv4Response)));
  EXPECT_EQ(m.message_class, stun::success);
  EXPECT_EQ(m.method, stun::binding);
  EXPECT_TRUE(m.transaction_id.has_magic_cookie());
  stun::attribute_position span = stun::find_attribute(m.attributes.ref(), stun::attribute::xor_mapped_address);
  ASSERT_LT(span.offset, m.attributes.size());
  kivo::network::address a;
  ASSERT_TRUE(stun::get_address(m.attributes.ref(), span.value_offset(), span.length, a));
  stun::xor_address(a, m.transaction_id);
  EXPECT_EQ(s(a.to_string()), "192.0.2.1:32853");

  // Re-encoding everything before FINGERPRINT gives the sample's bytes, so
  // the type, length and CRC are those of the RFC.
  span = stun::find_attribute(m.attributes.ref(), stun::attribute::fingerprint);
  ASSERT_LT(span.offset, m.attributes.size());
  stun::message copy = m;
  copy.attributes.resize(span.offset);
  kivo::array<uint8_t> again;
  ASSERT_TRUE(stun::encode_plain(copy, again, true));
  ASSERT_EQ(again.size(), int32_t(sizeof kRfc5769Ipv4Response));
  EXPECT_EQ(std::memcmp(again.data(), kRfc5769Ipv4Response, sizeof kRfc5769Ipv4Response), 0);
}

TEST(SipStunCodec, RefusesWhatIsNotStun) {
  const uint8_t* r = kRfc5769Ipv4Response;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short", std::vector<uint8_t>(r, r + 19)},
      {"first byte 0x40", [&] { std::vector<uint8_t> b(r, r + 80); b[0] = 0x40; return b; }()},
      {"length not multiple of 4", [&] { std::vector<uint8_t> b(r, r + 80); b[3] = 0x3d; return b; }()},
      {"length past the bytes", std::vector<uint8_t>(r, r + 76)},
      {"attribute past the length", [&] { std::vector<uint8_t> b(r, r + 80); b[23] = 0x40; return b; }()},
      {"SIP text", [] { std::string t = "OPTIONS sip:a SIP/2.0\r\n\r\n"; return std::vector<uint8_t>(t.begin(), t.end()); }()},
  };
  for (const auto& c : cases) {
    stun::message m;
    kivo::array<uint8_t> input;
    EXPECT_FALSE(stun::decode(m, input, c.bytes.data(), int32_t(c.bytes.size()))) << c.what;
  }
  kivo::network::address a;
  const uint8_t bad_family[] = {0, 3, 0, 1, 1, 2, 3, 4};
  EXPECT_FALSE(stun::get_address(kivo::array_const_ref<uint8_t>(bad_family, 8), 0, 8, a));
  const uint8_t short_v6[] = {0, 2, 0, 1, 1, 2, 3, 4};
  EXPECT_FALSE(stun::get_address(kivo::array_const_ref<uint8_t>(short_v6, 8), 0, 8, a));
}

TEST(SipStunCodec, XorOfIpv6UsesCookieAndTransactionId) {
  stun::message m;
  for (int i = 0; i < 12; ++i) m.transaction_id.id()[i] = uint8_t(0xA0 + i);
  // XOR-MAPPED-ADDRESS of [2001:db8::1]:5060, built by hand.
  uint8_t clear[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) mask[4 + i] = m.transaction_id.id()[i];
  uint8_t value[20] = {0, 2, uint8_t((5060 ^ 0x2112) >> 8), uint8_t((5060 ^ 0x2112) & 0xFF)};
  for (int i = 0; i < 16; ++i) value[4 + i] = clear[i] ^ mask[i];
  kivo::network::address a;
  ASSERT_TRUE(stun::get_address(kivo::array_const_ref<uint8_t>(value, 20), 0, 20, a));
  stun::xor_address(a, m.transaction_id);
  EXPECT_EQ(a.port, 5060);
  EXPECT_EQ(s(kivo::string_ref(kivo::network::ipv6_to_rfc5952_text(a.ipv6))), "2001:db8::1");
}

}  // namespace
