#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "../s03/crypto_test_util.h"
#include "kivo_exception.h"
#include "kivo_pbe.h"

using namespace crypto_test;

namespace {


struct parsed {
  std::string header;
  bytes password_salt, data_salt, payload, tag;
};

parsed split(const kivo::array<uint8_t>& c, size_t password_salt, size_t data_salt) {
  std::string all(c.data(), c.data() + c.size());
  const size_t end = all.find("\n\n") + 2;
  parsed p;
  p.header = all.substr(0, end);
  size_t at = end;
  p.password_salt.assign(c.data() + at, c.data() + at + password_salt);
  at += password_salt;
  p.data_salt.assign(c.data() + at, c.data() + at + data_salt);
  at += data_salt;
  p.payload.assign(c.data() + at, c.data() + c.size() - 16);
  p.tag.assign(c.data() + c.size() - 16, c.data() + c.size());
  return p;
}

// Opens with OpenSSL; returns the plaintext after removing the padding.
bool openssl_open(const bytes& key, const parsed& p, bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(p.data_salt.size()), nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), p.data_salt.data());
  bytes out(p.payload.size());
  int n = 0;
  EVP_DecryptUpdate(ctx, out.data(), &n, p.payload.data(), int(p.payload.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(p.tag.data()));
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  size_t prefix = out.back() == 0 ? 256 : out.back();
  plain.assign(out.begin() + long(prefix), out.end() - 1);
  return true;
}

TEST(Pbe, KeyVariantOpensWithOpenSsl) {
  bytes key(16, 7);
  for (size_t length : {size_t(0), size_t(254), size_t(255), size_t(1000)}) {
    SCOPED_TRACE(length);
    bytes plain(length, 'p');
    kivo::array<uint8_t> out;
    out.push_back(0xEE);  // appended after what is there
    kivo::pbe::parameters params{kivo::pbe::key_parameters{12}};
    ASSERT_TRUE(kivo::pbe::encrypt(out, view(plain), view(key), params));
    EXPECT_EQ(params.tag(), kivo::pbe::parameters::empty);
    ASSERT_EQ(out[0], 0xEE);
    kivo::array<uint8_t> rest;
    rest.append(out.ref().skip(1));
    parsed p = split(rest, 0, 12);
    EXPECT_EQ(p.header, "Version: 1\nCipher: AES_128_GCM\nDataSaltSizeInBytes: 12\nAuthTagSizeInBytes: 16\n\n");
    EXPECT_EQ(p.payload.size(), 256 * ((length + 1) / 256 + 1));
    bytes back;
    ASSERT_TRUE(openssl_open(key, p, back));
    EXPECT_EQ(back, plain);
  }
}

TEST(Pbe, PasswordVariantOpensWithLibArgon2) {
  bytes password = text_bytes("correct horse"), plain = text_bytes("the packet");
  for (int type : {0, 1}) {
    kivo::pbe::password_parameters q{type, 2, 64, 2, 16, 12};
    kivo::pbe::parameters params{q};
    kivo::array<uint8_t> out;
    ASSERT_TRUE(kivo::pbe::encrypt(out, view(plain), view(password), params));
    parsed p = split(out, 16, 12);
    EXPECT_EQ(p.header, std::string("Version: 1\nPbkdf: ") + (type ? "Argon2i" : "Argon2d") +
                            "\nDegreeOfParallelism: 2\nMemorySizeInKBytes: 64\nIterationCount: 2\n"
                            "PasswordSaltSizeInBytes: 16\nCipher: AES_128_GCM\nDataSaltSizeInBytes: 12\n"
                            "AuthTagSizeInBytes: 16\n\n");
    bytes key(16);
    const int rc = (type ? argon2i_hash_raw : argon2d_hash_raw)(2, 64, 2, password.data(), password.size(),
                                                               p.password_salt.data(), p.password_salt.size(),
                                                               key.data(), key.size());
    ASSERT_EQ(rc, ARGON2_OK);
    bytes back;
    ASSERT_TRUE(openssl_open(key, p, back));
    EXPECT_EQ(back, plain);
  }
}

TEST(Pbe, RefusedParametersAppendNothing) {
  bytes key15(15, 1), password = text_bytes("pw");
  kivo::array<uint8_t> out;
  kivo::pbe::parameters a{kivo::pbe::key_parameters{12}};
  EXPECT_FALSE(kivo::pbe::encrypt(out, {}, view(key15), a));
  kivo::pbe::parameters b{kivo::pbe::key_parameters{11}};
  EXPECT_FALSE(kivo::pbe::encrypt(out, {}, view(bytes(16, 1)), b));
  kivo::pbe::parameters c{kivo::pbe::password_parameters{0, 1, 7, 1, 8, 12}};
  EXPECT_FALSE(kivo::pbe::encrypt(out, {}, view(password), c));
  kivo::pbe::parameters empty;
  EXPECT_FALSE(kivo::pbe::encrypt(out, {}, view(password), empty));
  EXPECT_EQ(out.size(), 0);
  kivo::pbe::parameters d{kivo::pbe::password_parameters{0, 1, 8, 1, 8, 12}};
  EXPECT_TRUE(kivo::pbe::encrypt(out, {}, view(password), d));
}

TEST(Pbe, ContainerBeyondTheArrayLimitRaisesAndLeavesTheOutput) {
  // Salts near 2 GiB: the container cannot fit a 32-bit array.
  kivo::array<uint8_t> out;
  out.push_back(7);
  kivo::pbe::parameters p{kivo::pbe::key_parameters{0x7FFFFF00}};
  EXPECT_THROW(kivo::pbe::encrypt(out, {}, view(bytes(16, 1)), p), kivo::exception);
  ASSERT_EQ(out.size(), 1);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(p.tag(), kivo::pbe::parameters::empty);
}

TEST(Pbe, TwoContainersOfOneInputDiffer) {
  bytes key(16, 3), plain = text_bytes("same");
  kivo::array<uint8_t> x, y;
  kivo::pbe::parameters a{kivo::pbe::key_parameters{12}}, b{kivo::pbe::key_parameters{12}};
  ASSERT_TRUE(kivo::pbe::encrypt(x, view(plain), view(key), a));
  ASSERT_TRUE(kivo::pbe::encrypt(y, view(plain), view(key), b));
  parsed px = split(x, 0, 12), py = split(y, 0, 12);
  EXPECT_NE(px.data_salt, py.data_salt);
  EXPECT_NE(px.payload, py.payload);
  EXPECT_NE(px.tag, py.tag);
}

}  // namespace
