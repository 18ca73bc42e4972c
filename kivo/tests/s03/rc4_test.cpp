#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "crypto_test_util.h"
#include "kivo_crypto_rc4.h"
#include "kivo_exception.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace rc4_test {

using namespace crypto_test;

// RFC 6229 keystreams of the two 128-bit keys at offsets 0, 16, 240, 256 and 4096.
TEST(Rc4, Rfc6229Keystreams128) {
  struct {
    const char* key;
    std::vector<std::pair<size_t, const char*>> stream;
  } cases[] = {
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},
        {256, "d39d566bc6bce30107681515 49f3873f"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
      {"ebb46227c6cc8b37641910833222772a",
       {{0, "720c94b63edf44e131d950ca211a5a30"},
        {16, "c366fdeacf9ca80436be7c358424d20b"},
        {240, "b3394a40aabf75cba42282ef25a0059f"},
        {256, "4847d81da4942dbc249defc48c922b9f"},
        {4096, "5bbeb4787d59e5373fdbea6c6f75c29b"}}},
  };
  for (const auto& c : cases) {
    bytes key = from_hex(c.key);
    kivo::rc4 cipher;
    cipher.set_key(key);
    bytes stream(4112, 0);
    cipher.process(stream);
    for (const auto& [offset, expected] : c.stream)
      EXPECT_EQ(to_hex(stream.data() + offset, 16), to_hex(from_hex(expected))) << c.key << " @" << offset;
  }
}

TEST(Rc4, StateCarriesOverBetweenCalls) {
  bytes key = from_hex("0102030405060708090a0b0c0d0e0f10");
  random_bytes rnd(41);
  bytes plain = rnd.make(100);
  kivo::rc4 whole, pieces;
  whole.set_key(key);
  pieces.set_key(key);
  bytes a = plain, b = plain;
  whole.process(a);
  pieces.process(kivo::array_ref<uint8_t>(b.data(), 1));
  pieces.process(kivo::array_ref<uint8_t>(b.data() + 1, 49));
  pieces.process(kivo::array_ref<uint8_t>(b.data() + 50, 50));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, plain);
  // The same operation deciphers.
  kivo::rc4 back;
  back.set_key(key);
  back.process(a);
  EXPECT_EQ(a, plain);
}

// Keys of every length 1 to 256 (the key is reused modulo its length while the
// permutation is mixed), random data in random pieces, against OpenSSL's RC4.
TEST(Rc4, EveryKeyLengthMatchesOpenSsl) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!cipher) {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (fallback) OSSL_PROVIDER_unload(fallback);
    FAIL() << "RC4 is not available from OpenSSL (legacy provider " << (legacy ? "loaded" : "not loaded") << ")";
  }
  random_bytes rnd(42);
  for (int key_length = 1; key_length <= 256; ++key_length) {
    bytes key = rnd.make(size_t(key_length)), plain = rnd.make(rnd.below(1001));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, key_length), 1);
    ASSERT_EQ(EVP_CipherInit_ex2(ctx, nullptr, key.data(), nullptr, 1, nullptr), 1);
    bytes theirs(plain.size() + 16);
    int n = 0;
    ASSERT_EQ(EVP_CipherUpdate(ctx, theirs.data(), &n, plain.data(), int(plain.size())), 1);
    theirs.resize(size_t(n));
    EVP_CIPHER_CTX_free(ctx);

    kivo::rc4 ours;
    ours.set_key(key);
    bytes data = plain;
    size_t at = 0;
    while (at < data.size()) {
      size_t piece = rnd.below(uint32_t(data.size() - at + 1));
      ours.process(kivo::array_ref<uint8_t>(data.data() + at, int32_t(piece)));
      at += piece;
    }
    ASSERT_EQ(to_hex(data), to_hex(theirs)) << "key length " << key_length;
  }
  EVP_CIPHER_free(cipher);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (fallback) OSSL_PROVIDER_unload(fallback);
}

// An empty key raises and leaves the running keystream as it was.
TEST(Rc4, EmptyKeyRaisesAndKeepsState) {
  bytes key = from_hex("0102030405060708090a0b0c0d0e0f10");
  kivo::rc4 cipher;
  cipher.set_key(key);
  EXPECT_THROW(cipher.set_key(kivo::bytes_ref()), kivo::general_exception);
  bytes stream(16, 0);
  cipher.process(stream);
  EXPECT_EQ(to_hex(stream), "9ac7cc9a609d1ef7b2932899cde41b97");
}

}  // namespace rc4_test
