#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kivo_incident.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace ki = kivo::incident;

namespace {

class named_domain final : public ki::domain {
 public:
  kivo::string_ref name() const override { return "X"; }
};

std::string text(const ki::entry& e, const ki::entry* previous = nullptr, bool omit_time = false) {
  kivo::string out;
  e.format(out, previous, omit_time);
  return std::string(out.view());
}

TEST(IncidentEntry, NamesAndCodes) {
  const char* names[] = {"Request Only", "Debug", "Info", "Warning", "Error", "Bug", "???"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(std::string(ki::severity_name(i).view()), names[i]);
  EXPECT_EQ(std::string(ki::severity_name(-1).view()), "???");
  kivo::string out;
  ki::general::domain().describe(1, out);
  out.append('|');
  ki::general::domain().describe(0, out);
  out.append('|');
  ki::general::domain().describe(2, out);
  out.append('|');
  static const named_domain x;
  x.describe(7, out);
  EXPECT_EQ(std::string(out.view()), "Busy Code|Message|???|X(7)");

  struct {
    const char* file;
    int line;
    const char* origin;
  } origins[] = {{"C:\\src\\x\\file_y", 12, "file_y:12"}, {"kivo/src/kivo_icu", 42, "kivo_icu:42"}, {"plain", 1, "plain:1"}};
  for (const auto& o : origins) {
    kivo::string s;
    ki::append_origin(s, kivo::location(o.file, o.line));
    EXPECT_EQ(std::string(s.view()), o.origin);
  }
}

TEST(IncidentEntry, TextForms) {
  ki::entry e;
  e.time = 1714558830456000;  // 2024-05-01T10:20:30.456Z
  e.severity = ki::debug_severity;
  e.origin = "f.cpp:1";
  e.message = "kivo::a::b\nDone";
  EXPECT_EQ(text(e), "2024-05-01T10:20:30.456Z (1714558830456000)\nkivo::a::b\nDone\n\n");
  EXPECT_EQ(text(e, nullptr, true), "\nkivo::a::b\nDone\n\n");

  e.severity = ki::info_severity;
  EXPECT_EQ(text(e), "Info\n2024-05-01T10:20:30.456Z (1714558830456000)\nOrigin: f.cpp:1\nkivo::a::b\nDone\n\n");

  ki::entry w;
  w.time = 1714558830456000;
  w.severity = ki::warning_severity;
  w.code = ki::code{1, &ki::general::domain()};
  w.origin = "kivo_net_hosts_file_reader:88";
  w.message = "kivo::network::hosts_file_reader::reload\nCannot load hosts file.";
  w.set_field("File Path", "C:\\hosts");
  EXPECT_EQ(text(w),
            "Warning\nBusy Code\n2024-05-01T10:20:30.456Z (1714558830456000)\nOrigin: kivo_net_hosts_file_reader:88\n"
            "kivo::network::hosts_file_reader::reload\nCannot load hosts file.\nFile Path: C:\\hosts\n\n");

  ki::entry c;
  c.severity = ki::debug_severity;
  c.time = 12500;
  c.correlation_id = "id-1";
  c.set_field("Key", "a\nb");
  c.set_field("Other", "1");
  c.set_field("Key", "a\nb");  // same name: one field, first position
  c.attachment = "BODY";
  ki::entry before;
  before.time = 0;
  EXPECT_EQ(text(c, &before),
            "1970-01-01T00:00:00.012Z (12500) (+12.5 ms)\n"
            "Correlation Id: id-1\n"
            "           Key: a\n"
            "                b\n"
            "         Other: 1\n"
            "BODY\n\n");
  ki::entry later;
  later.time = 20000;
  EXPECT_NE(text(c, &later).find("(-7.5 ms)"), std::string::npos);
  // The delta is the formatter's signed fixed form, never an exponent.
  const struct {
    int64_t micros;
    const char* delta;
  } deltas[] = {
      {12000, " (+12.0 ms)\n"},          {0, " (+0.0 ms)\n"},       {100000000000, " (+100000000.0 ms)\n"},
      {-7500, " (-7.5 ms)\n"},
  };
  for (const auto& d : deltas) {
    ki::entry a, b;
    b.time = 1000000000;
    a.time = b.time + d.micros;
    a.severity = ki::debug_severity;
    const std::string t = text(a, &b);
    EXPECT_NE(t.find(d.delta), std::string::npos) << d.micros << ": " << t;
  }
  ASSERT_EQ(c.fields.size(), 2);
  c.set_field("Other", "2");
  EXPECT_EQ(std::string(c.fields[1].value.view()), "2");
  EXPECT_EQ(std::string(c.fields[0].name.view()), "Key");
}

// The time line for any 64-bit time: the time module's form where it has one,
// plain extended years beyond it, and no overflow at the extremes.
TEST(IncidentEntry, TimeLineOverTheWholeRange) {
  auto time_line = [](int64_t us) {
    ki::entry e;
    e.severity = ki::debug_severity;
    e.time = us;
    const std::string t = text(e);
    return t.substr(0, t.find('\n'));
  };
  struct {
    int64_t us;
    const char* line;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z (0)"},
      {-1, "1969-12-31T23:59:59.999Z (-1)"},
      {-1000, "1969-12-31T23:59:59.999Z (-1000)"},
      {-1001, "1969-12-31T23:59:59.998Z (-1001)"},
      {951782400999999, "2000-02-29T00:00:00.999Z (951782400999999)"},
      {-11644473600000000, "1601-01-01T00:00:00.000Z (-11644473600000000)"},
      {253402300799999999, "9999-12-31T23:59:59.999Z (253402300799999999)"},
      {253402300800000000, "10000-01-01T00:00:00.000Z (253402300800000000)"},
      {INT64_MAX, "294247-01-10T04:00:54.775Z (9223372036854775807)"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_line(c.us), c.line) << c.us;
  const std::string lowest = time_line(INT64_MIN);
  EXPECT_EQ(lowest.substr(lowest.find(" (")), " (-9223372036854775808)");

  // Spread over 1601-9999, both sides of 1970.
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const int64_t us = -11644473600000000 + int64_t(x % uint64_t(253402300800000000 + 11644473600000000));
    const kivo::string iso = kivo::time::format(kivo::time::parts_from_unix_us(us));
    ASSERT_EQ(time_line(us), std::string(iso.view()) + " (" + std::to_string(us) + ")") << us;
  }
}

TEST(IncidentEntry, ReportsAreEmptyWithoutConsumers) {
  auto r = ki::report::error(KIVO_HERE);
  EXPECT_FALSE(r.entry);
  EXPECT_EQ(r.log, nullptr);
  EXPECT_EQ(r.wants, 0u);
  r.append_message("ignored").add_field("A", 1).add_field("B", "x");
  EXPECT_FALSE(r.entry);
}

}  // namespace
