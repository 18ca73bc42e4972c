// link: siplib LibXml2::LibXml2
// The XMPP roster and presence service: the resource-lists document of a
// roster of 5,000 items in 200 groups, and 10^4 presence stanzas of 2,500
// contacts turned into presence documents, each built and written as text,
// against libxml2 building and dumping the same documents with its tree API.
// Also printed: the longest single loop turn of a login with that roster and
// a presence burst of 10^4 stanzas (the service must not block the loop).
#include <libxml/tree.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "XmppContacts.h"
#include "XmppShared.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_pidf.h"
#include "platform/message_window.h"

namespace {

constexpr int items = 5000;
constexpr int groups = 200;
constexpr int stanzas = 10000;
constexpr int contacts = 2500;

std::string rosterXml() {
  std::string s = "<query xmlns='jabber:iq:roster'>";
  for (int i = 0; i < items; ++i)
    s += "<item jid='user" + std::to_string(i) + "@example.com' name='User " + std::to_string(i) +
         "' subscription='both'><group>Group " + std::to_string(i % groups) + "</group></item>";
  return s + "</query>";
}

std::string presenceXml(int i) {
  return "<presence from='user" + std::to_string(i % contacts) + "@example.com/res" + std::to_string(i / contacts) +
         "'><show>" + (i % 3 ? "away" : "dnd") + "</show><status>note " + std::to_string(i) + "</status></presence>";
}

// Keeps what a presence store would: the written documents.
class Store final : public Xmpp::PresenceStore {
 public:
  void processDocument(kivo::string_ref, kivo::string_ref, kivo::auto_ptr<kivo::xml::tree> d) override {
    if (d) bytes += kivo::xml::tree::to_string(*d).size();
  }
  void storeEntityPresence(kivo::string_ref, kivo::auto_ptr<kivo::pidf::presence> d) override {
    kivo::xml::tree out;
    kivo::pidf::write_policy all;
    all.sub_handling = kivo::pidf::write_policy::allow;
    all.provide_activities = all.provide_note = true;
    d->write(out, d->entity, all);
    bytes += kivo::xml::tree::to_string(out).size();
  }
  int32_t basicStatus(kivo::string_ref) const override { return open ? 0 : 1; }
  void setTupleStatus(kivo::string_ref, int32_t s, kivo::string_ref) override {
    open = s == 0;
    raiseMyPresenceChanged();
  }
  bool listEntry(const Path&, ListEntry&) const override { return false; }
  bool findWatcher(kivo::string_ref, kivo::string_ref, Watcher&) const override { return false; }
  void currentActivities(kivo::array<int32_t>&) const override {}
  kivo::string note() const override { return kivo::string(); }
  size_t bytes = 0;
  bool open = false;
};

struct Account {
  kivo::message_loop loop;
  kivo::network::communicator2 comm;
  Store store;
  std::unique_ptr<Xmpp::Shared> shared;
  std::string rosterId;
  double worstMs = 0;
  Account() {
    Xmpp::Settings s;
    s.accountId = "acc";
    s.userName = "me";
    s.domain = "example.com";
    shared = std::make_unique<Xmpp::Shared>(comm, s, "bench");
    shared->setSentStanzaTapForTest(kivo::callback<void(const kivo::xml::tree&)>([this](const kivo::xml::tree& t) {
      if (t.find("roster:query")) rosterId = std::string(t.attributes["id"].value.view());
    }));
    shared->setPresence(&store);
    shared->contacts().setPresence(&store);
    shared->enterRegisteredForTest("me@example.com/Vantrel");
    pump();
  }
  void feed(const std::string& s) { shared->stream().feed(kivo::string_ref(s.data(), int32_t(s.size()))); }
  // One message per turn; the longest turn is kept.
  void pump() {
    for (;;) {
      const auto t0 = std::chrono::steady_clock::now();
      const int n = platform::pump_pending();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (n > 0 && ms / n > worstMs) worstMs = ms / n;
      if (n == 0) break;
    }
  }
  void login() {
    feed("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>");
    feed("<iq type='result' id='" + rosterId + "'>" + rosterXml() + "</iq>");
    pump();
  }
};

Account& account() {
  static Account a;
  static bool loggedIn = false;
  if (!loggedIn) {
    a.login();
    loggedIn = true;
  }
  return a;
}

void roster_ours(benchmark::State& state) {
  Account& a = account();
  for (auto _ : state) {
    kivo::auto_ptr<kivo::xml::tree> doc = a.shared->contacts().makeResourceLists();
    benchmark::DoNotOptimize(kivo::xml::tree::to_string(*doc).size());
  }
}

xmlNodePtr child(xmlNodePtr parent, const char* name, const std::string& text = "") {
  return xmlNewTextChild(parent, nullptr, BAD_CAST name, text.empty() ? nullptr : BAD_CAST text.c_str());
}

// Writes the document as text, as ours are, and frees it.
void dumpAndFree(xmlDocPtr doc) {
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &out, &size);
  benchmark::DoNotOptimize(size);
  xmlFree(out);
  xmlFreeDoc(doc);
}

void roster_libxml2(benchmark::State& state) {
  const std::string def = Xmpp::Contacts::DefaultListId;
  for (auto _ : state) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "resource-lists");
    xmlDocSetRootElement(doc, root);
    xmlNewProp(root, BAD_CAST "xmlns", BAD_CAST "urn:ietf:params:xml:ns:resource-lists");
    xmlNewProp(root, BAD_CAST "xmlns:xd", BAD_CAST "urn:oma:xml:xdm:xcap-directory");
    xmlNodePtr d = child(root, "list");
    xmlNewProp(d, BAD_CAST "name", BAD_CAST def.c_str());
    child(d, "display-name", "Default");
    std::vector<xmlNodePtr> lists(groups);
    for (int g = groups - 1; g >= 0; --g) {
      lists[g] = child(root, "list");
      xmlNewProp(lists[g], BAD_CAST "name", BAD_CAST("##" + std::to_string(g + 1)).c_str());
      child(lists[g], "display-name", "Group " + std::to_string(g));
    }
    for (int i = 0; i < items; ++i) {
      xmlNodePtr e = child(lists[i % groups], "entry");
      xmlNewProp(e, BAD_CAST "uri", BAD_CAST("xmpp:user" + std::to_string(i) + "@example.com").c_str());
      child(e, "display-name", "User " + std::to_string(i));
    }
    dumpAndFree(doc);
  }
}

void presence_ours(benchmark::State& state) {
  Account& a = account();
  std::vector<std::string> burst;
  for (int i = 0; i < stanzas; ++i) burst.push_back(presenceXml(i));
  for (auto _ : state) {
    for (const auto& s : burst) a.feed(s);
    a.pump();
  }
  benchmark::DoNotOptimize(a.store.bytes);
}

// The same documents: one per stanza, holding the four resources of its
// contact (as ours do once each resource has been seen).
void presence_libxml2(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < stanzas; ++i) {
      xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
      xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "presence");
      xmlDocSetRootElement(doc, root);
      xmlNewProp(root, BAD_CAST "xmlns", BAD_CAST "urn:ietf:params:xml:ns:pidf");
      xmlNewProp(root, BAD_CAST "xmlns:dm", BAD_CAST "urn:ietf:params:xml:ns:pidf:data-model");
      xmlNewProp(root, BAD_CAST "xmlns:rpid", BAD_CAST "urn:ietf:params:xml:ns:pidf:rpid");
      const std::string user = "user" + std::to_string(i % contacts) + "@example.com";
      xmlNewProp(root, BAD_CAST "entity", BAD_CAST("xmpp:" + user).c_str());
      for (int r = 0; r < stanzas / contacts; ++r) {
        const std::string res = "res" + std::to_string(r);
        xmlNodePtr t = child(root, "tuple");
        xmlNewProp(t, BAD_CAST "id", BAD_CAST res.c_str());
        child(child(t, "status"), "basic", "open");
        child(t, "contact", "xmpp:" + user + "/" + res);
        child(t, "timestamp", "2026-12-17T14:00:00.000Z");
        xmlNodePtr p = child(root, "dm:person");
        xmlNewProp(p, BAD_CAST "id", BAD_CAST res.c_str());
        xmlNodePtr acts = child(p, "rpid:activities");
        xmlNewProp(acts, BAD_CAST "from", BAD_CAST "2026-12-17T14:00:00.000Z");
        child(acts, (i % 3) ? "rpid:away" : "rpid:busy");
        child(p, "dm:note", "note " + std::to_string(i));
        child(p, "dm:timestamp", "2026-12-17T14:00:00.000Z");
      }
      dumpAndFree(doc);
    }
  }
}

void worst_turns() {
  Account fresh;
  fresh.login();
  const double loginMs = fresh.worstMs;
  fresh.worstMs = 0;
  for (int i = 0; i < stanzas; ++i) fresh.feed(presenceXml(i));
  fresh.pump();
  std::printf("\nLongest loop turn: roster of %d items at login %.2f ms, burst of %d presence stanzas %.2f ms\n",
              items, loginMs, stanzas, fresh.worstMs);
}

}  // namespace

BENCHMARK(roster_ours)->Name("resource_lists/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(roster_libxml2)->Name("resource_lists/libxml2")->Unit(benchmark::kMillisecond);
BENCHMARK(presence_ours)->Name("presence_documents/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(presence_libxml2)->Name("presence_documents/libxml2")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  worst_turns();
  benchmark::Initialize(&argc, argv);
  bench::pairing_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  return 0;
}
