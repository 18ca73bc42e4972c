// The candidate, crypto and fingerprint attribute readers and writers.
#include <gtest/gtest.h>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::s;

namespace {
// 30 bytes of key and salt, "ABCDEFGHIJKLMNOPQRSTUVWXYZ4567".
const char* const key = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3";
std::string line(const sdp::candidate& c) {
  kivo::string out;
  c.append_line(out);
  return s(out);
}
std::string line(const sdp::crypto& c) {
  kivo::string out;
  c.append_line(out);
  return s(out);
}
}  // namespace

TEST(SdpCandidate, AcceptedAndRefused) {
  struct row {
    const char* text;
    bool ok;
  } rows[] = {
      {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host", true},
      {"candidate: 1 1 UDP 2130706431 10.0.1.1 8998 typ host", false},  // empty first part moves "typ"
      {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ", false},        // seven parts
      {"candidate:1 1 UDP 2130706431 10.0.1.1 8998 TYP host", false},
      {"Candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host", false},
      {"candidate", false},
      {"candidate:x y z w v u typ q", true},  // forms are the ICE layer's business
  };
  for (const row& r : rows) {
    sdp::candidate c;
    c.foundation = "kept";
    EXPECT_EQ(r.ok, c.parse(r.text)) << r.text;
    if (!r.ok) {
      EXPECT_EQ("kept", s(c.foundation)) << r.text;
    }
  }
}

TEST(SdpCandidate, RelatedAddressAndExtensions) {
  sdp::candidate a, b;
  ASSERT_TRUE(a.parse("candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998"));
  ASSERT_TRUE(b.parse("candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx rport 8998 generation 0 raddr 10.0.1.1 "
                      "network-id 1 generation 2 Generation 3 dangling"));
  EXPECT_EQ("10.0.1.1", s(b.related_address));
  EXPECT_EQ("8998", s(b.related_port));
  ASSERT_EQ(3, b.extensions.size());
  EXPECT_EQ("generation", s(b.extensions.at(0).name));
  EXPECT_EQ("2", s(b.extensions.at(0).value));  // first place, last value
  EXPECT_EQ("network-id", s(b.extensions.at(1).name));
  EXPECT_EQ("Generation", s(b.extensions.at(2).name));  // names are exact
  EXPECT_EQ("a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998\r\n", line(a));
  EXPECT_EQ("a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998 generation 2 "
            "network-id 1 Generation 3\r\n",
            line(b));
}

TEST(SdpCrypto, ReadingTable) {
  const std::string k = key;
  struct row {
    std::string text;
    bool ok;
    const char* lifetime;
    const char* mki_value;
    const char* mki_length;
  } rows[] = {
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k, true, "", "", ""},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k, true, "", "", ""},
      {"crypto:1  \tAES_CM_128_HMAC_SHA1_80\t\t inline:" + k + "  ", true, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4", true, "2^20", "1", "4"},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|1:4", true, "", "1", "4"},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20", true, "2^20", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|7", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|:4", false, "", "", ""},
      // MKI value and length are digits: "||1" would lose a bar on writing.
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "||||1:4", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|x:4", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^20|1:4x", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:!!!!", false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 INLINE:" + k, false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80", false, "", "", ""},
      {"crypt:1 AES_CM_128_HMAC_SHA1_80 inline:" + k, false, "", "", ""},
      {"crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + " FEC_KEY=inline:", false, "", "", ""},
  };
  for (const row& r : rows) {
    sdp::crypto c;
    c.tag = "kept";
    EXPECT_EQ(r.ok, c.parse(kivo::string(r.text.c_str()))) << r.text;
    if (!r.ok) {
      EXPECT_EQ("kept", s(c.tag)) << r.text;
      continue;
    }
    ASSERT_EQ(1, c.keys.size());
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZ4567", s(c.keys[0].key_salt));
    EXPECT_EQ(r.lifetime, s(c.keys[0].lifetime)) << r.text;
    EXPECT_EQ(r.mki_value, s(c.keys[0].mki_value)) << r.text;
    EXPECT_EQ(r.mki_length, s(c.keys[0].mki_length)) << r.text;
  }
}

TEST(SdpCrypto, SessionParametersAndWriting) {
  sdp::crypto c;
  const std::string text = std::string("crypto:7 AES_256_CM_HMAC_SHA1_32 inline:") + key + "|2^31;inline:" + key +
                           "|5:2 WSH=64 UNENCRYPTED_SRTP KDR=1 kdr=2 FEC_ORDER=SRTP_FEC FEC_KEY=inline:" + key +
                           " unencrypted_srtcp KDR=3";
  ASSERT_TRUE(c.parse(kivo::string(text.c_str())));
  EXPECT_EQ(2, c.keys.size());
  EXPECT_EQ("3", s(c.kdr));
  EXPECT_EQ("64", s(c.wsh));
  EXPECT_EQ("SRTP_FEC", s(c.fec_order));
  EXPECT_EQ(1, c.fec_keys.size());
  ASSERT_EQ(3, c.session_params.size());
  EXPECT_TRUE(c.unencrypted_srtp());
  EXPECT_FALSE(c.unencrypted_srtcp());  // the token is case-sensitive
  EXPECT_FALSE(c.unauthenticated_srtp());
  EXPECT_EQ(std::string("a=crypto:7 AES_256_CM_HMAC_SHA1_32 inline:") + key + "|2^31;inline:" + key +
                "|5:2 KDR=3 WSH=64 FEC_ORDER=SRTP_FEC FEC_KEY=inline:" + key +
                " UNENCRYPTED_SRTP kdr=2 unencrypted_srtcp\r\n",
            line(c));
  sdp::crypto again;
  ASSERT_TRUE(again.parse(kivo::string(line(c).substr(2, line(c).size() - 4).c_str())));
  EXPECT_TRUE(again == c);
}

TEST(SdpCrypto, KeyListKeepsTheEntriesBeforeAFailure) {
  kivo::array<sdp::key_param> keys;
  EXPECT_FALSE(sdp::key_param::parse_list(keys, kivo::string_ref((std::string("inline:") + key + "; inline:" + key + ";bad").c_str())));
  EXPECT_EQ(2, keys.size());
}

TEST(SdpFingerprint, ReadingAndWriting) {
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("a") + char('0' + i % 10);
  struct row {
    std::string text;
    bool ok;
    std::string value;
  } rows[] = {
      {"sha-256 " + pairs, true, ""},
      {"sha-256 a0-a1-a2", true, "a0a1a2"},
      {"sha-1   0A:1B  ", true, "0A1B"},
      {" sha-1 0A:1B", false, ""},  // the attribute reader skips leading white space, not this one
      {"md5 zz:yy", true, "zzyy"},  // digits are not checked here
      {"sha-256 a0:a1:a", false, ""},
      {"sha-256 a", false, ""},
      {"sha-256", false, ""},
      {" a0:a1", false, ""},
  };
  for (const row& r : rows) {
    sdp::fingerprint f;
    f.hash_function = "kept";
    EXPECT_EQ(r.ok, f.parse(kivo::string_ref(r.text.c_str()))) << r.text;
    if (!r.ok) {
      EXPECT_EQ("kept", s(f.hash_function));
    } else if (!r.value.empty()) {
      EXPECT_EQ(r.value, s(f.value));
    } else {
      EXPECT_EQ(64, f.value.length());
    }
  }
  sdp::fingerprint f;
  ASSERT_TRUE(f.parse("sha-256 0a:bc:de"));
  kivo::string out;
  f.append_text(out);
  EXPECT_EQ("sha-256 0A:BC:DE", s(out));
}

TEST(SdpFingerprint, HashNamesAndDigests) {
  struct row {
    int id;
    const char* name;
  } rows[] = {{2, "md5"}, {4, "sha-1"}, {5, "sha-224"}, {6, "sha-256"}, {7, "sha-384"}, {8, "sha-512"}, {1, ""}, {3, ""}, {0, ""}, {9, ""}};
  for (const row& r : rows) {
    EXPECT_EQ(r.name, s(sdp::hash_name(r.id))) << r.id;
    if (*r.name) {
      sdp::fingerprint f;
      f.hash_function = r.name;
      for (char& c : f.hash_function) c = char(toupper(c));
      EXPECT_EQ(r.id, f.hash_algorithm());
    }
  }
  sdp::fingerprint unknown;
  unknown.hash_function = "sha3-256";
  EXPECT_EQ(0, unknown.hash_algorithm());
  const uint8_t digest[] = {0x0a, 0xff, 0x10};
  const sdp::fingerprint made(6, kivo::array_const_ref<uint8_t>(digest, 3));
  EXPECT_EQ("sha-256", s(made.hash_function));
  EXPECT_EQ("0AFF10", s(made.value));
  EXPECT_FALSE(made.empty());
  EXPECT_TRUE(sdp::fingerprint().empty());
}
