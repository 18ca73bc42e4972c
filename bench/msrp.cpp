// link: siplib http_parser
// The MSRP frame reader on 10^4 SEND frames with 2 KiB bodies arriving in
// 1024-byte reads (one body full of "\r\n-------" lines that are not the
// frame's end), against http-parser on HTTP requests with the same headers
// and bodies in the same reads, keeping the fields and bodies and parsing
// the path URIs with its URL parser as our reader does. Then RangeSet::add of shuffled chunks at two
// sizes, whose times must grow no faster than N log N.
#include <http_parser.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "MsrpBinaryMessage.h"
#include "MsrpMessage.h"
#include "bench_report.h"

namespace {

constexpr int FrameCount = 10000;
constexpr int BodySize = 2048;
constexpr int ReadSize = 1024;

std::string body(int i) {
  if (i == 0) {
    std::string b;
    while (b.size() < BodySize) b += "\r\n-------";
    b.resize(BodySize);
    return b;
  }
  std::string b(BodySize, 'a');
  for (int k = 0; k < BodySize; ++k) b[k] = char('a' + (k * 31 + i) % 26);
  return b;
}

const char* const Headers =
    "To-Path: msrp://relay.example.com:2855/r1;tcp msrp://bob.example.com:8888/9di4eae923wzd;tcp\r\n"
    "From-Path: msrp://alicepc.example.com:7777/iau39soe2843z;tcp\r\n"
    "Message-ID: 12339sdqwer\r\n"
    "Success-Report: yes\r\n"
    "Byte-Range: 1-2048/20480000\r\n"
    "Content-Type: application/octet-stream\r\n";

const std::string& msrpStream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < FrameCount; ++i) {
      const std::string tid = "tid" + std::to_string(100000 + i);
      out += "MSRP " + tid + " SEND\r\n" + Headers + "\r\n" + body(i) + "\r\n-------" + tid + "+\r\n";
    }
    return out;
  }();
  return s;
}

const std::string& httpStream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < FrameCount; ++i)
      out += "POST /r HTTP/1.1\r\nHost: relay.example.com\r\n" + std::string(Headers) +
             "Content-Length: " + std::to_string(BodySize) + "\r\n\r\n" + body(i);
    return out;
  }();
  return s;
}

void frames_ours(benchmark::State& state) {
  const std::string& stream = msrpStream();
  for (auto _ : state) {
    kivo::string input;
    int frames = 0;
    Msrp::Core::FrameSink sink([&frames](kivo::string_ref, kivo::auto_ptr<Msrp::Core::Message> m) {
      if (m) ++frames;
      return true;
    });
    for (size_t at = 0; at < stream.size(); at += ReadSize) {
      input.append(kivo::string_ref(stream.data() + at, int32_t(std::min<size_t>(ReadSize, stream.size() - at))));
      Msrp::Core::readFrames(input, sink);
    }
    if (frames != FrameCount) state.SkipWithError("frames lost");
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

// What the reference keeps of each request, as our reader does: the header
// fields, the body, and the URIs of the two path headers parsed.
struct httpMessage {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  int messages = 0;
  int uris = 0;
  bool bad = false;
  bool inValue = true;  // the next field name starts a new field
};

int onField(http_parser* p, const char* at, size_t n) {
  // A name or value cut by a read arrives in pieces.
  auto& m = *static_cast<httpMessage*>(p->data);
  if (m.inValue) m.fields.emplace_back();
  m.inValue = false;
  m.fields.back().first.append(at, n);
  return 0;
}
int onValue(http_parser* p, const char* at, size_t n) {
  auto& m = *static_cast<httpMessage*>(p->data);
  m.inValue = true;
  m.fields.back().second.append(at, n);
  return 0;
}
int onBody(http_parser* p, const char* at, size_t n) {
  static_cast<httpMessage*>(p->data)->body.append(at, n);
  return 0;
}
int onComplete(http_parser* p) {
  auto& m = *static_cast<httpMessage*>(p->data);
  for (const auto& [name, value] : m.fields) {
    if (name != "To-Path" && name != "From-Path") continue;
    for (size_t from = 0; from < value.size();) {
      size_t end = value.find(' ', from);
      if (end == std::string::npos) end = value.size();
      http_parser_url u;
      http_parser_url_init(&u);
      if (http_parser_parse_url(value.data() + from, end - from, 0, &u) != 0) m.bad = true;
      ++m.uris;
      from = end + 1;
    }
  }
  ++m.messages;
  m.fields.clear();
  m.body.clear();
  return 0;
}

void frames_http_parser(benchmark::State& state) {
  const std::string& stream = httpStream();
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_header_field = onField;
  settings.on_header_value = onValue;
  settings.on_body = onBody;
  settings.on_message_complete = onComplete;
  for (auto _ : state) {
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    httpMessage m;
    parser.data = &m;
    for (size_t at = 0; at < stream.size(); at += ReadSize) {
      const size_t n = std::min<size_t>(ReadSize, stream.size() - at);
      if (http_parser_execute(&parser, &settings, stream.data() + at, n) != n) state.SkipWithError("parse error");
    }
    if (m.messages != FrameCount || m.uris != 3 * FrameCount || m.bad) state.SkipWithError("messages lost");
    benchmark::DoNotOptimize(m.messages);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}

BENCHMARK(frames_ours)->Name("frames/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(frames_http_parser)->Name("frames/http_parser")->Unit(benchmark::kMillisecond);

// Chunks of 2048 bytes in a random order, as an incoming transfer sees them.
void rangeset_ours(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[size_t(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  for (auto _ : state) {
    Msrp::BinaryMessage::RangeSet set;
    for (int64_t i : order) set.add(i * 2048, i * 2048 + 2048);
    if (set.size() != 1) state.SkipWithError("not merged");
  }
  state.SetComplexityN(n);
}
BENCHMARK(rangeset_ours)->Name("rangeset_add/ours")->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

SOFTPHONE_BENCH_MAIN()
