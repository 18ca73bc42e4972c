// link: trellum LibXml2::LibXml2
// Settings trees: a provisioning document of 2,000 keys read, tagged and
// merged into an account of 2,000 keys (half of them shared, some won by
// the account's higher origin), against libxml2 reading both documents and
// joining them by name through an xmlHashTable with the same priority rule,
// in the same run. Also the condition expressions: 10^5 evaluations.
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Mergeable.h"
#include "ProvisioningCondition.h"
#include "bench_report.h"
#include "kivo_xml_parser.h"

namespace {

namespace m = Softphone::Mergeable;

std::string account_document() {
  std::string s = "<account id=\"a1\" type=\"sip\">";
  for (int i = 0; i < 2000; ++i)
    s += "<key" + std::to_string(i) + " source=\"" + (i % 4 ? "provisioning" : "gui") + "\" priority=\"" +
         (i % 4 ? "10" : "40") + "\">value " + std::to_string(i) + "</key" + std::to_string(i) + ">";
  return s + "</account>";
}

std::string provisioning_document() {
  std::string s = "<account id=\"a1\">";
  for (int i = 1000; i < 3000; ++i)
    s += "<key" + std::to_string(i) + ">new " + std::to_string(i) + "</key" + std::to_string(i) + ">";
  return s + "</account>";
}

const std::string& account() {
  static const std::string d = account_document();
  return d;
}
const std::string& provisioning() {
  static const std::string d = provisioning_document();
  return d;
}

void merge_ours(benchmark::State& st) {
  for (auto _ : st) {
    kivo::xml::tree target, source;
    if (!kivo::xml::parse(target, account()) || !kivo::xml::parse(source, provisioning()))
      return st.SkipWithError("parse failed");
    m::mergeChildren(target, m::makeTagged(source, m::Source::provisioning()), m::Filter::AllAllowed());
    if (target.child_count() != 3000) return st.SkipWithError("wrong merge");
    benchmark::DoNotOptimize(target.children.data());
  }
}

int priority_of(xmlNode* n) {
  xmlChar* p = xmlGetProp(n, BAD_CAST "priority");
  const int v = p ? std::atoi(reinterpret_cast<const char*>(p)) : 0;
  xmlFree(p);
  return v;
}

void merge_libxml2(benchmark::State& st) {
  for (auto _ : st) {
    xmlDoc* target = xmlReadMemory(account().data(), int(account().size()), nullptr, nullptr, XML_PARSE_NONET);
    xmlDoc* source = xmlReadMemory(provisioning().data(), int(provisioning().size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!target || !source) return st.SkipWithError("parse failed");
    xmlNode* root = xmlDocGetRootElement(target);
    xmlHashTable* names = xmlHashCreate(4096);
    for (xmlNode* c = root->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && !xmlHashLookup(names, c->name)) xmlHashAddEntry(names, c->name, c);
    int count = 0;
    for (xmlNode* c = xmlDocGetRootElement(source)->children; c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      xmlNode* existing = static_cast<xmlNode*>(xmlHashLookup(names, c->name));
      xmlChar* text = xmlNodeGetContent(c);
      if (!existing) {
        xmlNode* added = xmlNewChild(root, nullptr, c->name, nullptr);
        xmlNodeSetContent(added, text);
        xmlSetProp(added, BAD_CAST "source", BAD_CAST "provisioning");
        xmlSetProp(added, BAD_CAST "priority", BAD_CAST "10");
        xmlHashAddEntry(names, added->name, added);
      } else if (priority_of(existing) <= 10) {
        xmlNodeSetContent(existing, text);
        xmlSetProp(existing, BAD_CAST "source", BAD_CAST "provisioning");
        xmlSetProp(existing, BAD_CAST "priority", BAD_CAST "10");
      }
      xmlFree(text);
      ++count;
    }
    xmlHashFree(names, nullptr);
    xmlFreeDoc(source);
    xmlFreeDoc(target);
    if (count != 2000) return st.SkipWithError("wrong merge");
  }
}

void conditions_ours(benchmark::State& st) {
  const char* const expressions[] = {"starts:sip|starts:sips", "!contains:test&ends:.example.com",
                                     "has:udp", "hostEndsWith:example.com", "empty:|starts:+49"};
  const char* const texts[] = {"sips:alice@example.com", "pbx.example.com:5060", "tcp,udp,tls", "", "+4930123"};
  int64_t holds = 0;
  for (auto _ : st)
    for (int i = 0; i < 100000; ++i)
      holds += Softphone::Provisioning::matchesCondition(expressions[i % 5], texts[(i / 5) % 5]);
  benchmark::DoNotOptimize(holds);
  st.SetItemsProcessed(int64_t(st.iterations()) * 100000);
}

}  // namespace

BENCHMARK(merge_ours)->Name("merge_2000/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(merge_libxml2)->Name("merge_2000/libxml2_hash")->Unit(benchmark::kMillisecond);
BENCHMARK(conditions_ours)->Name("conditions_1e5/ours")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN();
