// link: siplib LibXml2::LibXml2
// The account's local contact-list file: loading and saving a file of 5,000
// entries through the store's local file, against libxml2 reading and
// writing the same bytes in memory. Beside it, building the node selector
// of 100,000 entry keys.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ResourceLists_Storage.h"
#include "bench_report.h"
#include "kivo_xml_tree.h"

namespace {

using File = ResourceLists::Storage::Store::LocalFile;

std::string fileText(int n) {
  std::string s =
      "<ResourceListsData>\n  <resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
      "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">\n    <list name=\"oma_buddylist\">\n";
  for (int i = 0; i < n; ++i)
    s += "      <entry uri=\"sip:contact" + std::to_string(i) + "@example.org\">\n        <display-name>Contact " +
         std::to_string(i) + "</display-name>\n      </entry>\n";
  return s + "    </list>\n  </resource-lists>\n  <rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\"/>\n"
             "</ResourceListsData>";
}

const std::string& text() {
  static const std::string t = fileText(5000);
  return t;
}

std::string tempPath() {
  return (std::filesystem::temp_directory_path() / ("rl_bench_" + std::to_string(getpid()) + ".xml")).string();
}

void load_save_ours(benchmark::State& state) {
  const std::string path = tempPath();
  const std::u16string wide(path.begin(), path.end());
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text();
    }
    state.ResumeTiming();
    File file;
    file.path = kivo::wstring(wide.c_str());
    kivo::xml::tree data("ResourceListsData");
    file.load(data, "Bench", "acc");
    file.store(data);
    if (file.failed || data.child_count() != 2) state.SkipWithError("load or save failed");
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}

void load_save_libxml2(benchmark::State& state) {
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text().data(), int(text().size()), "f.xml", nullptr, XML_PARSE_NONET);
    if (!doc) state.SkipWithError("parse failed");
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &out, &size, 1);
    benchmark::DoNotOptimize(size);
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}

void node_selectors(benchmark::State& state) {
  kivo::array<kivo::xml::tree> entries;
  for (int i = 0; i < 100000; ++i) {
    kivo::xml::tree e("entry");
    e.attributes.set("uri", kivo::string_ref(("sip:contact " + std::to_string(i) + "@example.org").c_str()));
    entries.push_back(std::move(e));
  }
  for (auto _ : state) {
    kivo::string selector;
    for (const kivo::xml::tree& e : entries) {
      selector.clear();
      ResourceLists::appendNodeSelectorStep(selector, e);
    }
    benchmark::DoNotOptimize(selector);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}

}  // namespace

BENCHMARK(load_save_ours)->Name("local_file_5000_entries/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(load_save_libxml2)->Name("local_file_5000_entries/libxml2")->Unit(benchmark::kMillisecond);
BENCHMARK(node_selectors)->Name("node_selectors_100000_keys/ours")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
