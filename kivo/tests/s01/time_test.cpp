#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_time.h"
#include "platform/clock.h"

namespace t = kivo::time;
using kivo::string_ref;

namespace {

t::parts make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  t::parts p;
  p.year = int16_t(y);
  p.month = uint16_t(mo);
  p.day = uint16_t(d);
  p.hour = uint16_t(h);
  p.minute = uint16_t(mi);
  p.second = uint16_t(s);
  p.millisecond = uint16_t(ms);
  return p;
}

std::string str(const kivo::string& s) { return std::string(s.view()); }

template <class F>
std::string raised(F&& f) {
  try {
    f();
  } catch (const kivo::general_exception& e) {
    return str(e.what_text());
  }
  return "";
}

std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct zoned_case {
  const char* text;
  bool ok;
  t::parts parts;
  int32_t zone;
};

// A failing parse leaves parts and zone as they were.
void check_zoned(bool (*parse)(string_ref, t::parts&, int32_t&), std::initializer_list<zoned_case> cases) {
  for (const auto& c : cases) {
    t::parts p = make(1, 1, 1);
    int32_t zone = 777;
    EXPECT_EQ(parse(string_ref(c.text), p, zone), c.ok) << c.text;
    EXPECT_EQ(p, c.ok ? c.parts : make(1, 1, 1)) << c.text;
    EXPECT_EQ(zone, c.ok ? c.zone : 777) << c.text;
  }
}

}  // namespace

TEST(Time, Rfc1123AgainstDate) {
  EXPECT_EQ(str(t::format_rfc1123(make(2001, 1, 1))), "Mon, 01 Jan 2001 00:00:00 GMT");
  EXPECT_EQ(str(t::format_rfc1123(make(2024, 5, 1, 10, 20, 30, 456))), "Wed, 01 May 2024 10:20:30 GMT");
  std::mt19937_64 rng(8);
  std::string cmd = "for s in";
  std::vector<int64_t> seconds;
  for (int i = 0; i < 40; ++i) {
    seconds.push_back(int64_t(rng() % 8000000000ull) - 2000000000);  // 1906 .. 2223
    cmd += " " + std::to_string(seconds.back());
  }
  seconds.push_back(-11644473600);  // 1601-01-01
  cmd += " -11644473600; do date -u -R -d @$s; done";
  std::string all = run(cmd);
  size_t at = 0;
  for (int64_t s : seconds) {
    size_t nl = all.find('\n', at);
    std::string line = all.substr(at, nl - at);
    at = nl + 1;
    // date writes "+0000" where the form has "GMT".
    ASSERT_EQ(line.substr(line.size() - 5), "+0000");
    std::string expect = line.substr(0, line.size() - 5) + "GMT";
    EXPECT_EQ(str(t::format_rfc1123(t::parts_from_unix(s))), expect) << s;
    t::parts back;
    int32_t zone = 99;
    ASSERT_TRUE(t::parse_rfc1123(string_ref(line.c_str()), back, zone)) << line;
    EXPECT_EQ(zone, 0);
    EXPECT_EQ(t::unix_from_parts(back), s);
  }
}

TEST(Time, NamedFormatsAndLevels) {
  t::parts p = make(2024, 5, 1, 10, 20, 30, 456);
  struct {
    const char* name;
    const char* expect;
  } cases[] = {{"rfc1123", "Wed, 01 May 2024 10:20:30 GMT"},
               {"iso8601w3c", "2024-05-01T10:20:30.456Z"},
               {"iso8601w3c:datehmsm", "2024-05-01T10:20:30.456Z"},
               {"iso8601w3c:datehms", "2024-05-01T10:20:30Z"},
               {"iso8601w3c:datehm", "2024-05-01T10:20Z"},
               {"iso8601w3c:date", "2024-05-01"},
               {"rfc3339", "2024-05-01T10:20:30.456Z"},
               {"rfc3339:date", "2024-05-01"},
               {"rfc3339:time", "10:20:30.456Z"},
               {"", "2024-05-01T10:20:30.456Z"},
               {"RFC1123", "2024-05-01T10:20:30.456Z"}};
  for (const auto& c : cases) {
    kivo::string out;
    t::append_formatted(out, p, string_ref(c.name));
    EXPECT_EQ(str(out), c.expect) << c.name;
    std::string f = std::string("at %{") + c.name + "}";
    EXPECT_EQ(str(kivo::format(string_ref(f.c_str()), p)), std::string("at ") + c.expect);
  }
  const char* levels[] = {"2024", "2024-05", "2024-05-01", "2024-05-01T10:20Z", "2024-05-01T10:20:30Z",
                          "2024-05-01T10:20:30.456Z"};
  for (int l = 0; l < 6; ++l) EXPECT_EQ(str(t::format(p, l)), levels[l]);
  EXPECT_EQ(str(t::format(make(20245, 1, 2))), "0245-01-02T00:00:00.000Z");  // last 4 digits of a longer year
  EXPECT_EQ(str(t::format(make(7, 1, 2), 0)), "0007");
  EXPECT_EQ(raised([&] { t::format_rfc1123(make(2024, 13, 1)); }), "Invalid time parts");
  // An RFC 1123 date has a four-digit year: a larger one raises instead of
  // coming out as "0000".
  EXPECT_EQ(str(t::format_rfc1123(make(9999, 12, 31, 23, 59, 59))), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(raised([&] { t::format_rfc1123(make(10000, 1, 1)); }), "Timestamp overflow");
  EXPECT_EQ(raised([&] { t::format_rfc1123(make(20245, 1, 2)); }), "Timestamp overflow");
}

TEST(Time, ParseRfc3339) {
  check_zoned(t::parse_rfc3339, {
      {"2024-05-01t10:20:30.5+02:00", true, make(2024, 5, 1, 10, 20, 30, 500), 120},
      {"1985-04-12T23:20:50.52Z", true, make(1985, 4, 12, 23, 20, 50, 520), 0},
      {"1996-12-19T16:39:57-08:00", true, make(1996, 12, 19, 16, 39, 57), -480},
      {"1937-01-01T12:00:27.87+00:20", true, make(1937, 1, 1, 12, 0, 27, 870), 20},
      {"2024-02-29T00:00:00.123456z", true, make(2024, 2, 29, 0, 0, 0, 123), 0},
      {"2024-02-30T00:00:00Z", false, {}, 0},
      {"2024-05-01T10:20:30", false, {}, 0},
      {"2024-05-01T24:00:00Z", false, {}, 0},
      {"2100-02-29T00:00:00Z", false, {}, 0},
      {"1990-12-31T23:59:60Z", false, {}, 0},
      {"2024-05-01T10:20:30.Z", false, {}, 0},
      {"2024-05-01T10:20:30Zx", false, {}, 0},
      {"2024-5-01T10:20:30Z", false, {}, 0},
      {"2024-05-01 10:20:30Z", false, {}, 0},
      {"2024-05-01T10:20:30+0200", false, {}, 0},
  });
}

TEST(Time, ParseRfc1123) {
  check_zoned(t::parse_rfc1123, {
      {"Wed, 01 May 2024 10:20:30 GMT", true, make(2024, 5, 1, 10, 20, 30), 0},
      {"1 May 2024 10:20 +0200", true, make(2024, 5, 1, 10, 20, 0), 120},
      {"Wed, (comment (nested)) 01 May 24 10:20:30 PST", true, make(1924, 5, 1, 10, 20, 30), -480},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, make(1994, 11, 6, 8, 49, 37), 0},
      {"Thu, 01 Jan 1970 00:00:00 UT", true, make(1970, 1, 1), 0},
      {"Thu, 01 Jan 1970 00:00:00 EDT trailing", true, make(1970, 1, 1), -240},
      {"01 Jan 05 00:00 -0130", true, make(1905, 1, 1), -90},
      {"01 may 2024 10:20:30 GMT", false, {}, 0},
      {"01 May 2024 10:20:30 CET", false, {}, 0},
      {"31 Feb 2024 10:20:30 GMT", false, {}, 0},
      {"01 May 2024 24:20:30 GMT", false, {}, 0},
      {"01 May 202 10:20:30 GMT", false, {}, 0},
      {"01May 2024 10:20:30 GMT", false, {}, 0},
      {"Wed, (unclosed 01 May 2024 10:20:30 GMT", false, {}, 0},
      {"01 May 2024 10:2:30 GMT", false, {}, 0},
      {"01 May 2024 10:20:30", false, {}, 0},
      {"", false, {}, 0},
  });
}

TEST(Time, ParseDateAndBasic) {
  t::parts p = make(1, 1, 1, 5, 6, 7, 8);
  EXPECT_TRUE(t::parse_date(string_ref("2024-02-29"), p));
  EXPECT_EQ(p, make(2024, 2, 29, 5, 6, 7, 8));  // time fields kept
  for (const char* bad : {"2023-02-29", "2024-2-29", "2024-02-290", "2024/02/29", ""})
    EXPECT_FALSE(t::parse_date(string_ref(bad), p)) << bad;
  struct {
    const char* text;
    bool ok;
    t::parts parts;
  } cases[] = {{"2024T10", true, make(2024, 1, 1, 10)},
               {"2024-05T1020", true, make(2024, 5, 1, 10, 20)},
               {"20240501t102030", true, make(2024, 5, 1, 10, 20, 30)},
               {"20240501", false, {}},
               {"2024-05-01T10", false, {}},
               {"20240501T1", false, {}},
               {"20240532T10", false, {}},
               {"20240501T106000", false, {}},
               {"2024x05T10", false, {}}};
  for (const auto& c : cases) {
    t::parts q = make(1, 1, 1);
    EXPECT_EQ(t::parse_iso8601_basic(string_ref(c.text), q), c.ok) << c.text;
    EXPECT_EQ(q, c.ok ? c.parts : make(1, 1, 1)) << c.text;
  }
}

TEST(Time, ConversionsAndRanges) {
  EXPECT_EQ(t::unix_us_from_filetime(t::filetime_unix_epoch - 1), -1);
  EXPECT_EQ(t::unix_from_filetime(t::filetime_unix_epoch - 1), -1);
  EXPECT_EQ(t::unix_seconds_from_unix_us(-1), -1);
  EXPECT_EQ(raised([] { t::unix_seconds_from_unix_us((int64_t(1) << 31) * 1000000); }), "Timestamp overflow");
  EXPECT_EQ(t::unix_seconds_from_unix_us((int64_t(1) << 31) * 1000000 - 1), INT32_MAX);
  EXPECT_EQ(t::julian_day(make(2001, 1, 1)), 2451910.5);
  EXPECT_EQ(t::julian_day(make(2000, 1, 1, 12)), 2451545.0);
  EXPECT_EQ(raised([] { t::julian_day(make(2001, 13, 1)); }), "Invalid time parts");
  EXPECT_EQ(t::day_of_week(t::julian_day(make(2001, 1, 1))), 0);
  EXPECT_EQ(t::day_of_week(t::julian_day(make(2024, 5, 5, 23, 59))), 6);
  EXPECT_EQ(raised([] { t::day_of_week(3e9); }), "Arithmetic overflow");

  // The reference date and the epochs.
  EXPECT_EQ(t::timestamp_from_unix(int64_t(978307200)), 0.0);
  EXPECT_EQ(t::timestamp_from_unix(int32_t(0)), -978307200.0);
  EXPECT_EQ(t::timestamp_from_unix_us(978307200500000), 0.5);
  EXPECT_EQ(t::timestamp_from_unix_us(-1), -978307200.0 - 1e-6);
  EXPECT_EQ(t::timestamp_from_filetime(t::filetime_unix_epoch + 5000000), -978307200.0 + 0.5);
  EXPECT_EQ(t::parts_from_timestamp(0.3), make(2001, 1, 1, 0, 0, 0, 300));
  EXPECT_EQ(t::parts_from_timestamp(-12622780800.0), make(1601, 1, 1));
  EXPECT_EQ(t::timestamp_from_parts(make(2024, 5, 1, 10, 20, 30, 456)), 736251630.456);
  // The last second whose file time keeps the top bit clear, 30828-09-14.
  EXPECT_EQ(t::parts_from_timestamp(922337203684.0 - 12622780800.0), make(30828, 9, 14, 2, 48, 4));
  for (double bad : {-12622780801.0, 1e300, std::nan(""), 922337203685.5 - 12622780800.0, 1e12, 1844674407370.0 - 12622780800.0})
    EXPECT_EQ(raised([&] { t::parts_from_timestamp(bad); }), "Timestamp overflow") << bad;
  EXPECT_EQ(raised([] { t::timestamp_from_unix((int64_t(1) << 60) + 1); }), "Timestamp overflow.");
  // Whole seconds near the 64-bit limit that a double holds exactly pass.
  EXPECT_EQ(t::timestamp_from_unix(int64_t(9215000000000000000) + 978307200), 9215000000000000000.0);
  EXPECT_EQ(raised([] { t::timestamp_from_unix(INT64_MAX); }), "Timestamp overflow.");
  EXPECT_EQ(raised([] { t::unix_us_to_filetime(-11644473600000001); }), "Timestamp overflow");
  EXPECT_EQ(t::unix_us_to_filetime(-11644473600000000), 0u);
  EXPECT_EQ(raised([] { t::unix_us_to_filetime(0x1999999999999999); }), "Timestamp overflow");
  EXPECT_EQ(raised([] { t::parts_from_unix(int64_t(922337203686)); }), "Timestamp overflow");
  EXPECT_EQ(raised([] { t::parts_from_unix(int64_t(-11644473601)); }), "Timestamp overflow");
  EXPECT_EQ(t::parts_from_unix(int64_t(-11644473600)), make(1601, 1, 1));
  EXPECT_EQ(t::parts_from_unix(int32_t(-1)), make(1969, 12, 31, 23, 59, 59));
  EXPECT_EQ(t::parts_from_unix_us(1714558830456789), make(2024, 5, 1, 10, 20, 30, 456));
  EXPECT_EQ(raised([] { t::parts_from_filetime(uint64_t(1) << 63); }), "Timestamp overflow");
  EXPECT_EQ(t::unix_from_parts(make(2038, 1, 19, 3, 14, 8)), int64_t(1) << 31);
  EXPECT_EQ(raised([] { t::unix_seconds_from_parts(make(2038, 1, 19, 3, 14, 8)); }), "Timestamp overflow");
  EXPECT_EQ(t::unix_seconds_from_parts(make(2038, 1, 19, 3, 14, 7)), INT32_MAX);
  EXPECT_EQ(raised([] { t::filetime_from_parts(make(1600, 12, 31)); }), "Invalid time parts");
  EXPECT_EQ(raised([] { t::to_unix_timestamp(int64_t(INT32_MIN) - 1); }), "Timestamp overflow");
  EXPECT_EQ(t::check_timestamp(-5), -5);
  // Every day from 1601 to 2400 round-trips through file time.
  for (int64_t days = -134774; days < 157000; days += 1) {
    const int64_t s = days * 86400 + 45296;
    const t::parts p = t::parts_from_unix(s);
    ASSERT_TRUE(p.is_valid_date());
    ASSERT_EQ(t::unix_from_parts(p), s);
  }
}

TEST(Time, Ntp) {
  const uint64_t zero = t::to_ntp(0);
  EXPECT_EQ(zero >> 32, 2208988800u);
  EXPECT_EQ(zero & 0xFFFFFFFF, 0u);
  EXPECT_EQ(t::from_ntp(zero), 0);
  const uint64_t one = t::to_ntp(1);
  EXPECT_EQ(one & 0xFFFFFFFF, 4294u);
  EXPECT_EQ(t::from_ntp(one), 1);
  std::mt19937_64 rng(4);
  for (int i = 0; i < 10000; ++i) {
    int64_t us = int64_t(rng() % 2000000000000000ull);  // before the 2036 wrap
    EXPECT_EQ(t::from_ntp(t::to_ntp(us)), us);
  }
  EXPECT_EQ(t::add_ms_to_ntp(zero, 1500), zero + (uint64_t(1) << 32) + (uint64_t(500) << 32) / 1000);
  EXPECT_EQ(t::add_ms_to_ntp(zero, -1500), zero - (uint64_t(1) << 32) - (uint64_t(500) << 32) / 1000);
  EXPECT_EQ(t::add_eighths_to_ntp(zero, 8), zero + (uint64_t(1) << 32));
  EXPECT_EQ(t::add_eighths_to_ntp(zero, -4), zero - (uint64_t(1) << 31));
}

TEST(Time, ClockReadingsAndStopwatch) {
  platform::scoped_virtual_time vt;
  vt.time().set_realtime_ns(1714558830456000000);  // 2024-05-01T10:20:30.456Z
  EXPECT_EQ(t::now_parts(), make(2024, 5, 1, 10, 20, 30, 456));
  EXPECT_EQ(t::now_utc(), 1714558830456000);
  EXPECT_EQ(t::now_unix(), 1714558830);
  EXPECT_EQ(t::now_unix_seconds(), 1714558830);
  EXPECT_DOUBLE_EQ(t::now(), 1714558830.456 - 978307200);
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  EXPECT_EQ(t::local_utc_offset_minutes(), 60);
  EXPECT_EQ(t::now_local_unix_seconds(), 1714558830 + 7200);  // summer time
  EXPECT_DOUBLE_EQ(t::now_local(), 1714558830.456 + 7200 - 978307200);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");

  t::stopwatch w;
  w.start();
  EXPECT_TRUE(w.running());
  vt.time().advance_ms(1500);
  EXPECT_EQ(w.elapsed_ms(), 1500);
  EXPECT_TRUE(w.running());
  vt.time().advance_ms(int64_t(INT32_MAX));
  EXPECT_EQ(w.elapsed_ms64(), int64_t(INT32_MAX) + 1500);
  EXPECT_EQ(raised([&] { w.stop_ms(); }), "Integer overflow");
  EXPECT_TRUE(w.running());
  EXPECT_EQ(w.stop_ms64(), int64_t(INT32_MAX) + 1500);
  EXPECT_FALSE(w.running());
  t::stopwatch other;
  other.swap(w);
  EXPECT_FALSE(other.running());
  EXPECT_GE(t::ms_since_process_start(), 0);
}
