// The RCS list variant: its eight lists and their anchors, the presence
// form, the default documents, contacts that may live only in "rcs", and
// watcher decisions as moves between "rcs", "rcs_blockedcontacts" and
// "rcs_revokedcontacts".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "ResourceLists_Storage_Generic.h"
#include "ResourceLists_Storage_Rcs.h"
#include "resource_lists_sync_support.h"

using namespace rl_test;
using ResourceLists::Storage::VariantRcs;

namespace {

constexpr int32_t RL = Store::ResourceListsDoc;

const std::string kDocument = "http://xcap.example.com/xcap-root/resource-lists/users/sip:alice@example.com/index";

StoreOptions rcs() {
  StoreOptions o;
  o.variant = 1;
  return o;
}

std::string anchor(const std::string& list) {
  return kDocument + "/~~/resource-lists/list%5B@name=%22" + list + "%22%5D";
}

std::string listStep(const std::string& name) { return "/resource-lists/list%5b@name=%22" + name + "%22%5d"; }
std::string entryStep(const std::string& uri) { return "/entry%5b@uri=%22" + uri + "%22%5d"; }

const kivo::xml::tree* listNamed(Fixture& f, const char* name) {
  return f.store->resourceLists().find_by_attribute("list", "name", name);
}

// Requests of the lists document, first lines only, each answered.
std::vector<std::string> drain(Fixture& f) {
  std::vector<std::string> out;
  for (;;) {
    for (const std::string& s : f.server.take(RL)) out.push_back(s.substr(0, s.find('\n')));
    if (!f.busy(RL)) return out;
    f.answer(RL, 200);
  }
}

// The store in step with a server that had no documents; the local lists
// got the contacts given (entries of "rcs", of "rcs_blockedcontacts" and of
// "rcs_revokedcontacts") first.
void syncWith(Fixture& f, std::initializer_list<std::pair<const char*, const char*>> entries) {
  for (const auto& [list, uri] : entries) {
    kivo::xml::tree* l = f.store->resourceLists().find_by_attribute("list", "name", list);
    ASSERT_NE(l, nullptr) << list;
    l->add("entry").attributes.set("uri", uri);
  }
  f.sync("", "", "");
}

}  // namespace

TEST(ResourceListsRcs, TheEightListsInOrderWithTheirAnchors) {
  Fixture f(rcs());
  const kivo::xml::tree& lists = f.store->resourceLists();
  struct Expected {
    const char* name;
    std::vector<std::string> anchors;
  };
  const Expected expected[] = {
      {"oma_buddylist", {anchor("rcs"), anchor("rcs_basic_spi_only")}},
      {"oma_grantedcontacts", {anchor("rcs")}},
      {"oma_blockedcontacts", {anchor("rcs_blockedcontacts"), anchor("rcs_revokedcontacts")}},
      {"rcs", {}},
      {"rcs_basic_spi_only", {}},
      {"rcs_basic_spi_only_grantedcontacts", {anchor("rcs_basic_spi_only")}},
      {"rcs_blockedcontacts", {}},
      {"rcs_revokedcontacts", {}},
  };
  ASSERT_EQ(lists.child_count(), 8);
  for (int32_t i = 0; i < 8; ++i) {
    const kivo::xml::tree& l = lists.child(i);
    EXPECT_EQ(l.attributes["name"].value.view(), expected[i].name);
    std::vector<std::string> anchors;
    for (const auto& c : l.children) {
      EXPECT_EQ(c->name.view(), "external");
      anchors.emplace_back(c->attributes["anchor"].value.view());
    }
    EXPECT_EQ(anchors, expected[i].anchors) << expected[i].name;
  }
  // Present lists, in any letter case, are not added again.
  kivo::xml::tree t = parsed("<resource-lists><list name=\"RCS\"/></resource-lists>");
  f.store->variant()->installLists(t);
  EXPECT_EQ(t.child_count(), 8);
  EXPECT_EQ(t.child(0).attributes["name"].value.view(), "RCS");

  StoreOptions none = rcs();
  none.resourceListsXcap = false;
  Fixture g(none);
  EXPECT_EQ(g.store->resourceLists().child_count(), 0);
  EXPECT_FALSE(g.store->variant()->makeDefaultPresenceRules());
  EXPECT_FALSE(g.store->variant()->makeDefaultRlsServices());
  EXPECT_EQ(g.store->variant()->makePresenceResourceLists()->child_count(), 0);
}

TEST(ResourceListsRcs, DefaultDocuments) {
  StoreOptions o = rcs();
  o.listName = "whatever";
  Fixture f(o);
  Presence::OwnedTree services = f.store->variant()->makeDefaultRlsServices();
  ASSERT_TRUE(services);
  EXPECT_EQ(std::string((*services)["service"]["resource-list"].data.view()), anchor("oma_buddylist"));
  Presence::OwnedTree rules = f.store->variant()->makeDefaultPresenceRules();
  ASSERT_TRUE(rules);
  EXPECT_TRUE(xmllintClean(std::string(kivo::xml::tree::to_string(*rules).view())));
  EXPECT_TRUE(xmllintClean(std::string(kivo::xml::tree::to_string(*services).view())));
  EXPECT_TRUE(xmllintClean(std::string(kivo::xml::tree::to_string(f.store->resourceLists()).view())));
  std::vector<std::string> ids, handlings;
  for (const auto& r : rules->children) {
    ids.emplace_back(r->attributes["id"].value.view());
    handlings.emplace_back((*r)["cp:actions"]["pr:sub-handling"].data.view());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"wp_prs_allow_own", "rcs_allow_services_anonymous", "wp_prs_unlisted",
                                           "wp_prs_grantedcontacts", "wp_prs_blockedcontacts"}));
  EXPECT_EQ(handlings, (std::vector<std::string>{"allow", "allow", "confirm", "allow", "block"}));
  const kivo::xml::tree& own = rules->child(0);
  EXPECT_EQ(own["cp:conditions"]["cp:identity"]["cp:one"].attributes["id"].value.view(), "sip:alice@example.com");
  EXPECT_EQ(own["cp:transformations"].child_count(), 4);
  EXPECT_EQ(rules->child(2).find("cp:transformations"), nullptr);
  EXPECT_EQ(std::string(rules->child(3)["cp:conditions"]["ocp:external-list"]["ocp:entry"].attributes["anc"].value.view()),
            anchor("oma_grantedcontacts"));
  EXPECT_EQ(std::string(rules->child(4)["cp:conditions"]["ocp:external-list"]["ocp:entry"].attributes["anc"].value.view()),
            anchor("oma_blockedcontacts"));
  EXPECT_EQ(rules->child(0).child(0).name.view(), "cp:conditions");
  EXPECT_EQ(rules->child(0).child(1).name.view(), "cp:actions");
}

TEST(ResourceListsRcs, ThePresenceFormCarriesTheBuddyListServiceUri) {
  struct Case {
    const char* list;
    const char* uri;
  };
  const Case cases[] = {{"oma_buddylist", "sip:rls@example.com"}, {"OMA_BUDDYLIST", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Fixture f(rcs());
    kivo::xml::tree& services = f.store->rlsServices();
    services = parsed("<rls-services><service uri=\"\"><resource-list>" + anchor("oma_buddylist") +
                      "</resource-list></service><service uri=\"sip:rls@example.com\"><resource-list>" +
                      anchor(c.list) + "</resource-list></service></rls-services>");
    Presence::OwnedTree form = f.store->variant()->makePresenceResourceLists();
    EXPECT_EQ(std::string(form->attributes["uri"].value.view()), c.uri);
    ASSERT_EQ(form->child_count(), 1);
    EXPECT_EQ(form->child(0).attributes["name"].value.view(), "rcs");
  }
}

TEST(ResourceListsRcs, OnlyEntriesOfRcsAreContacts) {
  cert_trust_test::log_capture log;
  Fixture f(rcs());
  // The contacts list written in capitals is still "rcs".
  const_cast<kivo::xml::tree*>(listNamed(f, "rcs"))->attributes.set("name", "RCS");
  syncWith(f, {{"RCS", "sip:bob@x"}});
  Presence::ListEntry list;
  list.id = "friends";
  list.kind = Presence::ListEntry::List;
  f.store->variant()->doPresenceListEntryCreated(f.path({"friends"}), list);
  Presence::ListEntry entry;
  entry.id = "sip:carol@x";
  entry.displayName = "Carol";
  f.store->variant()->doPresenceListEntryCreated(f.path({"oma_buddylist", "sip:carol@x"}), entry);
  const auto created = log.with("ResourceLists::Storage::VariantRcs::doPresenceListEntryCreated\nEntry not saved.");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(std::string(created[0]->find_field("Reason")->view()), "Entry type not supported (RCS constraint).");
  EXPECT_EQ(std::string(created[1]->find_field("Reason")->view()), "Invalid parent list.");
  EXPECT_TRUE(drain(f).empty());

  f.store->variant()->doPresenceListEntryCreated(f.path({"rcs", "sip:carol@x"}), entry);
  EXPECT_EQ(drain(f), std::vector<std::string>{"PUT rl " + listStep("RCS") + entryStep("sip:carol@x") +
                                               " application/xcap-el+xml"});
  entry.displayName = "Caroline";
  f.store->variant()->doPresenceListEntryChanged(f.path({"rcs", "sip:carol@x"}), entry);
  EXPECT_EQ(drain(f), std::vector<std::string>{"PUT rl " + listStep("RCS") + entryStep("sip:carol@x") +
                                               "/display-name%5b1%5d application/xcap-el+xml"});
  f.store->variant()->doPresenceListEntryChanged(f.path({"oma_buddylist", "sip:carol@x"}), entry);
  EXPECT_EQ(log.with("ResourceLists::Storage::VariantRcs::doPresenceListEntryChanged\nEntry changes not saved.").size(),
            1u);

  // Deleting revokes first, then removes.
  f.store->variant()->doPresenceListEntryDeleted(f.path({"rcs", "sip:bob@x"}));
  EXPECT_EQ(drain(f), (std::vector<std::string>{
                          "PUT rl " + listStep("rcs_revokedcontacts") + entryStep("sip:bob@x") + " application/xcap-el+xml",
                          "DELETE rl " + listStep("RCS") + entryStep("sip:bob@x")}));
  const kivo::xml::tree* revoked = listNamed(f, "rcs_revokedcontacts");
  ASSERT_NE(revoked, nullptr);
  ASSERT_EQ(revoked->child_count(), 1);
  // Virtual time starts at 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(revoked->child(0).attributes["xd:last-modified"].value.view(), "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(listNamed(f, "RCS")->find_by_attribute("entry", "uri", "sip:bob@x"), nullptr);
}

TEST(ResourceListsRcs, AddingABlockedContactUnblocksItFirst) {
  Fixture f(rcs());
  syncWith(f, {{"rcs_blockedcontacts", "sip:eve@x"}});
  Presence::ListEntry entry;
  entry.id = "sip:eve@x";
  f.store->variant()->doPresenceListEntryCreated(f.path({"rcs", "sip:eve@x"}), entry);
  EXPECT_EQ(drain(f), (std::vector<std::string>{
                          "DELETE rl " + listStep("rcs_blockedcontacts") + entryStep("sip:eve@x"),
                          "PUT rl " + listStep("rcs") + entryStep("sip:eve@x") + " application/xcap-el+xml"}));
}

TEST(ResourceListsRcs, WatcherDecisionsMoveEntries) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> entries;
    int32_t state;
    std::vector<std::string> sent;
  };
  const std::string w = "sip:w@x";
  const std::string put = " application/xcap-el+xml";
  const Case cases[] = {
      {"blocked, in neither list", {}, 2, {"PUT rl " + listStep("rcs_blockedcontacts") + entryStep(w) + put}},
      {"blocked again", {{"rcs_blockedcontacts", "sip:w@x"}}, 2, {}},
      {"blocked contact",
       {{"rcs", "sip:w@x"}},
       2,
       {"PUT rl " + listStep("rcs_revokedcontacts") + entryStep(w) + put, "DELETE rl " + listStep("rcs") + entryStep(w)}},
      {"allowed contact, still listed as revoked and blocked",
       {{"rcs", "sip:w@x"}, {"rcs_blockedcontacts", "sip:w@x"}, {"rcs_revokedcontacts", "SIP:W@X"}},
       1,
       {"DELETE rl " + listStep("rcs_blockedcontacts") + entryStep(w),
        "DELETE rl " + listStep("rcs_revokedcontacts") + entryStep("SIP:W@X")}},
      {"allowed stranger", {}, 1, {"PUT rl " + listStep("rcs") + entryStep(w) + put}},
      {"neither", {{"rcs", "sip:w@x"}}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(rcs());
    for (const auto& [list, uri] : c.entries)
      const_cast<kivo::xml::tree*>(listNamed(f, list))->add("entry").attributes.set("uri", uri);
    f.sync("", "", "");
    Presence::Watcher watcher;
    watcher.id = w.c_str();
    watcher.displayName = "W";
    watcher.state = c.state;
    f.store->variant()->doPresenceWatcherChanged(&watcher);
    EXPECT_EQ(drain(f), c.sent);
    const kivo::xml::tree* blocked = listNamed(f, "rcs_blockedcontacts");
    if (c.state == 2 && c.entries.empty()) {
      ASSERT_EQ(blocked->child_count(), 1);
      EXPECT_EQ(blocked->child(0).attributes.find_index("xd:last-modified"), blocked->child(0).attributes.size());
      EXPECT_EQ(blocked->child(0).child(0).data.view(), "W");
    }
  }
}
