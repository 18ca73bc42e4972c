// URIs and name-addresses: parsing into nodes, writing back, escaping.
#include <gtest/gtest.h>

#include <string>

#include "kivo_net_sip_layer_message.h"
#include "sip_tree_text.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

std::string written(const tree& uri, uint8_t hash = 0) {
  kivo::string out;
  msg::writer_options o;
  o.unescaped_hash_in_user = hash;
  msg::write_uri(out, uri, &o);
  return s(out);
}

std::string written_na(const tree& na) {
  kivo::string out;
  msg::writer_options o;
  msg::write_name_address(out, na, &o);
  return s(out);
}

}  // namespace

TEST(SipUriCodec, ParsesTheParts) {
  const struct {
    const char* text;
    const char* scheme;
    const char* user;  // null: absent
    const char* password;
    const char* host;
    const char* port;
  } cases[] = {
      {"SIP:Alice@Example.COM", "sip", "Alice", nullptr, "Example.COM", nullptr},
      {"sips:b:5061", "sips", nullptr, nullptr, "b", "5061"},
      {"sip:a:@b", "sip", "a", "", "b", nullptr},
      {"sip:a:pw@b", "sip", "a", "pw", "b", nullptr},
      {"sip:[2001:db8::1]:5070", "sip", nullptr, nullptr, "[2001:db8::1]", "5070"},
      {"sip:b:5060:5061", "sip", nullptr, nullptr, "b", "5060"},
      {"sip:a%40x@b", "sip", "a@x", nullptr, "b", nullptr},
      {"TEL:+1-202-555;ext=1", "tel", "+1-202-555", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    tree t;
    ASSERT_TRUE(msg::parse_uri(t, c.text)) << c.text;
    EXPECT_EQ(s(t.name), "Uri");
    EXPECT_EQ(attr(t, "scheme"), c.scheme) << c.text;
    EXPECT_EQ(has_attr(t, "user"), c.user != nullptr) << c.text;
    if (c.user) {
      EXPECT_EQ(attr(t, "user"), c.user) << c.text;
    }
    EXPECT_EQ(has_attr(t, "password"), c.password != nullptr) << c.text;
    if (c.password) {
      EXPECT_EQ(attr(t, "password"), c.password) << c.text;
    }
    if (c.host) {
      EXPECT_EQ(attr(t, "host"), c.host) << c.text;
    }
    EXPECT_EQ(has_attr(t, "port"), c.port != nullptr) << c.text;
    if (c.port) {
      EXPECT_EQ(attr(t, "port"), c.port) << c.text;
    }
  }
}

TEST(SipUriCodec, RefusesOtherTextsAndLeavesTheTarget) {
  for (const char* text : {"http://x", "sip:", "sip:a b", "tel:g", "mailto:a@b", "si", "sip:@b"}) {
    tree t("Keep");
    EXPECT_FALSE(msg::parse_uri(t, text)) << text;
    EXPECT_EQ(s(t.name), "Keep");
  }
}

TEST(SipUriCodec, ParametersHeadersAndUserParams) {
  tree t;
  ASSERT_TRUE(msg::parse_uri(t, "sip:+1-212-555-1212;phone-context=ex.com@gw;user=phone;lr?Subject=a%20b&h="));
  EXPECT_EQ(attr(t, "user"), "+1-212-555-1212");
  ASSERT_NE(t.find("UserParams"), nullptr);
  EXPECT_EQ(attr(*t.find("UserParams"), "phone-context"), "ex.com");
  ASSERT_NE(t.find("Params"), nullptr);
  EXPECT_EQ(attr(*t.find("Params"), "user"), "phone");
  EXPECT_EQ(attr(*t.find("Params"), "lr"), "");
  ASSERT_NE(t.find("Headers"), nullptr);
  EXPECT_EQ(attr(*t.find("Headers"), "Subject"), "a b");
  EXPECT_TRUE(has_attr(*t.find("Headers"), "h"));
  EXPECT_EQ(written(t), "sip:+1-212-555-1212;phone-context=ex.com@gw;user=phone;lr?Subject=a%20b&h=");

  tree letters;
  ASSERT_TRUE(msg::parse_uri(letters, "sip:bob;x=1@gw"));  // 'o' is beyond F: not a number
  EXPECT_EQ(attr(letters, "user"), "bob;x=1");
  EXPECT_EQ(letters.find("UserParams"), nullptr);
}

TEST(SipUriCodec, WritingRoundTripsAndEscapes) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"sip:a%40x@b", "sip:a%40x@b"},
      {"sip:a:@b", "sip:a:@b"},
      {"sip:b;lr", "sip:b;lr"},
      {"sip:b:5060:5061", "sip:b:5060"},
      {"SIPS:[::1]:5", "sips:[::1]:5"},
      {"tel:+1-2;a=b", "tel:+1-2;a=b"},
      {"sip:a%20b@h;p=%22q%22", "sip:a%20b@h;p=\"q\""},
      {"sip:a@h;x=a%0Ab", "sip:a@h;x=a%0Ab"},
      // tel parameters keep their escapes as written, so rewriting is stable.
      {"tel:12;a=b%20c", "tel:12;a=b%20c"},
  };
  for (const auto& c : cases) {
    tree t;
    ASSERT_TRUE(msg::parse_uri(t, c.text)) << c.text;
    EXPECT_EQ(written(t), c.written) << c.text;
  }
}

TEST(SipUriCodec, HashInUserFollowsTheOption) {
  tree t;
  ASSERT_TRUE(msg::parse_uri(t, "sip:*21#@h"));
  EXPECT_EQ(written(t, 0), "sip:*21%23@h");
  EXPECT_EQ(written(t, 1), "sip:*21#@h");
  tree empty_user("Uri");
  empty_user.attributes.set("scheme", kivo::string_ref("sip"));
  empty_user.attributes.set("user", kivo::string_ref(""));
  empty_user.attributes.set("host", kivo::string_ref("h"));
  EXPECT_EQ(written(empty_user), "sip:@h");
}

TEST(SipUriCodec, Unescape) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"%2541", "%41"}, {"%4", "%4"}, {"ab", "ab"}, {"a%4", "a%4"}, {"a%41b", "aAb"}, {"%zz1", "%zz1"}};
  for (const auto& c : cases) {
    kivo::string t(c.in);
    msg::unescape(t);
    EXPECT_EQ(s(t), c.out) << c.in;
  }
  kivo::string nul("a%00b");
  msg::unescape(nul);
  ASSERT_EQ(nul.length(), 3);
  EXPECT_EQ(nul[1], '\0');
}

TEST(SipNameAddress, SingleValue) {
  tree headers("Headers");
  kivo::string v("\"A \\\"B\\\"\" <sip:a@h>;tag=9fx");
  ASSERT_TRUE(msg::parse_name_address(headers, "From", v));
  const tree& from = headers["From"];
  EXPECT_EQ(attr(from, "display-name"), "A \"B\"");
  EXPECT_EQ(attr(from, "uri"), "sip:a@h");
  EXPECT_EQ(attr(from["Uri"], "host"), "h");
  EXPECT_EQ(attr(from["Params"], "tag"), "9fx");
  EXPECT_EQ(written_na(from), "\"A \\\"B\\\"\" <sip:a@h>;tag=9fx");

  // A bare address keeps its parameters on the name-address node.
  kivo::string bare("sip:b@h;tag=1");
  ASSERT_TRUE(msg::parse_name_address(headers, "To", bare));
  EXPECT_EQ(attr(headers["To"]["Params"], "tag"), "1");
  EXPECT_EQ(headers["To"]["Uri"].find("Params"), nullptr);
  EXPECT_EQ(written_na(headers["To"]), "<sip:b@h>;tag=1");

  // A second line replaces the first.
  kivo::string again("Bob <sip:c@h>");
  ASSERT_TRUE(msg::parse_name_address(headers, "From", again));
  EXPECT_EQ(attr(headers["From"], "display-name"), "Bob");
  EXPECT_EQ(written_na(headers["From"]), "\"Bob\" <sip:c@h>");
  EXPECT_EQ(headers.find_index("From", headers.find_index("From")), -1);
}

TEST(SipNameAddress, FallbackAndRefusals) {
  tree headers("Headers");
  kivo::string v("Bob (home) <sip:b@h>");
  ASSERT_TRUE(msg::parse_name_address(headers, "From", v));
  EXPECT_EQ(s(v), "<sip:b@h>");
  EXPECT_FALSE(headers["From"].attributes.find_index("display-name") < headers["From"].attributes.size());

  for (const char* text : {"*", "x", "<http://a>", "sip:a,b"}) {
    tree h("Headers");
    kivo::string t(text);
    EXPECT_FALSE(msg::parse_name_address(h, "To", t)) << text;
    EXPECT_EQ(h.find("To"), nullptr) << text;
  }
  // Two addresses: only the first for a single-valued header.
  kivo::string two("<sip:a@h>, <sip:b@h>");
  ASSERT_TRUE(msg::parse_name_address(headers, "Refer-To", two));
  EXPECT_EQ(attr(headers["Refer-To"], "uri"), "sip:a@h");
}

TEST(SipNameAddress, Lists) {
  tree headers("Headers");
  ASSERT_TRUE(msg::parse_name_address_list(headers, "Contact-List", "Contact", "<sip:a@h>;expires=60, sip:b@h"));
  ASSERT_TRUE(msg::parse_name_address_list(headers, "Contact-List", "Contact", "<sip:c@h>"));
  const tree& list = headers["Contact-List"];
  ASSERT_EQ(list.child_count(), 3);
  EXPECT_EQ(attr(list.child(0)["Params"], "expires"), "60");
  EXPECT_EQ(attr(list.child(1), "uri"), "sip:b@h");
  EXPECT_EQ(attr(list.child(2), "uri"), "sip:c@h");
  EXPECT_FALSE(msg::parse_name_address_list(headers, "Contact-List", "Contact", "*"));
  // An element whose URI cannot be built ends the list; earlier ones stay.
  EXPECT_FALSE(msg::parse_name_address_list(headers, "Route-List", "Route", "<sip:a@h>, <http://x>"));
  EXPECT_EQ(headers["Route-List"].child_count(), 1);
}

TEST(SipNameAddress, DisplayNameCannotInjectALine) {
  tree na("From");
  na.attributes.set("display-name", kivo::string_ref("A\r\nX-Injected: 1"));
  tree& uri = na.add("Uri");
  uri.attributes.set("scheme", kivo::string_ref("sip"));
  uri.attributes.set("host", kivo::string_ref("h"));
  const std::string w = written_na(na);
  EXPECT_EQ(w.find('\r'), std::string::npos);
  EXPECT_EQ(w.find('\n'), std::string::npos);
  EXPECT_EQ(w, "\"A  X-Injected: 1\" <sip:h>");
}

TEST(SipNameAddress, QuotedStringEscapes) {
  kivo::string out;
  msg::write_quoted_string(out, kivo::string_ref("a\"b\\c\x01\x7f\xfe\xfd\t", 10));
  EXPECT_EQ(s(out), std::string("\"a\\\"b\\\\c\\\x01\\\x7f\\\xfe\xfd\t\""));
}

TEST(SipNameAddress, AssignParameter) {
  const struct {
    const char* text;
    const char* name;
    const char* value;
  } cases[] = {
      {" realm = \"x y\" ", "realm", "x y"}, {"a='b", "a", ""}, {"a='bc", "a", "b"}, {"lr", "lr", ""},
      {"a=\"", "a", "\""},                   {"n=v=w", "n", "v=w"},
  };
  for (const auto& c : cases) {
    tree t;
    msg::assign_parameter(t.attributes, c.text, '=');
    EXPECT_EQ(attr(t, c.name), c.value) << c.text;
  }
}
