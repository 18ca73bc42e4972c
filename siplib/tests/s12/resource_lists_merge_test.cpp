// A received resource-lists document merged with the local lists: renames
// of nameless or clashing lists (on the server by an attribute PUT by
// position), case-insensitive keys, display names joined, local-only parts
// pushed, server-only parts sanitized and copied in; the same document
// received again changes nothing; the parser's nesting cap bounds the walk.
// Also the intake of rls-services and pres-rules documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "kivo_xml_parser.h"
#include "resource_lists_sync_support.h"

using namespace rl_test;

namespace {

constexpr int32_t RL = Store::ResourceListsDoc;

const std::string kNs =
    "xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"";

std::string doc(const std::string& inner) { return "<resource-lists " + kNs + ">" + inner + "</resource-lists>"; }

// The lists merged from the server's text, with the local lists set first;
// returns the resource-lists requests the merge sent (answered 200 each).
std::vector<std::string> merge(Fixture& f, const std::string& local, const std::string& server) {
  if (!local.empty()) f.store->resourceLists() = parsed(doc(local));
  f.open();
  f.server.take();
  f.answer(RL, 200, server);
  std::vector<std::string> out;
  for (;;) {
    for (const std::string& s : f.server.take(RL)) out.push_back(s);
    if (!f.busy(RL)) break;
    f.answer(RL, 200);
  }
  return out;
}

std::string inner(Fixture& f) {
  std::string t = f.listsText();
  const std::string open = "<resource-lists " + kNs + ">";
  if (t.rfind(open, 0) == 0 && t.size() >= open.size() + 17) return t.substr(open.size(), t.size() - open.size() - 17);
  return t == "<resource-lists " + kNs + "/>" ? "" : t;
}


const char* const kDisplayNamePut =
    "PUT rl /resource-lists/list%5b@name=%22buddies%22%5d/entry%5b@uri=%22sip:b@x%22%5d/display-name%5b1%5d "
    "application/xcap-el+xml\n<display-name "
    "xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">Bob "
    "(Robert)</display-name>";

}  // namespace

TEST(ResourceListsMerge, Cases) {
  struct Case {
    const char* what;
    std::string local, server, merged;
    std::vector<std::string> sent;
  };
  const std::string buddies = "<list name=\"buddies\"/>";
  const Case cases[] = {
      {"equal content",
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Bob</display-name></entry></list>",
       doc("<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Bob</display-name></entry></list>"),
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Bob</display-name></entry></list>",
       {}},
      {"nameless server list",
       buddies,
       doc(buddies + "<list><entry uri=\"sip:c@x\"/></list>"),
       buddies + "<list name=\"list-1\"><entry uri=\"sip:c@x\"/></list>",
       {"PUT rl /resource-lists/*%5b2%5d/@name application/xcap-att+xml\n\"list-1\""}},
      {"uri letter case",
       "<list name=\"buddies\"><entry uri=\"sip:Bob@X\"/></list>",
       doc("<list name=\"buddies\"><entry uri=\"sip:bob@x\"/></list>"),
       "<list name=\"buddies\"><entry uri=\"sip:Bob@X\"/></list>",
       {}},
      {"local entry named like a server list",
       buddies + "<entry uri=\"friends\"/>",
       doc(buddies + "<list name=\"friends\"><entry uri=\"sip:c@x\"/></list>"),
       buddies + "<entry uri=\"friends\"/><list name=\"list-1\"><entry uri=\"sip:c@x\"/></list>",
       {"PUT rl /resource-lists/*%5b2%5d/@name application/xcap-att+xml\n\"list-1\"",
        "PUT rl /resource-lists/entry%5b@uri=%22friends%22%5d application/xcap-el+xml\n<entry uri=\"friends\" " + kNs +
            "></entry>"}},
      {"local list named like a server entry",
       buddies + "<list name=\"sip:c@x\"><entry uri=\"sip:d@x\"/></list>",
       doc(buddies + "<entry uri=\"sip:c@x\"/>"),
       buddies + "<list name=\"list-1\"><entry uri=\"sip:d@x\"/></list>",
       {"PUT rl /resource-lists/list%5b@name=%22list-1%22%5d application/xcap-el+xml\n<list name=\"list-1\" " + kNs +
        "><entry uri=\"sip:d@x\"></entry></list>"}},
      {"two local lists clashing with two server entries get different names",
       buddies + "<list name=\"a\"/><list name=\"b\"/>",
       doc(buddies + "<entry uri=\"a\"/><entry uri=\"b\"/>"),
       buddies + "<list name=\"list-1\"/><list name=\"list-2\"/>",
       {"PUT rl /resource-lists/list%5b@name=%22list-1%22%5d application/xcap-el+xml\n<list name=\"list-1\" " + kNs +
            "></list>",
        "PUT rl /resource-lists/list%5b@name=%22list-2%22%5d application/xcap-el+xml\n<list name=\"list-2\" " + kNs +
            "></list>"}},
      {"display names joined",
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Bob</display-name></entry></list>",
       doc("<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Robert</display-name></entry></list>"),
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Bob (Robert)</display-name></entry></list>",
       {kDisplayNamePut}},
      {"server display name taken over",
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"/></list>",
       doc("<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Robert</display-name></entry></list>"),
       "<list name=\"buddies\"><entry uri=\"sip:b@x\"><display-name>Robert</display-name></entry></list>",
       {}},
      {"sanitized copy",
       buddies,
       doc(buddies + "<list name=\"other\"><display-name>Others</display-name><entry/><entry-ref ref=\"x\"/>"
                     "<external anchor=\"\"/><entry uri=\"sip:e@x\"/><display-name>late</display-name></list>"),
       buddies + "<list name=\"other\"><display-name>Others</display-name><entry uri=\"sip:e@x\"/></list>",
       {}},
      {"nameless nested server list",
       buddies,
       doc(buddies + "<list name=\"other\"><entry uri=\"list-1\"/><list/></list>"),
       buddies + "<list name=\"other\"><entry uri=\"list-1\"/><list name=\"list-2\"/></list>",
       {"PUT rl /resource-lists/list%5b@name=%22other%22%5d/*%5b2%5d/@name application/xcap-att+xml\n\"list-2\""}},
      {"local-only list pushed",
       buddies + "<list name=\"mine\"/>",
       doc(buddies),
       buddies + "<list name=\"mine\"/>",
       {"PUT rl /resource-lists/list%5b@name=%22mine%22%5d application/xcap-el+xml\n<list name=\"mine\" " + kNs +
        "></list>"}},
      {"prefixed server document",
       buddies,
       "<rl:resource-lists xmlns:rl=\"urn:ietf:params:xml:ns:resource-lists\" name=\"dropped\">"
       "<rl:list name=\"buddies\"><rl:entry uri=\"sip:f@x\"/></rl:list></rl:resource-lists>",
       "<list name=\"buddies\"><entry uri=\"sip:f@x\"/></list>",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    const std::vector<std::string> sent = merge(f, c.local, c.server);
    EXPECT_EQ(inner(f), c.merged);
    EXPECT_EQ(sent, c.sent);
    for (const std::string& s : sent) EXPECT_TRUE(xmllintClean(s.substr(s.find('\n') + 1)) || s.find("xcap-att") != std::string::npos) << s;
    EXPECT_TRUE(xmllintClean(f.listsText()));
    // What we hold now, received back, changes nothing and asks nothing.
    const std::string before = f.listsText();
    f.store->document(RL).queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
    f.store->xcapResourceListsStartNext();
    f.server.take();
    f.answer(RL, 200, before);
    EXPECT_EQ(f.listsText(), before);
    EXPECT_TRUE(f.server.take(RL).empty());
  }
}

TEST(ResourceListsMerge, ARemovedContactComesBackFromTheServer) {
  Fixture f;
  const std::string server = doc("<list name=\"buddies\"><entry uri=\"sip:b@x\"/></list>");
  merge(f, "<list name=\"buddies\"><entry uri=\"sip:b@x\"/></list>", server);
  f.store->resourceLists().child(0).remove(0);  // no deletion record is kept
  f.store->document(RL).queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
  f.store->xcapResourceListsStartNext();
  f.answer(RL, 200, server);
  EXPECT_EQ(inner(f), "<list name=\"buddies\"><entry uri=\"sip:b@x\"/></list>");
}

TEST(ResourceListsMerge, UnusableDocumentsChangeNothing) {
  cert_trust_test::log_capture log;
  for (const std::string& body : {std::string("not xml"), std::string("<list name=\"x\"/>"), std::string("<resource-lists")}) {
    SCOPED_TRACE(body);
    Fixture f;
    const std::string before = f.listsText();
    merge(f, "", body);
    EXPECT_EQ(f.listsText(), before);
    EXPECT_NE(f.store->source(), ResourceLists::Storage::XcapStorageSource);
  }
  EXPECT_EQ(log.with("ResourceLists::Storage::processResourceListsFromXcapStorage\nFailed to parse received document "
                     "from XCAP storage.").size(),
            2u);
  EXPECT_EQ(log.with("ResourceLists::Storage::processResourceListsFromXcapStorage\nReceived unusable document from "
                     "XCAP storage.").size(),
            1u);
}

TEST(ResourceListsMerge, NestingUpToTheParserCapMergesAndDeeperIsRefused) {
  // The root counts as one level.
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 1; i < levels; ++i) {
      open += "<list name=\"l" + std::to_string(i) + "\">";
      close = "</list>" + close;
    }
    return "<resource-lists " + kNs + ">" + open + close + "</resource-lists>";
  };
  {
    Fixture f;
    merge(f, "", nested(kivo::xml::parser::max_depth));
    const kivo::xml::tree* at = f.store->resourceLists().find_by_attribute("list", "name", "l1");
    ASSERT_NE(at, nullptr);
    int depth = 2;  // the root and l1
    while ((at = at->find("list"))) ++depth;
    EXPECT_EQ(depth, kivo::xml::parser::max_depth);
  }
  {
    cert_trust_test::log_capture log;
    Fixture f;
    const std::string before = f.listsText();
    merge(f, "", nested(kivo::xml::parser::max_depth + 1));
    EXPECT_EQ(f.listsText(), before);
    EXPECT_EQ(log.with("ResourceLists::Storage::processResourceListsFromXcapStorage\nFailed to parse received "
                       "document from XCAP storage.").size(),
              1u);
  }
}

TEST(ResourceListsMerge, Rfc4826SampleIsSanitizedOnIntake) {
  const std::string sample =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"\n"
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      " <list name=\"friends\">\n"
      "  <entry uri=\"sip:bill@example.com\">\n"
      "   <display-name>Bill Doe</display-name>\n"
      "  </entry>\n"
      "  <entry-ref ref=\"resource-lists/users/sip:bill@example.com/index/~~/resource-lists/list%5b@name=%22list1%22%5d/entry%5b@uri=%22sip:petri@example.com%22%5d\"/>\n"
      "  <list name=\"close-friends\">\n"
      "   <display-name>Close Friends</display-name>\n"
      "   <entry uri=\"sip:joe@example.com\">\n"
      "    <display-name>Joe Smith</display-name>\n"
      "   </entry>\n"
      "   <external anchor=\"http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/resource-lists/list%5bname=%22mkting%22%5d\">\n"
      "    <display-name>Marketing</display-name>\n"
      "   </external>\n"
      "  </list>\n"
      " </list>\n"
      "</resource-lists>\n";
  Fixture f;
  merge(f, "", sample);
  const kivo::xml::tree* friends = f.store->resourceLists().find_by_attribute("list", "name", "friends");
  ASSERT_NE(friends, nullptr);
  EXPECT_EQ(friends->find("entry-ref"), nullptr);
  EXPECT_NE(friends->find_by_attribute("entry", "uri", "sip:bill@example.com"), nullptr);
  const kivo::xml::tree* close = friends->find_by_attribute("list", "name", "close-friends");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->child(0).name.view(), "display-name");
  EXPECT_NE(close->find("external"), nullptr);
}

TEST(ResourceListsMerge, RlsServicesAndPresRulesAreTakenOverWhole) {
  Fixture f;
  f.sync(doc("<list name=\"buddies\"/>"), "", "");
  const std::string services =
      "<x:rls-services xmlns:x=\"urn:ietf:params:xml:ns:rls-services\"><x:service uri=\"sip:s@x\">"
      "<x:resource-list>http://a/~~/resource-lists/list%5B@name=%22other%22%5D</x:resource-list>"
      "<x:packages><x:package>presence</x:package></x:packages></x:service></x:rls-services>";
  f.store->document(Store::RlsServicesDoc)
      .queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
  f.store->document(Store::RlsServicesDoc).storage->start(*f.store->document(Store::RlsServicesDoc).queue.front());
  f.answer(Store::RlsServicesDoc, 200, services);
  EXPECT_EQ(f.store->rlsServices().name.view(), "rls-services");
  ASSERT_NE(f.store->rlsServices().find("service"), nullptr);
  EXPECT_EQ(f.store->rlsServices().find("service")->attributes["uri"].value.view(), "sip:s@x");
  EXPECT_EQ(f.store->consistentSource(), ResourceLists::Storage::XcapStorageSource);
}

TEST(ResourceListsMerge, ManyNamelessListsAreNamedInOnePass) {
  // Each name is the smallest free one; finding it must not rescan the
  // level for every list (that would take hours here).
  const int n = 5000;
  std::string nameless;
  for (int i = 0; i < n; ++i) nameless += "<list/>";
  Fixture f;
  f.open();
  f.server.take();
  f.answer(RL, 200, doc("<list name=\"buddies\"/>" + nameless + "<list name=\"nested\"><entry uri=\"list-2\"/>" +
                        nameless + "</list>"));
  EXPECT_EQ(f.store->document(RL).queue.size(), size_t(2 * n));
  const kivo::xml::tree& lists = f.store->resourceLists();
  EXPECT_NE(lists.find_by_attribute("list", "name", "list-1"), nullptr);
  EXPECT_NE(lists.find_by_attribute("list", "name", ("list-" + std::to_string(n)).c_str()), nullptr);
  const kivo::xml::tree* nested = lists.find_by_attribute("list", "name", "nested");
  ASSERT_NE(nested, nullptr);
  ASSERT_EQ(nested->child_count(), n + 1);
  // Walked from the last child: the last nameless list got the first name.
  EXPECT_EQ(nested->child(n).attributes["name"].value.view(), "list-1");
  EXPECT_EQ(nested->child(n - 1).attributes["name"].value.view(), "list-3");
  EXPECT_EQ(nested->child(1).attributes["name"].value.view(), ("list-" + std::to_string(n + 1)).c_str());
}

TEST(ResourceListsMerge, Rfc5025PresRulesAreNormalisedAndReachThePresenceObject) {
  const std::string sample =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<cr:ruleset xmlns=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\"\n"
      " xmlns:cr=\"urn:ietf:params:xml:ns:common-policy\">\n"
      " <cr:rule id=\"a\">\n"
      "  <cr:conditions>\n"
      "   <cr:identity>\n"
      "    <cr:one id=\"sip:user@example.com\"/>\n"
      "   </cr:identity>\n"
      "  </cr:conditions>\n"
      "  <cr:actions>\n"
      "   <sub-handling>allow</sub-handling>\n"
      "  </cr:actions>\n"
      "  <cr:transformations>\n"
      "   <pr:provide-services>\n"
      "     <pr:service-uri-scheme>sip</pr:service-uri-scheme>\n"
      "   </pr:provide-services>\n"
      "   <pr:provide-persons>\n"
      "     <pr:all-persons/>\n"
      "   </pr:provide-persons>\n"
      "  </cr:transformations>\n"
      " </cr:rule>\n"
      "</cr:ruleset>\n";
  Fixture f;
  f.sync(doc("<list name=\"buddies\"/>"), "", "");
  f.store->processPresenceRulesFromXcapStorage(kivo::string_ref(sample.c_str()));
  const kivo::xml::tree& rules = f.store->presRules();
  EXPECT_EQ(rules.name.view(), "cp:ruleset");
  ASSERT_NE(rules.find("cp:rule"), nullptr);
  EXPECT_EQ((*rules.find("cp:rule"))["cp:actions"]["pr:sub-handling"].data.view(), "allow");
  const Presence::Watchers& watchers = f.presence->watchers(kAccount);
  const int32_t at = Presence::findWatcher(watchers, "sip:user@example.com");
  ASSERT_LT(at, watchers.size());
  EXPECT_EQ(watchers[at].state, Presence::Watcher::Allowed);
  // A document of another kind is refused.
  f.store->processPresenceRulesFromXcapStorage("<resource-lists/>");
  EXPECT_EQ(f.store->presRules().name.view(), "cp:ruleset");
}
