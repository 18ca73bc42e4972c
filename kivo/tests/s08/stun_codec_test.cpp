// The STUN/TURN codec: the RFC 5769 vectors, the encoder's layout with
// integrity and fingerprint, decoding limits, attribute writers and readers,
// the length limits and the dump line.
#include <gtest/gtest.h>

#include <cstring>

#include "kivo_hash_crc32.h"
#include "kivo_net_stun.h"
#include "stun_support.h"

using namespace stun_test;
namespace attr = kivo::network::stun::attribute;
using kivo::array;
using kivo::network::address;

namespace {

const char* const kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
    "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68"
    "36765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2 80280004e57a3bcf";
const char* const kSampleIpv4Response =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
const char* const kSampleIpv6Response =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "0020001400 02a1470113a9faa5d3f179bc25f4b5bed2b9d9 00080014a382954e4be67bf1"
    "1784c97c8292c275bfe3ed41 80280004c8fb0b4c";
const char* const kSampleLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e 00060012e3839ee38388e383aae383"
    "83e382afe382b90000 0015001c662f2f3439396b39353464364f4c33346f4c394653547679"
    "36347341 0014000b6578616d706c652e6f726700 00080014f67024656dd64a3e02b8e071"
    "2e85c9a28ca89666";
const char* const kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

struct decoded {
  stun::message m;
  array<uint8_t> input;
  bool ok = false;
};
decoded decode_hex(const char* hex) {
  decoded d;
  const std::vector<uint8_t> b = from_hex(hex);
  d.ok = stun::decode(d.m, d.input, b.data(), int32_t(b.size()));
  return d;
}
std::vector<uint8_t> encoded(const stun::message& m, bool fp, const char* password = nullptr) {
  array<uint8_t> out;
  const bool ok = password ? stun::encode_short_term(m, out, password, fp) : stun::encode_plain(m, out, fp);
  EXPECT_TRUE(ok);
  return std::vector<uint8_t>(out.begin(), out.end());
}
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

TEST(StunVectors, SampleRequestVerifiesAndReencodesByteForByte) {
  decoded d = decode_hex(kSampleRequest);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.m.message_class, stun::request);
  EXPECT_EQ(d.m.method, stun::binding);
  EXPECT_EQ(stun::check_short_term_integrity(d.m, d.input.ref(), kPassword), stun::short_term_match);
  EXPECT_EQ(stun::check_short_term_integrity(d.m, d.input.ref(), "VOkJxbRl1RmTxUk/WvJxBu"), stun::no_match);
  EXPECT_EQ(stun::check_integrity(d.m, d.input.ref(), "realm", "evtj:h6vY", kPassword), stun::short_term_match);

  // The FINGERPRINT is the CRC of everything before it.
  const std::vector<uint8_t> wire = from_hex(kSampleRequest);
  kivo::hash::crc32 crc;
  crc.put(kivo::array_const_ref<uint8_t>(wire.data(), int32_t(wire.size()) - 8));
  EXPECT_EQ(crc.finish() ^ 0x5354554Eu, be32(wire.data() + wire.size() - 4));

  // Our encoder, given the attributes before MESSAGE-INTEGRITY, writes the
  // sample's MESSAGE-INTEGRITY and FINGERPRINT.
  stun::message m = d.m;
  m.attributes.resize(stun::find_attribute(m.attributes.ref(), attr::message_integrity).offset);
  EXPECT_EQ(to_hex(view(encoded(m, true, kPassword))), to_hex(view(wire)));

  uint64_t controlled = 0;
  const stun::attribute_position at = stun::find_attribute(d.m.attributes.ref(), attr::ice_controlled);
  ASSERT_TRUE(stun::get_uint64(d.m.attributes.ref(), at.value_offset(), at.length, controlled));
  EXPECT_EQ(controlled, 0x932FF9B151263B36ull);
}

TEST(StunVectors, SampleResponsesGiveTheirAddresses) {
  const struct {
    const char* hex;
    const char* mapped;
  } cases[] = {
      {kSampleIpv4Response, "192.0.2.1:32853"},
      {kSampleIpv6Response, "[2001:DB8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    decoded d = decode_hex(c.hex);
    ASSERT_TRUE(d.ok) << c.mapped;
    EXPECT_EQ(d.m.message_class, stun::success);
    EXPECT_EQ(stun::check_short_term_integrity(d.m, d.input.ref(), kPassword), stun::short_term_match) << c.mapped;
    const stun::attribute_position at = stun::find_attribute(d.m.attributes.ref(), attr::xor_mapped_address);
    address a;
    a.host = "kept";
    ASSERT_TRUE(stun::get_address(d.m.attributes.ref(), at.value_offset(), at.length, a));
    EXPECT_EQ(s(a.host), "kept") << "readers fill only the IP and the port";
    a.host.clear();
    stun::xor_address(a, d.m.transaction_id);
    EXPECT_EQ(s(a.to_string()), c.mapped);
  }
}

TEST(StunVectors, LongTermRequestIsRebuiltByteForByte) {
  decoded d = decode_hex(kSampleLongTermRequest);
  ASSERT_TRUE(d.ok);
  // The vector's password after SASLprep; we do not normalise passwords.
  const char* realm = "example.org";
  const std::string username = "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9";
  EXPECT_EQ(stun::check_integrity(d.m, d.input.ref(), realm, username.c_str(), "TheMatrIX"), stun::long_term_match);
  EXPECT_EQ(stun::check_integrity(d.m, d.input.ref(), realm, username.c_str(), "TheMatrix"), stun::no_match);

  stun::message m;
  std::memcpy(m.transaction_id.bytes, from_hex("2112a44278ad3433c6ad72c029da412e").data(), 16);
  ASSERT_TRUE(set_text(m.attributes, attr::username, username));
  ASSERT_TRUE(set_text(m.attributes, attr::nonce, "f//499k954d6OL34oL9FSTvy64sA"));
  ASSERT_TRUE(set_text(m.attributes, attr::realm, realm));
  array<uint8_t> out;
  ASSERT_TRUE(stun::encode_long_term(m, out, realm, username.c_str(), "TheMatrIX", false));
  EXPECT_EQ(to_hex(out.ref()), to_hex(view(from_hex(kSampleLongTermRequest))));
}

TEST(StunEncode, LayoutWithAndWithoutIntegrityAndFingerprint) {
  stun::message m;
  std::memcpy(m.transaction_id.id(), "ABCDEFGHIJKL", 12);
  const std::vector<uint8_t> bare = encoded(m, false);
  EXPECT_EQ(to_hex(view(bare)), "000100002112a442" + to_hex(view(from_hex("4142434445464748494a4b4c"))));

  const std::vector<uint8_t> fp = encoded(m, true);
  ASSERT_EQ(fp.size(), 28u);
  EXPECT_EQ(fp[3], 8);
  kivo::hash::crc32 crc;
  crc.put(kivo::array_const_ref<uint8_t>(fp.data(), 20));
  EXPECT_EQ(be32(fp.data() + 24), crc.finish() ^ 0x5354554Eu);

  ASSERT_TRUE(set_text(m.attributes, attr::username, "user"));
  const std::vector<uint8_t> both = encoded(m, true, "pw");
  ASSERT_EQ(both.size(), size_t(20 + 8 + 24 + 8));
  EXPECT_EQ(both[3], 8 + 32) << "final length: attributes + 32";
  // The HMAC covers the header with the length of attributes + 24.
  stun::message back;
  array<uint8_t> input;
  ASSERT_TRUE(stun::decode(back, input, both.data(), int32_t(both.size())));
  EXPECT_EQ(input.size(), 28);
  EXPECT_EQ(input[3], 8 + 24);
  EXPECT_EQ(stun::check_short_term_integrity(back, input.ref(), "pw"), stun::short_term_match);
}

TEST(StunDecode, TypesAndLimits) {
  const struct {
    uint16_t type;
    int32_t klass, method;
  } types[] = {{0x0101, stun::success, stun::binding}, {0x0111, stun::error, stun::binding},
               {0x0017, stun::indication, stun::data}, {0x0003, stun::request, stun::allocate},
               {0x3EEF, stun::request, 0xFFF}, {0x3FFF, stun::error, 0xFFF}};
  for (const auto& t : types) {
    std::vector<uint8_t> b(20, 0);
    b[0] = uint8_t(t.type >> 8);
    b[1] = uint8_t(t.type);
    stun::message m;
    array<uint8_t> input;
    ASSERT_TRUE(stun::decode(m, input, b.data(), 20)) << t.type;
    EXPECT_EQ(m.message_class, t.klass) << t.type;
    EXPECT_EQ(m.method, t.method) << t.type;
    // Every class and method survives the way back.
    EXPECT_EQ(to_hex(view(encoded(m, false))), to_hex(view(b))) << t.type;
  }

  const std::vector<uint8_t> sample = from_hex(kSampleIpv4Response);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } refused[] = {
      {"declared 8, 24 bytes", from_hex("000100082112a442000000000000000000000000 80220004")},
      {"top bit set", [&] { auto b = sample; b[0] |= 0x80; return b; }()},
      {"second top bit set", [&] { auto b = sample; b[0] |= 0x40; return b; }()},
      {"length not a multiple of 4", [&] { auto b = sample; b[3] = 0x3A; return b; }()},
      {"attribute past the area", [&] { auto b = sample; b[22] = 0x10; return b; }()},
      {"nineteen bytes", std::vector<uint8_t>(sample.begin(), sample.begin() + 19)},
  };
  for (const auto& c : refused) {
    decoded d = decode_hex(kSampleRequest);
    ASSERT_TRUE(d.ok);
    const std::string before = d.m.to_text().c_str(), input_before = to_hex(d.input.ref());
    EXPECT_FALSE(stun::decode(d.m, d.input, c.bytes.data(), int32_t(c.bytes.size()))) << c.what;
    EXPECT_EQ(s(d.m.to_text()), before) << c.what << ": the message is unchanged";
    EXPECT_EQ(to_hex(d.input.ref()), input_before) << c.what;
  }
  // Bytes after the declared length are ignored.
  std::vector<uint8_t> longer = sample;
  longer.insert(longer.end(), {1, 2, 3});
  stun::message m;
  array<uint8_t> input;
  EXPECT_TRUE(stun::decode(m, input, longer.data(), int32_t(longer.size())));
}

TEST(StunDecode, OnlyFingerprintSurvivesAfterIntegrity) {
  std::vector<uint8_t> b = from_hex(kSampleIpv4Response);
  // SOFTWARE and an unknown attribute after MESSAGE-INTEGRITY, before and
  // after the FINGERPRINT.
  const std::vector<uint8_t> extra = from_hex("80220004 74657374");
  const std::vector<uint8_t> unknown = from_hex("7777 0001 AA000000");
  b.insert(b.end() - 8, extra.begin(), extra.end());
  b.insert(b.end(), unknown.begin(), unknown.end());
  b[3] = uint8_t(b.size() - 20);
  decoded d;
  ASSERT_TRUE(stun::decode(d.m, d.input, b.data(), int32_t(b.size())));
  EXPECT_EQ(d.m.attributes.size(), 0x3C) << "SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT";
  EXPECT_LT(stun::find_attribute(d.m.attributes.ref(), attr::fingerprint).offset, d.m.attributes.size());
  EXPECT_EQ(stun::find_attribute(d.m.attributes.ref(), 0x7777).offset, d.m.attributes.size());
  EXPECT_EQ(stun::check_short_term_integrity(d.m, d.input.ref(), kPassword), stun::short_term_match);

  decoded none;
  std::vector<uint8_t> header = from_hex("000100002112a442000000000000000000000001");
  ASSERT_TRUE(stun::decode(none.m, none.input, header.data(), 20));
  EXPECT_EQ(to_hex(none.input.ref()), to_hex(view(header)));
  EXPECT_EQ(stun::check_integrity(none.m, none.input.ref(), "r", "u", "p"), stun::no_integrity);
}

TEST(StunDecode, QuickTestRefusesUnknownMethods) {
  for (int method = 0; method <= 14; ++method) {
    std::vector<uint8_t> b(20, 0);
    b[1] = uint8_t(method);  // methods below 16 sit in the low four bits
    const bool expected = method >= 1 && method <= 12 && method != 5;
    EXPECT_EQ(stun::is_stun_message(b.data(), 20), expected) << method;
  }
  const std::vector<uint8_t> sip = from_hex("4f5054494f4e53207369703a6140622053495020");
  EXPECT_FALSE(stun::is_stun_message(sip.data(), int32_t(sip.size())));
  EXPECT_FALSE(stun::is_stun_message(nullptr, 0));
}

TEST(StunAttributes, RewritesKeepPaddingAndNeighbours) {
  array<uint8_t> area;
  ASSERT_TRUE(set_text(area, attr::username, "abcde"));
  EXPECT_EQ(area.size(), 12);
  ASSERT_TRUE(set_uint32(area, attr::priority, 1694498815u));
  ASSERT_TRUE(set_text(area, attr::username, "abcdefgh"));
  EXPECT_EQ(area.size(), 12 + 8) << "the three padding bytes are gone";
  ASSERT_TRUE(set_text(area, attr::username, "ab"));
  EXPECT_EQ(to_hex(area.ref()), "00060002616200000024000464ffffff");
  ASSERT_TRUE(set_text(area, attr::username, ""));
  EXPECT_EQ(area.size(), 4 + 8);
  uint32_t priority = 0;
  const stun::attribute_position p = stun::find_attribute(area.ref(), attr::priority);
  ASSERT_TRUE(stun::get_uint32(area.ref(), p.value_offset(), p.length, priority));
  EXPECT_EQ(priority, 1694498815u);

  // Repeated attributes are added, not replaced.
  address peer = address::from_string("192.0.2.1:32853");
  stun::transaction_id id;
  ASSERT_TRUE(set_attribute(
      area, attr::xor_peer_address,
      [&](array<uint8_t>& a, int32_t at, int32_t old) {
        address x = peer;
        stun::xor_address(x, id);
        return stun::set_address(a, at, old, x);
      },
      true));
  ASSERT_TRUE(set_attribute(
      area, attr::xor_peer_address,
      [&](array<uint8_t>& a, int32_t at, int32_t old) {
        return stun::set_address(a, at, old, address::from_string("[2001:db8::1]:1"));
      },
      true));
  const stun::attribute_position first = stun::find_attribute(area.ref(), attr::xor_peer_address);
  EXPECT_EQ(to_hex(kivo::array_const_ref<uint8_t>(area.data() + first.value_offset(), first.length)), "0001a147e112a643");
  EXPECT_EQ(area.size(), first.offset + 12 + 24) << "the second address follows the first";
}

TEST(StunAttributes, ReadersRefuseWrongLengthsAndKeepTheirOutput) {
  array<uint8_t> area;
  ASSERT_TRUE(set_attribute(area, attr::error_code, [](array<uint8_t>& a, int32_t at, int32_t old) {
    stun::error_code e;
    e.error_class = 4;
    e.number = 87;
    e.reason = "Role Conflict";
    return stun::set_error_code(a, at, old, e);
  }));
  EXPECT_EQ(to_hex(kivo::array_const_ref<uint8_t>(area.data() + 4, 4)), "00000457");
  stun::error_code e;
  ASSERT_TRUE(stun::get_error_code(area.ref(), 4, 17, e));
  EXPECT_EQ(e.error_class * 100 + e.number, 487);
  EXPECT_EQ(s(e.reason), "Role Conflict");

  const uint8_t bytes[20] = {0, 1, 0, 1, 127, 0, 0, 1};
  const kivo::array_const_ref<uint8_t> v(bytes, 20);
  uint32_t u32 = 7;
  uint64_t u64 = 7;
  address a = address::from_string("10.0.0.1:5");
  EXPECT_FALSE(stun::get_uint32(v, 0, 3, u32));
  EXPECT_FALSE(stun::get_uint64(v, 0, 4, u64));
  EXPECT_FALSE(stun::get_address(v, 0, 20, a)) << "family 1 with 20 bytes";
  EXPECT_FALSE(stun::get_address(v, 16, 8, a)) << "past the area";
  EXPECT_FALSE(stun::get_uint32(v, -4, 4, u32));
  EXPECT_FALSE(stun::get_error_code(v, 0, 3, e));
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(u64, 7u);
  EXPECT_EQ(s(a.to_string()), "10.0.0.1:5");
  array<uint8_t> out;
  EXPECT_TRUE(stun::get_bytes(v, 0, 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(stun::get_address(v, 0, 8, a));
  EXPECT_EQ(s(a.to_string()), "127.0.0.1:1");
}

TEST(StunLimits, ValuesAndMessagesBeyondSixteenBitsAreRefused) {
  stun::message m;
  ASSERT_TRUE(set_text(m.attributes, attr::username, "u"));
  const array<uint8_t> before = m.attributes;
  array<uint8_t> big;
  big.resize(65600, 0xAB);
  EXPECT_FALSE(set_attribute(m.attributes, attr::data, [&](array<uint8_t>& a, int32_t at, int32_t old) {
    const array<uint8_t> kept = a;
    const bool ok = stun::set_bytes(a, at, old, big.ref());
    EXPECT_TRUE(a == kept) << "a refused write changes nothing";
    return ok;
  }));
  // The DATA header was added by the locate step; what the writer refused
  // never reached the area.
  EXPECT_EQ(m.attributes.size(), before.size() + 4);

  // A value that fits alone but not with MESSAGE-INTEGRITY and FINGERPRINT.
  m.attributes = before;
  big.resize(65500);
  ASSERT_TRUE(set_attribute(m.attributes, attr::data, [&](array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_bytes(a, at, old, big.ref());
  }));
  array<uint8_t> out;
  out.push_back(0x55);
  EXPECT_FALSE(stun::encode_short_term(m, out, "pw", true));
  EXPECT_FALSE(stun::encode_long_term(m, out, "r", "u", "p", false));
  EXPECT_EQ(out.size(), 1) << "nothing appended";
  EXPECT_TRUE(stun::encode_plain(m, out, false));
  EXPECT_EQ(out.size(), 1 + 20 + m.attributes.size());

  // An area already at the limit takes no further bytes.
  array<uint8_t> area;
  area.resize(65532 - 4);
  EXPECT_FALSE(set_text(area, attr::software, "12345678"));
}

TEST(StunDump, OneLineWithEveryKindOfValue) {
  stun::message m;
  for (int i = 0; i < 12; ++i) m.transaction_id.id()[i] = uint8_t(i + 1);
  ASSERT_TRUE(set_text(m.attributes, attr::username, "a:b"));
  ASSERT_TRUE(set_uint32(m.attributes, attr::priority, 1694498815u));
  ASSERT_TRUE(set_uint64(m.attributes, attr::ice_controlling, 0x0102030405060708ull));
  ASSERT_TRUE(set_text(m.attributes, attr::use_candidate, ""));
  ASSERT_TRUE(set_address(m.attributes, attr::xor_mapped_address, address::from_string("192.0.2.1:32853"), &m.transaction_id));
  ASSERT_TRUE(set_attribute(m.attributes, attr::error_code, [](array<uint8_t>& a, int32_t at, int32_t old) {
    stun::error_code e;
    e.error_class = 4;
    e.number = 1;
    e.reason = "Unauthorized";
    return stun::set_error_code(a, at, old, e);
  }));
  ASSERT_TRUE(set_text(m.attributes, 0x7777, "x"));
  ASSERT_TRUE(set_text(m.attributes, attr::lifetime, "\xAB\xCD"));
  ASSERT_TRUE(set_text(m.attributes, attr::even_port, "\x80"));
  ASSERT_TRUE(set_address(m.attributes, attr::xor_mapped_address_obsolete, address::from_string("10.0.0.1:1")));
  ASSERT_TRUE(set_attribute(m.attributes, attr::requested_transport, [](array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_requested_transport(a, at, old, 17);
  }));
  ASSERT_TRUE(set_attribute(m.attributes, attr::channel_number, [](array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_channel_number(a, at, old, 0x4000);
  }));
  ASSERT_TRUE(set_text(m.attributes, attr::data, "\x01\xFE"));
  EXPECT_EQ(s(m.to_text()),
            "Request Binding; Id: 0102030405060708090A0B0C {username: a:b; ice::priority: 1694498815; "
            "ice::controlling: 72623859790382856; ice::use_candidate: yes; "
            "xor_mapped_address: 225.18.166.67:41287=xor(192.0.2.1:32853); error_info: 401:Unauthorized; ; "
            "lifetime: ABCD; even_port: yes; xor_mapped_address_obsolete: 10.0.0.1:1; requested_transport: 17; "
            "channel_number: 16384; data: 01FE}");
  EXPECT_EQ(s(stun::attributes_to_text(m.attributes.ref())).find("=xor("), std::string::npos);

  stun::transaction_id odd;
  for (int i = 0; i < 16; ++i) odd.bytes[i] = uint8_t(i);
  EXPECT_EQ(s(stun::transaction_id_text(odd)), "000102030405060708090A0B0C0D0E0F");
  EXPECT_EQ(s(stun::message_class_text(7)), "<Invalid Value> 7");
  EXPECT_EQ(s(stun::method_text(5)), "<Uninterpreted Value> 5");
  EXPECT_EQ(s(stun::method_text(stun::create_permission)), "Create Permission");

  decoded d = decode_hex(kSampleIpv4Response);
  EXPECT_EQ(s(d.m.to_text()),
            "Success Binding; Id: B7E7A701BC34D686FA87DFAE {software: test vector; "
            "xor_mapped_address: 225.18.166.67:41287=xor(192.0.2.1:32853); "
            "message_integrity: 2B91F599FD9E90C38C7489F92AF9BA53F06BE7D7; fingerprint: 3229437078}");
}

TEST(StunIds, FreshIdsKeepTheCookieAndComeFromTheGenerator) {
  stun::transaction_id a, b;
  a.generate();
  b.generate();
  EXPECT_TRUE(a.has_magic_cookie());
  EXPECT_NE(a, b);
  stun::transaction_id fixed;
  fixed.generate([](kivo::array_ref<uint8_t> out) {
    for (int32_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xF0 + i);
  });
  EXPECT_EQ(s(stun::transaction_id_text(fixed)), "F0F1F2F3F4F5F6F7F8F9FAFB");
}

}  // namespace
