#include <gtest/gtest.h>

#include "FakeAccountServices.h"
#include "Settings.h"
#include "kivo_xml_parser.h"
#include "prefs_test_support.h"

using namespace PreferenceKeys;
using namespace prefs_test;

namespace {

kivo::xml::tree parsed(const std::string& text) {
  kivo::xml::tree t;
  EXPECT_TRUE(kivo::xml::parse(t, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return t;
}

std::string xml(const kivo::xml::tree& t) { return str(kivo::xml::tree::to_string(t).ref()); }

class SettingsAccounts : public ScratchTest {
 protected:
  std::unique_ptr<Settings> open() { return std::make_unique<Settings>(kpath(dir), services, "install"); }
  // A loaded store whose document holds the given accounts section.
  std::unique_ptr<Settings> with(const std::string& accounts) {
    auto s = open();
    EXPECT_TRUE(s->load());
    s->replaceDocument(parsed("<settings>" + accounts + "</settings>"));
    return s;
  }
  std::vector<std::string> ids(Settings& s) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < s.accountCount(); ++i) out.push_back(str(s.getAccountIdAt(i)));
    return out;
  }
  std::string active(Settings& s) { return str(s.getActiveAccountId().ref()); }
  fakes::FakeAccountServices services;
};

}  // namespace

TEST_F(SettingsAccounts, LoadingKeepsAddressableAccountsAndTagsTheirCopies) {
  auto s = with(
      "<accounts active='b'>"
      "<account type='sip'><username>noid</username></account>"
      "<account id='a' disabled='0'><username source='prov'>u</username></account>"
      "<account id='b' disabled='1' import='1'/>"
      "<account id='c' import='1'><username>imp</username></account>"
      "</accounts>");
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"a", "b", "c"}));
  const kivo::xml::tree& a = s->getAccountAt(0);
  // Missing attributes are added empty; present ones keep their values.
  EXPECT_EQ(str(a.attributes["disabled"].value.ref()), "0");
  EXPECT_EQ(a.attributes.find_index("import") < a.attributes.count(), true);
  EXPECT_EQ(str(a["username"].attributes["source"].value.ref()), "prov");
  EXPECT_EQ(str(a["username"].attributes["priority"].value.ref()), "1");
  EXPECT_EQ(str(s->getAccountAt(2)["username"].attributes["source"].value.ref()), "legacy");
  EXPECT_TRUE(s->isAccountImportedAt(2));
  // The active account was disabled: the first enabled one takes over.
  EXPECT_EQ(active(*s), "a");
  EXPECT_EQ(s->getEnabledAccountIndexes(), (kivo::array<int32_t>{0, 2}));
  EXPECT_EQ(s->getDisabledAccountIndexes(), (kivo::array<int32_t>{1}));
  EXPECT_FALSE(s->isAccountEnabled("b"));
  EXPECT_FALSE(s->isAccountEnabled("zz"));
  EXPECT_EQ(s->findAccount("c"), &s->getAccountAt(2));
  EXPECT_EQ(s->indexOfAccount("zz"), -1);
}

TEST_F(SettingsAccounts, ImportedAccountsSurviveRestartsUntilTheirValidationFails) {
  {
    auto s = with("<accounts><account id='p' import='1'><host>h</host></account><account id='q'/></accounts>");
    ASSERT_TRUE(s->save());
  }
  auto s = open();
  ASSERT_TRUE(s->load());
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(s->isAccountImportedAt(0));
  // Validation keeps the imported accounts it accepts and drops the others.
  EXPECT_EQ(s->removeImportedAccounts([](const kivo::xml::tree& a) { return a["host"].data.size() > 1; }), 1);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"q"}));
  EXPECT_EQ(active(*s), "q");
}

TEST_F(SettingsAccounts, LoadingTwiceKeepsRecordsAlignedWithTheElements) {
  {
    auto s = with("<accounts active='y'><account id='x'/><account id='y'/></accounts>");
    ASSERT_TRUE(s->save());
  }
  auto s = open();
  ASSERT_TRUE(s->load());
  ASSERT_TRUE(s->load());
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(s->save());
  auto again = open();
  ASSERT_TRUE(again->load());
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(again->document()["accounts"].child_count(), 2);
  EXPECT_EQ(active(*again), "y");
}

TEST_F(SettingsAccounts, AllDisabledLeavesTheActiveIdUntilAnAccountGoes) {
  auto s = with("<accounts active='gone'><account id='a' disabled='1'/><account id='b' disabled='1'/></accounts>");
  EXPECT_EQ(active(*s), "gone");
  EXPECT_FALSE(s->hasActiveAccount());
  EXPECT_EQ(s->getActiveAccount(), nullptr);
  EXPECT_FALSE(s->ensureActiveAccount());
  EXPECT_EQ(active(*s), "gone");
  auto removed = s->removeAccount("a");
  ASSERT_NE(removed.get(), nullptr);
  EXPECT_EQ(str(removed->attributes["id"].value.ref()), "a");
  EXPECT_EQ(active(*s), "");
  EXPECT_EQ(s->removeAccount("a").get(), nullptr);
  EXPECT_TRUE(s->setActiveAccountId("b"));
  EXPECT_TRUE(s->hasActiveAccount());
  EXPECT_FALSE(s->setActiveAccountId("nope"));
  EXPECT_EQ(active(*s), "b");
}

TEST_F(SettingsAccounts, AddReplaceRemoveAndMoveKeepElementsAndRecordsAligned) {
  auto s = with("<accounts active='a'><account id='a'/><account id='b'/></accounts>");
  EXPECT_TRUE(s->addAccount(parsed("<account id='n'><user>1</user></account>")));
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"n", "a", "b"}));
  EXPECT_TRUE(s->addAccount(parsed("<account id='a'><user>2</user></account>")));
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"n", "a", "b"}));
  EXPECT_EQ(str(s->getAccountAt(1)["user"].data.ref()), "2");
  EXPECT_FALSE(s->addAccount(parsed("<account id='@x'/>")));
  EXPECT_FALSE(s->addAccount(parsed("<acct id='z'/>")));
  EXPECT_TRUE(s->addAccount(parsed("<account><user>3</user></account>")));
  const std::string generated = str(s->getAccountIdAt(0));
  EXPECT_EQ(generated.size(), 16u);
  EXPECT_EQ(generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);

  s->moveAccount(0, 3);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"n", "a", "b", generated}));
  s->moveAccount(2, 0);
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"b", "n", "a", generated}));
  s->moveAccount(9, 0);  // out of range: nothing moves
  EXPECT_EQ(ids(*s), (std::vector<std::string>{"b", "n", "a", generated}));

  // Removing the active account makes the first enabled one active.
  EXPECT_NE(s->removeAccount("a").get(), nullptr);
  EXPECT_EQ(active(*s), "b");
  ASSERT_TRUE(s->save());
  auto again = open();
  ASSERT_TRUE(again->load());
  EXPECT_EQ(ids(*again), (std::vector<std::string>{"b", "n", generated}));
  EXPECT_EQ(str(again->getAccountAt(1)["user"].data.ref()), "1");
}

TEST_F(SettingsAccounts, SelectorsMatchExactlyOrByAPrefixOfAtLeastFourCharacters) {
  auto s = with(
      "<accounts>"
      "<account id='1'><selector>abcdef</selector></account>"
      "<account id='2'><selector>ABCDEFGH</selector></account>"
      "<account id='3'><selector>ab</selector></account>"
      "<account id='4'><selector>Abc</selector></account>"
      "</accounts>");
  struct {
    const char* text;
    const char* id;
  } cases[] = {
      {"AB", "3"},         // exact, ignoring case
      {"abc", "4"},        // exact beats the longer selectors it begins
      {"abcdefgh", "2"},   // exact, though "abcdef" is a prefix of it
      {"ABCD", "1"},       // four characters: the first account it begins
      {"abcdefg", "2"},    // prefix of one selector only
      {"xyz", nullptr},    // nothing
      {"a", nullptr},      // three or fewer characters never match by prefix
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    kivo::xml::tree* found = s->findAccountBySelector(c.text);
    if (!c.id) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(str(found->attributes["id"].value.ref()), c.id);
    }
  }
}

TEST_F(SettingsAccounts, LegacyRewritingBecomesRulesOnceAndTheGlobalRulesAreClearedOnce) {
  {
    auto s = with(
        "<accounts>"
        "<account id='cz'><defaultCountryCode>420</defaultCountryCode><removeLeadingZero>1</removeLeadingZero>"
        "<replacements><replace from='00' to='+'/><replace from='+' to='00'/></replacements>"
        "<rewriting kind='own'/></account>"
        "<account id='off' disabled='1'><defaultCountryCode>49</defaultCountryCode></account>"
        "</accounts>");
    s->migrateLegacyRewriting();
    EXPECT_EQ(services.globalClears, 1);
    const kivo::xml::tree& cz = s->getAccountAt(0);
    EXPECT_EQ(cz.find("defaultCountryCode"), nullptr);
    EXPECT_EQ(cz.find("replacements"), nullptr);
    EXPECT_EQ(xml(cz["rewriting"]),
              "<rewriting kind=\"own\" source=\"legacy\" priority=\"1\">"
              "<rule><conditions><condition type=\"startsWith\" param=\"+\"/></conditions>"
              "<actions><action type=\"replace\" param=\"00\"/></actions></rule>"
              "<rule><conditions><condition type=\"startsWith\" param=\"0\"/>"
              "<condition type=\"longerThan\" param=\"6\"/></conditions>"
              "<actions><action type=\"replace\" param=\"420\"/></actions></rule>"
              "<rule><conditions><condition type=\"doesntStartWith\" param=\"+\"/>"
              "<condition type=\"longerThan\" param=\"6\"/></conditions>"
              "<actions><action type=\"prepend\" param=\"420\"/></actions></rule>"
              "</rewriting>");
    // A disabled account's country code plays no part.
    EXPECT_EQ(s->getAccountAt(1)["rewriting"].child_count(), 0);
    ASSERT_TRUE(s->save());
  }
  // The next start migrates again: nothing is left to convert, so the rules
  // stay as they are and the global rules are not cleared again.
  auto s = open();
  ASSERT_TRUE(s->load());
  const std::string before = xml(s->getAccountAt(0)["rewriting"]);
  s->migrateLegacyRewriting();
  EXPECT_EQ(services.globalClears, 1);
  EXPECT_EQ(xml(s->getAccountAt(0)["rewriting"]), before);
  EXPECT_EQ(s->getAccountAt(0)["rewriting"].child_count(), 3);
}

TEST_F(SettingsAccounts, ExistingRulesAreUpdatedRatherThanDuplicated) {
  auto s = with(
      "<accounts><account id='a'><defaultCountryCode>44</defaultCountryCode>"
      "<removeLeadingZero>1</removeLeadingZero>"
      "<replacements><replace from='+' to='011'/></replacements>"
      "<rewriting><rule><conditions><condition type='startsWith' param='+'/></conditions>"
      "<actions><action type='replace' param='00'/></actions></rule>"
      "<rule><conditions><condition type='startsWith' param='0'/></conditions><actions/></rule>"
      "<rule><conditions><condition type='doesntStartWith' param='+'/></conditions><actions/></rule>"
      "</rewriting></account></accounts>");
  s->migrateLegacyRewriting();
  const kivo::xml::tree& rewriting = s->getAccountAt(0)["rewriting"];
  ASSERT_EQ(rewriting.child_count(), 3);
  EXPECT_EQ(str(rewriting.child(0)["actions"]["action"].attributes["param"].value.ref()), "011");
}
