#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "platform/c_locale.h"
#include "platform/time_zone.h"

namespace {

// Switches the process to a locale with a decimal comma when one exists.
struct comma_locale {
  std::string previous = std::setlocale(LC_ALL, nullptr);
  bool active = false;
  comma_locale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
      if (std::setlocale(LC_ALL, name)) {
        active = true;
        break;
      }
  }
  ~comma_locale() { std::setlocale(LC_ALL, previous.c_str()); }
};

}  // namespace

TEST(CLocale, PointIsTheDecimalSeparatorWhateverTheProcessLocale) {
  comma_locale loc;
  if (loc.active) {
    // The process locale really uses a comma: plain snprintf shows it.
    char plain[32];
    snprintf(plain, sizeof plain, "%.1f", 1.5);
    EXPECT_STREQ(plain, "1,5");
  }
  char buf[64];
  EXPECT_EQ(platform::snprintf_c(buf, sizeof buf, "%f", 0.5), 8);
  EXPECT_STREQ(buf, "0.500000");
  char* end = nullptr;
  const char* text = "1.5abc";
  EXPECT_EQ(platform::strtod_c(text, &end), 1.5);
  EXPECT_EQ(end - text, 3);
  const char* comma = "1,5";
  EXPECT_EQ(platform::strtod_c(comma, &end), 1.0);
  EXPECT_EQ(end - comma, 1);
  const char* none = "abc";
  EXPECT_EQ(platform::strtod_c(none, &end), 0.0);
  EXPECT_EQ(end, none);
  EXPECT_EQ(platform::c_locale_handle(), platform::c_locale_handle());
}

TEST(CLocale, SnprintfReportsTruncationLength) {
  char buf[4];
  EXPECT_EQ(platform::snprintf_c(buf, sizeof buf, "%f", 1e24), 31);
}

TEST(TimeZone, OffsetsFollowTz) {
  struct { const char* tz; int32_t standard; int64_t july_2024; } cases[] = {
      {"UTC0", 0, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 60, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", -300, -4 * 3600},
      {"IST-5:30", 330, 330 * 60},
  };
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(platform::standard_utc_offset_minutes(), c.standard) << c.tz;
    EXPECT_EQ(platform::local_utc_offset_seconds_at(1719835200 /* 2024-07-01 12:00 UTC */), c.july_2024) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}
