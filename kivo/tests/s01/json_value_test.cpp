#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "kivo_exception.h"
#include "kivo_json_value.h"
#include "test_print.h"

using kivo::json::object;

namespace {
using kivo_test::s;
object str(const char* t) { return object::from(t); }
}  // namespace

TEST(JsonValue, ConvertingAccessors) {
  object v = object::from_int(7);
  EXPECT_TRUE(v.as_string().empty());
  EXPECT_EQ(v.kind(), kivo::json::string_kind);
  object a;
  a.as_array().append(object::from_int(1));
  a.as_array().append(str("x"));
  EXPECT_EQ(a.as_array().size(), 2);  // same kind: payload kept
  a.reset(kivo::json::array_kind);
  EXPECT_EQ(a.get_array().size(), 2);
  a.reset(kivo::json::dict_kind);
  EXPECT_EQ(a.get_dict().size(), 0);
  // Read-only access of another kind gives the shared empty constants.
  EXPECT_EQ(&a.get_array(), &kivo::json::array::empty_value());
  EXPECT_EQ(&object::from_int(1).get_dict(), &kivo::json::dict::empty_value());
  EXPECT_EQ(object::from_int(1).get_string().length(), 0);
}

TEST(JsonValue, ScalarReadings) {
  struct {
    object v;
    bool b;
    int64_t i;
    double d;
    const char* text;
  } cases[] = {
      {object::from_int(-1), false, -1, -1.0, "-1"},
      {str("-1"), true, -1, -1.0, "-1"},
      {str("abc"), false, 0, 0.0, "abc"},
      {str("12x"), false, 0, 12.0, "12x"},
      {str("0"), false, 0, 0.0, "0"},
      {object::from_double(0.5), true, 0, 0.5, "0.500000"},
      {object::from_double(-2.7), false, -2, -2.7, "-2.700000"},
      {object::from_double(1.5), true, 1, 1.5, "1.500000"},
      {object::from_bool(true), true, 1, 1.0, "1"},
      {object::from_bool(false), false, 0, 0.0, "0"},
      {object(), false, 0, 0.0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.to_bool(), c.b) << c.text;
    EXPECT_EQ(c.v.to_int(), c.i) << c.text;
    EXPECT_DOUBLE_EQ(c.v.to_double(), c.d) << c.text;
    EXPECT_EQ(s(c.v.to_string()), c.text);
  }
  object arr;
  arr.as_array().append(object::from_int(1));
  EXPECT_EQ(s(arr.to_string()), "");
  EXPECT_THROW(object::from_double(1e30).to_string(), kivo::general_exception);
}

TEST(JsonValue, DictStaysSortedAndUnique) {
  kivo::json::dict d;
  d.set("b", object::from_int(1));
  d.set("a", object::from_int(2));
  d.set("B", object::from_int(3));
  d.set("ab", object::from_int(4));
  d.set("a", object::from_int(5));
  std::string keys;
  for (const auto& e : d) keys += s(e.key) + ",";
  EXPECT_EQ(keys, "B,a,ab,b,");
  EXPECT_EQ(d.find("a")->get_int(), 5);
  EXPECT_EQ(d.find("zz"), nullptr);
  EXPECT_EQ(d.size(), 4);  // find inserts nothing
  EXPECT_TRUE(d["zz"].is_null());
  EXPECT_EQ(d.size(), 5);  // operator[] inserts null
  d.set("f", object::from_double(3.9));
  d.set("s", str("3"));
  EXPECT_EQ(d.get_int("f").value(), 3);
  EXPECT_FALSE(d.get_int("s").has_value());
  EXPECT_FALSE(d.get_int("none").has_value());
}

TEST(JsonValue, SwapAcrossKinds) {
  object a = str("text");
  object b;
  b.as_dict().set("k", object::from_int(1));
  a.swap(b);
  EXPECT_EQ(a.kind(), kivo::json::dict_kind);
  EXPECT_EQ(a.get_dict().find("k")->get_int(), 1);
  EXPECT_EQ(s(b.get_string()), "text");
  a.swap(a);
  EXPECT_EQ(a.get_dict().size(), 1);
  object n;
  n.swap(b);
  EXPECT_EQ(s(n.get_string()), "text");
  EXPECT_TRUE(b.is_null());
  // Short strings live inside the value: they must survive the exchange.
  object x = str("ab"), y = object::from_double(2.5);
  x.swap(y);
  EXPECT_EQ(s(y.get_string()), "ab");
  EXPECT_EQ(x.get_double(), 2.5);
  object moved(static_cast<object&&>(y));
  EXPECT_TRUE(y.is_null());
  EXPECT_EQ(s(moved.get_string()), "ab");
}

TEST(JsonValue, SelfInsertWhileFull) {
  object v;
  auto& arr = v.as_array();
  for (int i = 0; i < 4; ++i) arr.append(str(("element" + std::to_string(i)).c_str()));
  ASSERT_EQ(arr.size(), arr.capacity());
  arr.insert(0, arr[3]);
  EXPECT_EQ(s(arr[0].get_string()), "element3");
  EXPECT_EQ(s(arr[4].get_string()), "element3");
  EXPECT_EQ(s(arr[1].get_string()), "element0");
}

TEST(JsonValue, DeepCopyAndEquality) {
  object v;
  auto& d = v.as_dict();
  d.set("list", object());
  d["list"].as_array().append(object::from_int(1));
  d["list"].as_array().append(str("two"));
  object copy(v);
  EXPECT_TRUE(copy == v);
  copy.as_dict()["list"].as_array().append(object());
  EXPECT_FALSE(copy == v);
  EXPECT_EQ(v.get_dict().find("list")->get_array().size(), 2);
  EXPECT_EQ(kivo::json::kind_name(6).view(), "float");
  EXPECT_EQ(kivo::json::kind_name(9).view(), "unknown");
}

// A dict hands out its entries read-only: a caller that could rewrite a key
// would unsort the map and make find miss.
TEST(JsonValue, DictEntriesAreReadOnly) {
  using dict = kivo::json::dict;
  static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<dict&>().entries())>>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*std::declval<dict&>().begin())>>);
  dict d;
  d.set("b", object::from_int(1));
  d.insert_or_assign(kivo::string("a"), object::from_int(2));
  d.insert_or_assign(kivo::string("c"), object::from_int(3));
  d.insert_or_assign(kivo::string("a"), object::from_int(4));
  ASSERT_EQ(d.size(), 3);
  EXPECT_EQ(d.at_index(0).key, kivo::string_ref("a"));
  EXPECT_EQ(d.find("a")->get_int(), 4);
  EXPECT_EQ(d.find("c")->get_int(), 3);
}
