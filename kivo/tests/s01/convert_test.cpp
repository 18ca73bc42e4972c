#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "kivo_convert.h"
#include "kivo_exception.h"
#include "kivo_string.h"

namespace cv = kivo::convert;
using kivo::string_ref;

namespace {
template <class F>
std::string text(const F& f) {
  return std::string(f.c_str(), size_t(f.length()));
}
std::string wide(const kivo::fixed_string<22, char16_t>& f) {
  std::string s;
  for (int i = 0; i < f.length(); ++i) s += char(f.c_str()[i]);
  return s;
}
std::string wide(const kivo::fixed_string<17, char16_t>& f) {
  std::string s;
  for (int i = 0; i < f.length(); ++i) s += char(f.c_str()[i]);
  return s;
}
struct signed_case {
  const char* in;
  bool ok;
  int64_t value;
  const char* rest;
};
using signed_parser = bool (*)(int64_t&, int64_t, int64_t, string_ref, string_ref*);
void check_signed(signed_parser parse, std::initializer_list<signed_case> cases) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  for (const auto& c : cases) {
    int64_t v = 77;
    string_ref rest("unset");
    EXPECT_EQ(parse(v, lo, hi, string_ref(c.in), &rest), c.ok) << c.in;
    EXPECT_EQ(v, c.ok ? c.value : 77) << c.in;
    if (c.ok) EXPECT_EQ(rest, string_ref(c.rest)) << c.in;
  }
}
std::string message_of(const kivo::exception& e) { return std::string(e.what_text().view()); }
}  // namespace

TEST(Convert, IntegerWriters) {
  EXPECT_EQ(text(cv::int_to_text(-2147483647 - 1)), "-2147483648");
  EXPECT_EQ(text(cv::int64_to_text(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(text(cv::uint64_to_text(~0ull)), "18446744073709551615");
  EXPECT_EQ(text(cv::uint_to_text(4294967295u)), "4294967295");
  EXPECT_EQ(text(cv::to_hex_text(255u)), "FF");
  EXPECT_EQ(text(cv::to_hex_text(0x1Fu)), "1F");
  EXPECT_EQ(text(cv::to_hex_text(-1)), "FFFFFFFF");  // an int goes to the 32-bit form
  EXPECT_EQ(text(cv::to_hex_text(int64_t(-1))), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(text(cv::to_hex_text(uint64_t(0xFEDCBA9876543210ull))), "FEDCBA9876543210");
  EXPECT_EQ(wide(cv::uint64_to_wide_text(1234567890123ull)), "1234567890123");
  EXPECT_EQ(wide(cv::to_hex_wide_text(0xABCull)), "ABC");
  for (auto z : {text(cv::int_to_text(0)), text(cv::int64_to_text(0)), text(cv::uint_to_text(0)), text(cv::uint64_to_text(0)),
                 text(cv::to_hex_text(0u)), text(cv::to_hex_text(uint64_t(0))), wide(cv::uint64_to_wide_text(0)),
                 wide(cv::to_hex_wide_text(0))})
    EXPECT_EQ(z, "0");
  auto t = cv::int_to_text(-42);
  EXPECT_EQ(t.count(), 4);
  EXPECT_EQ(t.c_str()[3], '\0');
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    int64_t v = int64_t(rng());
    EXPECT_EQ(text(cv::int64_to_text(v)), std::to_string(v));
    char hex[20];
    snprintf(hex, sizeof hex, "%llX", (unsigned long long)v);
    EXPECT_EQ(text(cv::to_hex_text(uint64_t(v))), hex);
  }
  char digits[40];
  EXPECT_EQ(cv::uint_to_digits(digits, 5, 2), 3);
  EXPECT_STREQ(digits, "101");
  EXPECT_EQ(cv::uint_to_digits(digits, 0, 7), 1);
  EXPECT_STREQ(digits, "0");
}

TEST(Convert, FixedStringRaisesWhenFull) {
  kivo::fixed_string<3> f;
  EXPECT_EQ(f.count(), 1);
  f.push('a');
  f.push('b');
  try {
    f.push('c');
    FAIL() << "no raise";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(message_of(e), "Requested capacity too large");
  }
  EXPECT_EQ(text(f), "ab");
}

TEST(Convert, FixedToText) {
  struct {
    double value;
    int decimals;
    bool keep;
    const char* expect;
  } cases[] = {
      {2.0, 8, false, "2"},
      {-1.25, 8, false, "-1.25000000"},
      {1.5, 8, false, "1.50000000"},
      {0.999999999, 8, false, "1"},
      {0.000000004, 8, false, "0"},
      {2.0, 8, true, "2.00000000"},
      {0.05, 2, false, "0.05"},
      {3.7, 0, false, "4"},
      // Integer parts of 2^32 and more.
      {4294967296.5, 8, false, "4294967296.50000000"},
      {123456789012.25, 2, false, "123456789012.25"},
      {-9007199254740991.0, 8, false, "-9007199254740991"},
      {1e20, 2, false, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    char out[32];
    EXPECT_STREQ(cv::fixed_to_text(out, c.value, c.decimals, c.keep), c.expect) << c.value;
  }
  char out[32];
  EXPECT_STREQ(cv::fixed_to_text(out, 2.5f, 8, false), "2.50000000");
  EXPECT_STREQ(cv::fixed_to_text(out, 5000000000.0f, 8, false), "5000000000");
  char tiny[4];
  EXPECT_THROW(cv::fixed_to_text(tiny, 12345.0, 0, false), kivo::general_exception);
}

TEST(Convert, DoubleToText) {
  EXPECT_EQ(text(cv::double_to_text(0.5)), "0.500000");
  EXPECT_EQ(text(cv::double_to_text(-1e23)), "-99999999999999991611392.000000");
  EXPECT_EQ(text(cv::double_to_text(1e24)), "999999999999999983222784.000000");
  for (double v : {-1e24, 1e25}) {
    try {
      cv::double_to_text(v);
      FAIL() << v;
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(message_of(e), "Buffer overflow");
    }
  }
}

TEST(Convert, ObjectTag) {
  kivo::string s("x ");
  cv::object_tag(s, "Dtls", uint64_t(0x1A2B));
  cv::object_tag(s, "Name", string_ref("t"));
  EXPECT_EQ(s, "x Dtls[1A2B]Name[t]");
}

TEST(Convert, SignedParsers) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  check_signed(cv::parse_int,
               {{"", false, 0, ""}, {"+", false, 0, ""}, {"-", false, 0, ""}, {" 5", false, 0, ""}, {"+5", true, 5, ""},
                {"12ab", true, 12, "ab"}, {"-0", true, 0, ""}, {"9223372036854775807", true, hi, ""},
                {"9223372036854775808", false, 0, ""}, {"-9223372036854775808", true, lo, ""},
                {"-9223372036854775809", false, 0, ""}, {"99999999999999999999", false, 0, ""}, {"007", true, 7, ""}});
  int64_t v = 0;
  EXPECT_FALSE(cv::parse_int(v, 0, 100, string_ref("101")));
  EXPECT_FALSE(cv::parse_int(v, 0, 100, string_ref("-1")));
  EXPECT_TRUE(cv::parse_int(v, 0, 100, string_ref("100")));
  EXPECT_TRUE(cv::parse_int(v, lo, hi, kivo::wstring_ref(u"-345x")));
  EXPECT_EQ(v, -345);
  EXPECT_TRUE(cv::parse_hex_int(v, lo, hi, string_ref("-fF")));
  EXPECT_EQ(v, -255);

  int32_t i = 5;
  EXPECT_FALSE(cv::parse_int32(i, string_ref("12ab")));
  EXPECT_FALSE(cv::parse_int32(i, string_ref("2147483648")));
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(cv::parse_int32(i, string_ref("-2147483648")));
  EXPECT_EQ(i, -2147483647 - 1);
}

TEST(Convert, UnsignedParsers) {
  uint64_t v = 9;
  string_ref rest;
  EXPECT_TRUE(cv::parse_uint(v, 0, ~0ull, string_ref("-0"), &rest));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(cv::parse_uint(v, 5, ~0ull, string_ref("-00")));
  EXPECT_FALSE(cv::parse_uint(v, 0, ~0ull, string_ref("-1")));
  EXPECT_TRUE(cv::parse_uint(v, 0, ~0ull, string_ref("18446744073709551615")));
  EXPECT_EQ(v, ~0ull);
  EXPECT_FALSE(cv::parse_uint(v, 0, ~0ull, string_ref("18446744073709551616")));
  EXPECT_FALSE(cv::parse_uint(v, 10, 20, string_ref("9")));
  EXPECT_FALSE(cv::parse_uint(v, 10, 20, string_ref("21")));
  EXPECT_TRUE(cv::parse_hex_uint(v, 0, ~0ull, string_ref("ff")));
  EXPECT_EQ(v, 255u);
  EXPECT_TRUE(cv::parse_hex_uint(v, 0, ~0ull, string_ref("FF")));
  EXPECT_EQ(v, 255u);
  EXPECT_TRUE(cv::parse_hex_uint(v, 0, ~0ull, string_ref("0x10"), &rest));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(rest, string_ref("x10"));
}

TEST(Convert, AnyBaseParsers) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  check_signed(cv::parse_int_any_base,
               {{"0x1f", true, 31, ""}, {"-010", true, -8, ""}, {"0", true, 0, ""}, {"0x", false, 0, ""}, {"09", true, 0, "9"},
                {"0x1G", true, 1, "G"}, {"+", false, 0, ""}, {"-", false, 0, ""}, {"x1", false, 0, ""},
                {"-0x8000000000000000", true, lo, ""}, {"0x8000000000000000", false, 0, ""},
                {"0X7fffffffffffffff", true, hi, ""}, {"123z", true, 123, "z"}});
  uint64_t u;
  EXPECT_TRUE(cv::parse_uint_any_base(u, 0, ~0ull, string_ref("0xFFFFFFFFFFFFFFFF")));
  EXPECT_EQ(u, ~0ull);
  EXPECT_FALSE(cv::parse_uint_any_base(u, 0, 100, string_ref("0145")));  // 101
  EXPECT_TRUE(cv::parse_uint_any_base(u, 0, 100, string_ref("0143")));
  EXPECT_EQ(u, 99u);
  EXPECT_FALSE(cv::parse_uint_any_base(u, 0, ~0ull, string_ref("-1")));
  EXPECT_TRUE(cv::parse_uint_any_base(u, 0, ~0ull, string_ref("-0x0")));
}

TEST(Convert, ParseDouble) {
  struct {
    const char* in;
    double value;
    int consumed;
  } cases[] = {{"1.5abc", 1.5, 3}, {"abc", 0, 0}, {"1,5", 1, 1}, {"-2.5e3x", -2500, 6}, {"", 0, 0},
               {"0.1000000000000000055511151231257827021181583404541015625", 0.1, 57}};
  for (const auto& c : cases) {
    cv::double_result r;
    r.position = 10;
    cv::parse_double(r, string_ref(c.in));
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.position, 10 + c.consumed) << c.in;
    cv::double_result z;
    EXPECT_EQ(cv::parse_double(z, c.in), c.consumed) << c.in;
  }
  // A view is not read beyond its end.
  cv::double_result r;
  cv::parse_double(r, string_ref("12345", 2));
  EXPECT_EQ(r.value, 12);
  EXPECT_EQ(r.position, 2);
  EXPECT_EQ(cv::c_locale(), cv::c_locale());
}

TEST(Convert, DecimalDigitsAndFloat) {
  cv::decimal_digits_result d;
  cv::parse_decimal_digits(d, string_ref("4294967296"));
  EXPECT_TRUE(d.overflow);
  EXPECT_EQ(d.value, 4294967295u);
  EXPECT_EQ(d.count, 9);
  cv::parse_decimal_digits(d, string_ref("+"));
  EXPECT_EQ(d.count, 0);
  cv::parse_decimal_digits(d, string_ref("+42x"));
  EXPECT_EQ(d.value, 42u);
  EXPECT_EQ(d.count, 3);
  EXPECT_FALSE(d.overflow);
  cv::parse_decimal_digits(d, string_ref("4294967295"));
  EXPECT_FALSE(d.overflow);
  EXPECT_EQ(d.count, 10);

  struct {
    const char* in;
    int start, max;
    float value;
    int end;
  } cases[] = {{"12.50", 0, 100, 12.5f, 5}, {"-3.25", 0, 100, -3.25f, 5}, {"7.", 0, 100, 7, 1}, {"x1.5", 1, 100, 1.5f, 4},
               {"12.50", 0, 3, 12, 2},     {"-", 0, 100, 0, 0},         {"1.5", 5, 10, 0, 5}};
  for (const auto& c : cases) {
    cv::decimal_float_result r;
    cv::parse_decimal_float(r, string_ref(c.in), c.start, c.max);
    EXPECT_EQ(r.value, c.value) << c.in;
    EXPECT_EQ(r.end, c.end) << c.in;
  }
}
