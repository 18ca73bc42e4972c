#include <gtest/gtest.h>

#include <string>

#include "kivo_array.h"
#include "kivo_exception.h"
#include "kivo_hex.h"
#include "kivo_string.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace hex_test {

namespace {

std::string str(const kivo::string& s) { return std::string(s.data(), size_t(s.length())); }

}  // namespace

TEST(Hex, AppendBothCasesAndWide) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x5F, 0xFF};
  kivo::string s("x=");
  kivo::append_hex(s, kivo::bytes_ref(bytes), true);
  EXPECT_EQ(str(s), "x=00ab5fff");
  kivo::append_hex(s, kivo::bytes_ref(bytes, 2), false);
  EXPECT_EQ(str(s), "x=00ab5fff00AB");
  kivo::append_hex(s, kivo::bytes_ref(), false);
  EXPECT_EQ(str(s), "x=00ab5fff00AB");
  kivo::string t;
  kivo::append_hex(t, kivo::string_ref("Az"), false);
  EXPECT_EQ(str(t), "417A");

  kivo::wstring w;
  kivo::append_hex(w, kivo::bytes_ref(bytes), false);
  EXPECT_EQ(std::u16string(w.data(), size_t(w.length())), u"00AB5FFF");
  kivo::append_hex(w, kivo::string_ref("\x01"), true);
  EXPECT_EQ(std::u16string(w.data(), size_t(w.length())), u"00AB5FFF01");
}

TEST(Hex, AppendOwnTextAcrossGrowth) {
  kivo::string s("abc");  // inline; growing moves it to the heap
  kivo::append_hex(s, kivo::string_ref(s.data(), s.length()), true);
  EXPECT_EQ(str(s), "abc616263");
  kivo::append_hex_grouped(s, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), 2), 2, ":", true);
  EXPECT_EQ(str(s), "abc61626361:62");
}

TEST(Hex, Grouped) {
  const uint8_t four[] = {0x01, 0x23, 0x45, 0x67};
  struct {
    int32_t group;
    const char* separator;
    const char* expected;
  } cases[] = {
      {2, "-", "01-23-45-67"},   // 11 characters, separators 3rd, 6th and 9th
      {3, "-", "012-345-67"},    // 10 characters, first separator inside the second byte
      {8, "--", "01234567"},
      {1, ",", "0,1,2,3,4,5,6,7"},
      {0, ",", "0,1,2,3,4,5,6,7"},  // a group below 1 counts as 1
  };
  for (const auto& c : cases) {
    kivo::string s;
    kivo::append_hex_grouped(s, kivo::bytes_ref(four), c.group, c.separator, false);
    EXPECT_EQ(str(s), c.expected) << c.group;
  }
  kivo::string one;
  const uint8_t byte[] = {0xC3};
  kivo::append_hex_grouped(one, kivo::bytes_ref(byte), 64, "\n", false);
  EXPECT_EQ(str(one), "C3");
  uint8_t many[40];
  for (int i = 0; i < 40; ++i) many[i] = uint8_t(i);
  kivo::string lines;
  kivo::append_hex_grouped(lines, kivo::bytes_ref(many), 64, "\n", false);
  EXPECT_EQ(lines.length(), 81);
  EXPECT_EQ(lines[64], '\n');
}

TEST(Hex, ReadBack) {
  struct {
    const char* text;
    int32_t consumed;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"00ffA5", 6, {0x00, 0xFF, 0xA5}},
      {" 0 1\tff\n", 8, {0x01, 0xFF}},  // white space between pairs and inside a pair
      {"abc", 2, {0xAB}},              // a lone trailing digit is not consumed
      {"ab c ", 3, {0xAB}},
      {"   ", 3, {}},                  // all white: consumed whole, nothing appended
      {"", 0, {}},
      {"xz00", 0, {}},
      {"  g0", 0, {}},                 // first pair fails after leading white space
      {"12 3g 45", 3, {0x12}},
  };
  for (const auto& c : cases) {
    kivo::array<uint8_t> out{0x77};
    int32_t consumed = kivo::append_from_hex(out, c.text);
    EXPECT_EQ(consumed, c.consumed) << '"' << c.text << '"';
    std::vector<uint8_t> expected{0x77};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), expected) << '"' << c.text << '"';
  }
}

TEST(Hex, AssignInternedDigits) {
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  kivo::stable_string s = kivo::intern(kivo::string_ref("previous text"));
  kivo::assign_hex(s, kivo::bytes_ref(bytes), false);
  EXPECT_EQ(std::string(s.data(), size_t(s.length())), "DEADBEEF01");
  // Interned: an equal text shares the block.
  kivo::stable_string same = kivo::intern(kivo::string_ref("DEADBEEF01"));
  EXPECT_EQ(same.data(), s.data());
  kivo::assign_hex(s, kivo::bytes_ref(), true);
  EXPECT_TRUE(s.empty());
}

TEST(Hex, OversizedOutputRaisesCapacityError) {
  // Only the length matters: the growth is refused before any byte is read.
  const uint8_t few[4] = {};
  kivo::bytes_ref huge(few, 0x40000000);
  kivo::string s("kept");
  EXPECT_THROW(kivo::append_hex(s, huge, true), kivo::general_exception);
  EXPECT_EQ(str(s), "kept");
  kivo::wstring w;
  EXPECT_THROW(kivo::append_hex(w, kivo::bytes_ref(few, 0x20000000), true), kivo::general_exception);
  EXPECT_THROW(kivo::append_hex_grouped(s, huge, 2, ":", true), kivo::general_exception);
}

}  // namespace hex_test
