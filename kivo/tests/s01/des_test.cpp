#include <gtest/gtest.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES calls are the reference here
#include <openssl/des.h>

#include <cstring>
#include <random>
#include <string>

#include "kivo_des.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

void unhex(const char* text, uint8_t* out) {
  for (int i = 0; text[2 * i]; ++i) out[i] = uint8_t(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
}

kivo::des::schedule schedule_of(const uint8_t* key) {
  kivo::des::schedule s;
  kivo::des::key_schedule(s, kivo::bytes_ref(key, 8));
  return s;
}

}  // namespace

// Known answers from the NBS validation set (initial permutation, variable
// key, permutation and S-box tests) and two widely published examples.
TEST(Des, KnownAnswers) {
  struct { const char *key, *plain, *cipher; } cases[] = {
      {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
      {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
      {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"1046913489980131", "0000000000000000", "88D55E54F54C97B4"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "690F5B0D9A26939B"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
  };
  for (const auto& c : cases) {
    uint8_t key[8], block[8], plain[8];
    unhex(c.key, key);
    unhex(c.plain, plain);
    std::memcpy(block, plain, 8);
    const auto s = schedule_of(key);
    kivo::des::encrypt_block(s, block);
    EXPECT_EQ(hex(block, 8), c.cipher) << c.key;
    kivo::des::decrypt_block(s, block);
    EXPECT_EQ(hex(block, 8), c.plain) << c.key;
  }
}

// The schedule layout others rely on: round keys in round order, 6 bytes
// each, most significant bit first (the textbook key's K1 and K16).
TEST(Des, ScheduleLayout) {
  uint8_t key[8];
  unhex("133457799BBCDFF1", key);
  const auto s = schedule_of(key);
  EXPECT_EQ(hex(s.round_keys[0], 6), "1B02EFFC7072");
  EXPECT_EQ(hex(s.round_keys[15], 6), "CB3D8B0E17F5");
  kivo::des::schedule t{};
  kivo::des::set_key(kivo::bytes_ref(key, 8), t);
  EXPECT_EQ(std::memcmp(&s, &t, sizeof s), 0);
}

TEST(Des, ParityBitsAreIgnored) {
  uint8_t key[8];
  unhex("0123456789ABCDEF", key);
  uint8_t flipped[8];
  for (int i = 0; i < 8; ++i) flipped[i] = key[i] ^ 1;
  const auto a = schedule_of(key), b = schedule_of(flipped);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  uint8_t x[8] = {1, 2, 3, 4, 5, 6, 7, 8}, y[8];
  std::memcpy(y, x, 8);
  kivo::des::encrypt_block(a, x);
  kivo::des::encrypt_block(b, y);
  EXPECT_EQ(hex(x, 8), hex(y, 8));
}

// Random keys and blocks against OpenSSL's DES, both directions, and the
// round trip.
TEST(Des, MatchesOpenSsl) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 2000; ++i) {
    uint8_t key[8], block[8], ours[8];
    for (auto& b : key) b = uint8_t(rng());
    for (auto& b : block) b = uint8_t(rng());
    const auto s = schedule_of(key);

    DES_cblock k, in, out;
    std::memcpy(k, key, 8);
    std::memcpy(in, block, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);

    std::memcpy(ours, block, 8);
    kivo::des::encrypt_block(s, ours);
    DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
    ASSERT_EQ(hex(ours, 8), hex(out, 8)) << hex(key, 8) << " " << hex(block, 8);

    std::memcpy(ours, block, 8);
    kivo::des::decrypt_block(s, ours);
    DES_ecb_encrypt(&in, &out, &ks, DES_DECRYPT);
    ASSERT_EQ(hex(ours, 8), hex(out, 8));

    kivo::des::encrypt_block(s, ours);
    ASSERT_EQ(hex(ours, 8), hex(block, 8));
  }
}
