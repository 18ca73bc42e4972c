// The generic list variant: its one buddy list, the presence form of the
// lists, the default documents, contact edits written to the server, and
// watcher decisions recorded in the pres-rules document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "ResourceLists_Storage_Generic.h"
#include "resource_lists_sync_support.h"

using namespace rl_test;

namespace {

constexpr int32_t RL = Store::ResourceListsDoc;
constexpr int32_t PR = Store::PresRulesDoc;

const std::string kRlNs =
    "xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"";
const std::string kPrNs =
    "xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\" "
    "xmlns:ocp=\"urn:oma:xml:xdm:common-policy\"";
const std::string kCpQuery = " xmlns(cp=urn:ietf:params:xml:ns:common-policy)";

std::string lists(const std::string& inner) { return "<resource-lists " + kRlNs + ">" + inner + "</resource-lists>"; }
std::string ruleset(const std::string& inner) { return "<cp:ruleset " + kPrNs + ">" + inner + "</cp:ruleset>"; }

std::string rule(const std::string& id, const std::string& handling, const std::string& identity) {
  return "<cp:rule id=\"" + id + "\"><cp:conditions><cp:identity>" + identity +
         "</cp:identity></cp:conditions><cp:actions><pr:sub-handling>" + handling +
         "</pr:sub-handling></cp:actions></cp:rule>";
}

Presence::Watcher watcher(const char* id, int32_t state) {
  Presence::Watcher w;
  w.id = id;
  w.displayName = id;
  w.state = state;
  return w;
}

std::string ruleStep(const std::string& id) { return "/cp:ruleset/cp:rule%5b@id=%22" + id + "%22%5d"; }
std::string identityOf(const std::string& id) { return ruleStep(id) + "/cp:conditions/cp:identity"; }

// The first lines (method, document, selector, type, query) of requests.
std::vector<std::string> heads(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& s : sent) out.push_back(s.substr(0, s.find('\n')));
  return out;
}

// Answers every request of the document in flight; returns their heads.
std::vector<std::string> drain(Fixture& f, int32_t slot) {
  std::vector<std::string> out;
  for (;;) {
    for (const std::string& h : heads(f.server.take(slot))) out.push_back(h);
    if (!f.busy(slot)) return out;
    f.answer(slot, 200);
  }
}

}  // namespace

TEST(ResourceListsGeneric, InstallListsAddsTheBuddyListOnlyWhenNoListHasItsName) {
  Fixture f;
  kivo::xml::tree t = parsed(lists("<list name=\"BUDDIES\"/>"));
  f.store->variant()->installLists(t);
  EXPECT_EQ(t.child_count(), 1);
  kivo::xml::tree empty = parsed(lists(""));
  f.store->variant()->installLists(empty);
  ASSERT_EQ(empty.child_count(), 1);
  EXPECT_EQ(empty.child(0).attributes["name"].value.view(), "buddies");
}

TEST(ResourceListsGeneric, DefaultDocumentsAndThePresenceForm) {
  StoreOptions o;
  o.listName = "oma_buddylist";
  Fixture f(o);
  Presence::OwnedTree services = f.store->variant()->makeDefaultRlsServices();
  ASSERT_TRUE(services);
  EXPECT_EQ(std::string(kivo::xml::tree::to_string(*services).view()),
            "<rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\"><service "
            "uri=\"sip:alice-buddies@example.com\"><resource-list>http://xcap.example.com/xcap-root/resource-lists/"
            "users/sip:alice@example.com/index/~~/resource-lists/list%5B@name=%22oma_buddylist%22%5D</resource-list>"
            "<packages><package>presence</package></packages></service></rls-services>");
  EXPECT_TRUE(xmllintClean(std::string(kivo::xml::tree::to_string(*services).view())));
  Presence::OwnedTree rules = f.store->variant()->makeDefaultPresenceRules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(xmllintClean(std::string(kivo::xml::tree::to_string(*rules).view())));
  EXPECT_EQ(std::string(kivo::xml::tree::to_string(*rules).view()),
            "<cp:ruleset " + kPrNs +
                "><cp:rule id=\"quor_whitelist\"><cp:actions><pr:sub-handling>allow</pr:sub-handling></cp:actions>"
                "<cp:transformations><pr:provide-services><pr:all-services/></pr:provide-services>"
                "<pr:provide-persons><pr:all-persons/></pr:provide-persons><pr:provide-devices><pr:all-devices/>"
                "</pr:provide-devices><pr:provide-all-attributes/></cp:transformations></cp:rule>"
                "<cp:rule id=\"quor_blacklist\"><cp:actions><pr:sub-handling>block</pr:sub-handling></cp:actions>"
                "</cp:rule></cp:ruleset>");
  // The constructor took the default rls-services document: the buddy list
  // goes to the presence object with the service's URI.
  Presence::OwnedTree form = f.store->variant()->makePresenceResourceLists();
  ASSERT_EQ(form->child_count(), 1);
  EXPECT_EQ(form->child(0).attributes["name"].value.view(), "oma_buddylist");
  EXPECT_EQ(form->child(0).attributes["uri"].value.view(), "sip:alice-buddies@example.com");

  StoreOptions none;
  none.resourceListsXcap = false;
  Fixture g(none);
  EXPECT_FALSE(g.store->variant()->makeDefaultRlsServices());
  EXPECT_FALSE(g.store->variant()->makeDefaultPresenceRules());
}

TEST(ResourceListsGeneric, ContactEditsAreWrittenToTheServer) {
  cert_trust_test::log_capture log;
  Fixture f;
  f.sync(lists("<list name=\"buddies\"><entry uri=\"sip:bob@x\"><display-name>Bob</display-name></entry></list>"),
         "", "");
  Presence::ListEntry entry;
  entry.id = "sip:carol@x";
  entry.displayName = "Carol";
  f.store->variant()->doPresenceListEntryCreated(f.path({"sip:carol@x"}), entry);
  EXPECT_EQ(log.with("ResourceLists::Storage::VariantGeneric::doPresenceListEntryCreated\nEntry not saved.").size(),
            1u);
  EXPECT_TRUE(f.server.take(RL).empty());
  f.store->variant()->doPresenceListEntryCreated(f.path({"buddies", "sip:carol@x"}), entry);
  EXPECT_EQ(f.server.take(RL),
            std::vector<std::string>{"PUT rl /resource-lists/list%5b@name=%22buddies%22%5d/"
                                     "entry%5b@uri=%22sip:carol@x%22%5d application/xcap-el+xml\n"
                                     "<entry uri=\"sip:carol@x\" " + kRlNs +
                                     "><display-name>Carol</display-name></entry>"});
  f.answer(RL, 200);
  entry.id = "friends";
  entry.kind = Presence::ListEntry::List;
  entry.displayName = "friends";
  f.store->variant()->doPresenceListEntryCreated(f.path({"friends"}), entry);
  EXPECT_EQ(heads(f.server.take(RL)),
            std::vector<std::string>{"PUT rl /resource-lists/list%5b@name=%22friends%22%5d application/xcap-el+xml"});
  f.answer(RL, 200);

  // A display name equal to the URI removes the display name.
  Presence::ListEntry bob;
  bob.id = "sip:bob@x";
  bob.displayName = "sip:bob@x";
  f.store->variant()->doPresenceListEntryChanged(f.path({"BUDDIES", "sip:BOB@x"}), bob);
  EXPECT_EQ(f.server.take(RL), std::vector<std::string>{"DELETE rl /resource-lists/list%5b@name=%22buddies%22%5d/"
                                                       "entry%5b@uri=%22sip:bob@x%22%5d/display-name%5b1%5d"});
  EXPECT_FALSE(ResourceLists::startsWithDisplayName(f.store->resourceLists().child(0).child(0)));
  f.answer(RL, 200);
  bob.displayName = "Robert";
  f.store->variant()->doPresenceListEntryChanged(f.path({"buddies", "sip:bob@x"}), bob);
  EXPECT_EQ(heads(f.server.take(RL)),
            std::vector<std::string>{"PUT rl /resource-lists/list%5b@name=%22buddies%22%5d/"
                                     "entry%5b@uri=%22sip:bob@x%22%5d/display-name%5b1%5d application/xcap-el+xml"});
  f.answer(RL, 200);
  f.store->variant()->doPresenceListEntryDeleted(f.path({"buddies", "sip:bob@x"}));
  EXPECT_EQ(f.server.take(RL), std::vector<std::string>{"DELETE rl /resource-lists/list%5b@name=%22buddies%22%5d/"
                                                       "entry%5b@uri=%22sip:bob@x%22%5d"});
  f.answer(RL, 200);
  f.store->variant()->doPresenceListEntryDeleted(f.path({"buddies", "sip:nobody@x"}));
  EXPECT_EQ(log.with("ResourceLists::Storage::VariantGeneric::doPresenceListEntryDeleted\nEntry deletion not saved.")
                .size(),
            1u);
  EXPECT_TRUE(f.server.take(RL).empty());
}

TEST(ResourceListsGeneric, WatcherDecisionsInThePresRules) {
  const std::string w = "sip:w@x";
  const std::string wOne = "<cp:one id=\"" + w + "\"/>";
  struct Case {
    const char* what;
    std::string rules;  // empty: the default document
    int32_t state;
    std::vector<std::string> sent;
  };
  const std::string oneStep = "/cp:one%5b@id=%22sip:w@x%22%5d";
  const std::string put = " application/xcap-el+xml" + kCpQuery;
  const Case cases[] = {
      {"allowed, default rules: a rule of its own", "", 1, {"PUT pr " + ruleStep("vantrel_allow_rule_1") + put}},
      {"blocked, only allowed so far: a rule of its own, then the grant goes",
       ruleset(rule("a", "allow", wOne)), 2,
       {"PUT pr " + ruleStep("vantrel_block_rule_1") + put, "DELETE pr " + identityOf("a") + oneStep + kCpQuery}},
      {"blocked, a block rule with identities exists",
       ruleset(rule("a", "allow", "<cp:one id=\"sip:other@x\"/>" + wOne) + rule("b", "polite-block", "")), 2,
       {"PUT pr " + identityOf("b") + oneStep + put, "DELETE pr " + identityOf("a") + oneStep + kCpQuery}},
      {"allowed while excepted from a many",
       ruleset(rule("a", "allow", "<cp:one id=\"sip:z@x\"/><cp:many><cp:except id=\"SIP:W@X\"/></cp:many>")), 1,
       {"PUT pr " + identityOf("a") + oneStep + put,
        "DELETE pr " + identityOf("a") + "/*%5b2%5d/cp:except%5b@id=%22SIP:W@X%22%5d" + kCpQuery}},
      {"neither: grants first, each from last to first",
       ruleset(rule("a", "allow", wOne + "<cp:one id=\"x\"/>" + wOne) + rule("b", "block", wOne)), 3,
       {"DELETE pr " + identityOf("a") + oneStep + kCpQuery, "DELETE pr " + identityOf("a") + oneStep + kCpQuery,
        "DELETE pr " + identityOf("b") + oneStep + kCpQuery}},
      {"already as decided", ruleset(rule("a", "allow", wOne)), 1, {}},
      {"a confirm rule takes no part", ruleset(rule("c", "confirm", wOne)), 3, {}},
      {"undecided changes nothing", ruleset(rule("a", "allow", wOne)), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.sync(lists("<list name=\"buddies\"/>"), c.rules, "");
    const Presence::Watcher record = watcher(w.c_str(), c.state);
    f.store->variant()->doPresenceWatcherChanged(&record);
    EXPECT_EQ(drain(f, PR), c.sent);
    // Local and server copies agree: the rules received back change nothing.
    if (c.state != 0) {
      const std::string now(kivo::xml::tree::to_string(f.store->presRules()).view());
      f.store->variant()->doPresenceWatcherChanged(&record);
      EXPECT_TRUE(drain(f, PR).empty()) << now;
    }
  }
}

TEST(ResourceListsGeneric, ASecondAllowedWatcherJoinsTheRuleOfTheFirst) {
  Fixture f;
  f.sync(lists("<list name=\"buddies\"/>"), "", "");
  const Presence::Watcher first = watcher("sip:a@x", 1);
  f.store->variant()->doPresenceWatcherChanged(&first);
  std::vector<std::string> sent = f.server.take(PR);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "PUT pr " + ruleStep("vantrel_allow_rule_1") + " application/xcap-el+xml" + kCpQuery +
                         "\n<cp:rule id=\"vantrel_allow_rule_1\" " + kPrNs +
                         "><cp:conditions><cp:identity><cp:one id=\"sip:a@x\"></cp:one></cp:identity></cp:conditions>"
                         "<cp:actions><pr:sub-handling>allow</pr:sub-handling></cp:actions><cp:transformations>"
                         "<pr:provide-all-attributes></pr:provide-all-attributes></cp:transformations></cp:rule>");
  EXPECT_TRUE(xmllintClean(sent[0].substr(sent[0].find('\n') + 1)));
  f.answer(PR, 200);
  const Presence::Watcher second = watcher("tel:+15551234", 1);
  f.store->variant()->doPresenceWatcherChanged(&second);
  EXPECT_EQ(drain(f, PR), std::vector<std::string>{"PUT pr " + identityOf("vantrel_allow_rule_1") +
                                                   "/cp:one%5b@id=%22tel:%2B15551234%22%5d application/xcap-el+xml" +
                                                   kCpQuery});
}

TEST(ResourceListsGeneric, WithoutSynchronisedRulesWatchersChangeNothing) {
  Fixture f;
  const Presence::Watcher w = watcher("sip:a@x", 1);
  f.store->variant()->doPresenceWatcherChanged(&w);
  f.store->variant()->doPresenceWatcherChanged(nullptr);
  EXPECT_TRUE(f.store->presRules().is_empty());
  EXPECT_TRUE(f.server.sent.empty());
}

TEST(ResourceListsGeneric, RulesFromTheServerAreAppliedToTheKnownWatchersLastToFirst) {
  Fixture f;
  Presence::Watchers& known = f.presence->keyRecord(kAccount).watchers;
  known.push_back(watcher("sip:a@x", Presence::Watcher::Allowed));
  known.push_back(watcher("sip:b@x", Presence::Watcher::Blocked));
  f.sync(lists("<list name=\"buddies\"/>"), "", "");
  std::vector<std::string> writes;
  for (const Sent& s : f.server.sent)
    if (s.slot == PR && s.request.kind == XcapRequest::Put && !s.request.nodeSelector.empty())
      writes.emplace_back(s.request.nodeSelector.view());
  EXPECT_EQ(writes, (std::vector<std::string>{ruleStep("vantrel_block_rule_1"), ruleStep("vantrel_allow_rule_1")}));
  // The presence object holds the rules as received, not our later edits.
  const Presence::KeyRecord& record = f.presence->keyRecord(kAccount);
  ASSERT_TRUE(record.rules);
  EXPECT_EQ(record.rules->child_count(), 2);
}
