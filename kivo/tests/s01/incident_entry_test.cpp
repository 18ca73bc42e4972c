#include <gtest/gtest.h>

#include <string>

#include "kivo_incident.h"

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
  ASSERT_EQ(c.fields.size(), 2);
  c.set_field("Other", "2");
  EXPECT_EQ(std::string(c.fields[1].value.view()), "2");
  EXPECT_EQ(std::string(c.fields[0].name.view()), "Key");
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
