#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_util.h"
#include "kivo_crypto_tdea.h"
#include "kivo_exception.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tdea_test {

using namespace crypto_test;

namespace {

bytes openssl_ede3(const bytes& key, const bytes& block, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(16);
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, block.data(), 8);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(8);
  return out;
}

}  // namespace

TEST(Tdea, RandomKeysMatchOpenSslEde3) {
  random_bytes rnd(61);
  for (int i = 0; i < 200; ++i) {
    bytes key = rnd.make(24), plain = rnd.make(8);
    kivo::tdea enc, dec;
    enc.set_encryption_key(key);
    dec.set_decryption_key(key);
    bytes cipher = plain;
    enc.encrypt_block(cipher);
    ASSERT_EQ(to_hex(cipher), to_hex(openssl_ede3(key, plain, true)));
    bytes back(8);
    dec.decrypt(back, cipher);
    ASSERT_EQ(back, plain);
    ASSERT_EQ(to_hex(cipher), to_hex(openssl_ede3(key, plain, true)));  // input left alone
    dec.decrypt(cipher, cipher);                                         // in place
    ASSERT_EQ(cipher, plain);
  }
}

TEST(Tdea, EqualKeysGiveSingleDes) {
  // FIPS 81 / the classic single-DES example: key 0123456789ABCDEF,
  // "Now is t" enciphers to 3FA40E8A984D4815.
  bytes k = from_hex("0123456789abcdef");
  bytes key = k;
  key.insert(key.end(), k.begin(), k.end());
  key.insert(key.end(), k.begin(), k.end());
  kivo::tdea enc;
  enc.set_encryption_key(key);
  bytes block = text_bytes("Now is t");
  enc.encrypt_block(block);
  EXPECT_EQ(to_hex(block), "3fa40e8a984d4815");
}

// A key shorter than 24 bytes raises and leaves the stages they were.
TEST(Tdea, ShortKeyRaisesAndKeepsStages) {
  random_bytes rnd(62);
  bytes key = rnd.make(24), plain = rnd.make(8);
  const std::string expected = to_hex(openssl_ede3(key, plain, true));
  for (size_t length : {0u, 8u, 16u, 23u}) {
    kivo::tdea enc;
    enc.set_encryption_key(key);
    bytes short_key = rnd.make(length);
    EXPECT_THROW(enc.set_encryption_key(short_key), kivo::general_exception) << length;
    EXPECT_THROW(enc.set_decryption_key(short_key), kivo::general_exception) << length;
    bytes block = plain;
    enc.encrypt_block(block);
    EXPECT_EQ(to_hex(block), expected) << length;
  }
}

}  // namespace tdea_test
