// URIs and name-address values read by the direct scanners against the
// grammar automata: for every text both readings give the same result, the
// same tree and the same leftovers (a partly filled list, a shortened value).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_message_names.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;
using reading = msg::hidden::reading;

namespace {

struct reading_scope {
  explicit reading_scope(reading r) { msg::hidden::set_reading(r); }
  ~reading_scope() { msg::hidden::set_reading(reading::scanners_then_automata); }
};

std::string text_of(const tree& t) {
  const kivo::string s = tree::to_string(t);
  return std::string(s.data(), size_t(s.length()));
}

// One reading of a text by each entry point: what it returned and what it
// left behind.
struct result {
  bool uri = false, list = false, single = false;
  std::string uri_tree, list_tree, single_tree, single_value;
};

result read_all(const std::string& text, reading r) {
  reading_scope scope(r);
  result out;
  const kivo::string_ref ref(text.data(), int32_t(text.size()));
  tree uri("Before");
  out.uri = msg::parse_uri(uri, ref);
  out.uri_tree = text_of(uri);
  tree headers("Headers");
  headers.add(kivo::string_ref("Contact-List")).add(kivo::string_ref("Contact"));  // an earlier header line
  out.list = msg::parse_name_address_list(headers, "Contact-List", "Contact", ref);
  out.list_tree = text_of(headers);
  tree single("Headers");
  kivo::string value(ref);
  out.single = msg::parse_name_address(single, "From", value);
  out.single_tree = text_of(single);
  out.single_value.assign(value.data(), size_t(value.length()));
  return out;
}

// The default reading equals the automata's; what the scanners read alone
// equals it too.
void expect_same_readings(const std::string& text) {
  const result a = read_all(text, reading::automata_only);
  const result d = read_all(text, reading::scanners_then_automata);
  const result s = read_all(text, reading::scanners_only);
  EXPECT_EQ(d.uri, a.uri) << text;
  EXPECT_EQ(d.uri_tree, a.uri_tree) << text;
  EXPECT_EQ(d.list, a.list) << text;
  EXPECT_EQ(d.list_tree, a.list_tree) << text;
  EXPECT_EQ(d.single, a.single) << text;
  EXPECT_EQ(d.single_tree, a.single_tree) << text;
  EXPECT_EQ(d.single_value, a.single_value) << text;
  if (s.uri) {
    EXPECT_TRUE(a.uri) << text;
    EXPECT_EQ(s.uri_tree, a.uri_tree) << text;
  }
  if (s.list) {
    EXPECT_TRUE(a.list) << text;
    EXPECT_EQ(s.list_tree, a.list_tree) << text;
  }
  if (s.single) {
    EXPECT_TRUE(a.single) << text;
    EXPECT_EQ(s.single_tree, a.single_tree) << text;
  }
}

const char* const kSeeds[] = {
    "<sip:alice@example.com>;tag=abc",
    "\"Alice \\\"A\\\"\" <sips:alice:pw@[2001:db8::1]:5061;transport=tcp;lr?subject=hi&x=>;expires=60;q=0.5",
    "Bob Smith <sip:bob@b.example>",
    "<sip:a@b>, <sip:c@d> ;x ; y = \"z;,\"",
    "<sip:alice@198.51.100.1:5060;rinstance=10000001>;expires=61,<sip:alice@198.51.100.2:5060>;expires=62",
    "sip:carol@c.example;tag=1",
    "<tel:+1-202-555;ext=1>",
    "<sip:+1-202-555;isub=7@gw;user=phone>",
    "*",
    "<sip:a%41b@h>",
    "<mailto:x@y>;a=b:c::d",
    "<sip:h:5060:5061>",
    "<sip:dead@h;maddr=[::1]>;received=[::2]:5060",
    "<sip:h;lr>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\";reg-id=1",
    "sip:a@b:70000",
    "<sip:a@b:70000>",
    "<sip:a:@b?h=&i=1>",
    "a<sip:x@y>",
    "\"\" <sip:x@y>",
};

const char* const kFragments[] = {
    "sip:", "sips:", "SIP:", "tel:", "<", ">", "\"", "\\", ";", "=", ":", "@", ",", " ", "\t", "?", "&", "%", "%41",
    "%4", "%g1", "[", "]", "::1", "alice", "Bob", "example.com", "5060", "99999", "lr", "expires", "tag", "*", "`",
    "#", "+", "-", ".", "!", "~", "(", ")", "x=y", "\x80", "\x01", "/", "$", "'", "dead", "+1", "\r\n",
};

std::string random_text(std::mt19937& rng) {
  const size_t fragments = std::size(kFragments), seeds = std::size(kSeeds);
  std::string t;
  if (rng() % 2 == 0) {
    const int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) t += kFragments[rng() % fragments];
    return t;
  }
  t = kSeeds[rng() % seeds];
  const int edits = 1 + int(rng() % 3);
  for (int e = 0; e < edits && !t.empty(); ++e) {
    const size_t at = rng() % t.size();
    switch (rng() % 3) {
      case 0:
        t.insert(at, kFragments[rng() % fragments]);
        break;
      case 1:
        t.erase(at, 1 + rng() % 3);
        break;
      default:
        t[at] = kFragments[rng() % fragments][0];
        break;
    }
  }
  return t;
}

}  // namespace

TEST(SipDirectScanners, EdgeFormsReadAsTheAutomataReadThem) {
  for (const char* seed : kSeeds) expect_same_readings(seed);
  const char* const more[] = {
      "sip:a@b", "sips:b:5061", "SIP:Alice@Example.COM", "sip:a:@b", "sip:[2001:db8::1]:5070", "sip:[]",
      "sip:a@", "sip:@b", "sip:b:", "sip:b;", "sip:b;x=", "sip:b?", "sip:b?h", "sip:b?h=1&", "sip:a@b@c",
      "sip:a;x=1@b", "sip:b`c", "<sip:b`c>", "<sip:>", "<sip:b", "<1sip:b>", "<sip:b>,", "<sip:b>, ",
      "<sip:b> ;", "<sip:b>;x=", "<sip:b>;=1", "<sip:b>;x=\"unterminated", "<sip:b>;x=\"a\"b",
      "\"a\\", "<sip:b >", "<sip:b%4>", "<sip:b%4g>", "<sip:b\"q\">", "<sip:b>;x=[::1]", "tel:+1", "sip:dead@b",
      "sip:b:0065535", "sip:b:065536", "<sip:b:65536>", "A B\t<sip:b>", "\"x\"<sip:b>", "<sip:b>\t;\tx\t=\ty\t",
  };
  for (const char* t : more) expect_same_readings(t);
}

TEST(SipDirectScanners, RandomTextsReadAsTheAutomataReadThem) {
  std::mt19937 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    const std::string t = random_text(rng);
    expect_same_readings(t);
    if (::testing::Test::HasFailure()) break;  // one text is enough to show
  }
}

// The forms of ordinary traffic are read by the scanners alone (otherwise
// the comparisons above would only compare the automata with themselves).
TEST(SipDirectScanners, OrdinaryFormsNeedNoAutomaton) {
  reading_scope scope(reading::scanners_only);
  const char* const uris[] = {"sip:alice@example.com", "sips:bob:secret@[2001:db8::1]:5061;transport=tcp;lr",
                              "sip:198.51.100.7:5060;rinstance=17?subject=x&to=y", "sip:a%40x@b"};
  for (const char* u : uris) {
    tree t;
    EXPECT_TRUE(msg::parse_uri(t, u)) << u;
  }
  const char* const values[] = {
      "<sip:alice@example.com>;tag=9fxced76sl",
      "\"Alice\" <sip:alice@example.com>",
      "Alice Smith <sip:alice@example.com;transport=tcp>;expires=60;q=0.7",
      "<sip:a@198.51.100.1:5060;rinstance=1>;expires=61, <sip:a@198.51.100.2>;+sip.instance=\"<urn:uuid:1>\"",
  };
  for (const char* v : values) {
    tree headers("Headers");
    EXPECT_TRUE(msg::parse_name_address_list(headers, "Contact-List", "Contact", v)) << v;
    kivo::string value(v);
    EXPECT_TRUE(msg::parse_name_address(headers, "From", value)) << v;
  }
}
