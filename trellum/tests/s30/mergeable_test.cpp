// Settings trees merged by origin: priority, generation, subnode-union,
// removal, overwrite, tagging of received trees (which cannot claim more
// than their origin), validation and localized texts. The merge table runs
// on a small account and on one padded beyond the size where lookups go
// through an index, with the same outcome.
#include <gtest/gtest.h>

#include <string>

#include "Mergeable.h"
#include "kivo_xml_parser.h"

namespace {

namespace m = Softphone::Mergeable;

kivo::xml::tree parse(const std::string& text) {
  kivo::xml::tree t;
  EXPECT_TRUE(kivo::xml::parse(t, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return t;
}
std::string text(const kivo::xml::tree& t) { return std::string(kivo::xml::tree::to_string(t).view()); }

const char* const account =
    "<account id=\"a1\">"
    "<user source=\"gui\" priority=\"40\">mine</user>"
    "<host source=\"provisioning\" priority=\"10\">old.example</host>"
    "<codec source=\"provisioning\" priority=\"10\" generation=\"2\">pcmu</codec>"
    "<list source=\"provisioning\" priority=\"10\"><i n=\"2\">two</i><i n=\"3\">three</i></list>"
    "<plain>untagged</plain>"
    "</account>";

// The account with 40 unrelated keys before its own.
kivo::xml::tree padded() {
  kivo::xml::tree t = parse(account);
  for (int i = 0; i < 40; ++i) t.insert(i, kivo::string_ref(("pad" + std::to_string(i)).c_str())).data = kivo::intern("x");
  return t;
}
void unpad(kivo::xml::tree& t) {
  for (int i = t.child_count() - 1; i >= 0; --i)
    if (t.child(i).name.view().substr(0, 3) == "pad") t.remove(i);
}

TEST(Mergeable, MergeTable) {
  struct row {
    const char* what;
    const char* element;  // merged as it is (already tagged)
    bool merged;
    const char* key;       // the child to look at afterwards
    const char* expected;  // that child afterwards
  } rows[] = {
      {"lower origin changes nothing", "<user source=\"provisioning\" priority=\"10\">p</user>", false, "user",
       "<user source=\"gui\" priority=\"40\">mine</user>"},
      {"higher origin wins", "<user source=\"system\" priority=\"100\">s</user>", true, "user",
       "<user source=\"system\" priority=\"100\">s</user>"},
      {"equal priority: the later merge wins", "<host source=\"provisioning\" priority=\"10\">new.example</host>", true,
       "host", "<host source=\"provisioning\" priority=\"10\">new.example</host>"},
      {"newer generation wins over priority", "<codec source=\"legacy\" priority=\"1\" generation=\"3\">opus</codec>",
       true, "codec", "<codec source=\"legacy\" priority=\"1\" generation=\"3\">opus</codec>"},
      {"older generation: priority decides", "<codec source=\"legacy\" priority=\"1\" generation=\"1\">g722</codec>",
       false, "codec", "<codec source=\"provisioning\" priority=\"10\" generation=\"2\">pcmu</codec>"},
      {"a generation beats a child without one",
       "<user source=\"provisioning\" priority=\"10\" generation=\"1\">gen</user>", true, "user",
       "<user source=\"provisioning\" priority=\"10\" generation=\"1\">gen</user>"},
      {"a priority that is not a number reads 0", "<host source=\"x\" priority=\"12abc\">h</host>", false, "host",
       "<host source=\"provisioning\" priority=\"10\">old.example</host>"},
      {"an untagged child yields to any priority", "<plain source=\"legacy\" priority=\"1\">t</plain>", true, "plain",
       "<plain priority=\"1\" source=\"legacy\">t</plain>"},
      {"subnode-union by attribute",
       "<list source=\"provisioning\" priority=\"10\" operation=\"subnode-union\" key=\"n\"><i n=\"1\">one</i>"
       "<i n=\"2\">TWO</i></list>",
       true, "list",
       "<list source=\"provisioning\" priority=\"10\"><i n=\"2\">two</i><i n=\"3\">three</i><i n=\"1\">one</i></list>"},
      {"subnode-union by text",
       "<list source=\"provisioning\" priority=\"10\" operation=\"subnode-union\"><j>three</j><j>four</j><j>four</j></list>",
       true, "list",
       "<list source=\"provisioning\" priority=\"10\"><i n=\"2\">two</i><i n=\"3\">three</i><j>four</j></list>"},
      {"other operations replace the children", "<list source=\"provisioning\" priority=\"10\"><k/></list>", true,
       "list", "<list source=\"provisioning\" priority=\"10\"><k/></list>"},
      {"a new key is appended", "<fresh source=\"gui\" priority=\"40\" extra=\"1\">f</fresh>", true, "fresh",
       "<fresh source=\"gui\" priority=\"40\" extra=\"1\">f</fresh>"},
  };
  for (bool big : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (big ? " (indexed)" : ""));
      kivo::xml::tree target = big ? padded() : parse(account);
      kivo::xml::tree source(kivo::string_ref("account"));
      source.add(parse(r.element));
      // mergeChildren indexes the padded target; merge walks.
      bool merged;
      if (big) {
        const std::string before = text(target);
        m::mergeChildren(target, source, m::Filter::AllAllowed());
        merged = text(target) != before;
      } else {
        merged = m::merge(target, source.child(0), m::Filter::AllAllowed());
      }
      EXPECT_EQ(merged, r.merged);
      EXPECT_EQ(text(*target.find(r.key)), r.expected);
      unpad(target);
      EXPECT_EQ(target.child_count(), 5 + (r.key == std::string("fresh")));
    }
  }

  // A filter that refuses keeps the tree as it is.
  struct refuse_all : m::Filter::Base {
    Base* clone() const override { return new refuse_all(); }
    bool accept(const kivo::xml::tree&) const override { return false; }
  } refuse;
  kivo::xml::tree target = parse(account);
  EXPECT_FALSE(m::mergeValue(target, "user", "v", m::Source::system(), refuse));
  EXPECT_TRUE(m::mergeValue(target, "user", "v", m::Source::system(), m::Filter::AllAllowed()));
  EXPECT_EQ(text(*target.find("user")), "<user source=\"system\" priority=\"100\">v</user>");
}

TEST(Mergeable, ReceivedTreesCannotClaimMoreThanTheirOrigin) {
  kivo::xml::tree target = parse(account);
  // A provisioning document that claims the system's priority and a
  // generation: capped at provisioning, so the user's value stays.
  const kivo::xml::tree document = parse(
      "<account id=\"other\"><user priority=\"100\">pushed</user><host source=\"gui\">h</host>"
      "<codec priority=\"5\">g729</codec></account>");
  const kivo::xml::tree tagged = m::makeTagged(document, m::Source::provisioning());
  EXPECT_EQ(text(tagged),
            "<account id=\"other\"><user priority=\"10\" source=\"provisioning\">pushed</user>"
            "<host source=\"gui\" priority=\"10\">h</host><codec priority=\"5\" source=\"provisioning\">g729</codec>"
            "</account>");
  m::mergeChildren(target, tagged, m::Filter::AllAllowed());
  EXPECT_EQ(std::string(target.find("user")->data.view()), "mine");
  EXPECT_EQ(std::string(target.find("host")->data.view()), "h");

  // External provisioning input loses its generation; the engine's own
  // provisioning keeps one.
  const kivo::xml::tree generation = parse("<account><user generation=\"9\">ext</user></account>");
  m::mergeChildren(target, m::makeTagged(generation, m::Source::extProv()), m::Filter::AllAllowed());
  EXPECT_EQ(std::string(target.find("user")->data.view()), "mine");
  m::mergeChildren(target, m::makeTagged(generation, m::Source::provisioning()), m::Filter::AllAllowed());
  EXPECT_EQ(std::string(target.find("user")->data.view()), "ext");

  // tagSource keeps an origin that is there and fills in what is missing.
  kivo::xml::tree e = parse("<k source=\"gui\">v</k>");
  m::tagSource(e, m::Source::system());
  EXPECT_EQ(text(e), "<k source=\"gui\" priority=\"100\">v</k>");
}

TEST(Mergeable, RemoveOverwriteSourcesValidationAndLanguages) {
  kivo::xml::tree t = parse(
      "<account><k source=\"provisioning\" priority=\"10\">a</k><k source=\"gui\" priority=\"40\">b</k>"
      "<k priority=\"5\">c</k><other>o</other></account>");
  m::removeValue(t, "k", m::Source::provisioning(), m::Filter::AllAllowed());
  EXPECT_EQ(text(t), "<account><k source=\"gui\" priority=\"40\">b</k><other>o</other></account>");

  kivo::xml::tree o = parse(
      "<account><k source=\"gui\" priority=\"40\" generation=\"4\" x=\"1\">old<c/></k><g source=\"gui\" "
      "priority=\"40\" generation=\"\">g</g></account>");
  m::overwrite(o, parse("<k source=\"system\" priority=\"100\" generation=\"7\" y=\"2\">new<d/></k>"),
               m::Source::system());
  m::overwrite(o, parse("<g generation=\"3\">h</g>"), m::Source::system());
  m::overwrite(o, parse("<n>fresh</n>"), m::Source::legacy());
  EXPECT_EQ(text(o),
            "<account><k source=\"gui\" priority=\"40\" generation=\"4\" y=\"2\">new<d/></k>"
            "<g generation=\"3\" source=\"gui\" priority=\"40\">h</g>"
            "<n source=\"legacy\" priority=\"1\">fresh</n></account>");

  EXPECT_EQ(m::sourceOf(o, "k", m::Source::defaultSource()).name, kivo::string("gui"));
  EXPECT_EQ(m::sourceOf(o, "k", m::Source::defaultSource()).priority, 40);
  EXPECT_EQ(m::sourceOf(o, "none", m::Source::defaultSource()).name, kivo::string("default"));
  EXPECT_EQ(std::string(m::getId(o).data(), size_t(m::getId(o).count())), "");
  m::setId(o, "acc7");
  EXPECT_EQ(std::string(m::getId(o).data(), size_t(m::getId(o).count())), "acc7");

  // Validation stops at the first failing field.
  int runs = 0;
  auto check = [&runs](bool ok, const char* message) {
    return m::Validator([&runs, ok, message](const kivo::xml::tree&, const kivo::xml::tree&, kivo::string& out) {
      ++runs;
      if (!ok) out = message;
      return ok;
    });
  };
  const m::FieldValidator fields[] = {{"k", check(true, "")}, {"missing", check(false, "required")},
                                      {"g", check(false, "never run")}};
  m::ValidationError error;
  EXPECT_FALSE(m::validate(o, fields, error));
  EXPECT_EQ(error.field, kivo::string("missing"));
  EXPECT_EQ(error.message, kivo::string("required"));
  EXPECT_EQ(runs, 2);

  const kivo::xml::tree l = parse(
      "<r><title><value lang=\"de\">Titel</value><value lang=\"de-AT\">Titl</value><value>Title</value>"
      "<value lang=\"fr\">Titre</value></title><plain>Text</plain><only><value lang=\"it\">x</value>own</only></r>");
  struct lang_row {
    const char* current;
    const char* fallback;
    const char* name;
    const char* expected;
  } langs[] = {{"de-AT", "de-AT", "title", "Titl"}, {"de-CH", "de-CH", "title", "Titel"},
               {"en-US", "fr_FR", "title", "Titre"}, {"en-US", "en-US", "title", "Title"},
               {"de", "de", "plain", "Text"},         {"en", "en", "only", "own"},
               {"en", "en", "absent", ""}};
  for (const lang_row& r : langs) {
    SCOPED_TRACE(std::string(r.name) + " " + r.current);
    EXPECT_EQ(m::localizedValue(l, r.name, r.current, r.fallback), kivo::string(r.expected));
  }
}

}  // namespace
