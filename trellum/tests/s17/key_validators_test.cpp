#include <gtest/gtest.h>

#include "KeyValidator.h"
#include "prefs_test_support.h"

using namespace PreferenceKeys;
using prefs_test::str;

TEST(KeyValidators, SetValidatorHoldsDistinctSortedTextsAndComparesExactly) {
  auto v = makeSetValidator({"b", "a", "ab", "a"});
  ASSERT_EQ(v->allowedValues().size(), 3);
  EXPECT_EQ(str(v->allowedValues()[0].ref()), "a");
  EXPECT_EQ(str(v->allowedValues()[1].ref()), "ab");
  EXPECT_EQ(str(v->allowedValues()[2].ref()), "b");
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"a", true}, {"ab", true}, {"b", true}, {"A", false}, {" a", false}, {"", false}, {"abc", false}};
  for (const auto& c : cases) EXPECT_EQ(v->isValid(c.text), c.valid) << c.text;
}

TEST(KeyValidators, CollectionValidatorChecksEveryTrimmedPart) {
  auto strict = makeCollectionValidator(false, makeSetValidator({"udp", "tcp", "tls"}));
  auto lenient = makeCollectionValidator(true, makeSetValidator({"udp", "tcp", "tls"}));
  auto withEmpty = makeCollectionValidator(false, makeSetValidator({"udp", ""}));
  struct {
    const char* text;
    bool strict, lenient, withEmpty;
  } cases[] = {
      {"udp", true, true, true},         {"udp, tls", true, true, false}, {" tcp ,udp ", true, true, false},
      {"udp,,tls", false, false, false}, {"udp,", false, false, true},    {"", false, true, false},
      {"UDP", false, false, false},      {"udp,sctp", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strict->isValid(c.text), c.strict);
    EXPECT_EQ(lenient->isValid(c.text), c.lenient);
    EXPECT_EQ(withEmpty->isValid(c.text), c.withEmpty);
  }
}

TEST(KeyValidators, QuickdialModeNamesIgnoreCaseUnlessExact) {
  auto v = makeStringEnumValidator();
  for (const char* ok : {"editable", "EDITABLE", "BlfReadOnly", "disabled", "readonly"}) EXPECT_TRUE(v->isValid(ok)) << ok;
  for (const char* bad : {"edit", "editable ", "", "read Only"}) EXPECT_FALSE(v->isValid(bad)) << bad;

  EXPECT_FALSE(Data::QuickdialMode::fromString("ReadOnly", true).has_value());
  ASSERT_TRUE(Data::QuickdialMode::fromString("readOnly", true).has_value());
  EXPECT_EQ(Data::QuickdialMode::fromString("readOnly", true)->value(), int32_t(Data::QuickdialMode::ReadOnly));
  EXPECT_EQ(Data::QuickdialMode::fromString("ReadOnly", false)->value(), int32_t(Data::QuickdialMode::ReadOnly));
  EXPECT_EQ(str(Data::QuickdialMode::defaultValue().toString()), "editable");
  EXPECT_EQ(str(Data::QuickdialMode::defaultValue().type_name()), "QuickdialMode");

  StringEnumValidator<WebRTC::AecType> aec;
  EXPECT_TRUE(aec.isValid("aec3"));
  EXPECT_FALSE(aec.isValid("AEC"));

  try {
    Data::QuickdialMode(7).toString();
    ADD_FAILURE() << "no error";
  } catch (const kivo::string_enum::invalid_string_enum_value_exception& e) {
    EXPECT_NE(str(e.describe().ref()).find("Could not find string value for EnumName"), std::string::npos);
  }
}
