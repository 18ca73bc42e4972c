#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

using kivo::xml::tree;

namespace {

std::string compact(const tree& t) { return std::string(tree::to_string(t).view()); }

bool parse_text(tree& t, const std::string& s, int32_t* consumed = nullptr) {
  return kivo::xml::parse(t, kivo::string_ref(s.data(), int32_t(s.size())), consumed);
}

// Records every observer call so that feeding in pieces can be compared
// with feeding at once.
class recorder : public kivo::xml::observer {
 public:
  std::vector<std::string> events;
  bool start_element(kivo::string_ref n) override {
    events.push_back("S:" + std::string(n.view()));
    return true;
  }
  bool end_element() override {
    events.push_back("E");
    return true;
  }
  bool end_element(kivo::string_ref n) override {
    events.push_back("E:" + std::string(n.view()));
    return true;
  }
  bool attribute(kivo::string_ref n, kivo::string_ref v) override {
    events.push_back("A:" + std::string(n.view()) + "=" + std::string(v.view()));
    return true;
  }
  bool character(char c) override {
    if (events.empty() || events.back().rfind("C:", 0) != 0) events.push_back("C:");
    events.back() += c;
    return true;
  }
  void reset() override { events.clear(); }
};

const char* const split_documents[] = {
    "<?xml version='1.0'?><!-- c --><a x='1'>t</a>",
    "<a>  hello <b/> world  </a>",
    "<a>AT&amp;T &lt;1&gt; &#65;&#x42; &euro; &foo; &amp</a>",
    "<a><![CDATA[ <b>]]]></a>",
    "<a><![CDATA[x]y]]z]]]]>w</a>",
    "<r><!-- a -- b --><?pi x ?y?\?><c k=\"v&quot;w\" j = 'a&#x1F600;b' >x<d/>y</c ><![IGNORE[ x ]]></r>",
    "<!DOCTYPE r><r><e a='&bad' b='&#;' c='&#X41;'>&#x;&#12 &nbsp;&apos;</e></r>",
    "junk before <p:iq xmlns:p='jabber:client' type='get'><p:query/></p:iq> trailing",
};

}  // namespace

TEST(XmlParser, DocumentCases) {
  struct {
    const char* text;
    bool ok;
    const char* compact;  // expected tree, when ok
  } cases[] = {
      {"<?xml version='1.0'?><!-- c --><a x='1'>t</a>", true, "<a x=\"1\">t</a>"},
      {"<a/>", true, "<a/>"},
      {"<a>  hello <b/> world  </a>", true, "<a>hello  world<b/></a>"},
      {"<a>x</b>", false, nullptr},
      {"<a x=1/>", false, nullptr},
      {"< a/>", false, nullptr},
      {"<a></a >", true, "<a/>"},
      {"</a>", false, nullptr},
      {"<a><![CDATA[ <b>]]]></a>", true, "<a>&lt;b&gt;]</a>"},
      {"<a b='1' b='2'/>", true, "<a b=\"2\"/>"},
      {"<a x = \"1\"\t/>", true, "<a x=\"1\"/>"},
      {"<a x/>", false, nullptr},
      {"<a x='1'/ >", false, nullptr},
      {"<a></ a>", false, nullptr},
      {"<a></a b>", false, nullptr},
      {"<a>", false, nullptr},
      {"", false, nullptr},
      {"no markup", false, nullptr},
  };
  for (const auto& c : cases) {
    tree t;
    ASSERT_TRUE(parse_text(t, "<keep/>"));
    const bool ok = parse_text(t, c.text);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(compact(t), c.compact) << c.text;
    } else {
      EXPECT_EQ(compact(t), "<keep/>") << "a failed parse must leave the target alone: " << c.text;
    }
  }
}

TEST(XmlParser, ReferencesAreDecoded) {
  tree t;
  ASSERT_TRUE(parse_text(t, "<a>AT&amp;T &lt;1&gt; &#65;&#x42; &euro; &foo; &amp</a>"));
  EXPECT_EQ(t.data.view(), "AT&T <1> AB \xE2\x82\xAC &foo; &amp");
  ASSERT_TRUE(parse_text(t, "<a>&#X41;</a>"));
  EXPECT_EQ(t.data.view(), "&#X41;");
  ASSERT_TRUE(parse_text(t, "<a v='&#x1F600;&nbsp;&quot;'/>"));
  EXPECT_EQ(t.attributes["v"].value.view(), "\xF0\x9F\x98\x80 \"");
}

TEST(XmlParser, RejectsCodePointsXmlDoesNotAllow) {
  const std::string bad[] = {"<a>&#0;</a>",        "<a>&#x0;</a>",       "<a>&#xD800;</a>",  "<a>&#57343;</a>",
                       "<a>&#x110000;</a>",  "<a>&#4294967296;</a>", "<a>&#x100000000;</a>",
                       "<a v='&#xDFFF;'/>", std::string("<a>\0</a>", 8), "<a>x\x01y</a>",
                       "<a v=\"x\x1Fy\"/>", "<a v='\x0B'/>", "<a><![CDATA[\x08]]></a>", "<a><![CDATA[]\x0C]]></a>"};
  for (const std::string& text : bad) {
    tree t;
    EXPECT_FALSE(parse_text(t, text)) << text;
  }
  const char* good[] = {"<a>&#x10FFFF;</a>", "<a>&#xD7FF;</a>", "<a>&#xE000;</a>", "<a>&#1;</a>"};
  for (const char* text : good) {
    tree t;
    EXPECT_TRUE(parse_text(t, text)) << text;
  }
}

TEST(XmlParser, ConsumedCountStopsAtDocumentEnd) {
  tree t;
  int32_t n = 0;
  ASSERT_TRUE(parse_text(t, "<a/>", &n));
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(parse_text(t, "<a/><b/>", &n));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(t.name.view(), "a");
  ASSERT_TRUE(parse_text(t, "  x<a></a>tail", &n));
  EXPECT_EQ(n, 10);
}

TEST(XmlParser, NestingIsLimited) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<e>";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s;
  };
  tree t;
  EXPECT_TRUE(parse_text(t, nested(kivo::xml::parser::max_depth)));
  EXPECT_FALSE(parse_text(t, nested(kivo::xml::parser::max_depth + 1)));
  // A hostile stream of a million open tags fails instead of exhausting the
  // stack anywhere.
  std::string hostile;
  for (int i = 0; i < 1000000; ++i) hostile += "<e>";
  EXPECT_FALSE(parse_text(t, hostile));
}

TEST(XmlParser, FeedingInPiecesEqualsFeedingAtOnce) {
  for (const char* text : split_documents) {
    const std::string s(text);
    recorder whole;
    kivo::xml::parser pw(whole);
    int32_t used_whole = 0;
    const bool ok_whole = pw.feed(kivo::string_ref(s.data(), int32_t(s.size())), &used_whole);

    // Byte at a time.
    recorder bytes;
    kivo::xml::parser pb(bytes);
    int32_t used_bytes = 0;
    bool ok_bytes = true;
    for (size_t i = 0; i < s.size() && ok_bytes && !pb.complete(); ++i) {
      int32_t u = 0;
      ok_bytes = pb.feed(kivo::string_ref(s.data() + i, 1), &u);
      used_bytes += u;
    }
    EXPECT_EQ(ok_whole, ok_bytes) << s;
    EXPECT_EQ(used_whole, used_bytes) << s;
    EXPECT_EQ(whole.events, bytes.events) << s;
    EXPECT_EQ(pw.state(), pb.state()) << s;

    // Two pieces split at every position, through the tree builder.
    tree expected;
    const bool ok = parse_text(expected, s);
    for (size_t k = 0; k <= s.size(); ++k) {
      kivo::xml::tree_builder builder;
      kivo::xml::parser p(builder);
      int32_t u1 = 0, u2 = 0;
      p.feed(kivo::string_ref(s.data(), int32_t(k)), &u1);
      if (!p.complete() && !p.failed()) p.feed(kivo::string_ref(s.data() + k, int32_t(s.size() - k)), &u2);
      EXPECT_EQ(p.complete(), ok) << s << " split at " << k;
      if (ok && builder.root()) {
        EXPECT_TRUE(*builder.root() == expected) << s << " split at " << k;
      }
    }
  }
}

TEST(XmlParser, ObserverRefusalFails) {
  class refuser : public recorder {
    bool character(char c) override { return c != '!'; }
  } r;
  kivo::xml::parser p(r);
  EXPECT_FALSE(p.feed(kivo::string_ref("<a>ok!</a>")));
  EXPECT_TRUE(p.failed());
  EXPECT_FALSE(p.feed(kivo::string_ref("<b/>")));  // failure is final
}

// ------------------------------------------------------------- namespaces

namespace {

// (namespace URI, local name) of every element in document order, as the
// reference parser resolves them.
std::vector<std::string> resolved_by_libxml2(const std::string& text) {
  std::vector<std::string> out;
  xmlDocPtr d = xmlReadMemory(text.data(), int(text.size()), "x.xml", nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING);
  if (!d) return {"<unparsable>"};
  std::vector<xmlNodePtr> stack{xmlDocGetRootElement(d)};
  while (!stack.empty()) {
    xmlNodePtr n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (n->type == XML_ELEMENT_NODE) {
      std::string e = std::string(n->ns && n->ns->href ? (const char*)n->ns->href : "") + " " + (const char*)n->name;
      for (xmlAttrPtr a = n->properties; a; a = a->next)
        e += " @" + std::string(a->ns && a->ns->href ? (const char*)a->ns->href : "") + "|" + (const char*)a->name;
      out.push_back(e);
    }
    std::vector<xmlNodePtr> kids;
    for (xmlNodePtr c = n->children; c; c = c->next) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  xmlFreeDoc(d);
  return out;
}

std::string read_data(const char* name) {
  std::ifstream in(std::string(SOFTPHONE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const namespace_samples[] = {
    "<p:iq xmlns:p='jabber:client'><p:query xmlns:p='jabber:client'/></p:iq>",
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' to='example.com' "
    "version='1.0'><message to='a@b'><body>hi</body></message></stream:stream>",
    "<x:a xmlns:x='urn:u'><b/><x:c/></x:a>",
    "<a xmlns:x='urn:x'><x:b x:attr='1' plain='2'><c/></x:b></a>",
    "<a xmlns='urn:d'><b xmlns=''><c/></b><d/></a>",
    "<x:a xmlns:x='urn:x'><x:b x:attr='1'/></x:a>",
    "<r xmlns='urn:1' xmlns:q='urn:2'><q:s q:k='v'><t xmlns:q='urn:3' q:k='w'/></q:s></r>",
};

}  // namespace

TEST(XmlNamespaces, NormalisationKeepsWhatEveryNameResolvesTo) {
  std::vector<std::string> docs(std::begin(namespace_samples), std::end(namespace_samples));
  docs.push_back(read_data("rfc6120_stream.xml"));
  docs.push_back(read_data("rfc3863_pidf.xml"));
  for (const auto& text : docs) {
    tree t;
    ASSERT_TRUE(parse_text(t, text)) << text;
    kivo::xml::normalize_namespaces(t);
    const std::string out = compact(t);
    // Elements keep their namespace and local name; prefixed attributes keep
    // theirs.
    EXPECT_EQ(resolved_by_libxml2(out), resolved_by_libxml2(text)) << text << "\n=> " << out;
    // No element name keeps a prefix when its namespace is known.
    EXPECT_EQ(out.find("<p:"), std::string::npos);
  }
}

TEST(XmlNamespaces, NormaliseExample) {
  tree t;
  ASSERT_TRUE(parse_text(t, "<p:iq xmlns:p='jabber:client'><p:query xmlns:p='jabber:client'/></p:iq>"));
  kivo::xml::normalize_namespaces(t);
  EXPECT_EQ(compact(t), "<iq xmlns=\"jabber:client\"><query/></iq>");
}

TEST(XmlNamespaces, CanonicalisePresencePrefixes) {
  kivo::string_map presence;
  presence.set(kivo::string("urn:ietf:params:xml:ns:pidf"), kivo::string("pidf"));
  presence.set(kivo::string("urn:ietf:params:xml:ns:pidf:data-model"), kivo::string("dm"));
  presence.set(kivo::string("urn:ietf:params:xml:ns:pidf:rpid"), kivo::string("rpid"));
  tree t;
  ASSERT_TRUE(parse_text(t, "<x:presence xmlns:x='urn:ietf:params:xml:ns:pidf'><x:tuple/></x:presence>"));
  kivo::xml::canonicalize_prefixes(t, presence);
  EXPECT_EQ(compact(t), "<pidf:presence xmlns:pidf=\"urn:ietf:params:xml:ns:pidf\"><pidf:tuple/></pidf:presence>");

  ASSERT_TRUE(parse_text(t, "<y:e xmlns:y='urn:z'/>"));
  kivo::xml::canonicalize_prefixes(t, presence);
  EXPECT_EQ(compact(t), "<urn:z:e/>");

  // The published sample: every element ends up under the preferred prefix
  // whatever the sender chose.
  ASSERT_TRUE(parse_text(t, read_data("rfc3863_pidf.xml")));
  kivo::xml::canonicalize_prefixes(t, presence);
  EXPECT_EQ(t.name.view(), "pidf:presence");
  ASSERT_NE(t.find("pidf:tuple", "pidf:status", "pidf:basic"), nullptr);
  EXPECT_EQ(t.find("pidf:tuple", "pidf:status", "pidf:basic")->data.view(), "open");

  // A default namespace mapped to the empty prefix stays unprefixed.
  kivo::string_map plain;
  plain.set(kivo::string("urn:ietf:params:xml:ns:pidf"), kivo::string());
  ASSERT_TRUE(parse_text(t, "<p:presence xmlns:p='urn:ietf:params:xml:ns:pidf'><p:tuple id='1'/></p:presence>"));
  kivo::xml::canonicalize_prefixes(t, plain);
  EXPECT_EQ(compact(t), "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"1\"/></presence>");
}

TEST(XmlSamples, PublishedSamplesParse) {
  tree stream;
  ASSERT_TRUE(parse_text(stream, read_data("rfc6120_stream.xml")));
  EXPECT_EQ(stream.name.view(), "stream:stream");
  const tree* result = stream.find_by_attribute("iq", "type", "result");
  ASSERT_NE(result, nullptr);
  ASSERT_NE(result->find("bind", "jid"), nullptr);
  EXPECT_EQ(result->find("bind", "jid")->data.view(), "juliet@im.example.com/balcony");
  tree pidf;
  ASSERT_TRUE(parse_text(pidf, read_data("rfc3863_pidf.xml")));
  EXPECT_EQ(pidf.attributes["entity"].value.view(), "pres:someone@example.com");
  ASSERT_NE(pidf.find("tuple", "contact"), nullptr);
  EXPECT_EQ(pidf.find("tuple", "contact")->attributes["priority"].value.view(), "0.8");
}
