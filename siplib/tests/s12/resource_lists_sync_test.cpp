// The store's three XCAP documents against a scripted server: the first
// fetch, creation of missing documents, the delayed retry, error shutdowns,
// the one-at-a-time queues, the pres-rules node selectors, the deferred
// hand-over to the presence object, and the merge of a received
// resource-lists document with the local lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "ResourceLists_Storage_Generic.h"
#include "resource_lists_sync_support.h"

using namespace rl_test;
using ResourceLists::Storage::NodeRef;

namespace {

constexpr int32_t RL = Store::ResourceListsDoc;
constexpr int32_t PR = Store::PresRulesDoc;
constexpr int32_t RLS = Store::RlsServicesDoc;

const std::string kRlNs =
    "xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"";

std::string lists(const std::string& inner) { return "<resource-lists " + kRlNs + ">" + inner + "</resource-lists>"; }

// Entries of the capture whose message ends with the text.
std::vector<kivo::shared_ptr<const kivo::incident::entry>> logged(cert_trust_test::log_capture& log,
                                                                  const std::string& text) {
  log.with("");
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> out;
  for (const auto& e : log.entries) {
    const std::string m(e->message.view());
    if (m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0) out.push_back(e);
  }
  return out;
}

std::string field(const kivo::incident::entry& e, const char* name) {
  const kivo::stable_string* v = e.find_field(name);
  return v ? std::string(v->view()) : "<none>";
}

}  // namespace

TEST(ResourceListsSync, MissingDocumentsAreCreatedThenFetchedInThatOrder) {
  Fixture f;
  f.open();
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rl"});
  f.answer(RL, 404);
  // The blank document goes up first, the fetch follows it.
  const auto& queue = f.store->document(RL).queue;
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1]->kind, XcapRequest::Get);
  std::vector<std::string> sent = f.server.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "PUT rl  application/resource-lists+xml\n" +
                         std::string(kivo::xml::tree::to_string(f.store->resourceLists(), 2, 0, false).view()));
  f.answer(RL, 201);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rl"});
  f.answer(RL, 200, lists("<list name=\"buddies\"/>"));
  EXPECT_EQ(f.store->source(), ResourceLists::Storage::XcapStorageSource);
  EXPECT_EQ(f.server.take(), (std::vector<std::string>{"GET rls", "GET pr"}));

  f.answer(PR, 404);
  ASSERT_EQ(f.store->document(PR).queue.size(), 2u);
  sent = f.server.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("PUT pr  application/auth-policy+xml\n<cp:ruleset", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find("<cp:rule id=\"quor_whitelist\">"), std::string::npos);
  f.answer(PR, 201);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET pr"});
  f.answer(PR, 200, sent[0].substr(sent[0].find('\n') + 1));
  EXPECT_EQ(f.store->presRules().name.view(), "cp:ruleset");

  f.answer(RLS, 404);
  sent = f.server.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("PUT rls  application/rls-services+xml\n<rls-services", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find("list%5B@name=%22buddies%22%5D</resource-list>"), std::string::npos) << sent[0];
  f.answer(RLS, 201);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rls"});
}

TEST(ResourceListsSync, ARequestWithoutResponseIsSentAgainAfterTenSeconds) {
  cert_trust_test::log_capture log;
  Fixture f;
  f.open();
  f.server.take();
  f.fail(RL);
  const auto entries = logged(log, "\nXCAP storage request didn't go through. Waiting for next attempt...");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(field(*entries[0], "Pending Request Count"), "1");
  EXPECT_EQ(field(*entries[0], "Application"), "Resource Lists");
  f.runFor(9999);
  EXPECT_TRUE(f.server.take().empty());
  f.runFor(1);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rl"});
  // And again, for as long as it takes.
  f.fail(RL);
  f.runFor(10000);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rl"});
}

TEST(ResourceListsSync, EditsGoOutOneAtATimeAndOnlyWhileTheListsComeFromTheServer) {
  Fixture f;
  kivo::xml::tree entry(kivo::string_ref("entry"));
  entry.attributes.set("uri", "sip:bob@example.com");
  f.store->putElementToXcap("/resource-lists/x", entry);
  f.store->deleteNodeFromXcap("/resource-lists/y");
  EXPECT_TRUE(f.store->document(RL).queue.empty()) << "not from the server yet";
  f.sync(lists("<list name=\"buddies\"/>"), "", "");
  f.store->putElementToXcap("/resource-lists/x", entry);
  f.store->deleteNodeFromXcap("/resource-lists/y");
  f.run();
  EXPECT_EQ(f.server.take(),
            std::vector<std::string>{"PUT rl /resource-lists/x application/xcap-el+xml\n"
                                     "<entry uri=\"sip:bob@example.com\" " + kRlNs + "></entry>"});
  f.answer(RL, 200);
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"DELETE rl /resource-lists/y"});
  f.answer(RL, 200);
  EXPECT_TRUE(f.store->document(RL).queue.empty());
  // An error answer to an edit ends the synchronisation; the local file
  // (none here) takes over.
  f.store->deleteNodeFromXcap("/resource-lists/z");
  f.answer(RL, 500);
  EXPECT_EQ(f.store->document(RL).storage.get(), nullptr);
  EXPECT_EQ(f.store->source(), ResourceLists::Storage::VolatileMemory);
  f.store->deleteNodeFromXcap("/resource-lists/z");
  EXPECT_TRUE(f.store->document(RL).queue.empty());
}

TEST(ResourceListsSync, APresRulesConflictShutsItDownUntilTheNextListsFetch) {
  Fixture f;
  f.sync(lists("<list name=\"buddies\"/>"), "", "");
  ASSERT_EQ(f.store->presRules().name.view(), "cp:ruleset");
  kivo::xml::tree rule(kivo::string_ref("cp:rule"));
  rule.attributes.set("id", "r");
  f.store->xcapPresenceRulesPutElement("/cp:ruleset/cp:rule%5b@id=%22r%22%5d", rule);
  f.store->xcapPresenceRulesPutElement("/cp:ruleset/cp:rule%5b@id=%22s%22%5d", rule);
  const std::vector<std::string> sent = f.server.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "PUT pr /cp:ruleset/cp:rule%5b@id=%22r%22%5d application/xcap-el+xml "
            "xmlns(cp=urn:ietf:params:xml:ns:common-policy)\n"
            "<cp:rule id=\"r\" xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" "
            "xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\" xmlns:ocp=\"urn:oma:xml:xdm:common-policy\"></cp:rule>");
  f.answer(PR, 409);
  EXPECT_EQ(f.store->document(PR).storage.get(), nullptr);
  EXPECT_TRUE(f.store->document(PR).queue.empty());
  EXPECT_TRUE(f.store->presRules().is_empty());
  EXPECT_TRUE(f.server.take().empty());
  // The next successful fetch of the lists starts it again from a GET.
  f.store->document(RL).queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
  f.store->xcapResourceListsStartNext();
  f.answer(RL, 200, lists("<list name=\"buddies\"/>"));
  EXPECT_EQ(f.server.take(), (std::vector<std::string>{"GET rl", "GET rls", "GET pr"}));
}

TEST(ResourceListsSync, PresRulesNodeSelectorSteps) {
  struct Case {
    const char* name;
    const char* id;
    const char* step;
  };
  const Case cases[] = {
      {"cp:ruleset", nullptr, "/cp:ruleset"},
      {"cp:rule", "quor_whitelist", "/cp:rule%5b@id=%22quor_whitelist%22%5d"},
      {"cp:one", "tel:+15551234", "/cp:one%5b@id=%22tel:%2B15551234%22%5d"},
      {"cp:except", "sip:a b@x", "/cp:except%5b@id=%22sip:a%20b@x%22%5d"},
      {"cp:rule", nullptr, "/cp:rule%5b@id=%22%22%5d"},
      {"cp:conditions", "ignored", "/cp:conditions"},
      {"cp:identity", nullptr, "/cp:identity"},
  };
  for (const Case& c : cases) {
    kivo::xml::tree e{kivo::string_ref(c.name)};
    if (c.id) e.attributes.set("id", c.id);
    kivo::string s;
    EXPECT_EQ(std::string(ResourceLists::appendPresRulesNodeSelectorStep(s, e).view()), c.step) << c.name;
  }
}

TEST(ResourceListsSync, DeferredPresenceUpdatesCoalesceAndNeedALinkedPresence) {
  cert_trust_test::log_capture log;
  Fixture f;
  const std::string updated = "\nUpdated resource lists in the current presence object.";
  f.store->scheduleUpdatePresenceResourceLists();
  f.run();
  EXPECT_TRUE(logged(log, updated).empty()) << "no presence object linked";
  f.open();
  log.clear();
  f.store->scheduleUpdatePresenceResourceLists();
  f.store->scheduleUpdatePresenceResourceLists();
  f.run();
  EXPECT_EQ(logged(log, updated).size(), 1u);
  // Ready again for a later schedule.
  f.store->scheduleUpdatePresenceResourceLists();
  f.run();
  EXPECT_EQ(logged(log, updated).size(), 2u);
}

TEST(ResourceListsSync, ShutdownsOnAClosedServiceDropEverything) {
  Fixture f;
  f.sync(lists("<list name=\"buddies\"/>"), "", "");
  f.store->deleteNodeFromXcap("/resource-lists/a");
  f.store->deleteNodeFromXcap("/resource-lists/b");
  f.presence->setTupleStatus(kAccount, 1, "sip:alice@example.com");
  f.run();
  for (int32_t slot : {RL, PR, RLS}) {
    EXPECT_EQ(f.store->document(slot).storage.get(), nullptr) << slot;
    EXPECT_TRUE(f.store->document(slot).queue.empty()) << slot;
  }
  EXPECT_EQ(f.store->source(), ResourceLists::Storage::VolatileMemory);
  // Open again: a fresh fetch.
  f.server.take();
  f.presence->setTupleStatus(kAccount, 0, "sip:alice@example.com");
  f.run();
  EXPECT_EQ(f.server.take(), std::vector<std::string>{"GET rl"});
}
