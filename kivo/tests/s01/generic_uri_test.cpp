#include <gtest/gtest.h>

#include <string>

#include "kivo_generic_uri.h"

using kivo::generic_uri;

namespace {
std::string s(kivo::string_ref v) { return std::string(v.view()); }
}  // namespace

TEST(GenericUri, Classification) {
  struct { const char* in; int32_t kind; const char* text; } cases[] = {
      {" +1 (555) 010-2030 ", generic_uri::phone_number, "+15550102030"},
      {"555-0102 ext", generic_uri::address, "555-0102 ext"},
      {"+-()", generic_uri::address, "+-()"},
      {"", generic_uri::empty, ""},
      {" \t\r\n ", generic_uri::empty, ""},
      {"123\xE2\x80\x8F", generic_uri::phone_number, "123"},            // U+200F dropped
      {"\xE2\x80\xAA" "alice\xE2\x80\xAC", generic_uri::address, "alice"},  // U+202A, U+202C
      {"12\xC2\xA0" "34\xE3\x80\x80" "5", generic_uri::phone_number, "12345"},  // Unicode spaces
      {"12\xFF" "34", generic_uri::phone_number, "1234"},  // the stray byte is stripped first
      {"1*2#3,4;5.6/7", generic_uri::phone_number, "1*2#3,4;567"},
      {"SIP:100", generic_uri::address, "SIP:100"},
      {"tel:+123", generic_uri::address, "tel:+123"},
      {"sip:", generic_uri::address, "sip:"},
      {"sips:123", generic_uri::address, "sips:123"},
      {"sips", generic_uri::address, "sips"},
      {" alice@host ", generic_uri::address, "alice@host"},
      {"\xEF\xBC\x91", generic_uri::address, "\xEF\xBC\x91"},  // fullwidth digit is not a dial character
      {"\xE2\x80\x8E", generic_uri::empty, ""},
  };
  for (const auto& c : cases) {
    generic_uri u{kivo::string(c.in)};
    EXPECT_EQ(u.kind, c.kind) << c.in;
    EXPECT_EQ(s(u.text), c.text) << c.in;
  }
}

TEST(GenericUri, IsPhoneNumber) {
  EXPECT_TRUE(generic_uri::is_phone_number("12 34"));
  EXPECT_FALSE(generic_uri::is_phone_number(""));
  EXPECT_FALSE(generic_uri::is_phone_number("12\xFF" "34"));
  EXPECT_FALSE(generic_uri::is_phone_number("12\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(generic_uri::is_phone_number("12\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(generic_uri::is_phone_number("--"));
  EXPECT_TRUE(generic_uri::is_phone_number("(0)\xE2\x80\xAF" "1"));
}

TEST(GenericUri, Parts) {
  struct { const char *in, *scheme, *user, *domain; } cases[] = {
      {"SIP:100", "SIP", "100", ""},
      {"tel:+123", "tel", "+123", ""},
      {"sip:alice@host", "sip", "alice", "host"},
      {"alice", "", "alice", ""},
      {"alice@host@x", "", "alice", "host@x"},
      {"a b:c@d", "", "a b:c", "d"},
      {":x@y", "", ":x", "y"},
      {"x-1.2+3:u@d", "x-1.2+3", "u", "d"},
      {"+1 555", "", "+1555", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    generic_uri u{kivo::string(c.in)};
    EXPECT_EQ(s(u.scheme()), c.scheme) << c.in;
    EXPECT_EQ(s(u.user()), c.user) << c.in;
    EXPECT_EQ(s(u.domain()), c.domain) << c.in;
  }
}

TEST(GenericUri, ToUri) {
  struct { const char *in, *scheme, *domain, *out; } cases[] = {
      {"123", "sip", "d", "sip:123@d"},
      {"alice", "sip", "d", "sip:alice@d"},
      {"sips:bob", "sip", "d", "sips:bob@d"},
      {"tel:+123", "sip", "d", "tel:+123@d"},
      {"sip:alice@host", "sips", "d", "sip:alice@host"},
      {"alice@host", "sip", "d", "sip:alice@host"},
      {"alice", "", "d", "alice@d"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(generic_uri{kivo::string(c.in)}.to_uri(c.scheme, c.domain)), c.out) << c.in;
}

TEST(GenericUri, Equality) {
  struct { const char *a, *b; bool equal; } cases[] = {
      {"alice@host1", "alice@host2", false},
      {"alice@host1", "sip:alice", true},
      {"bob", "Bob", false},
      {"123", "sip:123@host", true},
      {"+1 (555) 0102", "+15550102", true},
      {"sip:a@h", "sip:a@h", true},
      {"sip:a@h", "tel:a", true},
      {"", "", true},
      {"", "alice", false},
  };
  for (const auto& c : cases) {
    generic_uri a{kivo::string(c.a)}, b{kivo::string(c.b)};
    EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(b == a, c.equal) << c.b << " / " << c.a;
  }
}

TEST(GenericUri, Helpers) {
  EXPECT_EQ(s(kivo::filter_dial_string("tel: +1 (2) 3-4*#,;x")), "+1234*#,;");
  EXPECT_EQ(s(kivo::filter_dial_string("abc")), "");
  kivo::string t("a\xE2\x80\x8E" "b\xE2\x80\xAE" "c\xE2\x80\xAF" "d\x80" "e\xE2\x80");
  kivo::strip_direction_controls(t);
  EXPECT_EQ(s(t), "abc\xE2\x80\xAF" "de");  // U+202F is no direction control
}
