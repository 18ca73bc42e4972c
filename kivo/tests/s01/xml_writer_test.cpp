#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"
#include "test_print.h"

using kivo::xml::tree;

namespace {

using kivo_test::s;

}  // namespace

TEST(XmlWriter, CompactForms) {
  tree a("a");
  a.attributes.set("x", kivo::string_ref("1 < 2"));
  a.add("b", "T&C");
  EXPECT_EQ(s(tree::to_string(a)), "<a x=\"1 &lt; 2\"><b>T&amp;C</b></a>");
  a.add();  // an empty node writes nothing, at any level
  EXPECT_EQ(s(tree::to_string(a)), "<a x=\"1 &lt; 2\"><b>T&amp;C</b></a>");
  EXPECT_EQ(s(tree::to_string(tree("a"))), "<a/>");
  EXPECT_EQ(s(tree::to_string(tree("a"), false)), "<a></a>");
  EXPECT_EQ(s(tree::to_string(tree::empty())), "");
  EXPECT_EQ(s(tree::format(tree("a"), "")), "<a/>");
}

TEST(XmlWriter, IndentedForms) {
  tree r("r");
  r.add("c", "x");
  EXPECT_EQ(s(tree::format(r, "pretty")), "<r>\n  <c>x</c>\n</r>\n");
  tree e("r");
  e.add("e");
  EXPECT_EQ(s(tree::format(e, "pretty")), "<r>\n  <e/>\n</r>\n");
  EXPECT_EQ(s(tree::format(e, "openxcap")), "<r>\n  <e></e>\n</r>\n");
  tree hi("r", "hi");
  hi.add("e");
  EXPECT_EQ(s(tree::format(hi, "pretty")), "<r>\n  hi\n  <e/>\n</r>\n");

  // Attributes adding up to more than 60 bytes go one per line; children
  // are then indented by two units.
  tree longtag("r");
  longtag.attributes.set("first", kivo::string_ref("0123456789012345678901234"));
  longtag.attributes.set("second", kivo::string_ref("0123456789012345678901"));
  longtag.add("c");
  EXPECT_EQ(s(tree::to_string(longtag, 2, 0)),
            "<r\n  first=\"0123456789012345678901234\"\n  second=\"0123456789012345678901\">\n    <c/>\n</r>\n");
  longtag.attributes.set("second", kivo::string_ref("01234567890123456789"));  // exactly 60
  EXPECT_EQ(s(tree::to_string(longtag, 2, 0)),
            "<r first=\"0123456789012345678901234\" second=\"01234567890123456789\">\n  <c/>\n</r>\n");
}

TEST(XmlWriter, Escaping) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      // Control characters XML 1.0 forbids, even as references, become
      // U+FFFD; DEL is allowed as a reference.
      {"a\x01z", "a\xEF\xBF\xBDz"},
      {"\x7f", "&#127;"},
      {"\x1f\x0e\x08", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"vt\vff\f", "vt\xEF\xBF\xBD" "ff\xEF\xBF\xBD"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(kivo::xml::escape(c.in)), c.out) << c.in;
  EXPECT_EQ(s(kivo::xml::escape(kivo::string_ref("a\0b", 3))), "a\xEF\xBF\xBD" "b");
}

TEST(XmlWriter, CdataIsWrittenVerbatimOnlyWhenComplete) {
  // Only text that is exactly one CDATA section goes out raw; anything else
  // that begins like one is escaped, so outside text never becomes markup.
  struct {
    const char* data;
    const char* written;
  } cases[] = {
      {"<![CDATA[a<b]]>", "<a><![CDATA[a<b]]></a>"},
      {"<![CDATA[]]>", "<a><![CDATA[]]></a>"},
      {"<![CDATA", "<a>&lt;![CDATA</a>"},
      {"<![CDATA[]]><b/>", "<a>&lt;![CDATA[]]&gt;&lt;b/&gt;</a>"},
      {"<![CDATA[x", "<a>&lt;![CDATA[x</a>"},
      {"<![CDATA[x]]>y]]>", "<a>&lt;![CDATA[x]]&gt;y]]&gt;</a>"},
  };
  for (const auto& c : cases) {
    const tree t("a", c.data);
    const kivo::string text = tree::to_string(t);
    EXPECT_EQ(s(text), c.written) << c.data;
    tree back;
    ASSERT_TRUE(kivo::xml::parse(back, text.ref())) << c.data;
    EXPECT_TRUE(back.children.empty()) << c.data;
  }
}

// A conforming reader turns raw tab, line feed and carriage return in an
// attribute value into spaces: they are written as references.
TEST(XmlWriter, AttributeWhiteSpaceSurvivesAsReferences) {
  tree t("a");
  t.attributes.set("v", kivo::string_ref("1\t2\n3\r4 5"));
  EXPECT_EQ(s(tree::to_string(t)), "<a v=\"1&#9;2&#10;3&#13;4 5\"/>");
  tree back;
  ASSERT_TRUE(kivo::xml::parse(back, tree::to_string(t).ref()));
  EXPECT_EQ(back.attributes["v"].value.view(), "1\t2\n3\r4 5");
}

TEST(XmlWriter, ManyTreesIndented) {
  kivo::array<kivo::auto_ptr<tree>> list;
  list.push_back(kivo::auto_ptr<tree>(new tree("a")));
  list.push_back(kivo::auto_ptr<tree>(new tree("b", "x")));
  EXPECT_EQ(s(tree::to_string(list.ref(), 2, 2)), "  <a/>\n  <b>x</b>\n");
}

TEST(XmlWriter, OutputIsWellFormedForXmllintAndReadsBack) {
  // Trees with awkward content; each written form must pass the reference
  // checker, and the compact form must parse back to the same tree.
  tree t("root");
  t.attributes.set("q", kivo::string_ref("\"quoted\" & 'single' <tag>\t"));
  t.add("text", "a < b && c > d; \xE2\x82\xAC ]]> end");
  t.add("cdata", "<![CDATA[<not a tag> & raw]]>");
  tree& deep = t.add("deep");
  tree* at = &deep;
  for (int i = 0; i < 40; ++i) at = &at->add(kivo::string_ref("n"));
  at->data = kivo::intern(kivo::string_ref("bottom"));
  at->attributes.set("x:y", kivo::string_ref("v"));
  at->attributes.set("xmlns:x", kivo::string_ref("urn:x"));
  const std::string dir = ::testing::TempDir();
  int index = 0;
  for (const auto& form : {tree::to_string(t), tree::to_string(t, false), tree::format(t, "pretty"), tree::format(t, "openxcap")}) {
    const std::string path = dir + "/xml_writer_" + std::to_string(index++) + ".xml";
    std::ofstream(path, std::ios::binary) << form.view();
    const std::string cmd = "xmllint --noout '" + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) output += buf;
    EXPECT_EQ(pclose(p), 0) << output << "\n" << form.view();
    EXPECT_EQ(output, "");
  }
  tree back;
  ASSERT_TRUE(kivo::xml::parse(back, tree::to_string(t).ref()));
  EXPECT_EQ(back["cdata"].data.view(), "<not a tag> & raw");
  back.remove_all("cdata");
  t.remove_all("cdata");
  EXPECT_TRUE(back == t);
}

TEST(XmlWriter, ForbiddenControlCharactersReadBackAsReplacement) {
  const tree t("c", "bell\x07" "esc\x1b" "del\x7f");
  tree back;
  ASSERT_TRUE(kivo::xml::parse(back, tree::to_string(t).ref()));
  EXPECT_EQ(back.data.view(), "bell\xEF\xBF\xBD" "esc\xEF\xBF\xBD" "del\x7f");
}
