#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "kivo_array.h"
#include "kivo_format.h"
#include "test_print.h"

using kivo::format;
using kivo::string_ref;

namespace {
using kivo_test::s;
std::string w(const kivo::wstring& k) {
  std::string out;
  for (char16_t c : k) out += c < 0x80 ? char(c) : '?';
  return out;
}
}  // namespace

TEST(Format, PlaceholdersAndLiterals) {
  EXPECT_EQ(s(format("%{}", "text")), "text");
  EXPECT_EQ(s(format("%{}", std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(s(format("100%% done %%{x}")), "100%% done %{x}");
  EXPECT_EQ(s(format("%%%{}", 7)), "%%7");
  EXPECT_EQ(s(format("a=%{}", 1, 2)), "a=12");
  EXPECT_EQ(s(format("%{} and %{08X}", 5)), "5 and %{08X}");
  EXPECT_EQ(s(format("x %{ y", 1)), "x %{ y1");
  EXPECT_EQ(s(format("%{a{b}c}|%{}", 1, 2)), "1|2");
  EXPECT_EQ(s(format("%{} %{a{b}c} %%{}", 1)), "1 %{a{b}c} %{}");
  EXPECT_EQ(s(format("%{}%{}%{}", "a", 'b', std::string("c"))), "abc");
  EXPECT_EQ(s(format("no args")), "no args");
  EXPECT_EQ(s(format("%")), "%");
  EXPECT_EQ(s(format("%%{")), "%{");

  auto scan = kivo::formatter::next_directive(string_ref("pre %{a{b}c} post"));
  EXPECT_TRUE(scan.found);
  EXPECT_EQ(scan.prefix, string_ref("pre "));
  EXPECT_EQ(scan.directive, string_ref("a{b}c"));
  EXPECT_EQ(scan.rest, string_ref(" post"));
  kivo::string lit;
  kivo::formatter::append_literal(lit, string_ref("%%%{"));
  EXPECT_EQ(s(lit), "%%{");
  kivo::string out("keep:");
  kivo::append_formatted(out, "%{}", 1);
  EXPECT_EQ(s(out), "keep:1");
}

TEST(Format, Integers) {
  struct {
    const char* fmt;
    int64_t value;
    const char* expect;
  } cases[] = {
      {"%{08X}", 48879, "0000BEEF"}, {"%{.2X}", 10, "0A"},       {"%{-10d}", 42, "42        "}, {"%{ 3d}", 7, "  7"},
      {"%{+d}", 5, "+5"},            {"%{#08x}", 255, "0x0000ff"}, {"%{02d}", -5, "-5"},        {"%{05}", -42, "-0042"},
      {"%{.x}", 255, "255"},         {"%{5dd}", 255, "255"},     {"%{hhd}", 42, "42"},          {"%{lld}", 42, "42"},
      {"%{zu}", 42, "42"},           {"%{.0d}", 0, ""},          {"%{3.0d}", 0, "   "},         {"%{x}", 255, "ff"},
      {"%{X}", 255, "FF"},           {"%{#X}", 255, "0XFF"},     {"%{X}", -255, "-FF"},         {"%{#x}", 0, "0x0"},
      {"%{-+5d}", 3, "+3   "},       {"%{08.3d}", 7, "00000007"}, {"%{.5d}", -12, "-00012"},    {"%{encode:hex}", 12, "12"},
      {"%{o}", 8, "8"},              {"%{10.4x}", 255, "      00ff"}, {"%{99999999999d}", 1, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(format(c.fmt, c.value)), c.expect) << c.fmt;
  EXPECT_EQ(s(format("%{}", uint64_t(18446744073709551615ull))), "18446744073709551615");
  EXPECT_EQ(s(format("%{} %{}", short(-3), (unsigned char)200)), "-3 200");
  enum class e : int { seven = 7 };
  EXPECT_EQ(s(format("%{}", e::seven)), "7");
  // Cross-check with printf on random values and number directives.
  std::mt19937_64 rng(11);
  const char* directives[] = {"d", "5d", "-8d", "+d", " d", "08d", ".3d", "x", "X", "#x", "#010X", "-#12x", "12.6x"};
  for (int i = 0; i < 3000; ++i) {
    int32_t v = int32_t(rng());
    if (i % 3 == 0) v %= 1000;
    const char* d = directives[i % (sizeof directives / sizeof *directives)];
    bool hex = strchr(d, 'x') || strchr(d, 'X');
    char pf[32], expect[64];
    snprintf(pf, sizeof pf, "%%%s", d);
    if (hex) {
      if (v < 0) v = -v;
      snprintf(expect, sizeof expect, pf, unsigned(v));
    } else {
      snprintf(expect, sizeof expect, pf, v);
    }
    std::string f = std::string("%{") + d + "}";
    ASSERT_EQ(s(format(string_ref(f.c_str()), v)), expect) << d << " " << v;
  }
}

TEST(Format, TextsBytesAndWide) {
  EXPECT_EQ(s(format("%{-10s}", "ab")), "ab");
  EXPECT_EQ(s(format("%{encode:HEX}", "ab")), "6162");
  EXPECT_EQ(s(format("%{encode:hex}", "\xFF")), "ff");
  EXPECT_EQ(s(format("%{encode:base64}", "\xFB\xFF")), "+/8=");
  EXPECT_EQ(s(format("%{encode:base64url}", "\xFB\xFF")), "-_8=");
  EXPECT_EQ(s(format("%{encode:url}", "a b/c~")), "a%20b%2Fc%7E");
  EXPECT_EQ(s(format("%{decode:url}", "a%20b%2Fc")), "a b/c");
  EXPECT_EQ(s(format("%{ENCODE:HEX}", "ab")), "ab");
  uint8_t raw[] = {0x0A, 0xFF};
  kivo::bytes_ref b(raw, 2);
  EXPECT_EQ(s(format("%{}", b)), "0AFF");
  EXPECT_EQ(s(format("%{encode:hex}", b)), "0aff");
  EXPECT_EQ(s(format("%{HEX}", b)), "0AFF");
  EXPECT_EQ(s(format("%{encode:base64}", b)), "Cv8=");
  kivo::array<uint8_t> arr{0x01, 0xAB};
  EXPECT_EQ(s(format("%{}", arr)), "01AB");
  kivo::wstring wide(u"\u00e9");
  EXPECT_EQ(s(format("%{encode:hex}", wide)), "e900");
  EXPECT_EQ(s(format("%{}", wide)), "\xC3\xA9");
  EXPECT_EQ(s(format("%{encode:url}", wide)), "%C3%A9");
  EXPECT_EQ(s(format("%{}", kivo::wstring_ref(u"a\xD800z"))), "a\xEF\xBF\xBDz");  // lone surrogate
  kivo::stable_string st = kivo::intern(string_ref("pooled"));
  EXPECT_EQ(s(format("[%{}]", st)), "[pooled]");
  EXPECT_EQ(s(format("%{}", reinterpret_cast<const void*>(uintptr_t(0x1A2B)))), "@0x0000000000001A2B");
  int x = 0;
  EXPECT_EQ(s(format("%{}", &x)).size(), 19u);
}

TEST(Format, WideOutput) {
  EXPECT_EQ(w(format(u"%{} = %{08X}", u"id", 48879)), "id = 0000BEEF");
  EXPECT_EQ(w(format(u"%{encode:hex}", "ab")), "6162");
  EXPECT_EQ(w(format(u"%{encode:hex}", kivo::wstring_ref(u"\u00e9"))), "e900");
  EXPECT_EQ(w(format(u"%{encode:url}", kivo::wstring_ref(u"a b"))), "a%20b");
  kivo::wstring out = format(u"%{}|%{decode:url}", "\xC3\xA9", "%C3%A9");
  ASSERT_EQ(out.length(), 3);
  EXPECT_EQ(out[0], u'\u00e9');
  EXPECT_EQ(out[2], u'\u00e9');
  EXPECT_EQ(w(format(u"%%%{}%{} %{x}", 1)), "%%1%{} %{x}");
  EXPECT_EQ(w(format(u"%{-5d}|", -3)), "-3   |");
  // A directive longer than the usual (a long run of flags) parses as in
  // 8-bit formats.
  const std::u16string flags(70, u'0');
  EXPECT_EQ(w(format(kivo::wstring_ref((u"%{" + flags + u"5d}").c_str()), 42)), "00042");
  EXPECT_EQ(s(format(kivo::string_ref(("%{" + std::string(70, '0') + "5d}").c_str()), 42)), "00042");
}

TEST(Format, Doubles) {
  struct {
    const char* fmt;
    double value;
    const char* expect;
  } cases[] = {
      {"%{}", 1.5, "1.5e0"},
      {"%{}", -0.0, "-0.0e0"},
      {"%{}", std::nan(""), "nan"},
      {"%{}", -std::nan(""), "nan"},
      {"%{+}", std::nan(""), "+nan"},
      {"%{E}", -INFINITY, "-INF"},
      {"%{06e}", INFINITY, "   inf"},
      {"%{f}", 0, "0.0"},
      {"%{f}", 2, "2.0"},
      {"%{f}", 3400, "3400.0"},
      {"%{f}", 0.25, "0.25"},
      {"%{.0f}", 3, "3."},
      {"%{.2f}", 0.0001, "0.00"},
      {"%{.2f}", 2.675, "2.67"},
      {"%{06.1f}", -1.26, "-001.3"},
      {"%{-6.1f}", -1.26, "-1.3  "},
      {"%{.2f}", 0.006, "0.01"},
      {"%{.1e}", 9.96, "1.0e1"},
      {"%{}", 2468.5, "2.4685e3"},
      {"%{}", 0.001, "1.0e-3"},
      {"%{}", 0, "0.0e0"},
      {"%{+e}", 1.5, "+1.5e+0"},
      {"%{8.3f}", 3.14159, "   3.142"},
      {"%{9.3f}", -3.14159, "   -3.142"},
      {"%{}", 5e-324, "5.0e-324"},
      {"%{}", 1.7976931348623157e308, "1.7976931348623157e308"},
      {"%{}", 0.1, "1.0e-1"},
      {"%{.3e}", 123456, "1.235e5"},
      {"%{.2f}", 5e-324, "0.00"},
      {"%{.2f}", 1e300, nullptr},
      {"%{f}", 1e-5, "0.00001"},
      {"%{.3f}", 1e-5, "0.000"},
      {"%{ f}", 1.5, " 1.5"},
      {"%{G}", 1e10, "1.0E10"},
      {"%{encode:hex}", 1.5, "1.5e0"},
      // The cutoff unit is exact, not rounded up from a small scale.
      {"%{.2f}", 12590797914183.10546875, "12590797914183.11"},
      {"%{.15e}", 1.7976931348623157e308, "1.797693134862316e308"},
      // Below the number's own precision the digits stop at the shortest.
      {"%{.2e}", 5e-324, "5.00e-324"},
      {"%{.0e}", 24, "2.e1"},
      // A cutoff place far above the digits, less than 2^31 from them:
      // the value rounds to zero there, without overflow.
      {"%{.-2147483647e}", 1e300, "0.e2147481899"},
  };
  for (const auto& c : cases) {
    std::string got = s(format(c.fmt, c.value));
    if (c.expect) EXPECT_EQ(got, c.expect) << c.fmt << " " << c.value;
    else EXPECT_EQ(got.size(), 304u) << got;  // 301 digits, ".", 2 decimals
  }
  EXPECT_EQ(s(format("%{}", 0.1f)), "1.0e-1");
  EXPECT_EQ(s(format("%{+f}", 12.5f)), "+12.5");
  // A huge precision ends.
  EXPECT_EQ(s(format("%{.400f}", 0.5)).size(), 402u);
}

// Shortest '%{}' text reads back as the same double; the fixed form with a
// precision coarser than the number's own agrees with printf's rounding
// (exact ties aside).
TEST(Format, DoublesReadBackAndRoundLikePrintf) {
  std::mt19937_64 rng(17);
  int ties = 0;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string text = s(format("%{}", v));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    double m = std::ldexp(double(rng() >> 11), -int(rng() % 60));  // moderate magnitudes
    int precision = int(rng() % 8);
    // Below the number's own precision the digits stop at the shortest ones.
    if (std::pow(10.0, -precision) <= std::nextafter(m, INFINITY) - m) continue;
    char expect[512];
    snprintf(expect, sizeof expect, "%.*f", precision, m);
    std::string got = s(format(string_ref(("%{." + std::to_string(precision) + "f}").c_str()), m));
    if (precision == 0) got.pop_back();  // '3.' is written where printf writes '3'
    // The exponent form over the whole range, where 17 digits or fewer
    // stay coarser than the number's precision.
    int digits = int(rng() % 15);
    if (std::fabs(v) < std::numeric_limits<double>::min()) continue;  // subnormals have fewer digits
    char e_expect[64];
    snprintf(e_expect, sizeof e_expect, "%.*e", digits, v);
    std::string e_got = s(format(string_ref(("%{." + std::to_string(digits) + "e}").c_str()), v));
    std::string e_ref = e_expect;
    e_ref = e_ref.substr(0, e_ref.find('e')) + (digits == 0 ? ".e" : "e") + std::to_string(atoi(e_expect + e_ref.find('e') + 1));
    ASSERT_EQ(e_got, e_ref) << std::hexfloat << v;
    if (got != expect) {
      // Only an exact tie at the cutoff place may go either way.
      char exact[512];
      snprintf(exact, sizeof exact, "%.*f", precision + 30, m);
      std::string tail = std::string(exact).substr(strlen(exact) - 30);
      ASSERT_EQ(tail, "5" + std::string(29, '0')) << got << " vs " << expect;
      ++ties;
    }
  }
  EXPECT_LT(ties, 200);
}

TEST(Format, FloatsRoundLikePrintf) {
  std::mt19937 rng(23);
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = rng();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v) || std::fabs(v) < std::numeric_limits<float>::min()) continue;
    std::string text = s(format("%{}", v));
    ASSERT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    int digits = int(rng() % 6);  // coarser than a float's precision
    char expect[64];
    snprintf(expect, sizeof expect, "%.*e", digits, double(v));
    std::string e_ref = expect;
    const size_t e = e_ref.find('e');
    e_ref = e_ref.substr(0, e) + (digits == 0 ? ".e" : "e") + std::to_string(atoi(expect + e + 1));
    ASSERT_EQ(s(format(string_ref(("%{." + std::to_string(digits) + "e}").c_str()), v)), e_ref) << std::hexfloat << v;
  }
}
