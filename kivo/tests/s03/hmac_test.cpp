#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto_test_util.h"
#include "kivo_hash_hmac.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace hmac_test {

using namespace crypto_test;
namespace h = kivo::hash;

namespace {

template <class M>
std::string mac_hex(const bytes& key, const bytes& message) {
  M mac(key);
  auto d = mac.put(message).finish();
  return to_hex(d.data(), size_t(d.size()));
}

struct vector_case {
  bytes key, message;
  std::string md5, sha1, sha256, sha384, sha512;  // empty: not published for this case
};

bytes repeat(uint8_t b, size_t n) { return bytes(n, b); }
bytes counting(uint8_t first, size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

}  // namespace

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2) test cases; an expected value
// shorter than the MAC is a published prefix of it.
TEST(Hmac, PublishedVectors) {
  std::vector<vector_case> cases = {
      {repeat(0x0b, 16), text_bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", "", "", "", ""},
      {repeat(0x0b, 20), text_bytes("Hi There"), "", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {text_bytes("Jefe"), text_bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6", "", "", "", ""},
      {repeat(0xaa, 20), repeat(0xdd, 50), "", "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {counting(1, 25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79", "4c9007f4026250c6bc8414f9bf50c86c2d7235da",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
       "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
      // The truncation cases publish a prefix of the MAC only.
      {repeat(0x0c, 16), text_bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c", "", "", "", ""},
      {repeat(0x0c, 20), text_bytes("Test With Truncation"), "", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04",
       "a3b6167473100ee06e0c796c2955552b", "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
      {repeat(0xaa, 80), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112", "", "", ""},
      {repeat(0xaa, 80), text_bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", "", "", ""},
      {repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"), "", "",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {repeat(0xaa, 131),
       text_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
                  "be hashed before being used by the HMAC algorithm."),
       "", "", "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    if (!c.md5.empty()) {
      EXPECT_EQ(mac_hex<h::hmac_md5>(c.key, c.message).substr(0, c.md5.size()), c.md5) << "case " << i;
    }
    if (!c.sha1.empty()) {
      EXPECT_EQ(mac_hex<h::hmac_sha1>(c.key, c.message).substr(0, c.sha1.size()), c.sha1) << "case " << i;
    }
    if (!c.sha256.empty()) {
      EXPECT_EQ(mac_hex<h::hmac_sha256>(c.key, c.message).substr(0, c.sha256.size()), c.sha256) << "case " << i;
    }
    if (!c.sha384.empty()) {
      EXPECT_EQ(mac_hex<h::hmac_sha384>(c.key, c.message).substr(0, c.sha384.size()), c.sha384) << "case " << i;
    }
    if (!c.sha512.empty()) {
      EXPECT_EQ(mac_hex<h::hmac_sha512>(c.key, c.message).substr(0, c.sha512.size()), c.sha512) << "case " << i;
    }
  }
}

// Keys around the block size (empty, B, B + 1 ...), messages of random
// lengths in pieces, one object reused for consecutive messages.
template <class M>
void check_against_openssl(const EVP_MD* md, uint32_t seed) {
  random_bytes rnd(seed);
  const size_t block = size_t(M::block_bytes);
  for (size_t key_length : {size_t(0), size_t(1), block - 1, block, block + 1, 3 * block}) {
    bytes key = rnd.make(key_length);
    M reused(key);
    for (int round = 0; round < 40; ++round) {
      bytes message = rnd.make(rnd.below(1001));
      size_t at = 0;
      while (at < message.size()) {
        size_t piece = rnd.below(uint32_t(message.size() - at + 1));
        reused.put(kivo::bytes_ref(message.data() + at, int32_t(piece)));
        at += piece;
      }
      auto ours = reused.finish();
      unsigned char theirs[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      HMAC(md, key.data(), int(key.size()), message.data(), message.size(), theirs, &n);
      ASSERT_EQ(to_hex(ours.data(), size_t(ours.size())), to_hex(theirs, n))
          << "key " << key_length << " message " << message.size();
    }
  }
}

TEST(Hmac, ReusedObjectMatchesOpenSsl) {
  check_against_openssl<h::hmac_md5>(EVP_md5(), 51);
  check_against_openssl<h::hmac_sha1>(EVP_sha1(), 52);
  check_against_openssl<h::hmac_sha256>(EVP_sha256(), 53);
  check_against_openssl<h::hmac_sha384>(EVP_sha384(), 54);
  check_against_openssl<h::hmac_sha512>(EVP_sha512(), 55);
}

TEST(Hmac, EmptyMessageAndConstantTimeComparison) {
  bytes key = text_bytes("key");
  h::hmac_sha256 mac(key);
  auto empty = mac.finish();
  EXPECT_EQ(to_hex(empty.data(), 32), "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0");
  auto again = mac.finish();
  EXPECT_TRUE(empty == again);
  again[31] ^= 1;
  EXPECT_FALSE(empty == again);
  EXPECT_FALSE(kivo::constant_time_equal(kivo::bytes_ref(empty.data(), 10), kivo::bytes_ref(again.data(), 32)));
  EXPECT_TRUE(kivo::constant_time_equal(kivo::bytes_ref(empty.data(), 10), kivo::bytes_ref(again.data(), 10)));
}

}  // namespace hmac_test
