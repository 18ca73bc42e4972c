// link: EXPAT::EXPAT LibXml2::LibXml2
// XML text to trees: a provisioning-like document of about 200 KB, a 2 KB
// presence document and 100000 small stanzas, each against expat (events
// only, no tree) and libxml2's tree parser.
#include <expat.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace {

std::string provisioning_document() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<provisioning version=\"3\">\n";
  int i = 0;
  while (s.size() < 200 * 1024) {
    s += "  <account id=\"acc" + std::to_string(i) + "\" enabled=\"1\">\n";
    for (int k = 0; k < 12; ++k)
      s += "    <data name=\"key_" + std::to_string(k) + "\" value=\"value &amp; text " + std::to_string(i * 31 + k) +
           "\"/>\n";
    s += "    <server>sip" + std::to_string(i) + ".example.com:5061;transport=tls</server>\n";
    s += "    <note>Line one &lt;with&gt; markup &#x20AC; and more text</note>\n  </account>\n";
    ++i;
  }
  s += "</provisioning>\n";
  return s;
}

std::string pidf_document() {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
      "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:alice@example.com\">\n";
  int i = 0;
  while (s.size() < 1900) {
    s += "  <tuple id=\"t" + std::to_string(i) + "\">\n    <status><basic>open</basic></status>\n"
         "    <contact priority=\"0.8\">sip:alice@192.0.2." + std::to_string(i) + "</contact>\n"
         "    <timestamp>2026-12-16T20:00:00Z</timestamp>\n  </tuple>\n"
         "  <dm:person id=\"p" + std::to_string(i) + "\"><rpid:activities><rpid:on-the-phone/></rpid:activities>"
         "<dm:note>Busy</dm:note></dm:person>\n";
    ++i;
  }
  s += "</presence>\n";
  return s;
}

std::vector<std::string> stanzas() {
  std::vector<std::string> v;
  v.reserve(100000);
  for (int i = 0; i < 100000; ++i)
    v.push_back("<message from='juliet@example.com/balcony' to='romeo@example.net' type='chat' id='m" +
                std::to_string(i) + "'><body>Art thou not Romeo, and a Montague? " + std::to_string(i) +
                "</body><thread>e0ffe42b28561960c6b12b944a092794b9683a38</thread></message>");
  return v;
}

const std::string& doc_for(int which) {
  static const std::string big = provisioning_document();
  static const std::string pidf = pidf_document();
  return which == 0 ? big : pidf;
}

void ours_doc(benchmark::State& state) {
  const std::string& d = doc_for(int(state.range(0)));
  for (auto _ : state) {
    kivo::xml::tree t;
    if (!kivo::xml::parse(t, kivo::string_ref(d.data(), int32_t(d.size())))) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void libxml2_doc(benchmark::State& state) {
  const std::string& d = doc_for(int(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr x = xmlReadMemory(d.data(), int(d.size()), "x.xml", nullptr, XML_PARSE_NONET);
    if (!x) state.SkipWithError("parse failed");
    xmlFreeDoc(x);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

bool expat_parse(const std::string& d) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetElementHandler(p, no_start, no_end);
  XML_SetCharacterDataHandler(p, no_text);
  const bool ok = XML_Parse(p, d.data(), int(d.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

void expat_doc(benchmark::State& state) {
  const std::string& d = doc_for(int(state.range(0)));
  for (auto _ : state)
    if (!expat_parse(d)) state.SkipWithError("parse failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

int64_t total_bytes(const std::vector<std::string>& v) {
  int64_t n = 0;
  for (const auto& s : v) n += int64_t(s.size());
  return n;
}

const std::vector<std::string>& stanza_list() {
  static const auto v = stanzas();
  return v;
}

void ours_stanzas(benchmark::State& state) {
  const auto& v = stanza_list();
  for (auto _ : state)
    for (const auto& s : v) {
      kivo::xml::tree t;
      kivo::xml::parse(t, kivo::string_ref(s.data(), int32_t(s.size())));
      benchmark::DoNotOptimize(t);
    }
  state.SetBytesProcessed(int64_t(state.iterations()) * total_bytes(v));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * double(v.size()), benchmark::Counter::kIsRate);
}

void libxml2_stanzas(benchmark::State& state) {
  const auto& v = stanza_list();
  for (auto _ : state)
    for (const auto& s : v) xmlFreeDoc(xmlReadMemory(s.data(), int(s.size()), "x.xml", nullptr, XML_PARSE_NONET));
  state.SetBytesProcessed(int64_t(state.iterations()) * total_bytes(v));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * double(v.size()), benchmark::Counter::kIsRate);
}

void expat_stanzas(benchmark::State& state) {
  const auto& v = stanza_list();
  for (auto _ : state)
    for (const auto& s : v) expat_parse(s);
  state.SetBytesProcessed(int64_t(state.iterations()) * total_bytes(v));
  state.counters["docs/s"] = benchmark::Counter(double(state.iterations()) * double(v.size()), benchmark::Counter::kIsRate);
}

}  // namespace

// Argument 0: the provisioning document; 1: the presence document.
BENCHMARK(ours_doc)->Name("xml_doc/ours")->Arg(0)->Arg(1);
BENCHMARK(libxml2_doc)->Name("xml_doc/libxml2")->Arg(0)->Arg(1);
BENCHMARK(expat_doc)->Name("xml_doc/expat")->Arg(0)->Arg(1);
BENCHMARK(ours_stanzas)->Name("xml_stanzas/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(libxml2_stanzas)->Name("xml_stanzas/libxml2")->Unit(benchmark::kMillisecond);
BENCHMARK(expat_stanzas)->Name("xml_stanzas/expat")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
