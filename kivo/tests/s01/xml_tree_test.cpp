#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

using kivo::xml::tree;

namespace {

tree doc(const char* text) {
  tree t;
  EXPECT_TRUE(kivo::xml::parse(t, text)) << text;
  return t;
}

std::string names(const tree& t) {
  std::string s;
  for (const auto& c : t.children) s += std::string(c->name.view()) + ",";
  return s;
}

std::string tree_text(const tree& t) { return std::string(tree::to_string(t).view()); }

}  // namespace

TEST(XmlTree, FindIndexAfterPositions) {
  tree t = doc("<r><a/><x/><b/><x/></r>");
  EXPECT_EQ(t.find_index("x", -1), 1);
  EXPECT_EQ(t.find_index("x", 1), 3);
  EXPECT_EQ(t.find_index("x", 3), -1);
  EXPECT_EQ(tree().find_index("x", -1), -1);
}

TEST(XmlTree, SharedEmptyNodeAndLookups) {
  const tree& e = tree::empty();
  EXPECT_TRUE(e.name.empty());
  EXPECT_TRUE(e.data.empty());
  EXPECT_TRUE(e.children.empty());
  EXPECT_TRUE(tree::to_string(e).empty());
  const tree t = doc("<r><a><b><c>deep</c></b></a><a><z/></a></r>");
  EXPECT_EQ(&t["missing"], &tree::empty());
  ASSERT_NE(t.find("a", "b", "c"), nullptr);
  EXPECT_EQ(t.find("a", "b", "c")->data.view(), "deep");
  // A path follows the first child of each name only.
  EXPECT_EQ(t.find("a", "z"), nullptr);
}

TEST(XmlTree, IndexOperatorAppendsOnce) {
  tree t("r");
  tree& a = t["a"];
  tree& b = t["a"];
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(t.children.size(), 1);
}

TEST(XmlTree, AttributesKeepFirstPosition) {
  tree t("r");
  t.attributes.set("a", kivo::string_ref("1"));
  t.attributes.set("b", kivo::string_ref("2"));
  t.attributes.set("a", kivo::string_ref("3"));
  EXPECT_EQ(tree_text(t), "<r a=\"3\" b=\"2\"/>");
  const tree& ct = t;
  EXPECT_EQ(&ct.attributes["nope"], &kivo::xml::attributes::empty_record());
  EXPECT_EQ(t.attributes.find_index("nope"), 2);
  int32_t v = 0;
  EXPECT_TRUE(t.attributes["a"].to_int(v));
  EXPECT_EQ(v, 3);
  t.attributes["a"].set(int64_t(-12));
  EXPECT_EQ(t.attributes["a"].value.view(), "-12");
  t.attributes["a"].set(1.5f);
  EXPECT_EQ(t.attributes["a"].value.view(), "1.500000");
  t.attributes.set("n", kivo::string_ref("12x"));
  EXPECT_FALSE(t.attributes["n"].to_int(v));
  t.attributes.set("n", kivo::string_ref("2147483648"));
  EXPECT_FALSE(t.attributes["n"].to_int(v));
  EXPECT_EQ(v, 3);  // untouched by the failed reads
}

TEST(XmlTree, EqualityIsOrderSensitive) {
  EXPECT_FALSE(doc("<r a='1' b='2'/>") == doc("<r b='2' a='1'/>"));
  EXPECT_FALSE(doc("<r><a/><b/></r>") == doc("<r><b/><a/></r>"));
  EXPECT_TRUE(doc("<r a='1'><a>x</a></r>") == doc("<r a='1'><a>x</a></r>"));
  EXPECT_FALSE(doc("<r><a>x</a></r>") == doc("<r><a>y</a></r>"));
}

TEST(XmlTree, RemoveAllKeepsOrder) {
  tree t = doc("<r><x/><y/><x/><z/></r>");
  EXPECT_EQ(t.remove_all("x"), 2);
  EXPECT_EQ(names(t), "y,z,");
}

TEST(XmlTree, MoveChild) {
  struct {
    int target, source;
    const char* result;
  } cases[] = {{0, 2, "c,a,b,"}, {2, 0, "b,c,a,"}, {1, 1, "a,b,c,"}};
  for (const auto& c : cases) {
    tree t = doc("<r><a/><b/><c/></r>");
    t.move_child(c.target, c.source);
    EXPECT_EQ(names(t), c.result) << c.target << "," << c.source;
  }
}

TEST(XmlTree, InsertRemoveClear) {
  tree t = doc("<r><a/><c/></r>");
  t.insert(1, kivo::string_ref("b"));
  EXPECT_EQ(names(t), "a,b,c,");
  auto taken = t.remove(0);
  EXPECT_EQ(taken->name.view(), "a");
  EXPECT_EQ(names(t), "b,c,");
  t.insert(2, *taken);
  EXPECT_EQ(names(t), "b,c,a,");
  t.clear();
  EXPECT_EQ(t.children.size(), 0);
}

TEST(XmlTree, Merge) {
  tree target = doc("<r/>");
  target.merge(doc("<r><a>1</a><a>2</a></r>"));
  EXPECT_EQ(tree_text(target), "<r><a>2</a></r>");

  tree with_children = doc("<r><k/>old</r>");
  with_children.merge(doc("<r>new</r>"));
  EXPECT_EQ(with_children.data.view(), "new");
  EXPECT_EQ(with_children.children.size(), 1);

  tree keep = doc("<r>old<k/></r>");
  keep.merge(doc("<r x='1'><k y='2'>v</k><n/></r>"));
  EXPECT_EQ(tree_text(keep), "<r x=\"1\">old<k y=\"2\">v</k><n/></r>");
}

TEST(XmlTree, DeepCopyIsIndependent) {
  const tree src = doc("<r a='1'><x><y>t</y></x></r>");
  tree copy(src);
  EXPECT_TRUE(copy == src);
  copy.find("x")->add("new");
  copy.attributes.set("a", kivo::string_ref("2"));
  EXPECT_FALSE(copy == src);
  EXPECT_EQ(tree_text(src), "<r a=\"1\"><x><y>t</y></x></r>");
  tree assigned;
  assigned = src;
  EXPECT_TRUE(assigned == src);
  tree moved(static_cast<tree&&>(assigned));
  EXPECT_TRUE(moved == src);
  EXPECT_TRUE(assigned.is_empty());
}

TEST(XmlTree, DestroysVeryDeepTreesWithoutRecursion) {
  // A million nested nodes built by hand: destruction must not overflow the
  // stack (the readers cap nesting, but trees may be built in code).
  auto* root = new tree("r");
  tree* at = root;
  for (int i = 0; i < 1000000; ++i) at = &at->add(kivo::string_ref("n"));
  delete root;
  SUCCEED();
}

// The attribute list is handed out read-only: through a writable list a
// caller could add a second attribute of the same name.
TEST(XmlTree, AttributeListIsReadOnly) {
  using list_type = decltype(std::declval<kivo::xml::attributes&>().list());
  static_assert(std::is_const_v<std::remove_reference_t<list_type>>);
  kivo::xml::attributes a;
  a.set("x", kivo::string_ref("1"));
  a.set("x", kivo::string_ref("2"));
  ASSERT_EQ(a.list().size(), 1);
  EXPECT_EQ(a.at(0).value.ref(), kivo::string_ref("2"));
}
