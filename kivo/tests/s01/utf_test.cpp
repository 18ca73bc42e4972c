#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <string>

#include "kivo_string.h"
#include "kivo_utf.h"

namespace {
kivo::bytes_ref bytes(const std::string& s) { return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())); }
}  // namespace

TEST(Utf8, EncodeAndAppend) {
  struct {
    uint32_t cp;
    const char* bytes;
  } cases[] = {{0x41, "A"},           {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"}};
  for (const auto& c : cases) {
    kivo::utf8::encoded e = kivo::utf8::encode(c.cp);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.bytes), e.count), c.bytes) << std::hex << c.cp;
    kivo::string s;
    EXPECT_TRUE(kivo::utf8::append(s, c.cp));
    EXPECT_EQ(std::string(s.view()), c.bytes);
    uint32_t back = 0;
    EXPECT_EQ(kivo::utf8::decode(bytes(c.bytes), back), int32_t(strlen(c.bytes)));
    EXPECT_EQ(back, c.cp);
  }
  EXPECT_EQ(kivo::utf8::encode(0x200000).count, 0);
  kivo::string s;
  EXPECT_FALSE(kivo::utf8::append(s, 0x200000));
  EXPECT_EQ(std::string(s.view()), "\xEF\xBF\xBD");
}

TEST(Utf8, DecodeRejects) {
  const char* invalid[] = {"",
                           "\x80",              // lone continuation
                           "\xC0\x80",          // overlong
                           "\xC1\xBF",          // overlong
                           "\xE0\x9F\xBF",      // overlong 3-byte
                           "\xF0\x8F\xBF\xBF",  // overlong 4-byte
                           "\xC2",              // cut short
                           "\xE2\x82",          // cut short
                           "\xC2\x41",          // bad continuation
                           "\xF8\x88\x80\x80\x80",
                           "\xFF"};
  for (const char* t : invalid) {
    uint32_t cp = 1234;
    EXPECT_EQ(kivo::utf8::decode(bytes(t), cp), 0) << t;
    EXPECT_EQ(cp, 1234u);
    EXPECT_EQ(kivo::utf8::valid_length(kivo::string_ref(t)), 0);
  }
  EXPECT_EQ(kivo::utf8::valid_length(kivo::string_ref("\xE2\x82\xAC rest")), 3);
}

TEST(Utf16, EncodeAndDecode) {
  auto e = kivo::utf16::encode(0x1F600);
  ASSERT_EQ(e.count, 2);
  EXPECT_EQ(e.units[0], 0xD83D);
  EXPECT_EQ(e.units[1], 0xDE00);
  auto s = kivo::utf16::encode_swapped(0x1F600);
  EXPECT_EQ(s.units[0], 0x3DD8);
  EXPECT_EQ(kivo::utf16::encode(0x110000).count, 0);
  EXPECT_EQ(kivo::utf16::encode(0xE9).count, 1);

  uint32_t cp;
  EXPECT_EQ(kivo::utf16::decode_be(bytes(std::string("\xD8\x3D\xDE\x00", 4)), cp), 4);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(kivo::utf16::decode_le(bytes(std::string("\x3D\xD8\x00\xDE", 4)), cp), 4);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(kivo::utf16::decode_le(bytes(std::string("\xE9\x00", 2)), cp), 2);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(kivo::utf16::decode_be(bytes(std::string("\xDC\x00", 2)), cp), 2);  // lone low surrogate passes
  EXPECT_EQ(cp, 0xDC00u);
  EXPECT_EQ(kivo::utf16::decode_be(bytes(std::string("\xD8\x3D", 2)), cp), 0);
  EXPECT_EQ(kivo::utf16::decode_be(bytes(std::string("\xD8\x3D\x00\x41", 4)), cp), 0);
  EXPECT_EQ(kivo::utf16::decode_be(bytes(std::string("\x00", 1)), cp), 0);
  EXPECT_EQ(kivo::utf16::decode(kivo::wstring_ref(u"\U0001F600x"), cp), 2);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(kivo::utf16::decode(kivo::wstring_ref(u"x"), cp), 1);

  EXPECT_EQ(kivo::utf32::decode_be(bytes(std::string("\x00\x01\xF6\x00", 4)), cp), 4);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(kivo::utf32::decode_be(bytes(std::string("\x00\x01", 2)), cp), 0);
  uint32_t native = 0x12345678;
  EXPECT_EQ(kivo::utf32::decode_native(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(&native), 4), cp), 4);
  EXPECT_EQ(cp, 0x12345678u);
}

TEST(CharClasses, LettersMatchIcuOverTheUnicode61Repertoire) {
  auto ranges = kivo::chars::letter_ranges();
  ASSERT_GT(ranges.count(), 500);
  EXPECT_EQ(ranges[0].first, 0x41u);
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    UVersionInfo v;
    u_charAge(c, v);
    const bool old = v[0] < 6 || (v[0] == 6 && v[1] <= 1);
    const bool alphabetic = old && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    if (alphabetic != kivo::chars::is_letter(uint32_t(c)) && ++mismatches < 5) ADD_FAILURE() << std::hex << c;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CharClasses, OtherClasses) {
  for (uint32_t c : {0x30u, 0x39u}) EXPECT_TRUE(kivo::chars::is_digit(c));
  for (uint32_t c : {0x2Fu, 0x3Au, 0x661u}) EXPECT_FALSE(kivo::chars::is_digit(c));
  for (uint32_t c : {0x3006u, 0x3007u, 0x4E00u, 0x9FCCu, 0x2FA1Du, 0x20000u}) EXPECT_TRUE(kivo::chars::is_ideograph(c));
  for (uint32_t c : {0x3008u, 0x9FCDu, 0xFA6Eu, 0x41u}) EXPECT_FALSE(kivo::chars::is_ideograph(c));
  for (uint32_t c : {0x2E80u, 0x2FDEu, 0x9FAEu}) EXPECT_TRUE(kivo::chars::is_cjk(c));
  for (uint32_t c : {0x2FDFu, 0x9FAFu}) EXPECT_FALSE(kivo::chars::is_cjk(c));
  for (uint32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x180Eu, 0x200Au, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(kivo::chars::is_white_space(c)) << std::hex << c;
  for (uint32_t c : {0x08u, 0x0Eu, 0x21u, 0x200Bu, 0x3001u}) EXPECT_FALSE(kivo::chars::is_white_space(c)) << std::hex << c;
  EXPECT_TRUE(kivo::chars::is_letter(0xE9));
  EXPECT_FALSE(kivo::chars::is_letter(0xD7));
}
