// SIP feature tags: reading Contact parameters, value texts, writing back,
// queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kivo_net_sip_feature_tags.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_tree_text.h"

namespace sip = kivo::network::sip;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

std::string g(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

std::string describe(const kivo::array<sip::feature_value>* values) {
  if (!values) return "<none>";
  std::string r;
  for (const sip::feature_value& v : *values) {
    if (!r.empty()) r += ",";
    if (!v.positive) r += "!";
    switch (v.kind) {
      case sip::feature_value::token: r += "tok:" + s(v.text); break;
      case sip::feature_value::boolean_kind: r += v.boolean ? "true" : "false"; break;
      case sip::feature_value::string_kind: r += "str:" + s(v.text); break;
      case sip::feature_value::numeric:
        r += "num" + std::to_string(v.relation) + ":" + g(v.number) + ":" + g(v.upper);
        break;
    }
  }
  return r;
}

}  // namespace

TEST(SipFeatureTags, ReadsContactParameters) {
  // RFC 3840-style Contact: flags, a list, an instance string.
  tree headers("Headers");
  ASSERT_TRUE(kivo::network::sip::layer::message::parse_name_address_list(
      headers, "Contact-List", "Contact",
      "<sip:a@h>;audio;video=\"FALSE\";methods=\"INVITE,MESSAGE\";+sip.instance=\"<urn:uuid:1>\";tag=x;expires=60"));
  sip::feature_tags f;
  f.read_params(headers["Contact-List"].child(0));
  EXPECT_EQ(f.entries().size(), 4);
  EXPECT_EQ(describe(f.find("sip.audio")), "true");
  EXPECT_EQ(describe(f.find("sip.video")), "false");
  EXPECT_EQ(describe(f.find("sip.methods")), "tok:INVITE,tok:MESSAGE");
  EXPECT_EQ(describe(f.find("sip.instance")), "str:urn:uuid:1");
  EXPECT_EQ(f.find("tag"), nullptr);
  EXPECT_EQ(f.find("sip.tag"), nullptr);
  EXPECT_TRUE(f.has_value("sip.methods", "MESSAGE"));
  EXPECT_FALSE(f.has_value("sip.methods", "message"));
  EXPECT_FALSE(f.has_boolean("sip.video", true));
}

TEST(SipFeatureTags, ValueTexts) {
  const struct {
    const char* text;
    const char* values;  // "<none>" when invalid
  } cases[] = {
      {"#>=5", "num2:5:0"},      {"#1:5", "num4:1:5"},        {"#5:1", "<none>"},      {"!a,b", "!tok:a,tok:b"},
      {"a b", "<none>"},         {"a,", "<none>"},            {"a,  b", "<none>"},     {"a, b", "tok:a,tok:b"},
      {"#=- 5", "num3:0:0"},     {"#<=3.5", "num1:3.5:0"},      {"TRUE", "true"},        {"!false", "!false"},
      {"<a\\>b>", "str:a>b"},    {"", "<none>"},              {" a", "<none>"},        {"#1:5,x", "num4:1:5,tok:x"},
      // A number is stored only when its "%f" text fits the writer's 31
      // characters: 24 integer digits do, 25 do not.
      {"#=999999999999999999999999", "num3:1e+24:0"}, {"#=9999999999999999999999999", "<none>"},
  };
  for (const auto& c : cases) {
    sip::feature_tags f;
    f.set("x", c.text);
    EXPECT_EQ(describe(f.find("x")), c.values) << c.text;
  }
}

TEST(SipFeatureTags, NamesAndReplacement) {
  tree contact("Contact");
  tree& params = contact.add("Params");
  params.attributes.set("+sip.audio", kivo::string_ref(""));
  params.attributes.set("Audio", kivo::string_ref("'false'"));
  params.attributes.set("+", kivo::string_ref("1"));
  params.attributes.set("+g.3gpp.smsip", kivo::string_ref(""));
  sip::feature_tags f;
  f.read_params(contact);
  EXPECT_EQ(f.entries().size(), 2);
  EXPECT_EQ(describe(f.find("sip.audio")), "false");  // the later parameter replaces the earlier
  EXPECT_EQ(s(f.entries()[1].name), "sip.audio");
  EXPECT_EQ(s(f.entries()[0].name), "g.3gpp.smsip");

  ASSERT_TRUE(f.set("SIP.AUDIO", "TRUE"));
  EXPECT_EQ(s(f.entries()[1].name), "sip.audio");
  EXPECT_EQ(describe(f.find("sip.audio")), "true");
  EXPECT_FALSE(f.set("sip.audio", "a b"));
  EXPECT_EQ(describe(f.find("sip.audio")), "true");
  f.read_params(tree("NoParams"));
  EXPECT_TRUE(f.entries().empty());
}

TEST(SipFeatureTags, Writing) {
  sip::feature_tags f;
  f.set("sip.audio", "TRUE");
  f.set("sip.video", "FALSE");
  f.set("sip.methods", "INVITE,MESSAGE");
  f.set("sip.instance", "<urn:uuid:1>");
  f.set("x", "#>=5");
  f.set("g.3gpp.smsip", "!false");
  ASSERT_TRUE(f.set("y", "<a\\\"b\\\\c>"));
  EXPECT_FALSE(f.set("z", "<a\"b>"));  // a raw quote inside the string is refused
  tree contact("Contact");
  contact.add("Params").attributes.set("expires", kivo::string_ref("60"));
  f.write_params(contact);
  const kivo::xml::attributes& a = contact["Params"].attributes;
  const struct {
    const char* name;
    const char* value;
  } expected[] = {{"expires", "60"},
                  {"+g.3gpp.smsip", ""},
                  {"audio", ""},
                  {"+sip.instance", "\"<urn:uuid:1>\""},
                  {"methods", "\"INVITE,MESSAGE\""},
                  {"video", "\"FALSE\""},
                  {"+x", "\"#>=5.000000\""},
                  {"+y", "\"<a\\\"b\\\\c>\""}};
  ASSERT_EQ(a.size(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s(a.at(i).name), expected[i].name);
    EXPECT_EQ(s(a.at(i).value), expected[i].value) << expected[i].name;
  }
  // What is written reads back to the same values.
  sip::feature_tags back;
  back.read_params(contact);
  EXPECT_EQ(describe(back.find("y")), "str:a\"b\\c");
  EXPECT_EQ(describe(back.find("sip.methods")), "tok:INVITE,tok:MESSAGE");

  tree caps("Capabilities");
  f.write_attributes(caps, false);
  EXPECT_EQ(s(caps.attributes[kivo::string_ref("methods")].value), "INVITE,MESSAGE");
}

TEST(SipFeatureTags, Queries) {
  sip::feature_tags f;
  f.set("x", "!a,b");
  EXPECT_TRUE(f.has_value("x", "b"));
  EXPECT_TRUE(f.has_value("x", "c"));
  EXPECT_FALSE(f.has_value("x", "a"));
  f.set("t", "TRUE");
  f.set("nf", "!FALSE");
  f.set("f", "FALSE");
  EXPECT_TRUE(f.has_boolean("t", true));
  EXPECT_TRUE(f.has_boolean("nf", true));
  EXPECT_FALSE(f.has_boolean("f", true));
  EXPECT_TRUE(f.has_boolean("f", false));
  EXPECT_FALSE(f.has_boolean("missing", true));
  EXPECT_FALSE(f.has_value("missing", "a"));
  EXPECT_TRUE(f.has_boolean("T", true));  // case-blind lookup
}
