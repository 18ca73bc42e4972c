// The reader's fast scans: string text read sixteen bytes at a time (every
// kind of stop at every offset of a block) and short integers summed
// directly (the limits where the general conversion takes over).
#include <gtest/gtest.h>

#include <string>

#include "kivo_json_text.h"
#include "kivo_json_value.h"

namespace {

TEST(JsonReaderScan, EveryStopAtEveryOffset) {
  struct stop {
    const char* text;      // as written inside the quotes
    const char* expected;  // what it reads as (the reader keeps control characters, drops unknown escapes)
  } stops[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\u00e9", "\xC3\xA9"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x01", "\x01"},
      {"\x1F", "\x1F"}, {"\\q", ""}, {"\xFF", "\xEF\xBF\xBD"}, {"", ""},
  };
  for (const stop& s : stops) {
    for (int before = 0; before < 40; ++before) {
      for (int after : {0, 1, 15, 16, 17}) {
        const std::string head(size_t(before), 'a'), tail(size_t(after), 'b');
        const std::string text = "\"" + head + s.text + tail + "\"";
        kivo::json::object v;
        const bool ok = kivo::json::parse(kivo::string_ref(text.data(), int32_t(text.size())), v);
        SCOPED_TRACE(testing::Message() << "stop " << int((unsigned char)s.text[0]) << " at " << before << "+" << after);
        ASSERT_TRUE(ok);
        const kivo::string& got = v.get_string();
        EXPECT_EQ(std::string(got.data(), size_t(got.size())), head + s.expected + tail);
      }
    }
  }
  // An unterminated string ends the text inside a block and at its edge.
  for (int n : {0, 5, 16, 31, 32}) {
    const std::string text = "\"" + std::string(size_t(n), 'x');
    kivo::json::object v;
    EXPECT_FALSE(kivo::json::parse(kivo::string_ref(text.data(), int32_t(text.size())), v)) << n;
  }
}

TEST(JsonReaderScan, IntegersAroundTheDirectSum) {
  struct number_case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"007", true, 7},
      {"999999999999999999", true, 999999999999999999},        // 18 digits
      {"-999999999999999999", true, -999999999999999999},
      {"1000000000000000000", true, 1000000000000000000},      // 19 digits
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
  };
  for (const number_case& c : cases) {
    kivo::json::object v;
    const bool ok = kivo::json::parse(kivo::string_ref(c.text), v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(v.kind(), kivo::json::int_kind) << c.text;
      EXPECT_EQ(v.get_int(), c.value) << c.text;
    }
  }
}

}  // namespace
