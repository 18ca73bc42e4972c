// link: EXPAT::EXPAT
// Push-service traffic: 100000 Notify messages, each a one-element document
// announcing 1 KiB of content, arrive in 1500-byte reads and are framed into
// messages by the XML stream processor. The reference parses the same
// documents with expat (one parser, reset per document) and copies each
// content block out.
#include <expat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_protocol_xml_stream.h"

namespace {

constexpr int message_count = 100000;
constexpr int content_size = 1024;
constexpr size_t read_size = 1500;

struct traffic {
  std::string stream;
  std::vector<std::pair<size_t, size_t>> documents;  // offset, length of each document
};

const traffic& notify_traffic() {
  static const traffic t = [] {
    traffic t;
    std::string content(content_size, 'c');
    for (int i = 0; i < content_size; ++i) content[size_t(i)] = char('a' + i % 26);
    for (int i = 0; i < message_count; ++i) {
      const std::string doc = "<Request Method=\"Notify\" Id=\"" + std::to_string(i) +
                              "\" ContentType=\"application/json\" ContentLength=\"" + std::to_string(content_size) +
                              "\"/>";
      t.documents.emplace_back(t.stream.size(), doc.size());
      t.stream += doc;
      t.stream += content;
    }
    return t;
  }();
  return t;
}

void ours(benchmark::State& state) {
  const traffic& t = notify_traffic();
  const auto* bytes = reinterpret_cast<const uint8_t*>(t.stream.data());
  for (auto _ : state) {
    kivo::protocol::xml_stream::processor p("Bench");
    kivo::protocol::xml_stream::message_queue incoming;
    int64_t received = 0;
    incoming.changed = [&] {
      while (!incoming.empty()) {
        kivo::protocol::xml_stream::message m = incoming.take();
        received += m.content.size();
      }
    };
    p.application_incoming = &incoming;
    for (size_t at = 0; at < t.stream.size(); at += read_size) {
      const size_t n = std::min(read_size, t.stream.size() - at);
      p.transport_incoming.data.append(kivo::bytes_ref(bytes + at, int32_t(n)));
      p.transport_incoming.changed();
    }
    if (received != int64_t(message_count) * content_size) state.SkipWithError("messages lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.stream.size()));
  state.counters["msgs/s"] = benchmark::Counter(double(state.iterations()) * message_count, benchmark::Counter::kIsRate);
}

void XMLCALL on_start(void* user, const XML_Char*, const XML_Char** attributes) {
  // What the processor needs from the root: its content length.
  for (int i = 0; attributes[i]; i += 2)
    if (std::strcmp(attributes[i], "ContentLength") == 0) *static_cast<long*>(user) = std::strtol(attributes[i + 1], nullptr, 10);
}
void XMLCALL on_end(void*, const XML_Char*) {}

void expat(benchmark::State& state) {
  const traffic& t = notify_traffic();
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::vector<uint8_t> content;
  for (auto _ : state) {
    int64_t received = 0;
    for (const auto& [offset, length] : t.documents) {
      long announced = 0;
      XML_ParserReset(parser, nullptr);
      XML_SetUserData(parser, &announced);
      XML_SetElementHandler(parser, on_start, on_end);
      if (XML_Parse(parser, t.stream.data() + offset, int(length), 1) != XML_STATUS_OK) state.SkipWithError("parse failed");
      const auto* from = reinterpret_cast<const uint8_t*>(t.stream.data() + offset + length);
      content.assign(from, from + announced);
      received += int64_t(content.size());
    }
    if (received != int64_t(message_count) * content_size) state.SkipWithError("messages lost");
  }
  XML_ParserFree(parser);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.stream.size()));
  state.counters["msgs/s"] = benchmark::Counter(double(state.iterations()) * message_count, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(ours)->Name("xml_stream/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(expat)->Name("xml_stream/expat")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
