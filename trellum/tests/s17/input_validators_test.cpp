#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <vector>

#include "MergeableValidators.h"
#include "kivo_xml_parser.h"
#include "platform/locale.h"
#include "prefs_test_support.h"

using namespace Softphone::Mergeable::Validator;
using prefs_test::str;

namespace {

kivo::xml::tree parsed(const std::string& text) {
  kivo::xml::tree t;
  EXPECT_TRUE(kivo::xml::parse(t, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return t;
}

kivo::shared_ptr<Base> make(const std::string& attributes, const std::string& children = "") {
  return create(parsed("<validator " + attributes + ">" + children + "</validator>"));
}

struct Case {
  const char* value;
  const char* code;  // nullptr: passes
};

// Runs the cases through the validator with a record holding the value.
void expectCases(const Base& v, std::initializer_list<Case> cases, const kivo::xml::tree& record = kivo::xml::tree()) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    kivo::xml::tree value("prop", c.value);
    Error e;
    e.field = kivo::string("left over");
    const bool ok = v.check(value, record, e);
    EXPECT_EQ(ok, c.code == nullptr);
    if (!c.code) continue;
    EXPECT_EQ(str(e.code.ref()), c.code);
    EXPECT_EQ(str(e.validator.ref()), str(v.type()));
    EXPECT_TRUE(e.field.empty());
    EXPECT_FALSE(e.message.text.empty());
    // Messages describe the rule, never the value that broke it.
    if (std::string(c.value).size() > 2) {
      EXPECT_EQ(str(e.message.text.ref()).find(c.value), std::string::npos) << str(e.message.text.ref());
    }
  }
}

// Sets the locale variables for one test and restores them.
class LocaleScope {
 public:
  explicit LocaleScope(const char* lang) {
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LC_ADDRESS", "LANG"}) {
      const char* v = getenv(n);
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
      unsetenv(n);
    }
    if (lang) setenv("LANG", lang, 1);
  }
  ~LocaleScope() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(InputValidators, CreateKnowsTheTypesExactly) {
  struct {
    const char* type;
    const char* made;  // type text of the validator made, nullptr: none
  } cases[] = {{"required", "required"}, {"numeric", "numeric"}, {"host", "host"},           {"email", "email"},
               {"oneOf", "oneOf"},       {"sameAs", "sameAs"},   {"length", "length"},       {"hostOneOf", "hostOneOf"},
               {"hostEndsWith", "hostEndsWith"}, {"endsWith", "endsWith"}, {"Email", nullptr}, {"", nullptr},
               {"port", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto v = make(std::string("type='") + c.type + "'");
    if (!c.made) {
      EXPECT_EQ(v.get(), nullptr);
      continue;
    }
    ASSERT_NE(v.get(), nullptr);
    EXPECT_EQ(str(v->type()), c.made);
    EXPECT_EQ(str(v->clone()->type()), c.made);
  }
  EXPECT_EQ(create(parsed("<validator/>")).get(), nullptr);
}

TEST(InputValidators, RequiredAndNumericAndLength) {
  expectCases(*make("type='required'"), {{"   ", nullptr}, {"x", nullptr}, {"", "valueMissing"}});
  expectCases(*make("type='required' allowWhitespace='0'"), {{"   ", "valueMissing"}, {"", "valueMissing"}, {" x", nullptr}});
  expectCases(*make("type='numeric'"), {{"", nullptr},
                                        {"42", nullptr},
                                        {"+42", nullptr},
                                        {"-0", nullptr},
                                        {"2147483647", nullptr},
                                        {"-1", "notANumber"},
                                        {"4.2", "notANumber"},
                                        {" 42", "notANumber"},
                                        {"42 ", "notANumber"},
                                        {"2147483648", "notANumber"},
                                        {"99999999999999999999", "notANumber"}});
  auto port = make("type='numeric' min='1' max='65535'");
  expectCases(*port, {{"0", "tooLow"}, {"1", nullptr}, {"65535", nullptr}, {"65536", "tooHigh"}});
  Error e;
  port->check(kivo::xml::tree("p", "0"), kivo::xml::tree(), e);
  EXPECT_EQ(str(e.message.text.ref()), "Value is too low.");
  port->check(kivo::xml::tree("p", "x"), kivo::xml::tree(), e);
  EXPECT_EQ(str(e.message.text.ref()), "Entered value is not a number.");
  EXPECT_TRUE(e.message.localizable);
  expectCases(*make("type='numeric' min='abc' max='+3'"), {{"0", nullptr}, {"3", nullptr}, {"4", "tooHigh"}});

  expectCases(*make("type='length' min='1' max='3'"),
              {{"", "tooLow"}, {"a", nullptr}, {"abc", nullptr}, {"abcd", "tooHigh"}, {"\xc3\xa4\xc3\xa4", "tooHigh"}});
  expectCases(*make("type='length' min='abc'"), {{"", nullptr}});
}

TEST(InputValidators, HostAndEmail) {
  expectCases(*make("type='host'"), {{"", nullptr},
                                     {"x.y:5060", nullptr},
                                     {"10.0.0.1", nullptr},
                                     {"[::1]:5061", nullptr},
                                     {"0.0.0.0", "wrongHost"},
                                     {"[]", "wrongHost"}});
  expectCases(*make("type='email'"), {{"", "wrongEmail"},
                                      {"@", "wrongEmail"},
                                      {"a@b", "wrongEmail"},
                                      {"ab.cd", "wrongEmail"},
                                      {"@bc.de", "wrongEmail"},
                                      {"a@bc", "wrongEmail"},
                                      {"a@.bcd", "wrongEmail"},
                                      {"a@bcd.e", "wrongEmail"},
                                      {"a@bc.de", nullptr},
                                      {"ab@cd.ef", nullptr},
                                      {"a.b@cdef", nullptr}});
}

TEST(InputValidators, PatternsListsAndEndings) {
  struct {
    const char* text;
    const char* pattern;
    bool ignoreCase, matches;
  } patterns[] = {
      {"abc", "", false, false},   {"", "*", false, true},     {"abc", "*", false, true},   {"", "**", false, false},
      {"a", "**", false, true},    {"xaby", "*ab*", false, true}, {"xaBy", "*ab*", false, false},
      {"xaBy", "*ab*", true, true}, {"abc", "*bc", false, true}, {"abc", "ab*", false, true},  {"ab", "abc*", false, false},
      {"a*c", "a*c", false, true}, {"abc", "a*c", false, false}, {"ABC", "abc", true, true},  {"ABC", "abc", false, false},
  };
  for (const auto& p : patterns)
    EXPECT_EQ(matchPattern(p.text, p.pattern, p.ignoreCase), p.matches) << p.text << " ~ " << p.pattern;

  expectCases(*make("type='oneOf' list='a*, *z' ignoreCase='1'"), {{"Abc", nullptr}, {"xyZ", nullptr}, {"bcd", "wrongValue"}});
  expectCases(*make("type='oneOf'"), {{"", "wrongValue"}, {"a", "wrongValue"}});
  expectCases(*make("type='oneOf' allowEmpty='1' list=''"), {{"", nullptr}, {"a", "wrongValue"}});
  expectCases(*make("type='oneOf' list='udp,,tls'"), {{"", "wrongValue"}, {"tls", nullptr}, {"TLS", "wrongValue"}});

  auto hosts = make("type='hostOneOf' list='*.b.c, x.y'");
  expectCases(*hosts, {{"a.B.C", nullptr}, {"x.y:5061", nullptr}, {"b.c", "wrongValue"}, {"10.0.0.1", "wrongValue"}, {"", "wrongValue"}});
  expectCases(*make("type='hostOneOf' list='*' allowEmpty='1'"), {{"10.0.0.1", nullptr}, {"", nullptr}, {"0.0.0.0", "wrongValue"}});

  auto ending = make("type='hostEndsWith' text='b.c:5060'");
  expectCases(*ending, {{"a.B.C", nullptr}, {"a.b.c:5070", nullptr}, {"a.b.d", "wrongValue"}, {"", "wrongValue"}});
  Error e;
  ending->check(kivo::xml::tree("p", "a.b.d"), kivo::xml::tree(), e);
  EXPECT_EQ(str(e.message.text.ref()), "Wrong ending of host.");

  expectCases(*make("type='endsWith' text='.Org' ignoreCase='1' allowEmpty='1'"),
              {{"", nullptr}, {"a.org", nullptr}, {"a.com", "wrongValue"}});
  expectCases(*make("type='endsWith' text='.org'"), {{"", "wrongValue"}, {"a.Org", "wrongValue"}, {"a.org", nullptr}});
}

TEST(InputValidators, SameAsComparesWithTheOtherProperty) {
  auto same = make("type='sameAs' prop='password'");
  expectCases(*same, {{"secret", nullptr}, {"Secret", "wrongValue"}, {"", "wrongValue"}},
              parsed("<account><password>secret</password></account>"));
  expectCases(*same, {{"", nullptr}, {"x", "wrongValue"}}, parsed("<account/>"));
}

TEST(InputValidators, MessagesFollowTheUsersLanguage) {
  const std::string children =
      "<message lang='de'>Falscher Host.</message>"
      "<message lang='de-AT' context='host' localizable='1'>Host falsch.</message>"
      "<message localizable='0'>Bad host.</message>"
      "<message lang='fr'>Mauvais hôte.</message>";
  struct {
    const char* lang;
    const char* text;
    bool localizable;
  } cases[] = {
      {"de_AT.UTF-8", "Host falsch.", true},  // the whole tag
      {"de_CH.UTF-8", "Falscher Host.", false},  // its language
      {"fr_FR", "Mauvais h\xc3\xb4te.", false},
      {"it_IT.UTF-8", "Bad host.", false},  // the one without a language
      {"C", "Bad host.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    LocaleScope locale(c.lang);
    auto v = make("type='host'", children);
    Error e;
    ASSERT_FALSE(v->check(kivo::xml::tree("p", "0.0.0.0"), kivo::xml::tree(), e));
    EXPECT_EQ(str(e.message.text.ref()), c.text);
    EXPECT_EQ(e.message.localizable, c.localizable);
  }
  LocaleScope locale("de_AT.UTF-8");
  Error e;
  make("type='host'", children)->check(kivo::xml::tree("p", "0.0.0.0"), kivo::xml::tree(), e);
  EXPECT_EQ(str(e.message.context.ref()), "host");
  // Without any override the built-in message stands, to be translated.
  make("type='host'")->check(kivo::xml::tree("p", "0.0.0.0"), kivo::xml::tree(), e);
  EXPECT_EQ(str(e.message.text.ref()), "Wrong host.");
  EXPECT_TRUE(e.message.localizable);
  auto unlocalized = make("type='host'", "<message>Plain.</message>");
  unlocalized->check(kivo::xml::tree("p", "0.0.0.0"), kivo::xml::tree(), e);
  EXPECT_TRUE(e.message.localizable);
}

TEST(PlatformLocale, CountryAndLocaleNameFromTheLocaleVariables) {
  struct {
    const char* lang;
    const char* country;
    const char* name;
  } cases[] = {{"de_AT.UTF-8", "AT", "de-AT"}, {"en_us", "US", "en-us"}, {"fr", "", "fr"},
               {"C", "", ""},                {"POSIX", "", ""},        {"C.UTF-8", "", ""},
               {"sr_RS@latin", "RS", "sr-RS"}, {nullptr, "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "(unset)");
    LocaleScope locale(c.lang);
    EXPECT_EQ(platform::locale::user_home_country(), c.country);
    EXPECT_EQ(platform::locale::user_default_locale_name(), c.name);
  }
  LocaleScope locale("de_AT.UTF-8");
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(platform::locale::user_home_country(), "JP");
  EXPECT_EQ(platform::locale::user_default_locale_name(), "ja-JP");
}
