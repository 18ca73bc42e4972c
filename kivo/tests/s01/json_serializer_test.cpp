#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string>

#include "kivo_json_serializer.h"
#include "json_python_support.h"
#include "kivo_json_text.h"
#include "kivo_rb_tree_map.h"
#include "kivo_stable_string.h"
#include "test_print.h"

using kivo::json::object;

namespace {

using kivo_test::s;

object json(const char* text) {
  object v;
  EXPECT_TRUE(kivo::json::parse(text, v)) << text;
  return v;
}

std::string write2(const object& v, int32_t indent) {
  kivo::json2::write_options o;
  o.indent = indent;
  kivo::string out;
  kivo::json2::write(out, v, o);
  return s(out);
}

struct inner {
  int64_t n = 0;
  void from_json(const object& v) { kivo::json::read_key(v, "n", n); }
  void to_json(object& v) const { kivo::json::write_key(v, "n", n); }
};

struct record {
  kivo::string name;
  kivo::array<inner> items;
  kivo::optional<bool> flag;
  void from_json(const object& v) {
    kivo::json::read_key(v, "name", name);
    kivo::json::read_key(v, "items", items);
    kivo::json::read_key_if_present(v, "flag", flag);
  }
  void to_json(object& v) const {
    kivo::json::write_key(v, "name", name);
    kivo::json::write_key(v, "items", items);
  }
};

struct call_source : kivo::string_enum::string_enum_common {
  kivo::string_ref type_name() const noexcept override { return "CallSource"; }
  kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override {
    static const kivo::string_enum::entry t[] = {{0, "dialer"}, {1, "history"}};
    return kivo::array_const_ref<kivo::string_enum::entry>(t, 2);
  }
};

std::string failure(const char* text) {
  record r;
  try {
    kivo::json::read(json(text), r);
  } catch (const kivo::exception& e) {
    return s(e.describe());
  }
  return "no failure";
}

}  // namespace

TEST(Json2Writer, Forms) {
  const object v = json("{\"b\":[],\"a\":1}");
  EXPECT_EQ(write2(v, 2), "{\n  \"a\": 1,\n  \"b\": [\n  ]\n}\n");
  EXPECT_EQ(write2(v, 0), "{\"a\":1,\"b\":[]}");
  EXPECT_EQ(write2(json("[1.5,null,true,-3,\"x\"]"), 0), "[1.5e0,null,true,-3,\"x\"]");
  EXPECT_EQ(write2(object::from_double(1e-7), 0), "1.0e-7");
  // Every finite double reads back exactly through both readers.
  for (double d : {0.1, 1e-7, 5e-324, 1.7976931348623157e308, -2.5, 123456.789, 1.0 / 3}) {
    const std::string text = write2(object::from_double(d), 0);
    object back;
    kivo::string_ref rest;
    ASSERT_TRUE(kivo::json2::parse(back, text.c_str(), rest)) << text;
    EXPECT_EQ(back.get_double(), d) << text;
    EXPECT_EQ(json(text.c_str()).get_double(), d) << text;
  }
  EXPECT_EQ(write2(object::from_double(std::numeric_limits<double>::quiet_NaN()), 0), "null");
  EXPECT_EQ(write2(object::from_double(-std::numeric_limits<double>::infinity()), 0), "null");

  kivo::json2::write_options upper;
  upper.formatters.text = [](kivo::string& out, kivo::string_ref t) -> kivo::string& {
    out.append('"');
    for (char c : t) out.append(char(std::toupper(static_cast<unsigned char>(c))));
    return out.append('"');
  };
  kivo::string out;
  kivo::json2::write(out, json("{\"key\":\"value\"}"), upper);
  EXPECT_EQ(s(out), "{\"KEY\":\"VALUE\"}");
}

TEST(Json2Writer, ByteWiseEscaping) {
  kivo::string out;
  kivo::json2::escape(out, "\xC3\xA9\x1f\x7f\"\\\b\t\n\f\r\xff");
  EXPECT_EQ(s(out), "\xC3\xA9\\u001F\x7f\\\"\\\\\\b\\t\\n\\f\\r\xEF\xBF\xBD");
}

// Bytes that are not UTF-8 would make the document invalid JSON: both
// writers put U+FFFD in their place and keep every valid sequence.
TEST(Json2Writer, InvalidUtf8BecomesReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    const char* in;
    std::string json2;  // the byte-wise writer keeps valid sequences as they are
    std::string json;   // the first writer escapes code points above U+FFFF
  } cases[] = {
      {"a\xff" "b", "a" + fffd + "b", "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd, fffd + fffd},                      // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},   // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xE2\x82", "x" + fffd + fffd, "x" + fffd + fffd},          // cut short
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
  };
  for (const auto& c : cases) {
    kivo::string out;
    kivo::json2::escape(out, c.in);
    EXPECT_EQ(s(out), c.json2) << c.in;
    EXPECT_EQ(s(kivo::json::escape(c.in)), c.json) << c.in;
    kivo::string doc;
    kivo::json2::write(doc, kivo::json::object::from(c.in), kivo::json2::write_options());
    EXPECT_EQ(s(doc), "\"" + c.json2 + "\"") << c.in;
  }
}

TEST(Json2Reader, ReadsFromTheFront) {
  struct {
    const char* in;
    bool ok;
    const char* value;
    const char* rest;
  } cases[] = {
      {"[1, 2] x", true, "[1,2]", " x"},
      {"TRUE", false, nullptr, nullptr},
      {"1.5e+3", true, "1500.0", ""},
      {"1e", false, nullptr, nullptr},
      {"12abc", true, "12", "abc"},
      {"{\"a\":1,}", false, nullptr, nullptr},
      {"{\"a\":1,\"a\":2}", true, "{\"a\":2}", ""},
      {"[1,]", false, nullptr, nullptr},
      {"[1 2]", false, nullptr, nullptr},
      {"\"a\\qb\\u12\\ud800x\"!", true, "\"a\\\\qb\\\\u12\\\\ud800x\"", "!"},
      {"\"\\ud83d\\ude00\"", true, "\"\\uD83D\\uDE00\"", ""},
      {"\"a\\/b\"", true, "\"a/b\"", ""},
      {"+1", false, nullptr, nullptr},
      {"-", false, nullptr, nullptr},
      {"  null,", true, "null", ","},
      {"\"open", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    object v;
    kivo::string_ref rest;
    const bool ok = kivo::json2::parse(v, c.in, rest);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok && c.ok) {
      EXPECT_EQ(s(kivo::json::write(v)), c.value) << c.in;
      EXPECT_EQ(std::string(rest.view()), c.rest) << c.in;
    }
  }
  std::string deep(kivo::json::max_depth, '[');
  object v;
  kivo::string_ref rest;
  EXPECT_TRUE(kivo::json2::parse(v, (deep + std::string(kivo::json::max_depth, ']')).c_str(), rest));
  EXPECT_FALSE(kivo::json2::parse(v, (deep + "[" + std::string(kivo::json::max_depth + 1, ']')).c_str(), rest));
  EXPECT_FALSE(kivo::json2::parse(v, std::string(1000000, '[').c_str(), rest));
}

TEST(Json2Reader, SuccessiveValuesIntoOneTarget) {
  // Values read one after the other from the front of one text into the same
  // target: each read gives exactly the value read, never a merge with the
  // one before.
  const char* const expected[] = {"[1]", "[2,3]", "{\"a\":1}", "{\"b\":2}", "\"s\"", "[]", "{}", "7"};
  kivo::string_ref text = "[1] [2,3]{\"a\":1} {\"b\":2} \"s\" [] {} 7";
  object v;
  for (const char* want : expected) {
    kivo::string_ref rest;
    ASSERT_TRUE(kivo::json2::parse(v, text, rest)) << want;
    EXPECT_EQ(s(kivo::json::write(v)), want);
    text = rest;
  }
  EXPECT_TRUE(text.empty());
}

TEST(JsonSerializer, TypedReadingAndWriting) {
  record r;
  kivo::json::read(json("{\"name\":\"n\",\"items\":[{\"n\":1},{\"n\":2}],\"flag\":true}"), r);
  EXPECT_EQ(s(r.name), "n");
  ASSERT_EQ(r.items.size(), 2);
  EXPECT_EQ(r.items[1].n, 2);
  EXPECT_TRUE(r.flag.value());
  object out;
  kivo::json::write(out, r);
  EXPECT_EQ(s(kivo::json::write(out)), "{\"items\":[{\"n\":1},{\"n\":2}],\"name\":\"n\"}");
  object wrong = object::from_int(1);
  EXPECT_THROW(kivo::json::write(wrong, r), kivo::json::format_exception);
}

// With both writers in sight, an indent given to a non-const value selects
// the text writer: the value is written indented and stays as it was.
TEST(JsonSerializer, AnIndentAlwaysMeansTheTextWriter) {
  object v = json("{\"a\":1}");
  const kivo::string text = kivo::json::write(v, "   ");
  EXPECT_EQ(s(text), "{\n   \"a\" : 1\n}\n");
  EXPECT_EQ(s(kivo::json::write(v)), "{\"a\":1}");
}

TEST(JsonSerializer, FailuresCarryThePath) {
  const std::string nul = failure("{\"name\":\"n\",\"items\":[{\"n\":1},{\"n\":null}]}");
  EXPECT_EQ(nul.find("Expected one of: [int], but was: null"), 0u) << nul;
  const auto at = [&](const char* t) { return nul.find(t); };
  EXPECT_LT(at("predefined from_json"), at("loading key: \"n\""));
  EXPECT_LT(at("loading key: \"n\""), at("intrusive from_json"));
  EXPECT_LT(at("intrusive from_json"), at("loading index: 1"));
  EXPECT_LT(at("loading index: 1"), at("loading key: \"items\""));
  EXPECT_NE(at("kivo_json_serializer"), std::string::npos);
  EXPECT_EQ(failure("{\"items\":[]}").find("Key not found: \"name\""), 0u);
  EXPECT_EQ(failure("[]").find("Expected one of: [dict], but was: array"), 0u);
}

TEST(JsonSerializer, StringEnumerations) {
  call_source e;
  kivo::json::read(object::from("history"), e);
  EXPECT_EQ(e.value(), 1);
  object out;
  kivo::json::write(out, e);
  EXPECT_EQ(s(out.get_string()), "history");
  try {
    kivo::json::read(object::from("other"), e);
    FAIL();
  } catch (const kivo::json::parse_exception& x) {
    EXPECT_EQ(s(x.what_text()), "Invalid enum value. Expected one of: [dialer, history], but was: \"other\"");
  }
  try {
    kivo::json::read(object::from_int(1), e);
    FAIL();
  } catch (const kivo::json::parse_exception& x) {
    EXPECT_EQ(s(x.what_text()), "Expected string, but was int");
  }
  e.set_value(7);
  try {
    (void)e.name();
    FAIL();
  } catch (const kivo::string_enum::invalid_string_enum_value_exception& x) {
    EXPECT_EQ(s(x.what_text()), "Could not find string value for EnumName");
  }
}

TEST(StringEnum, ParseFlagAndOrder) {
  call_source e;
  EXPECT_FALSE(e.flag());
  const struct {
    const char* text;
    bool ignore_case;
    int32_t value;  // -1: no match
  } cases[] = {{"history", false, 1}, {"History", false, -1}, {"HISTORY", true, 1}, {"dialer", true, 0},
               {"dial", true, -1},    {"", false, -1}};
  for (const auto& c : cases) {
    const kivo::optional<int32_t> v = e.find_value(c.text, c.ignore_case);
    EXPECT_EQ(v ? *v : -1, c.value) << c.text;
  }
  e.parse("HISTORY", true);
  EXPECT_EQ(e.value(), 1);
  try {
    e.parse("History");
    FAIL();
  } catch (const kivo::string_enum::invalid_string_enum_value_exception& x) {
    EXPECT_EQ(s(x.what_text()), "Could not create CallSource from string 'History'");
  }
  EXPECT_EQ(e.value(), 1);
  // Two values that share a name order by value; different names by name.
  struct twins : call_source {
    kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override {
      static const kivo::string_enum::entry t[] = {{3, "same"}, {5, "same"}, {1, "zeta"}};
      return kivo::array_const_ref<kivo::string_enum::entry>(t, 3);
    }
  };
  twins a, b, z;
  a.set_value(3);
  b.set_value(5);
  z.set_value(1);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < z);
  EXPECT_FALSE(a < a);
}

namespace {

struct directory {
  kivo::array_map<kivo::string, kivo::array<int64_t>> groups;
  void from_json(const object& v) { kivo::json::read_key(v, "groups", groups); }
  void to_json(object& v) const { kivo::json::write_key(v, "groups", groups); }
};

template <class M>
std::string map_failure(const char* text) {
  M m;
  try {
    kivo::json::read(json(text), m);
  } catch (const kivo::json::parse_exception& e) {
    return s(e.describe());
  }
  return "no failure";
}

}  // namespace

TEST(JsonSerializer, MapsReadFromAndWriteToDicts) {
  // Keys come back in byte order whatever the map type; Python's sorted
  // compact dump is the reference for the text.
  const char* text = "{\"zeta\":3,\"\xC3\xA9t\xC3\xA9\":2,\"Alpha\":1,\"\":0}";
  const std::string expected =
      run_python("import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                 "sys.stdout.write(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False))\n",
                 text);

  kivo::array_map<kivo::string, int64_t> flat;
  kivo::json::read(json(text), flat);
  ASSERT_EQ(flat.size(), 4);
  EXPECT_EQ(*flat.find(kivo::string_ref("zeta")), 3);
  kivo::rb_tree_map<kivo::stable_string, int32_t> tree;
  kivo::json::read(json(text), tree);
  EXPECT_EQ(tree.size(), 4);
  EXPECT_EQ(tree.at(kivo::string_ref("Alpha")), 1);

  object a, b;
  kivo::json::write(a, flat);
  kivo::json::write(b, tree);
  EXPECT_EQ(s(kivo::json::write(a)), expected);
  EXPECT_EQ(s(kivo::json::write(b)), expected);

  kivo::string_map texts;
  kivo::json::read(json("{\"k\":\"v\",\"a\":\"b\"}"), texts);
  object t;
  kivo::json::write(t, texts);
  EXPECT_EQ(s(kivo::json::write(t)), "{\"a\":\"b\",\"k\":\"v\"}");

  // Reading replaces the whole map; writing into a dict sets its members.
  kivo::json::read(json("{\"only\":9}"), flat);
  EXPECT_EQ(flat.size(), 1);
  object into = json("{\"keep\":true,\"only\":1}");
  kivo::json::write(into, flat);
  EXPECT_EQ(s(kivo::json::write(into)), "{\"keep\":true,\"only\":9}");
  object wrong = json("[]");
  try {
    kivo::json::write(wrong, flat);
    FAIL();
  } catch (const kivo::json::format_exception& e) {
    EXPECT_EQ(s(e.what_text()), "Expected dict, but was array");
  }

  // Maps inside records, sequences inside maps, enumerations as keys.
  directory d;
  kivo::json::read(json("{\"groups\":{\"b\":[1,2],\"a\":[]}}"), d);
  ASSERT_EQ(d.groups.size(), 2);
  EXPECT_EQ(d.groups.at_index(0).key, kivo::string_ref("a"));
  EXPECT_EQ(d.groups.at_index(1).value.size(), 2);
  object back;
  kivo::json::write(back, d);
  EXPECT_EQ(s(kivo::json::write(back)), "{\"groups\":{\"a\":[],\"b\":[1,2]}}");
  kivo::array_map<call_source, bool> by_source;
  kivo::json::read(json("{\"history\":true,\"dialer\":false}"), by_source);
  ASSERT_EQ(by_source.size(), 2);
  object sources;
  kivo::json::write(sources, by_source);
  EXPECT_EQ(s(kivo::json::write(sources)), "{\"dialer\":false,\"history\":true}");
}

TEST(JsonSerializer, MapFailuresNameTheKey) {
  struct row {
    const char* text;
    std::string first;  // the innermost message
    const char* frame;  // a frame that must follow it
  };
  using ints = kivo::array_map<kivo::string, int64_t>;
  const row rows[] = {
      {"[1]", "Expected one of: [dict], but was: array", nullptr},
      {"null", "Expected one of: [dict], but was: null", nullptr},
      {"{\"a\":1,\"b\":\"x\"}", "Expected one of: [int], but was: string", "loading key: \"b\""},
  };
  for (const auto& r : rows) {
    const std::string got = map_failure<ints>(r.text);
    EXPECT_EQ(got.find(r.first), 0u) << r.text << "\n" << got;
    if (r.frame) {
      EXPECT_NE(got.find(r.frame), std::string::npos) << got;
    }
  }
  const std::string nested = map_failure<directory>("{\"groups\":{\"a\":[1,null]}}");
  EXPECT_EQ(nested.find("Expected one of: [int], but was: null"), 0u) << nested;
  EXPECT_LT(nested.find("loading index: 1"), nested.find("loading key: \"a\""));
  EXPECT_LT(nested.find("loading key: \"a\""), nested.find("loading key: \"groups\""));
  const std::string key = map_failure<kivo::array_map<call_source, bool>>("{\"elsewhere\":true}");
  EXPECT_EQ(key.find("Invalid enum value. Expected one of: [dialer, history], but was: \"elsewhere\""), 0u) << key;
  EXPECT_NE(key.find("loading key: \"elsewhere\""), std::string::npos);
}

namespace {

// Reads `value` into a T first holding 5: the value read, or the message.
template <class T>
std::string read_as(int64_t value) {
  T out = 5;
  try {
    kivo::json::read(object::from_int(value), out);
  } catch (const kivo::json::parse_exception& e) {
    return (out == 5 ? "" : "changed: ") + s(e.what_text());
  }
  return std::to_string(out);
}

}  // namespace

TEST(JsonSerializer, IntegerTargetsRejectWhatTheyCannotHold) {
  struct row {
    std::string got, want;
  };
  const std::string range = "Integer out of range for ";
  const row rows[] = {
      {read_as<int32_t>(2147483647), "2147483647"},
      {read_as<int32_t>(-2147483648LL), "-2147483648"},
      {read_as<int32_t>(2147483648LL), range + "int32: 2147483648"},
      {read_as<int32_t>(-2147483649LL), range + "int32: -2147483649"},
      {read_as<int32_t>(4294967297LL), range + "int32: 4294967297"},
      {read_as<int64_t>(INT64_MIN), std::to_string(INT64_MIN)},
      {read_as<int16_t>(-32768), "-32768"},
      {read_as<int16_t>(32768), range + "int16: 32768"},
      {read_as<uint16_t>(65535), "65535"},
      {read_as<uint16_t>(-1), range + "uint16: -1"},
      {read_as<uint8_t>(256), range + "uint8: 256"},
      {read_as<int8_t>(-129), range + "int8: -129"},
      {read_as<uint32_t>(4294967295LL), "4294967295"},
      {read_as<uint32_t>(4294967296LL), range + "uint32: 4294967296"},
      {read_as<uint64_t>(INT64_MAX), std::to_string(INT64_MAX)},
      {read_as<uint64_t>(-5), range + "uint64: -5"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);

  uint16_t small = 0;
  try {
    kivo::json::read(object::from("7"), small);
    FAIL();
  } catch (const kivo::json::parse_exception& e) {
    EXPECT_EQ(s(e.what_text()), "Expected one of: [int], but was: string");
  }

  object v;
  kivo::json::write(v, uint64_t(INT64_MAX));
  EXPECT_EQ(v.get_int(), INT64_MAX);
  kivo::json::write(v, uint16_t(65535));
  EXPECT_EQ(v.get_int(), 65535);
  try {
    kivo::json::write(v, uint64_t(INT64_MAX) + 1);
    FAIL();
  } catch (const kivo::json::format_exception& e) {
    EXPECT_EQ(s(e.what_text()), range + "int: 9223372036854775808");
  }
}

TEST(JsonSerializer, InternedTextIsAText) {
  struct tagged {
    kivo::stable_string tag;
    void from_json(const object& v) { kivo::json::read_key(v, "tag", tag); }
    void to_json(object& v) const { kivo::json::write_key(v, "tag", tag); }
  };
  tagged t;
  kivo::json::read(json("{\"tag\":\"x\"}"), t);
  EXPECT_EQ(t.tag, kivo::string_ref("x"));
  object out;
  kivo::json::write(out, t);
  EXPECT_EQ(s(kivo::json::write(out)), "{\"tag\":\"x\"}");
  EXPECT_THROW(kivo::json::read(json("{\"tag\":1}"), t), kivo::json::parse_exception);
}
