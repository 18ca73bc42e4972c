#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "../s03/crypto_test_util.h"
#include "kivo_gcm.h"

using namespace crypto_test;
using gcm = kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2>;

namespace {


struct vector_case {
  const char *key, *iv, *plain, *aad, *cipher, *tag;
};

// The standard's published test cases 1-6 (AES-128) and 16-18 (AES-256).
const char* const p_full =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const p_60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* const aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* const iv60 =
    "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57a637b39b";
const char* const k128 = "feffe9928665731c6d6a8f9467308308";
const char* const k256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";

const vector_case nist[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {k128, "cafebabefacedbaddecaf888", p_full, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {k128, "cafebabefacedbaddecaf888", p_60, aad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {k128, "cafebabefacedbad", p_60, aad,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {k128, iv60, p_60, aad,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417034c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
    {k256, "cafebabefacedbaddecaf888", p_60, aad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, PublishedVectorsSealAndOpen) {
  for (const auto& v : nist) {
    SCOPED_TRACE(v.cipher);
    bytes key = from_hex(v.key), iv = from_hex(v.iv), data = from_hex(v.plain), a = from_hex(v.aad);
    gcm g(view(key));
    bytes tag(16);
    kivo::array_const_ref<uint8_t> aads[1] = {view(a)};
    g.seal(view(iv), mview(data), mview(tag), aads, a.empty() ? 0 : 1);
    EXPECT_EQ(to_hex(data), v.cipher);
    EXPECT_EQ(to_hex(tag), v.tag);
    EXPECT_TRUE(g.open(view(iv), mview(data), view(tag), aads, a.empty() ? 0 : 1));
    EXPECT_EQ(to_hex(data), to_hex(from_hex(v.plain)));
  }
}

bytes openssl_seal(const bytes& key, const bytes& iv, const bytes& aad, bytes data, bytes& tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data());
  int n = 0;
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size()));
  bytes out(data.size() + 16);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &n);
  tag.resize(16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  out.resize(data.size());
  return out;
}

TEST(AesGcm, AgreesWithOpenSslOnRandomInputs) {
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n) {
    bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
  };
  for (int round = 0; round < 60; ++round) {
    bytes key = random_bytes(16 + 8 * (round % 3));
    bytes iv = random_bytes(round % 5 == 0 ? 1 + rng() % 40 : 12);
    bytes a = random_bytes(rng() % 40);
    bytes plain = random_bytes(rng() % 300);
    bytes expected_tag;
    bytes expected = openssl_seal(key, iv, a, plain, expected_tag);
    gcm g(view(key));
    bytes data = plain, tag(16);
    kivo::array_const_ref<uint8_t> aads[1] = {view(a)};
    g.seal(view(iv), mview(data), mview(tag), aads, 1);
    ASSERT_EQ(to_hex(data), to_hex(expected));
    ASSERT_EQ(to_hex(tag), to_hex(expected_tag));
  }
}

TEST(AesGcm, OpenRejectsBadTagsWithoutTouchingData) {
  bytes key(16, 1), iv(12, 2), data = text_bytes("attack at dawn, not a byte more"), tag(16);
  gcm g(view(key));
  g.seal(view(iv), mview(data), mview(tag), nullptr, 0);
  const bytes sealed = data;
  // Tag lengths outside 4, 8, 12..16 fail at once, even when the bytes match.
  bytes ten(tag.begin(), tag.begin() + 10);
  EXPECT_FALSE(g.open(view(iv), mview(data), view(ten), nullptr, 0));
  EXPECT_EQ(data, sealed);
  for (size_t i : {size_t(0), size_t(7), size_t(15)}) {
    bytes bad = tag;
    bad[i] ^= 0x01;
    EXPECT_FALSE(g.open(view(iv), mview(data), view(bad), nullptr, 0));
    EXPECT_EQ(data, sealed);
  }
  bytes flipped = data;
  flipped[3] ^= 0x80;
  EXPECT_FALSE(g.open(view(iv), mview(flipped), view(tag), nullptr, 0));
  // A truncated tag of an allowed length checks its leading bytes.
  bytes eight(tag.begin(), tag.begin() + 8);
  EXPECT_TRUE(g.open(view(iv), mview(data), view(eight), nullptr, 0));
  EXPECT_EQ(std::string(data.begin(), data.end()), "attack at dawn, not a byte more");
}

TEST(AesGcm, AdditionalDataListIsOneStream) {
  bytes key(32, 9), iv(12, 3), a = text_bytes("header-one|header-two"), plain = text_bytes("payload");
  bytes d1 = plain, d2 = plain, t1(16), t2(16);
  gcm g(view(key));
  kivo::array_const_ref<uint8_t> whole[1] = {view(a)};
  bytes p1(a.begin(), a.begin() + 7), p2(a.begin() + 7, a.end());
  kivo::array_const_ref<uint8_t> parts[2] = {view(p1), view(p2)};
  g.seal(view(iv), mview(d1), mview(t1), whole, 1);
  g.seal(view(iv), mview(d2), mview(t2), parts, 2);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(d1, d2);
}

}  // namespace
