#include <gtest/gtest.h>

#include <string>

#include "kivo_mime_type.h"

namespace mime = kivo::mime;

namespace {

std::string listed(const mime::parameters& p) {
  std::string out;
  for (int32_t i = 0; i < p.size(); ++i)
    out += std::string(p.at(i).name.view()) + "=[" + std::string(p.at(i).value.view()) + "]";
  return out;
}

std::string written(const char* name, const std::string& value) {
  kivo::string out("<");
  mime::parameters::append_parameter(out, kivo::string_ref(name), kivo::string_ref(value.data(), int32_t(value.size())));
  return std::string(out.view());
}

}  // namespace

TEST(HeaderParameters, ParseListsAndPieces) {
  struct {
    const char* text;
    const char* parameters;
  } cases[] = {
      {"charset=UTF-8; Boundary=\"a;b\"", "charset=[UTF-8]Boundary=[a;b]"},
      {"q=\"a\\\"b\"", "q=[a\"b]"},
      {"q=abc\\", "q=[abc\\]"},
      {"q=\"abc\\\"", "q=[abc]"},  // a lone backslash before the closing quote is dropped
      {"name=first;NAME=second", "name=[second]"},
      {"flag", "flag=[]"},
      {"a=1 ;;  ; \tb = 2 ", "a=[1]b=[2]"},
      {"x=\"\"", "x=[]"},
      {"x=\"", "x=[\"]"},
      {"p=\"a\\;b;c\";d=1", "p=[a;b;c]d=[1]"},
      {"", ""},
      {"=value", "=[value]"},
      // An escaped backslash before the closing quote: the quote still ends
      // the string (as written for a value that ends in a backslash).
      {"a=\"x\\\\\";b=2", "a=[x\\]b=[2]"},
  };
  for (const auto& c : cases) {
    mime::parameters p;
    p.parse_list(kivo::string_ref(c.text));
    EXPECT_EQ(listed(p), c.parameters) << c.text;
  }

  mime::parameters p;
  p.parse_parameter("Tag = \"x y\"");
  p.parse_parameter("Other: x=y", ':');
  p.parse_parameter("tag=last");
  EXPECT_EQ(listed(p), "Tag=[last]Other=[x=y]");
  mime::parameter& e = p.insert_ignoring_case("tag");
  EXPECT_EQ(std::string(e.name.view()), "Tag");
  mime::parameter& added = p.insert_ignoring_case("New");
  EXPECT_EQ(p.size(), 3);
  EXPECT_TRUE(added.value.empty());
}

TEST(HeaderParameters, WrittenWithQuotingOnlyWhenNeeded) {
  struct {
    const char* name;
    std::string value;
    const char* text;
  } cases[] = {
      {"b", "a/b", "<b=\"a/b\""},
      {"b", "\"/", "<b=\"\\\"/\""},
      {"b", "back\\slash", "<b=\"back\\\\slash\""},
      {"b", "hello world", "<b=hello world"},
      {"flag", "", "<flag"},
      {"has space", "x", "<"},
      {"", "x", "<"},
      {"a=b", "x", "<"},
      {"tok", "a;b", "<tok=\"a;b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.name, c.value), c.text) << c.name << " " << c.value;

  // What is written reads back to the same pairs.
  mime::parameters p;
  p.set("a", "x\"y\\z;w");
  p.set("ends", "in a backslash\\");
  p.set("b", "plain");
  kivo::string text;
  p.format(text);
  mime::parameters back;
  back.parse_list(kivo::string_ref(text).skip(1));
  EXPECT_EQ(listed(back), listed(p)) << std::string(text.view());
}
