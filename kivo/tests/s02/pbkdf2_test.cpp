#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "../s03/crypto_test_util.h"
#include "kivo_exception.h"
#include "kivo_key_derivation_function_pbkdf2.h"

using namespace crypto_test;

namespace {


bytes openssl_pbkdf2(const bytes& password, const bytes& salt, int iterations, size_t n) {
  bytes out(n);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()), salt.data(), int(salt.size()),
                    iterations, EVP_sha512(), int(n), out.data());
  return out;
}

bytes ours(const bytes& password, const bytes& salt, int iterations, size_t n, size_t piece) {
  kivo::key_derivation::pbkdf2 kdf(view(password), view(salt), iterations);
  bytes out(n);
  for (size_t i = 0; i < n; i += piece)
    kdf.read(kivo::array_ref<uint8_t>(out.data() + i, int32_t(std::min(piece, n - i))));
  return out;
}

TEST(Pbkdf2, MatchesOpenSsl) {
  struct {
    std::string password, salt;
    int iterations;
    size_t n, piece;
  } cases[] = {
      {"password", "salt", 1, 64, 64},
      {"password", "salt", 2, 100, 100},  // T1 then 36 bytes of T2
      {"password", "salt", 1000, 64, 32},
      {"", "", 3, 130, 7},                // empty password and salt
      {std::string(200, 'p'), "NaCl-and-more", 5, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    bytes p = text_bytes(c.password), s = text_bytes(c.salt);
    EXPECT_EQ(to_hex(ours(p, s, c.iterations, c.n, c.piece)), to_hex(openssl_pbkdf2(p, s, c.iterations, c.n)));
  }
}

TEST(Pbkdf2, OneIterationIsHmacOfSaltAndIndex) {
  bytes p = text_bytes("pw"), s = text_bytes("salty");
  bytes msg = s;
  msg.insert(msg.end(), {0, 0, 0, 1});
  uint8_t mac[64];
  unsigned len = 0;
  HMAC(EVP_sha512(), p.data(), int(p.size()), msg.data(), msg.size(), mac, &len);
  EXPECT_EQ(to_hex(ours(p, s, 1, 64, 64)), to_hex(mac, 64));
}

TEST(Pbkdf2, LongPasswordActsAsItsDigest) {
  bytes p(300, 0x41), s = text_bytes("s");
  uint8_t digest[64];
  unsigned len = 0;
  EVP_Digest(p.data(), p.size(), digest, &len, EVP_sha512(), nullptr);
  EXPECT_EQ(ours(p, s, 4, 64, 64), ours(bytes(digest, digest + 64), s, 4, 64, 64));
}

TEST(Pbkdf2, NonPositiveIterationCountRaises) {
  bytes p = text_bytes("pw");
  for (int count : {0, -1}) {
    try {
      kivo::key_derivation::pbkdf2 kdf(view(p), view(p), count);
      FAIL() << "no exception";
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(std::string(e.message_view().data(), size_t(e.message_view().count())), "_iteration_count <= 0");
    }
  }
}

}  // namespace
