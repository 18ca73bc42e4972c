// link: siplib LibXml2::LibXml2
// The presence store's hot paths. A list NOTIFY body of 500 PIDF parts
// (multipart/related with RLMI) through processBody into a store that lists
// all 500 entities, against libxml2 reading the same XML documents. Loading
// an unchanged list of 2,000 entries again (no notifications). Watching
// 500, 2,000 and 8,000 contacts: a package queueing them when the list
// arrives (time per contact should grow no worse than log N).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "Presence.h"
#include "Sip_PresencePackage.h"
#include "bench_report.h"
#include "sip_context_bench_support.h"

namespace {

std::string uri(int i) { return "sip:contact" + std::to_string(i) + "@example.org"; }

std::string listDocument(int n) {
  std::string s = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"all\">";
  for (int i = 0; i < n; ++i) s += "<entry uri=\"" + uri(i) + "\"><display-name>Contact " + std::to_string(i) + "</display-name></entry>";
  return s + "</list></resource-lists>";
}

std::string pidf(int i) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
         "xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"" +
         uri(i) + "\"><tuple id=\"t" + std::to_string(i) +
         "\"><status><basic>open</basic></status><contact>sip:c@192.0.2.1</contact></tuple><dm:person id=\"p\">"
         "<rpid:activities><rpid:on-the-phone/></rpid:activities></dm:person></presence>";
}

struct RlmiBody {
  std::string type, body;
  std::vector<std::pair<size_t, size_t>> xml;  // offsets of the XML parts
};

const RlmiBody& rlmiBody() {
  static const RlmiBody b = [] {
    RlmiBody r;
    r.type = "multipart/related;type=\"application/rlmi+xml\";start=\"<rlmi>\";boundary=bnd50042";
    std::string rlmi = "<?xml version=\"1.0\"?><list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:all@rls.example.org\" "
                       "version=\"1\" fullState=\"true\">";
    for (int i = 0; i < 500; ++i)
      rlmi += "<resource uri=\"" + uri(i) + "\"><instance id=\"i" + std::to_string(i) + "\" state=\"active\" cid=\"c" +
              std::to_string(i) + "@x\"/></resource>";
    rlmi += "</list>";
    auto add = [&](const std::string& type, const std::string& content) {
      r.body += "--bnd50042\r\nContent-Type: " + type + "\r\n\r\n";
      r.xml.push_back({r.body.size(), content.size()});
      r.body += content + "\r\n";
    };
    add("application/rlmi+xml;charset=UTF-8", rlmi);
    for (int i = 0; i < 500; ++i) add("application/pidf+xml;charset=UTF-8", pidf(i));
    r.body += "--bnd50042--\r\n";
    return r;
  }();
  return b;
}

void rlmi_ours(benchmark::State& state) {
  const RlmiBody& b = rlmiBody();
  Presence store("vantrel");
  kivo::mime::content_type lists, type;
  lists.parse("application/resource-lists+xml");
  const std::string doc = listDocument(500);
  store.processBody("acc", lists, kivo::string_ref(doc.data(), int32_t(doc.size())));
  type.parse(kivo::string_ref(b.type.data(), int32_t(b.type.size())));
  int changes = 0;
  Presence::Observer o;
  o.entityPresenceChanged = [&](const kivo::string&) { ++changes; };
  o.link(&store);
  for (auto _ : state) store.processBody("acc", type, kivo::string_ref(b.body.data(), int32_t(b.body.size())));
  if (changes != 500 * int(state.iterations())) state.SkipWithError("not every part reached the store");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.body.size()));
}

void rlmi_libxml2(benchmark::State& state) {
  const RlmiBody& b = rlmiBody();
  for (auto _ : state) {
    for (const auto& [at, size] : b.xml) {
      xmlDocPtr x = xmlReadMemory(b.body.data() + at, int(size), "p.xml", nullptr, XML_PARSE_NONET);
      if (!x) state.SkipWithError("parse failed");
      xmlFreeDoc(x);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.body.size()));
}

void reload_ours(benchmark::State& state) {
  Presence store("vantrel");
  kivo::mime::content_type lists;
  lists.parse("application/resource-lists+xml");
  const std::string doc = listDocument(2000);
  const kivo::string_ref text(doc.data(), int32_t(doc.size()));
  store.processBody("acc", lists, text);
  int events = 0;
  Presence::Observer o;
  o.listEntryCreated = o.listEntryChanged = o.listEntryDeleted = [&](const Presence::ListEntry::Path&) { ++events; };
  o.subscribe = o.unsubscribe = [&](const kivo::string&, const kivo::string&) { ++events; };
  o.link(&store);
  for (auto _ : state) store.processBody("acc", lists, text);
  if (events) state.SkipWithError("an unchanged list raised notifications");
}

void watch_ours(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string doc = listDocument(n);
  kivo::mime::content_type lists;
  lists.parse("application/resource-lists+xml");
  for (auto _ : state) {
    state.PauseTiming();
    auto* loop = new sip_bench::bench_dispatcher;
    kivo::shared_ptr<kivo::message::dispatcher> route(loop);
    kivo::network::sip::layer::peer_registry registry;
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->AccountId = "acc";
    s->UserName = "alice";
    s->Domain = "example.com";
    auto* shared = new Sip::Shared(nullptr, &registry, kivo::make_shared<sip_bench::null_transport>(route), std::move(s),
                                   "Bench");
    shared->addReference();
    {
      Presence store("vantrel", route);
      Sip::P2PPresencePackage package(*shared);
      package.setPresence(&store);
      store.setTupleStatus("acc", 0, "sip:alice@example.com");
      loop->run();
      state.ResumeTiming();
      store.processBody("acc", lists, kivo::string_ref(doc.data(), int32_t(doc.size())));
      state.PauseTiming();
      if (package.pendingCount() + package.watchedCount() != n) state.SkipWithError("not every contact is watched");
    }
    shared->releaseReference();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

}  // namespace

BENCHMARK(rlmi_ours)->Name("rlmi_500_parts/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(rlmi_libxml2)->Name("rlmi_500_parts/libxml2")->Unit(benchmark::kMillisecond);
BENCHMARK(reload_ours)->Name("reload_2000_entries/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(watch_ours)->Name("watch_contacts/ours")->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
