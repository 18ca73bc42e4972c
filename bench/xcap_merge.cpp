// link: siplib LibXml2::LibXml2
// A resource-lists document from the XCAP server taken in and merged with
// the local lists (n entries each, one in ten different: server-only
// entries, local-only entries pushed back, display names joined), against
// libxml2 parsing and serialising both documents in the same run. Run at
// 5,000 and 10,000 entries to show the growth.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "bench_report.h"
#include "kivo_xml_parser.h"
#include "xcap_store_fixture.h"

namespace {

using ResourceLists::Storage::Store;

std::string document(int n, bool server) {
  std::string s =
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
      "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"><list name=\"buddies\">";
  for (int i = 0; i < n; ++i) {
    std::string uri = "sip:contact" + std::to_string(i) + "@example.org";
    std::string name = "Contact " + std::to_string(i);
    if (i % 20 == 0) uri = (server ? "sip:server" : "sip:local") + std::to_string(i) + "@example.org";
    if (i % 20 == 10 && server) name = "Renamed " + std::to_string(i);
    s += "<entry uri=\"" + uri + "\"><display-name>" + name + "</display-name></entry>";
  }
  return s + "</list></resource-lists>";
}

Store& store() { return xcap_fixture::detachedStore("Bench"); }

void merge_ours(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string server = document(n, true);
  kivo::xml::tree local;
  kivo::xml::parse(local, kivo::string_ref(document(n, false).c_str()));
  Store& s = store();
  size_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.resourceLists() = local;
    s.document(Store::ResourceListsDoc).queue.clear();
    state.ResumeTiming();
    s.processResourceListsFromXcapStorage(kivo::string_ref(server.c_str(), int32_t(server.size())));
    queued = s.document(Store::ResourceListsDoc).queue.size();
  }
  // Local-only entries and joined display names go back to the server.
  if (queued != size_t(n / 10)) state.SkipWithError("unexpected number of requests");
  if (s.resourceLists()["list"].child_count() != n + n / 20) state.SkipWithError("unexpected merge result");
  state.counters["requests"] = double(queued);
}

void merge_libxml2(benchmark::State& state) {
  const int n = int(state.range(0));
  const std::string server = document(n, true);
  const std::string local = document(n, false);
  for (auto _ : state) {
    for (const std::string* text : {&server, &local}) {
      xmlDocPtr doc = xmlReadMemory(text->data(), int(text->size()), "doc.xml", nullptr, XML_PARSE_NONET);
      xmlChar* out = nullptr;
      int size = 0;
      xmlDocDumpMemory(doc, &out, &size);
      benchmark::DoNotOptimize(size);
      xmlFree(out);
      xmlFreeDoc(doc);
    }
  }
}

BENCHMARK(merge_ours)->Name("merge/ours")->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(merge_libxml2)->Name("merge/libxml2")->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

SOFTPHONE_BENCH_MAIN()
