// Condition expressions of provisioned elements, as one table; unknown
// operators fail closed whatever the negation.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ProvisioningCondition.h"
#include "web_service_support.h"

namespace {

using Softphone::Provisioning::ConditionResult;

std::string sha1_of(const std::string& text) {
  FILE* f = ::popen(("printf %s '" + text + "' | sha1sum").c_str(), "r");
  char buf[64] = {};
  if (!f || !std::fgets(buf, 41, f)) return "";
  ::pclose(f);
  return buf;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ProvisioningCondition, ExpressionsAgainstTexts) {
  const std::string digest = sha1_of("secret");
  ASSERT_EQ(digest.size(), 40u) << "sha1sum is not available";
  struct row {
    std::string expression, text;
    ConditionResult expected;
  } rows[] = {
      {"", "anything", ConditionResult::True},
      {"starts:ab", "abc", ConditionResult::True},
      {"starts:ab", "ABC", ConditionResult::False},
      {"ends:lo", "hello", ConditionResult::True},
      {"contains:ell", "hello", ConditionResult::True},
      {"contains:", "x", ConditionResult::True},
      {"contains:", "", ConditionResult::False},
      {"abc", "abc", ConditionResult::True},  // no operator: equality
      {"abc", "abcd", ConditionResult::False},
      {"!abc", "!abc", ConditionResult::True},  // "!" negates operators only
      {"!:x", "y", ConditionResult::True},
      {"!:x", "x", ConditionResult::False},
      {"!starts:a&ends:z", "bz", ConditionResult::True},
      {"!starts:a&ends:z", "az", ConditionResult::False},
      {" starts:a & ends:c ", "abc", ConditionResult::True},
      {"starts:a|starts:b", "b1", ConditionResult::True},
      {"starts:a|starts:b", "c1", ConditionResult::False},
      {"starts:a|", "", ConditionResult::True},  // the empty last alternative
      {"starts:a|", "b", ConditionResult::False},
      {"starts:a&&", "a", ConditionResult::False},
      {"has:udp", "tcp,udp", ConditionResult::True},
      {"has:udp", "tcp, udp ", ConditionResult::True},
      {"has:udp", "tcp,udp6", ConditionResult::False},
      {"!has:udp", "tcp", ConditionResult::True},
      {"empty:", "", ConditionResult::True},
      {"empty:", "x", ConditionResult::False},
      {"hostEndsWith:box", "inbox:5060", ConditionResult::True},
      {"hostEndsWith:box", "inbox", ConditionResult::True},
      {"hostEndsWith:box", "boxer", ConditionResult::False},
      {"hostEndsWith:box", "inbox:70000", ConditionResult::False},
      {"!hostEndsWith:box", "inbox:70000", ConditionResult::False},  // a bad port fails the alternative
      {"!hostEndsWith:zz&starts:in", "inbox:x", ConditionResult::False},
      {"hostEndsWith:box|contains:700", "inbox:70000", ConditionResult::True},
      {"hash:" + digest, "secret", ConditionResult::True},
      {"hash:" + upper(digest), "secret", ConditionResult::True},
      {"hash:" + digest + "&hash:" + upper(digest), "secret", ConditionResult::True},
      {"hash:" + digest, "Secret", ConditionResult::False},
      {"!hash:" + digest, "other", ConditionResult::True},
      // Unknown operators: invalid, not skipped.
      {"zz:x", "a", ConditionResult::Invalid},
      {"!zz:x", "a", ConditionResult::Invalid},
      {"starts:a|zz:x", "abc", ConditionResult::Invalid},
      {"!empty:", "", ConditionResult::Invalid},
      {"Starts:a", "abc", ConditionResult::Invalid},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("'" + r.expression + "' on '" + r.text + "'");
    const kivo::string_ref e(r.expression.data(), int32_t(r.expression.size()));
    const kivo::string_ref t(r.text.data(), int32_t(r.text.size()));
    EXPECT_EQ(Softphone::Provisioning::evaluateCondition(e, t), r.expected);
    EXPECT_EQ(Softphone::Provisioning::matchesCondition(e, t), r.expected == ConditionResult::True);
  }
}

TEST(ProvisioningCondition, AnElementWithAnUnknownOperatorIsNeverApplied) {
  web_test::log_recorder log;
  struct row {
    const char* condition;  // null: none
    const char* negate;
    const char* text;
    bool applies;
  } rows[] = {
      {nullptr, nullptr, "x", true},
      {"starts:a", nullptr, "abc", true},
      {"starts:a", "1", "abc", false},
      {"starts:a", "1", "b", true},
      {"starts:a", "0", "b", false},
      {"foo~:bar", nullptr, "bar", false},
      {"foo~:bar", "1", "bar", false},
      {"foo~:bar", "1", "anything", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.condition ? r.condition : "(none)") + " negate=" + (r.negate ? r.negate : "-"));
    kivo::xml::tree element(kivo::string_ref("ruleItem"));
    if (r.condition) element.attributes.set("condition", r.condition);
    if (r.negate) element.attributes.set("negate", r.negate);
    EXPECT_EQ(Softphone::Provisioning::elementApplies(element, r.text), r.applies);
  }
  // One warning per evaluation, naming the expression.
  int warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.severity != kivo::incident::warning_severity) continue;
    ++warnings;
    bool named = false;
    for (const auto& f : l.fields) named |= f.second == "foo~:bar";
    EXPECT_TRUE(named);
  }
  EXPECT_EQ(warnings, 3);
}

}  // namespace
