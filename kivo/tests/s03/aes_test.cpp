#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "crypto_test_util.h"
#include "kivo_cpu_features.h"
#include "kivo_crypto_aes.h"
#include "kivo_exception.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace aes_test {

using namespace crypto_test;

namespace {

bytes openssl_ecb(const bytes& key, const bytes& block, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(32);
  int n = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

}  // namespace

TEST(Aes, Fips197AppendixC) {
  struct {
    const char* key;
    const char* cipher_text;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const auto& c : cases) {
    bytes key = from_hex(c.key), block = from_hex("00112233445566778899aabbccddeeff");
    kivo::aes_optimized2 enc, dec;
    enc.set_encryption_key(key);
    dec.set_decryption_key(key);
    EXPECT_EQ(enc.rounds(), int32_t(key.size() / 4 + 6));
    enc.encrypt_block(block);
    EXPECT_EQ(to_hex(block), c.cipher_text) << c.key;
    dec.decrypt_block(block);
    EXPECT_EQ(to_hex(block), "00112233445566778899aabbccddeeff") << c.key;
  }
}

TEST(Aes, EncryptionScheduleSlotOrder) {
  // FIPS 197 Appendix A.1: round key 0 is the key, round key 10 ends with b6630ca6.
  bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  kivo::aes_optimized2 enc;
  enc.set_encryption_key(key);
  const uint32_t* w = enc.round_key_words();
  EXPECT_EQ(w[40], 0x2B7E1516u);
  EXPECT_EQ(w[43], 0x09CF4F3Cu);
  EXPECT_EQ(w[0], 0xD014F9A8u);
  EXPECT_EQ(w[3], 0xB6630CA6u);
  for (int i = 44; i < 60; ++i) EXPECT_EQ(w[i], 0u) << "slot word " << i;
  EXPECT_EQ(enc.key_words(), 4);
}

TEST(Aes, EncryptCopiesUnlessInPlace) {
  bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  kivo::aes_optimized2 enc, dec;
  enc.set_encryption_key(key);
  dec.set_decryption_key(key);
  bytes input = from_hex("00112233445566778899aabbccddeeff"), output(16);
  enc.encrypt(output, input);
  EXPECT_EQ(to_hex(input), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(to_hex(output), "69c4e0d86a7b0430d8cdb78070b4c55a");
  enc.encrypt(input, input);
  EXPECT_EQ(input, output);
  bytes back(16);
  dec.decrypt(back, output);
  EXPECT_EQ(to_hex(back), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(to_hex(output), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(Aes, DestructorWipesWholeObject) {
  alignas(kivo::aes_optimized2) unsigned char storage[sizeof(kivo::aes_optimized2)];
  auto* aes = new (storage) kivo::aes_optimized2;
  bytes key(32, 0xA5);
  aes->set_decryption_key(key);
  ASSERT_EQ(sizeof(kivo::aes_optimized2), 62 * sizeof(uint32_t));
  aes->~aes_optimized2();
  for (unsigned char b : storage) ASSERT_EQ(b, 0);
}

TEST(Aes, RandomKeysAndBlocksMatchOpenSsl) {
  random_bytes rnd(31);
  for (size_t key_length : {16u, 24u, 32u}) {
    for (int i = 0; i < 200; ++i) {
      bytes key = rnd.make(key_length), block = rnd.make(16);
      kivo::aes_optimized2 enc, dec;
      enc.set_encryption_key(key);
      dec.set_decryption_key(key);
      bytes ours = block;
      enc.encrypt_block(ours);
      ASSERT_EQ(to_hex(ours), to_hex(openssl_ecb(key, block, true)));
      bytes theirs = block;
      dec.decrypt_block(theirs);
      ASSERT_EQ(to_hex(theirs), to_hex(openssl_ecb(key, block, false)));
    }
  }
}

// Several blocks at once equal the blocks one at a time, for odd and even
// counts (the blocks are worked on in pairs) and every key size.
TEST(Aes, BlocksSideBySideMatchSingleBlocks) {
  random_bytes rnd(32);
  for (size_t key_length : {16u, 24u, 32u}) {
    bytes key = rnd.make(key_length);
    kivo::aes_optimized2 enc, dec;
    enc.set_encryption_key(key);
    dec.set_decryption_key(key);
    for (int32_t count = 0; count <= 9; ++count) {
      bytes plain = rnd.make(16 * size_t(count) + 16), expected = plain;  // one guard block after the blocks
      for (int32_t b = 0; b < count; ++b) enc.encrypt_block(expected.data() + 16 * b);
      bytes data = plain;
      enc.encrypt_blocks(data.data(), count);
      ASSERT_EQ(to_hex(data), to_hex(expected)) << key_length << " x" << count;
      if (count > 0) ASSERT_EQ(to_hex(bytes(data.begin(), data.begin() + 16)), to_hex(openssl_ecb(key, plain, true)));
      dec.decrypt_blocks(data.data(), count);
      ASSERT_EQ(to_hex(data), to_hex(plain)) << key_length << " x" << count;
    }
  }
}

bytes openssl_ctr(const bytes& key, const bytes& iv, const bytes& data) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(data.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

// Counter mode against OpenSSL's, on the portable and the hardware path: the
// counter is one 128-bit number, so its carry crosses the 32- and 64-bit
// word borders and wraps at the top; whole blocks split over two calls give
// the same stream, and the counter is left at the next block.
TEST(Aes, CounterModeMatchesOpenSslAcrossCarries) {
  random_bytes rnd(33);
  const char* starts[] = {"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "000102030405060708090a0bfffffffd",
                          "0001020304050607fffffffffffffffe", "fffffffffffffffffffffffffffffffe",
                          "00000000000000000000000000000000"};
  for (bool portable : {true, false}) {
    kivo::cpu::force_portable(portable);
    for (size_t key_length : {16u, 24u, 32u})
      for (const char* start : starts)
        for (size_t length : {size_t(0), size_t(7), size_t(16), size_t(16 * 8 + 3), size_t(16 * 21)}) {
          SCOPED_TRACE(testing::Message() << (portable ? "portable " : "hardware ") << key_length << " " << start
                                          << " " << length);
          const bytes key = rnd.make(key_length), plain = rnd.make(length), iv = from_hex(start);
          kivo::aes_optimized2 aes;
          aes.set_encryption_key(key);
          bytes data = plain, counter = iv;
          aes.counter_mode_xor(counter.data(), data.data(), data.size());
          EXPECT_EQ(to_hex(data), to_hex(openssl_ctr(key, iv, plain)));
          // The counter moved on by one per block begun.
          bytes next = iv;
          for (size_t b = 0; b < (length + 15) / 16; ++b)
            for (int k = 15; k >= 0; --k)
              if (++next[size_t(k)] != 0) break;
          EXPECT_EQ(to_hex(counter), to_hex(next));
          // Whole blocks in two calls continue the one stream.
          const size_t first = length / 16 / 2 * 16;
          bytes split = plain, c2 = iv;
          aes.counter_mode_xor(c2.data(), split.data(), first);
          aes.counter_mode_xor(c2.data(), split.data() + first, length - first);
          EXPECT_EQ(to_hex(split), to_hex(data));
        }
  }
  kivo::cpu::force_portable(false);
}

// A key of another length raises and leaves the schedule it had, so a caller
// that catches cannot go on with a half-made one.
TEST(Aes, KeyOfWrongLengthRaisesAndKeepsSchedule) {
  bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  for (bool encryption : {true, false}) {
    for (size_t length : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 64u}) {
      kivo::aes_optimized2 aes;
      if (encryption)
        aes.set_encryption_key(key);
      else
        aes.set_decryption_key(key);
      bytes wrong(length, 1);
      if (encryption)
        EXPECT_THROW(aes.set_encryption_key(wrong), kivo::general_exception) << length;
      else
        EXPECT_THROW(aes.set_decryption_key(wrong), kivo::general_exception) << length;
      EXPECT_EQ(aes.rounds(), 10) << length;
      bytes block = from_hex(encryption ? "00112233445566778899aabbccddeeff" : "69c4e0d86a7b0430d8cdb78070b4c55a");
      if (encryption)
        aes.encrypt_block(block);
      else
        aes.decrypt_block(block);
      EXPECT_EQ(to_hex(block), encryption ? "69c4e0d86a7b0430d8cdb78070b4c55a" : "00112233445566778899aabbccddeeff")
          << length;
    }
  }
}

TEST(Aes, UnkeyedOrWipedCipherBlanksInsteadOfRunningAway) {
  uint8_t key[16] = {1, 2, 3};
  kivo::aes_optimized2 never_keyed;
  kivo::aes_optimized2 wiped;
  wiped.set_encryption_key(kivo::array_const_ref<uint8_t>(key, 16));
  wiped.~aes_optimized2();  // explicit wipe, as callers do for schedules on the stack
  for (kivo::aes_optimized2* a : {&never_keyed, &wiped}) {
    uint8_t blocks[48];
    std::memset(blocks, 0x5A, sizeof blocks);
    a->encrypt_block(blocks);
    a->decrypt_blocks(blocks + 16, 2);
    for (uint8_t b : blocks) EXPECT_EQ(b, 0);
  }
  new (&wiped) kivo::aes_optimized2();
}

}  // namespace aes_test
