#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_mime_type.h"

using kivo::mime::content_type;

namespace {
std::string formatted(const content_type& c) {
  kivo::string out;
  c.format(out);
  return std::string(out.view());
}
}  // namespace

TEST(MimeType, ParseAndFormat) {
  content_type c;
  ASSERT_TRUE(c.parse("text/plain; charset=UTF-8"));
  EXPECT_EQ(c.type.view(), "text");
  EXPECT_EQ(c.subtype.view(), "plain");
  ASSERT_EQ(c.parameters.size(), 1);
  EXPECT_EQ(c.parameters.find("CHARSET")->view(), "UTF-8");
  EXPECT_EQ(formatted(c), "text/plain;charset=UTF-8");
  kivo::string media;
  c.format_media_type(media);
  EXPECT_EQ(media.view(), "text/plain");

  const char* bad[] = {"textplain", "/plain", "text/", " text/plain", "te xt/plain", "text/pl@in", ""};
  for (const char* b : bad) {
    EXPECT_FALSE(c.parse(b)) << b;
    EXPECT_EQ(formatted(c), "text/plain;charset=UTF-8") << "unchanged after " << b;
  }
  EXPECT_TRUE(c.parse("multipart/mixed \t; ;; boundary=\"a;b\"; x"));
  EXPECT_EQ(c.parameters.find("boundary")->view(), "a;b");
  EXPECT_EQ(formatted(c), "multipart/mixed;boundary=\"a;b\";x");
}

TEST(MimeType, Parameters) {
  kivo::mime::parameters p;
  p.parse("a=1; A=2");
  ASSERT_EQ(p.size(), 1);
  EXPECT_EQ(p.at(0).name.view(), "a");
  EXPECT_EQ(p.at(0).value.view(), "2");

  kivo::mime::parameters q;
  q.parse("name=\"say \\\"hi\\\" \\\\ now\"; slash=a/b; words=two words; empty=; =novalue");
  EXPECT_EQ(q.find("name")->view(), "say \"hi\" \\ now");
  kivo::string out;
  q.format(out);
  EXPECT_EQ(out.view(), ";name=\"say \\\"hi\\\" \\\\ now\";slash=\"a/b\";words=two words;empty;");
}

TEST(MimeType, HeaderValues) {
  kivo::mime::header_value v;
  ASSERT_TRUE(v.parse("attachment; filename=\"photo 1.jpg\""));
  EXPECT_EQ(v.value.view(), "attachment");
  kivo::string out;
  v.format(out);
  EXPECT_EQ(out.view(), "attachment;filename=photo 1.jpg");
  EXPECT_FALSE(v.parse("; filename=x"));
  EXPECT_FALSE(v.parse("two words"));
  kivo::mime::header_value empty;
  empty.parameters.set("a", "1");
  kivo::string none;
  empty.format(none);
  EXPECT_TRUE(none.empty());
}

TEST(MimeType, TypeTestsIgnoreCase) {
  struct {
    const char* text;
    bool application, audio, image, message, multipart, text_, video;
  } cases[] = {
      {"APPLICATION/json", true, false, false, false, false, false, false},
      {"Audio/x", false, true, false, false, false, false, false},
      {"image/png", false, false, true, false, false, false, false},
      {"message/cpim", false, false, false, true, false, false, false},
      {"MultiPart/related", false, false, false, false, true, false, false},
      {"text/x", false, false, false, false, false, true, false},
      {"video/text", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    content_type t;
    ASSERT_TRUE(t.parse(c.text));
    EXPECT_EQ(t.is_application(), c.application) << c.text;
    EXPECT_EQ(t.is_audio(), c.audio) << c.text;
    EXPECT_EQ(t.is_image(), c.image) << c.text;
    EXPECT_EQ(t.is_message(), c.message) << c.text;
    EXPECT_EQ(t.is_multipart(), c.multipart) << c.text;
    EXPECT_EQ(t.is_text(), c.text_) << c.text;
    EXPECT_EQ(t.is_video(), c.video) << c.text;
  }
}

TEST(MimeType, HeaderFields) {
  kivo::mime::header_field f;
  ASSERT_TRUE(f.parse("Content-Type : text/plain ", ':', false));
  EXPECT_EQ(f.name.view(), "Content-Type");
  EXPECT_EQ(f.value.view(), "text/plain");
  EXPECT_FALSE(f.parse("no separator", ':', false));
  ASSERT_TRUE(f.parse("no separator", ':', true));
  EXPECT_EQ(f.name.view(), "no separator");
  EXPECT_TRUE(f.value.empty());
  EXPECT_FALSE(f.parse("Name:   ", ':', false));
  EXPECT_FALSE(f.parse(" : value", ':', true));
  EXPECT_EQ(kivo::str::trim_right("ab \t\n").view(), "ab");
  EXPECT_EQ(kivo::str::trim_left_any("; ;\tx; y", "; \t").view(), "x; y");
}

namespace {
std::string names(const kivo::mime::parameters& p) {
  std::string out;
  for (int32_t i = 0; i < p.size(); ++i) out += std::string(p.at(i).name.view()) + "=" + std::string(p.at(i).value.view()) + ";";
  return out;
}
}  // namespace

TEST(MimeParameters, CopiesAreIndependent) {
  kivo::mime::parameters a;
  a.set("q", "1");
  a.set("Level", "2");
  kivo::mime::parameters b = a;
  b.set("q", "9");
  EXPECT_EQ("q=1;Level=2;", names(a));
  EXPECT_EQ("q=9;Level=2;", names(b));
  a = b;
  EXPECT_EQ("q=9;Level=2;", names(a));
}

TEST(MimeParameters, SortedAndExactInserts) {
  kivo::mime::parameters sorted;
  for (const char* n : {"zeta", "Alpha", "beta", "ALPHA", "a"}) sorted.insert_sorted_ignoring_case(n).value = kivo::intern(n);
  EXPECT_EQ("a=a;Alpha=ALPHA;beta=beta;zeta=zeta;", names(sorted));
  kivo::mime::parameters exact;
  for (const char* n : {"gen", "Gen", "gen"}) exact.insert_exact(n).value = kivo::intern(n);
  EXPECT_EQ("gen=gen;Gen=Gen;", names(exact));
}

TEST(MimeHeaderBlock, LinesBecomeTrimmedPairs) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"To-Path: a\r\nFrom-Path:b \r\n", true, {{"To-Path", "a"}, {"From-Path", "b"}}},
      // Lone CR and LF separate lines too; empty lines are skipped.
      {"\r\n\r\nA: 1\rB :2\n\nC: x: y", true, {{"A", "1"}, {"B", "2"}, {"C", "x: y"}}},
      {"", true, {}},
      {"A: 1\r\nno colon\r\n", false, {{"A", "1"}}},
      {"A:\r\n", false, {}},
      {": value", false, {}},
      {"  \t  ", false, {}},
  };
  for (const auto& c : cases) {
    kivo::array<kivo::string_pair> out;
    EXPECT_EQ(kivo::mime::parse_header_block(out, c.text), c.ok) << c.text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : out) got.emplace_back(std::string(p.name.view()), std::string(p.value.view()));
    EXPECT_EQ(got, c.pairs) << c.text;
  }
}
