#include <gtest/gtest.h>

#include <string>

#include "kivo_log_text.h"

namespace {

std::string log_str(const kivo::string& s) { return std::string(s.view()); }
kivo::string_ref log_view(const std::string& s) { return kivo::string_ref(s.data(), int32_t(s.size())); }

TEST(LogText, PrintableFormTable) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"hello world", "hello world"},
      // The four white-space bytes stay; other control bytes and bytes above
      // ASCII become their three-digit decimal value.
      {"a\tb\nc\rd e", "a\tb\nc\rd e"},
      {std::string("ab\x01" "cd\x7F" "efg"), "ab<001>cd<127>efg"},
      {"caf\xC3\xA9 au lait", "caf<195><169> au lait"},
      {std::string("abcd\0efgh", 9), "abcd<000>efgh"},
      // Fewer than four printable bytes: the hexadecimal form.
      {"abc", "616263"},
      {"", ""},
      {std::string("\x00\x01", 2), "0001"},
      // Exactly three quarters unprintable is still text; one more byte is not.
      {"abcd" + std::string(12, '\0'), "abcd" + [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "<000>";
         return s;
       }()},
      {"abcd" + std::string(13, '\x02'), "61626364" "02020202020202020202020202"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_str(kivo::printable_text(log_view(c.in))), c.out) << c.in;
    // The form that takes the text over gives the same.
    EXPECT_EQ(log_str(kivo::printable_text(kivo::string(log_view(c.in)))), c.out) << c.in;
    EXPECT_EQ(log_str(kivo::incident::printable_text(log_view(c.in))), c.out);
    EXPECT_EQ(log_str(kivo::log_printable(log_view(c.in))), c.out);
  }
}

TEST(LogText, HexadecimalFormBreaksLinesEvery64Digits) {
  const std::string binary(70, '\xAB');  // 140 digits
  const std::string out = log_str(kivo::printable_text(log_view(binary)));
  std::string expected = std::string(32 * 2, 'A');
  for (size_t i = 0; i < expected.size(); i += 2) expected.replace(i, 2, "AB");
  const std::string line = expected;
  EXPECT_EQ(out, line + "\n" + line + "\n" + "ABABABABABAB");
  // No line feed after a full last line.
  EXPECT_EQ(log_str(kivo::printable_text(log_view(std::string(32, '\xAB')))), line);
}

TEST(LogText, SecretNames) {
  struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"SsoToken", true},     {"DeviceToken", true},  {"X-Auth-TOKEN", true}, {"client_secret", true},
      {"Password", true},     {"new-password2", true}, {"User", false},       {"Tok-en", false},
      {"", false},            {"passwd", false},      {"Secre", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::is_secret_name(c.name), c.secret) << c.name;
}

}  // namespace
