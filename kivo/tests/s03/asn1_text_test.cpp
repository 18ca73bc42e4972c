#include <gtest/gtest.h>

#include <string>

#include "kivo_asn1.h"
#include "kivo_log_text.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace asn1_text_test {

namespace {
std::string str(const kivo::string& s) { return std::string(s.data(), size_t(s.size())); }
kivo::array_const_ref<uint8_t> bytes_of(const std::string& s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}
}  // namespace

TEST(Asn1Text, LooksUnprintableAgreesWithTheLogForm) {
  struct row {
    std::string in, out;
    bool unprintable;
  } rows[] = {
      {"", "", true},
      {"abc", "616263", true},  // fewer than 4 printable bytes
      {"abcd", "abcd", false},
      {"line\r\n\ttab", "line\r\n\ttab", false},
      {std::string("ab\0cd\x7f\xc3\xa4", 8), "ab<000>cd<127><195><164>", false},
      {std::string("\x01\x02\x03\x04\x05\x06" "abcd", 10), "<001><002><003><004><005><006>abcd", false},
      {std::string(13, '\x01') + "abcd", "", true},  // 13 of 17: more than three quarters
      {std::string(12, '\x01') + "abcd", [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "<001>";
         return s + "abcd";
       }(), false},  // 12 of 16: exactly three quarters
  };
  for (const row& r : rows) {
    EXPECT_EQ(kivo::looks_unprintable(bytes_of(r.in)), r.unprintable) << r.in;
    const kivo::string made = kivo::printable_text(kivo::string_ref(r.in.data(), int32_t(r.in.size())));
    if (!r.unprintable) {
      EXPECT_EQ(str(made), r.out) << r.in;
    }
  }
}

TEST(Asn1Text, SevenBitStrings) {
  struct row {
    std::string in;
    int32_t result;
    std::string out;
  } rows[] = {
      {"a.example_1", 0, "a.example_1"},
      {"*.b", 0, "*.b"},
      {"a@b~", 2, "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"a\xc3", 1, "a\xef\xbf\xbd"},
      {std::string("ab\x0e" "c", 4), 0x7FFFFFFF, "ab"},
      {std::string("\x1b", 1), 0x7FFFFFFF, ""},
      {std::string("\x00\x7f", 2), 0, std::string("\x00\x7f", 2)},
  };
  for (const row& r : rows) {
    kivo::string out;
    EXPECT_EQ(kivo::asn1::seven_bit_string_to_utf8(bytes_of(r.in), out, 0xFFFD), r.result) << r.in;
    EXPECT_EQ(str(out), r.out) << r.in;
  }
}

}  // namespace asn1_text_test
