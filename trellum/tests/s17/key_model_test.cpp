#include <gtest/gtest.h>

#include <random>

#include "BasicKey.h"
#include "kivo_xml_tree.h"
#include "prefs_test_support.h"

using namespace PreferenceKeys;
using prefs_test::MemoryContainer;
using prefs_test::str;

namespace {

template <class T>
std::string textOf(const T& v) {
  return str(KeyText<T>::write(v).ref());
}

kivo::array<uint8_t> bytesOf(std::initializer_list<uint8_t> b) { return kivo::array<uint8_t>(b); }

}  // namespace

TEST(KeyTextForms, ValuesWriteTheirTextsAndReadBack) {
  // type name, written text and its reading, for every value type.
  EXPECT_EQ(textOf(true), "on");
  EXPECT_EQ(textOf(false), "off");
  EXPECT_EQ(textOf(uint16_t(65535)), "65535");
  EXPECT_EQ(textOf(int32_t(-5)), "-5");
  EXPECT_EQ(textOf(uint32_t(4000000000u)), "4000000000");
  EXPECT_EQ(textOf(0.5f), "0.500000");
  EXPECT_EQ(textOf(-2.25), "-2.250000");
  EXPECT_EQ(textOf(kivo::string("a b")), "a b");
  EXPECT_EQ(textOf(bytesOf({0xFB, 0xFF})), "+/8=");
  kivo::xml::tree t("a");
  t.attributes.set("x", "1");
  t.add("b");
  EXPECT_EQ(textOf(t), "<a x=\"1\"><b/></a>");
  EXPECT_EQ(textOf(Softphone::DialAction::Id("autoCall")), "autoCall");
  EXPECT_EQ(textOf(Softphone::Provisioning::Code("ab?c")), "ab?c");
  EXPECT_EQ(textOf(Data::QuickdialMode::defaultValue()), "editable");
  EXPECT_EQ(textOf(WebRTC::AecType()), "AEC3");
  EXPECT_EQ(textOf(kivo::filesystem2::path(kivo::wstring_ref(u"C:\\a\\b"))), "C:\\a\\b");

  EXPECT_STREQ(KeyText<uint16_t>::typeName, "ushort");
  EXPECT_STREQ(KeyText<kivo::array<uint8_t>>::typeName, "blob");
  EXPECT_STREQ(KeyText<Softphone::Provisioning::Code>::typeName, "Provisioning::Code");

  EXPECT_EQ(KeyText<int32_t>::read("-5"), -5);
  EXPECT_EQ(KeyText<uint16_t>::read("65535"), 65535);
  EXPECT_EQ(KeyText<float>::read("0.25"), 0.25f);
  EXPECT_EQ(KeyText<double>::read("-2.250000"), -2.25);
  EXPECT_EQ(KeyText<kivo::array<uint8_t>>::read("+/8="), bytesOf({0xFB, 0xFF}));
  EXPECT_TRUE(KeyText<kivo::xml::tree>::read("<a x=\"1\"><b/></a>") == t);
  EXPECT_EQ(KeyText<Data::QuickdialMode>::read("BlfReadOnly").value(), int32_t(Data::QuickdialMode::BlfReadOnly));
  EXPECT_EQ(textOf(KeyText<kivo::filesystem2::path>::read("C:\\a\\b")), "C:\\a\\b");
  EXPECT_EQ(KeyText<Softphone::DialAction::Id>::read("text").text, "text");
}

TEST(KeyTextForms, TextsThatDoNotConvertReadAsTheFallback) {
  struct {
    const char* text;
    int32_t asInt;
    uint32_t asUint;
    uint16_t asUshort;
  } numbers[] = {
      {"", 0, 0, 0},
      {"12a", 0, 0, 0},
      {" 7", 0, 0, 0},
      {"-1", -1, 0, 0},
      // Wider numbers keep their low bits.
      {"4294967297", 1, 1, 1},
      {"-2147483649", 2147483647, 0, 0},
      {"70000", 70000, 70000, 4464},
      {"18446744073709551615", 0, 4294967295u, 65535},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeyText<int32_t>::read(c.text), c.asInt);
    EXPECT_EQ(KeyText<uint32_t>::read(c.text), c.asUint);
    EXPECT_EQ(KeyText<uint16_t>::read(c.text), c.asUshort);
  }
  EXPECT_EQ(KeyText<double>::read("abc"), 0);
  EXPECT_EQ(KeyText<double>::read("1.5x"), 0);
  EXPECT_TRUE(KeyText<kivo::array<uint8_t>>::read("!!").empty());
  EXPECT_TRUE(KeyText<kivo::array<uint8_t>>::read("QUJD!").empty());
  EXPECT_TRUE(KeyText<kivo::xml::tree>::read("<a>").is_empty());
  EXPECT_EQ(KeyText<Data::QuickdialMode>::read("edit").value(), int32_t(Data::QuickdialMode::Editable));
  // "%f" of a huge number does not fit the 31 characters of the text form.
  try {
    KeyText<double>::write(1e300);
    ADD_FAILURE() << "no error";
  } catch (const kivo::exception& e) {
    EXPECT_NE(str(e.describe().ref()).find("Buffer overflow"), std::string::npos);
  }
}

TEST(KeyTextForms, EnumeratedTypesWriteTheirNames) {
  struct {
    int32_t mode;
    const char* text;
  } modes[] = {{0, "auto"}, {1, "push"}, {2, "keepAwake"}, {3, "off"}, {4, "localPush"}, {9, "off"}};
  for (const auto& c : modes)
    EXPECT_EQ(textOf(Softphone::IncomingCallsMode(c.mode)), c.text);
  struct {
    int32_t vibration, sound;
    const char* text;
  } ringers[] = {{0, 0, "11"}, {1, 2, "23"}, {2, 0, "31"}, {5, 1, "2"}, {0, 7, "10"}, {3, 3, "0"}};
  for (const auto& c : ringers) {
    Softphone::RingerSetting r;
    r.vibration = c.vibration;
    r.sound = c.sound;
    EXPECT_EQ(textOf(r), c.text) << c.vibration << "," << c.sound;
  }
}

TEST(KeyTextForms, MapFormPercentEncodesAndReadsLeniently) {
  kivo::small_string_map m;
  m.set(kivo::string("+"), kivo::string(kivo::string_ref("1\0\0", 3)));
  EXPECT_EQ(textOf(m), "%2B=1%00%00;");
  kivo::small_string_map one;
  one.set(kivo::string("a"), kivo::string("1"));
  EXPECT_EQ(textOf(one), "a=1;");
  EXPECT_EQ(textOf(kivo::small_string_map()), "");

  struct {
    const char* text;
    std::map<std::string, std::string> entries;
  } cases[] = {
      {"a=1;;b=x%3By;", {{"a", "1"}, {"b", "x;y"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"c;a = 1 ; ", {{"a", "1"}}},
      {"a=1;a=2;", {{"a", "2"}}},
      {"%2B=1%00%00;", {{"+", std::string("1\0\0", 3)}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const kivo::small_string_map read = KeyText<kivo::small_string_map>::read(c.text);
    std::map<std::string, std::string> got;
    for (const auto& e : read) got[str(e.key.ref())] = str(e.value.ref());
    EXPECT_EQ(got, c.entries);
  }
}

TEST(KeyTextForms, MapFormAgreesWithPythonsQuoting) {
  // Random maps over every byte: our text against urllib.parse.quote with the
  // same safe characters, and python's text read back by us.
  if (prefs_test::run("python3 -c 'import urllib.parse'").substr(0, 2) != "0:") GTEST_SKIP() << "python3 missing";
  std::mt19937 rng(17);
  std::vector<kivo::small_string_map> maps;
  std::string input;
  auto hex = [](const std::string& s) {
    std::string h;
    for (unsigned char c : s) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      h += b;
    }
    return h;
  };
  for (int i = 0; i < 40; ++i) {
    kivo::small_string_map m;
    const int entries = int(rng() % 4);
    for (int e = 0; e < entries; ++e) {
      std::string k, v;
      for (int n = int(rng() % 6) + 1; n > 0; --n) k += char(rng() % 256);
      for (int n = int(rng() % 6); n > 0; --n) v += char(rng() % 256);
      m.set(kivo::string(kivo::string_ref(k.data(), int32_t(k.size()))),
            kivo::string(kivo::string_ref(v.data(), int32_t(v.size()))));
    }
    std::string line;
    for (const auto& e : m) line += hex(str(e.key.ref())) + ":" + hex(str(e.value.ref())) + ",";
    input += line + "\n";
    maps.push_back(m);
  }
  const std::string script =
      "import sys,urllib.parse as u\n"
      "q=lambda h:u.quote(bytes.fromhex(h),safe=\"!*'():@\")\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      " print(''.join(q(p.split(':')[0])+'='+q(p.split(':')[1])+';' for p in l.split(',') if p))\n";
  const std::string path = testing::TempDir() + "map_form_" + std::to_string(getpid());
  prefs_test::spill(path + ".py", script);
  prefs_test::spill(path + ".in", input);
  const std::string out = prefs_test::output_of("python3 " + path + ".py < " + path + ".in");
  std::remove((path + ".py").c_str());
  std::remove((path + ".in").c_str());
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  ASSERT_EQ(lines.size(), maps.size());
  for (size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(textOf(maps[i]), lines[i]);
    const kivo::small_string_map back =
        KeyText<kivo::small_string_map>::read(kivo::string_ref(lines[i].data(), int32_t(lines[i].size())));
    EXPECT_EQ(textOf(back), lines[i]);
  }
}

TEST(BasicKey, IsOnAcceptsOnInAnyCaseOrOne) {
  MemoryContainer c;
  Key<kivo::string> k(c, "k", kivo::string());
  struct {
    const char* text;
    bool on;
  } cases[] = {{"ON", true},  {"On", true},  {"on", true},   {"1", true}, {"true", false},
               {"0", false},  {"", false},   {" on", false}, {"on ", false}};
  for (const auto& t : cases) {
    c.values["k"] = t.text;
    EXPECT_EQ(BasicKey::isOn(k), t.on) << t.text;
  }
  Key<bool> b(c, "b", true);
  EXPECT_EQ(str(b.getDefaultValue().ref()), "on");
  EXPECT_EQ(str(b.getTypeName()), "bool");
}

TEST(BasicKey, WritesStoreFlagAndNotifyOnlyWhenTheTextChanges) {
  MemoryContainer c;
  Key<kivo::string> k(c, "mode", kivo::string("a"), makeSetValidator({"a", "b"}));
  c.values["mode"] = "a";

  k.setValueFromString("a");  // the current text: nothing happens
  EXPECT_EQ(c.writes, 0);
  EXPECT_FALSE(k.isChanged());
  EXPECT_EQ(c.notifications, 0);

  k.setValueFromString("c");  // refused by the validator, silently
  EXPECT_EQ(c.values["mode"], "a");
  EXPECT_FALSE(k.isChanged());
  EXPECT_EQ(c.notifications, 0);

  k.set(kivo::string("b"));
  EXPECT_EQ(c.values["mode"], "b");
  EXPECT_TRUE(k.isChanged());
  EXPECT_EQ(c.notifications, 1);
  EXPECT_EQ(c.lastChanged, "mode");
  EXPECT_EQ(str(k.get().ref()), "b");

  c.clearChanged();
  EXPECT_FALSE(k.isChanged());
  k.setValueFromString("b");
  EXPECT_FALSE(k.isChanged());

  // A writable key's default is validated and replaced without a word.
  k.setDefaultValue("c");
  EXPECT_EQ(str(k.getDefaultValue().ref()), "a");
  k.setDefaultValue("b");
  EXPECT_EQ(str(k.getDefaultValue().ref()), "b");
  EXPECT_EQ(c.notifications, 1);
  EXPECT_EQ(c.values["mode"], "b");

  Key<int32_t> n(c, "n", 0);
  setIntValue(n, -12);
  EXPECT_EQ(c.values["n"], "-12");
  EXPECT_EQ(n.get(), -12);
}

TEST(BasicKey, ReadOnlyKeysReportTheirDefaultAndNotifyWhenItChanges) {
  MemoryContainer c;
  ROKey<int32_t> k(c, "limit", 7);
  c.values["limit"] = "99";
  EXPECT_EQ(str(k.getValueAsString().ref()), "7");
  k.setValueFromString("8");
  EXPECT_EQ(k.get(), 7);
  EXPECT_EQ(c.writes, 0);
  EXPECT_TRUE(k.isReadOnly());

  k.setDefaultValue("7");
  EXPECT_EQ(c.notifications, 0);
  k.setDefaultValue("9");
  EXPECT_EQ(k.get(), 9);
  EXPECT_TRUE(k.isChanged());
  EXPECT_EQ(c.notifications, 1);
}

TEST(Container, LaterRegistrationWinsAndKeysWalkInByteOrder) {
  MemoryContainer c;
  Key<int32_t> first(c, "same", 1);
  Key<bool> b(c, "b", false);
  Key<bool> longer(c, "ab", false);
  Key<bool> a(c, "a", false);
  Key<int32_t> second(c, "same", 2);
  EXPECT_EQ(c.findKey("same"), &second);
  EXPECT_EQ(c.findKey("Same"), nullptr);
  std::vector<std::string> names;
  c.forEachKey([&](BasicKey& k) { names.push_back(str(k.getName()) + "=" + str(k.getDefaultValue().ref())); });
  EXPECT_EQ(names, (std::vector<std::string>{"a=off", "ab=off", "b=off", "same=2"}));
}

TEST(BasicKey, FailuresCarryTheKeysContext) {
  class Throwing : public KeyValidator {
    bool isValid(kivo::string_ref) override { kivo::raise_general("bad validator", KIVO_HERE); }
  };
  struct {
    const char* entry;
    std::function<void(MemoryContainer&)> run;
  } cases[] = {
      {"creating key k", [](MemoryContainer& c) {
         c.failAdd = true;
         Key<int32_t> k(c, "k", 1);
       }},
      {"getting value of key k", [](MemoryContainer& c) {
         Key<int32_t> k(c, "k", 1);
         c.failGet = true;
         k.getValueAsString();
       }},
      {"setting value of key k", [](MemoryContainer& c) {
         Key<int32_t> k(c, "k", 1);
         c.failSet = true;
         k.setValueFromString("2");
       }},
      {"validating new value of key k", [](MemoryContainer& c) {
         Key<int32_t> k(c, "k", 1, kivo::auto_ptr<KeyValidator>(new Throwing));
         k.setValueFromString("2");
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.entry);
    MemoryContainer c;
    try {
      t.run(c);
      ADD_FAILURE() << "no error";
    } catch (const kivo::exception& e) {
      EXPECT_NE(str(e.describe().ref()).find(std::string(".. while ") + t.entry), std::string::npos)
          << str(e.describe().ref());
    }
  }
}
