#include <gtest/gtest.h>

#include "kivo_location.h"
#include "kivo_string.h"

TEST(Location, FileNameAfterLastSeparator) {
  struct { const char* path; const char* name; } cases[] = {
      {"C:\\src\\kivo\\string.cpp", "string.cpp"},
      {"/home/u/kivo/a/b.cpp", "b.cpp"},
      {"mixed/dir\\x.cpp", "x.cpp"},
      {"plain.cpp", "plain.cpp"},
      {"trailing/", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(kivo::location(c.path, 1).file_name(), c.name) << c.path;
}

TEST(Location, NullFileBecomesEmptyLiteral) {
  kivo::location l(nullptr, 7);
  EXPECT_EQ(l.file, kivo::empty_literal);
  EXPECT_EQ(l.reserved, 0);
  EXPECT_STREQ(kivo::location().file_name(), "");
}

TEST(Location, TextForm) {
  EXPECT_EQ(kivo::location("C:\\src\\kivo\\string.cpp", 42).to_string(), "string.cpp:42");
  EXPECT_EQ(kivo::location().to_string(), ":0");
  kivo::string s("at ");
  kivo::location("x.cpp", -3).append_to(s);
  EXPECT_EQ(s, "at x.cpp:-3");
  EXPECT_STREQ(kivo::file_name_part(nullptr), "");
}

TEST(Location, FileNamePartOfAView) {
  const char path[] = "dir\\sub/name.cpp and more";
  EXPECT_EQ(kivo::file_name_part(kivo::string_ref(path, 16)), "name.cpp");
  EXPECT_EQ(kivo::file_name_part(kivo::string_ref(path, 4)), "");
  EXPECT_EQ(kivo::file_name_part(kivo::string_ref("plain")), "plain");
}
