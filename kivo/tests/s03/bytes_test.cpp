#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "kivo_bytes.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace bytes_test {

using crypto_test::from_hex;
using crypto_test::to_hex;
namespace kb = kivo::bytes;

TEST(ByteOrder, LoadsByWidth) {
  auto b = from_hex("0102030405060708090a");
  EXPECT_EQ(kb::load_be(b, 1, 3), 0x020304u);
  EXPECT_EQ(kb::load_be(b, 0, 4), 0x01020304u);
  EXPECT_EQ(kb::load_be(b, 9, 1), 0x0Au);
  EXPECT_EQ(kb::load_be(b, 0, 5), 0u);
  EXPECT_EQ(kb::load_be(b, 0, 0), 0u);
  EXPECT_EQ(kb::load_le64(b, 1, 8), 0x0908070605040302ull);
  EXPECT_EQ(kb::load_le64(b, 2, 3), 0x050403ull);
  EXPECT_EQ(kb::load_le64(b, 0, 9), 0ull);
  // Outside the view: nothing is read.
  EXPECT_EQ(kb::load_be(b, 8, 4), 0u);
  EXPECT_EQ(kb::load_le64(b, -1, 2), 0ull);
}

TEST(ByteOrder, StoresChainAndIgnoreBadWidths) {
  std::vector<uint8_t> b(16, 0xEE);
  kb::store_be(kb::store_be(kb::store_be(kb::store_be(b, 0, 0x00112233, 4), 4, 0x44556677, 4), 8, 0x8899AABB, 4), 12,
               0xCCDDEEFF, 4);
  EXPECT_EQ(to_hex(b), "00112233445566778899aabbccddeeff");
  kb::store_le(b, 0, 0x0A0B0C0D, 3);
  EXPECT_EQ(to_hex(b).substr(0, 8), "0d0c0b33");
  kb::store_le(b, 0, 0xFFFFFFFF, 0);
  kb::store_be(b, 0, 0xFFFFFFFF, 5);
  kb::store_be64(b, 0, ~0ull, 9);
  kb::store_be(b, 14, 0xFFFFFFFF, 4);  // would run past the end
  EXPECT_EQ(to_hex(b), "0d0c0b33445566778899aabbccddeeff");
  kb::store_be64(b, 8, 0x0102030405060708ull, 8);
  kb::store_le64(b, 0, 0x0102030405060708ull, 5);
  EXPECT_EQ(to_hex(b), "08070605045566770102030405060708");
}

TEST(ByteOrder, CounterIncrements) {
  struct {
    const char* before;
    bool big;
    const char* after;
    int carry;
  } cases[] = {
      {"00ff", true, "0100", 0}, {"ffff", true, "0000", 1}, {"", true, "", 1},
      {"ff00", false, "0001", 0}, {"ffff", false, "0000", 1}, {"", false, "", 1},
      {"0000000000000000000000000000ffff", true, "00000000000000000000000000010000", 0},
  };
  for (const auto& c : cases) {
    auto b = from_hex(c.before);
    int carry = c.big ? kb::increment_big_endian(b) : kb::increment_little_endian(b);
    EXPECT_EQ(to_hex(b), c.after) << c.before;
    EXPECT_EQ(carry, c.carry) << c.before;
  }
}

TEST(ByteOrder, ShiftLeft) {
  struct {
    const char* before;
    int32_t bits;
    const char* after;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 16, "02030405060708090a0b0c0d0e0f0000"},
      {"000102030405060708090a0b0c0d0e0f", 128, "00000000000000000000000000000000"},
      {"000102030405060708090a0b0c0d0e0f", 500, "00000000000000000000000000000000"},
      {"0180", 3, "0c00"},
      {"8001ff", 9, "03fe00"},
      {"abcd", 0, "abcd"},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    auto b = from_hex(c.before);
    kb::shift_left(b, c.bits);
    EXPECT_EQ(to_hex(b), c.after) << c.before << " << " << c.bits;
  }
}

}  // namespace bytes_test
