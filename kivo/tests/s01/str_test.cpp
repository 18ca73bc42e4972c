#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_str.h"
#include "test_print.h"

using kivo::string_ref;

namespace {
std::vector<std::string> pieces(const kivo::array<string_ref>& a) {
  std::vector<std::string> out;
  for (const auto& p : a) out.emplace_back(p.data(), static_cast<size_t>(p.count()));
  return out;
}
std::string str(string_ref v) { return std::string(v.data(), static_cast<size_t>(v.count())); }
}  // namespace

TEST(Str, NextLineBreaks) {
  struct { const char* text; const char* line; const char* rest; } cases[] = {
      {"a\r\nb", "a", "b"}, {"a\n\rb", "a", "b"}, {"a\r\rb", "a", "\rb"}, {"a\n\nb", "a", "\nb"},
      {"abc", "abc", ""},   {"\nx", "", "x"},     {"a\r", "a", ""},
  };
  for (const auto& c : cases) {
    string_ref text(c.text), line;
    ASSERT_TRUE(kivo::str::next_line(text, line)) << c.text;
    EXPECT_EQ(str(line), c.line);
    EXPECT_EQ(str(text), c.rest);
  }
  string_ref empty(""), line;
  EXPECT_FALSE(kivo::str::next_line(empty, line));
}

TEST(Str, NextToken) {
  string_ref text("k1=v1; k2=v2; tail"), token;
  std::vector<std::string> got;
  while (kivo::str::next_token(text, "; ", token)) got.push_back(str(token));
  EXPECT_EQ(got, (std::vector<std::string>{"k1=v1", "k2=v2", "tail"}));
  EXPECT_TRUE(text.empty());
  string_ref trailing("a;"), t;
  ASSERT_TRUE(kivo::str::next_token(trailing, ";", t));
  EXPECT_EQ(str(t), "a");
  EXPECT_FALSE(kivo::str::next_token(trailing, ";", t));  // nothing after the last separator
}

TEST(Str, Split) {
  struct { const char* text; const char* seps; int32_t max; bool trim; std::vector<std::string> expected; } cases[] = {
      {"a,b,c", ",", 2, false, {"a", "b,c"}},
      {"a,b;c", ",;", kivo::npos, false, {"a", "b", "c"}},
      {"", ",", 5, false, {""}},
      {"a,", ",", 5, false, {"a", ""}},
      {"a,b", ",", 0, false, {}},
      {" a , b ,\tc ", ",", 10, true, {"a", "b", "c"}},
      {" a , b ,\tc ", ",", 2, true, {"a", "b ,\tc"}},
      {",,", ",", 10, false, {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces(kivo::str::split(c.text, c.seps, c.max, c.trim)), c.expected) << c.text << " max " << c.max;
    kivo::array<kivo::string> strings;
    kivo::str::split(strings, c.text, c.seps, c.max, c.trim);
    ASSERT_EQ(strings.size(), static_cast<int32_t>(c.expected.size()));
    for (int32_t i = 0; i < strings.size(); ++i) EXPECT_EQ(std::string(strings[i].c_str()), c.expected[i]);
  }
  string_ref slots[2];
  EXPECT_EQ(kivo::str::split_into(slots, "x y z", " ", 10, false), 2);  // limited by the slots
  EXPECT_EQ(str(slots[0]), "x");
  EXPECT_EQ(str(slots[1]), "y z");
}

TEST(Str, CaseBlindLookups) {
  struct { const char* text; const char* needle; int32_t expected; } cases[] = {
      {"-----begin CERT", "-----BEGIN ", 0}, {"xx-----Begin ", "-----BEGIN ", 2}, {"abc", "", 0},
      {"abc", "abcd", 3},                     {"abcabc", "CA", 2},                  {"abc", "x", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::str::find_ignoring_case(c.text, c.needle), c.expected) << c.text;

  const string_ref names[] = {"none", "Basic", "Digest"};
  EXPECT_EQ(kivo::index_of_ignoring_case(names, "DIGEST"), 2);
  EXPECT_EQ(kivo::index_of_ignoring_case(names, "basic"), 1);
  EXPECT_EQ(kivo::index_of_ignoring_case(names, "bas"), 3);
  EXPECT_EQ(kivo::index_of_ignoring_case(kivo::array_const_ref<string_ref>(), "x"), 0);
}
