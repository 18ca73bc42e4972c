#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kivo_hash_computer.h"
#include "kivo_public_key_cryptography_rsa.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace rsa_threads_test {

namespace rsa = kivo::public_key_cryptography::rsa;

// Several threads sign with one key at once: each private number has its own
// guard, the first user deciphers it and the last enciphers it again, so
// every signature comes out right and the key is still usable afterwards.
TEST(RsaThreads, ConcurrentSigningWithOneKey) {
  rsa::private_key key;
  ASSERT_TRUE(rsa::generate_key(key, 768, 65537));
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 13 + 5);
  const kivo::array_const_ref<uint8_t> d(digest, 32);
  const kivo::array<uint8_t> expected = rsa::sign_digest(key, d, kivo::hash::algorithm::sha256);
  ASSERT_EQ(expected.size(), 96);
  constexpr int threads = 4, rounds = 8;
  std::vector<int> good(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        const kivo::array<uint8_t> s = rsa::sign_digest(key, d, kivo::hash::algorithm::sha256);
        good[size_t(t)] += s == expected;
        good[size_t(t)] += rsa::verify_digest(s.ref(), d, key, kivo::hash::algorithm::sha256) ==
                           rsa::verification_result::verified;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(good[size_t(t)], 2 * rounds) << t;
  EXPECT_TRUE(rsa::sign_digest(key, d, kivo::hash::algorithm::sha256) == expected);
}

}  // namespace rsa_threads_test
