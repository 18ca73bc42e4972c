// The hardware paths (AES-NI, PCLMULQDQ, SHA-NI) against the portable code on
// random inputs: same keys, same data, byte for byte the same results.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "crypto_test_util.h"
#include "kivo_cpu_features.h"
#include "kivo_crypto_aes.h"
#include "kivo_crypto_hw.h"
#include "kivo_gcm.h"
#include "kivo_ghash.h"
#include "kivo_hash_sha.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace crypto_hw_paths_test {

using namespace crypto_test;
using crypto_test_views::mview;
using crypto_test_views::view;

namespace {

using hw_gcm = kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2>;

// Runs f once on the portable path and once on the hardware path.
template <class F>
auto portable_and_hardware(F f) {
  kivo::cpu::force_portable(true);
  auto portable = f();
  kivo::cpu::force_portable(false);
  auto hardware = f();
  return std::make_pair(portable, hardware);
}

void require_cpu(uint32_t features) {
  if ((kivo::cpu::detected() & features) != features) GTEST_SKIP() << "this CPU lacks the instructions";
}

bytes random_block(std::mt19937& rng, size_t n) {
  bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}


TEST(CryptoHwPaths, SwitchForcesThePortablePath) {
  kivo::cpu::force_portable(true);
  EXPECT_TRUE(kivo::cpu::portable_forced());
  EXPECT_FALSE(kivo::cpu::usable(kivo::cpu::aes));
  EXPECT_FALSE(kivo::cpu::usable(kivo::cpu::sha));
  kivo::cpu::force_portable(false);
  EXPECT_FALSE(kivo::cpu::portable_forced());
  EXPECT_EQ(kivo::cpu::usable(kivo::cpu::aes), (kivo::cpu::detected() & kivo::cpu::aes) != 0);
}

TEST(CryptoHwPaths, AesBlocksMatchPortable) {
  require_cpu(kivo::cpu::aes | kivo::cpu::sse41);
  std::mt19937 rng(2027);
  for (int trial = 0; trial < 300; ++trial) {
    const int key_length = 16 + 8 * (trial % 3);
    const bytes key = random_block(rng, size_t(key_length));
    const int count = 1 + int(rng() % 21);  // across the 8-, 2- and 1-block steps
    const bytes data = random_block(rng, 16 * size_t(count));
    SCOPED_TRACE(testing::Message() << "key " << key_length << " blocks " << count);
    for (bool encrypt : {true, false}) {
      auto [portable, hardware] = portable_and_hardware([&] {
        kivo::aes_optimized2 aes;
        if (encrypt)
          aes.set_encryption_key(view(key));
        else
          aes.set_decryption_key(view(key));
        bytes many = data, single = data;
        if (encrypt)
          aes.encrypt_blocks(many.data(), count);
        else
          aes.decrypt_blocks(many.data(), count);
        for (int b = 0; b < count; ++b) {
          if (encrypt)
            aes.encrypt_block(single.data() + 16 * b);
          else
            aes.decrypt_block(single.data() + 16 * b);
        }
        EXPECT_EQ(many, single);
        return many;
      });
      EXPECT_EQ(to_hex(portable), to_hex(hardware)) << (encrypt ? "encrypt" : "decrypt");
    }
  }
}

TEST(CryptoHwPaths, UnkeyedAesStillBlanksOnBothPaths) {
  auto [portable, hardware] = portable_and_hardware([] {
    kivo::aes_optimized2 aes;
    bytes data(48, 0xAB);
    aes.encrypt_blocks(data.data(), 3);
    return data;
  });
  EXPECT_EQ(portable, bytes(48, 0));
  EXPECT_EQ(hardware, bytes(48, 0));
}

TEST(CryptoHwPaths, GhashMatchesPortable) {
  require_cpu(kivo::cpu::pclmul | kivo::cpu::ssse3 | kivo::cpu::sse41);
  std::mt19937 rng(31);
  for (int trial = 0; trial < 300; ++trial) {
    const bytes h = random_block(rng, 16);
    const bytes aad = random_block(rng, rng() % 80);
    const bytes data = random_block(rng, rng() % 300);
    const size_t piece = 1 + rng() % 70;
    auto [portable, hardware] = portable_and_hardware([&] {
      kivo::hash::ghash g;
      g.init(h.data());
      for (size_t i = 0; i < aad.size(); i += piece)
        g.update({aad.data() + i, int32_t(std::min(piece, aad.size() - i))});
      g.close_aad();
      for (size_t i = 0; i < data.size(); i += piece)
        g.update({data.data() + i, int32_t(std::min(piece, data.size() - i))});
      bytes out(16);
      g.finish(out.data());
      return out;
    });
    EXPECT_EQ(to_hex(portable), to_hex(hardware)) << "trial " << trial;
  }
}

TEST(CryptoHwPaths, GcmMatchesPortable) {
  require_cpu(kivo::cpu::aes | kivo::cpu::pclmul | kivo::cpu::ssse3 | kivo::cpu::sse41);
  std::mt19937 rng(77);
  for (int trial = 0; trial < 200; ++trial) {
    const bytes key = random_block(rng, 16 + 8 * (rng() % 3));
    // Mostly 12-byte nonces; others go through GHASH. A counter near its
    // 32-bit wrap is made by the random nonce only rarely, so force one.
    const bytes iv = random_block(rng, trial % 4 == 0 ? 1 + rng() % 40 : 12);
    const bytes aad = random_block(rng, rng() % 40);
    const bytes plain = random_block(rng, rng() % 600);
    auto [portable, hardware] = portable_and_hardware([&] {
      hw_gcm g(view(key));
      bytes data = plain, tag(16);
      kivo::array_const_ref<uint8_t> a = view(aad);
      g.seal(view(iv), mview(data), mview(tag), &a, 1);
      bytes opened = data;
      EXPECT_TRUE(g.open(view(iv), mview(opened), view(tag), &a, 1));
      EXPECT_EQ(opened, plain);
      data.insert(data.end(), tag.begin(), tag.end());
      return data;
    });
    EXPECT_EQ(to_hex(portable), to_hex(hardware)) << "trial " << trial;
  }
}

// The counter-mode helper that GCM uses on the hardware path, against key
// stream made block by block with the portable cipher, across the wrap of
// the counter's last word (the first 12 bytes never change).
TEST(CryptoHwPaths, CounterModeWrapsInItsLastWord) {
  require_cpu(kivo::cpu::aes | kivo::cpu::sse41);
  std::mt19937 rng(99);
  const bytes key = random_block(rng, 32);
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(view(key));
  for (uint32_t start : {0xFFFFFFF0u, 0xFFFFFFFEu, 0x7FFFFFFFu})
    for (bool increment_first : {true, false})
      for (size_t length : {size_t(0), size_t(5), size_t(16 * 8), size_t(16 * 40 + 5)}) {
        SCOPED_TRACE(testing::Message() << std::hex << start << " " << increment_first << " " << std::dec << length);
        const bytes plain = random_block(rng, length);
        bytes counter = random_block(rng, 16);
        auto set_low = [](bytes& c, uint32_t v) {
          for (int i = 0; i < 4; ++i) c[size_t(15 - i)] = uint8_t(v >> (8 * i));
        };
        set_low(counter, start);
        bytes expected = plain;
        kivo::cpu::force_portable(true);
        uint32_t low = start;
        for (size_t i = 0; i < length; i += 16) {
          if (increment_first) ++low;
          bytes block = counter;
          set_low(block, low);
          aes.encrypt_block(block.data());
          if (!increment_first) ++low;
          for (size_t j = 0; j < 16 && i + j < length; ++j) expected[i + j] ^= block[j];
        }
        kivo::cpu::force_portable(false);
        bytes expected_counter = counter;
        set_low(expected_counter, low);

        bytes data = plain;
        kivo::hidden::hw::aes_ctr32_xor(aes.round_key_words(), aes.rounds(), counter.data(), increment_first,
                                        data.data(), data.size());
        EXPECT_EQ(to_hex(data), to_hex(expected));
        EXPECT_EQ(to_hex(counter), to_hex(expected_counter));
      }
}

template <class Computer>
void expect_hash_paths_agree(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    const bytes data = random_block(rng, rng() % 700);
    const size_t piece = 1 + rng() % 200;
    auto [portable, hardware] = portable_and_hardware([&] {
      Computer c;
      for (size_t i = 0; i < data.size(); i += piece)
        c.put({data.data() + i, int32_t(std::min(piece, data.size() - i))});
      auto d = c.finish();
      return to_hex(d.bytes, sizeof(d.bytes));
    });
    EXPECT_EQ(portable, hardware) << "length " << data.size() << " piece " << piece;
  }
}

TEST(CryptoHwPaths, Sha1AndSha256MatchPortable) {
  require_cpu(kivo::cpu::sha | kivo::cpu::ssse3 | kivo::cpu::sse41);
  expect_hash_paths_agree<kivo::hash::sha1::computer_optimized>(5);
  expect_hash_paths_agree<kivo::hash::sha224::computer_optimized>(6);
  expect_hash_paths_agree<kivo::hash::sha256::computer_optimized>(7);
}

}  // namespace

}  // namespace crypto_hw_paths_test
