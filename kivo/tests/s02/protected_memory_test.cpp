#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <thread>

#include "../s03/crypto_test_util.h"
#include "kivo_exception.h"
#include "kivo_protected_memory.h"

using namespace crypto_test;

namespace {


TEST(ProtectedMemory, NestedUsesAndFreshCounters) {
  const bytes plain = text_bytes("a private key of forty-one bytes, or so!!");
  bytes secret = plain;
  kivo::protected_memory guard;
  EXPECT_EQ(secret, plain);  // a new guard has one user: plain
  guard.protect(mview(secret));
  EXPECT_NE(secret, plain);
  const bytes first_cipher = secret;
  guard.unprotect(mview(secret));
  guard.unprotect(mview(secret));
  EXPECT_EQ(secret, plain);
  guard.protect(mview(secret));
  EXPECT_EQ(secret, plain);  // still one user
  guard.protect(mview(secret));
  EXPECT_NE(secret, plain);
  EXPECT_NE(secret, first_cipher);  // fresh counters each time
  {
    kivo::protected_memory_scope use(guard, mview(secret));
    EXPECT_EQ(secret, plain);
  }
  EXPECT_NE(secret, plain);
}

TEST(ProtectedMemory, GuardsOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        bytes plain(32, uint8_t(t * 50 + round)), data = plain;
        kivo::protected_memory guard;
        guard.protect(mview(data));
        guard.unprotect(mview(data));
        if (data != plain) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

class vector_sink : public kivo::seekable, public kivo::serializer {
 public:
  explicit vector_sink(bytes& out, int32_t limit = 1 << 30) : limit_(limit), out_(&out) {}
  kivo::seekable* as_seekable() override { return this; }
  int32_t write(kivo::array_const_ref<uint8_t> b) override {
    const int32_t n = std::min(b.count(), limit_);
    if (size_t(pos_ + n) > out_->size()) out_->resize(size_t(pos_ + n));
    std::memcpy(out_->data() + pos_, b.data(), size_t(n));
    pos_ += n;
    return n;
  }
  int64_t available() override { return kivo::unknown_length; }
  int64_t seek_from_start(int64_t o) override { return pos_ = o; }
  int64_t seek_from_current(int64_t o) override { return pos_ += o; }
  int64_t seek_from_end(int64_t o) override { return pos_ = int64_t(out_->size()) + o; }
  int32_t limit_;

 private:
  bytes* out_;
  int64_t pos_ = 0;
};

bytes openssl_ctr(const bytes& key, const bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr, key.data(), iv);
  bytes out(data.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(EncryptingStreams, CounterModeWithSeeksAndShortWrites) {
  bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 3);
  bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i ^ 0x5A);
  const kivo::array_const_ref<uint8_t> k(key.data(), 32);

  bytes sealed;
  {
    kivo::encrypting_serializer enc(kivo::serializer2(vector_sink(sealed)), k);
    EXPECT_EQ(enc.write(kivo::array_const_ref<uint8_t>(plain.data(), 333)), 333);
    EXPECT_EQ(enc.write(kivo::array_const_ref<uint8_t>(plain.data() + 333, 667)), 667);
  }
  EXPECT_EQ(sealed, openssl_ctr(key, plain));

  // Deciphering from position 21 after a seek.
  kivo::decrypting_deserializer dec(kivo::deserializer2(kivo::hidden::blob_deserializer<bytes>(sealed)), k);
  ASSERT_NE(dec.as_seekable(), nullptr);
  EXPECT_EQ(dec.seek_from_start(21), 21);
  bytes back(979);
  EXPECT_EQ(dec.read(kivo::array_ref<uint8_t>(back.data(), 979)), 979);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin() + 21));

  // A sink that takes 5 of 10 bytes: offering the other 5 again continues right.
  bytes partial;
  vector_sink limited(partial, 5);
  kivo::encrypting_serializer enc(kivo::serializer2::ref(limited), k);
  EXPECT_EQ(enc.write(kivo::array_const_ref<uint8_t>(plain.data(), 10)), 5);
  limited.limit_ = 1 << 30;
  EXPECT_EQ(enc.write(kivo::array_const_ref<uint8_t>(plain.data() + 5, 5)), 5);
  EXPECT_EQ(partial, bytes(sealed.begin(), sealed.begin() + 10));
}

TEST(EncryptingStreams, RandomKeys) {
  EXPECT_THROW(kivo::make_random_key(20), kivo::general_exception);
  const kivo::random_key a = kivo::make_random_key(24), b = kivo::make_random_key(24);
  EXPECT_EQ(a.size, 24);
  EXPECT_NE(std::memcmp(a.bytes, b.bytes, 24), 0);
}

}  // namespace
