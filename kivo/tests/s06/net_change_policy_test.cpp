#include <gtest/gtest.h>

#include <string>

#include "kivo_net_change_policy.h"

namespace {

using kivo::network::change_policy;

std::string text_of(change_policy p) {
  const kivo::string_ref t = kivo::network::change_policy_text(p);
  return std::string(t.data(), size_t(t.count()));
}

TEST(ChangePolicy, NamesAndValues) {
  struct row {
    const char* text;
    int32_t value;
  };
  const row rows[] = {{"always", 0}, {"if_different", 1}, {"if_needed", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    change_policy p = change_policy(99);
    ASSERT_TRUE(kivo::network::parse_change_policy(kivo::string_ref(r.text), p));
    EXPECT_EQ(int32_t(p), r.value);
    EXPECT_EQ(text_of(p), r.text);
  }
}

TEST(ChangePolicy, OnlyExactTextsParseAndTheValueStaysOtherwise) {
  for (const char* t : {"", "Always", "ALWAYS", " always", "always ", "if-needed", "if_neededx", "if_", "bug"}) {
    SCOPED_TRACE(t);
    change_policy p = change_policy::if_needed;
    EXPECT_FALSE(kivo::network::parse_change_policy(kivo::string_ref(t), p));
    EXPECT_EQ(p, change_policy::if_needed);
  }
}

TEST(ChangePolicy, OtherValuesPrintAsBug) {
  for (int32_t v : {-1, 3, 1000}) EXPECT_EQ(text_of(change_policy(v)), "bug") << v;
}

}  // namespace
