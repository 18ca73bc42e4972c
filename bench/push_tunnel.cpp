// link: EXPAT::EXPAT siplib
// The push-registration tunnel's input: 10^4 SIP-MESSAGE frames of about
// 2 KB arriving in 1500-byte reads, framed, parsed into message trees and
// handed over, against expat parsing the same bodies (events only) plus a
// copy of each. And one large frame fed in 1500-byte reads at 64 KiB, 256 KiB
// and 1 MiB: the time per byte stays flat up to the input cap.
#include <expat.h>

#include <string>
#include <vector>

#include "PelcorClientTransport.h"
#include "bench_report.h"
#include "kivo_xml_parser.h"

namespace {

using Transport = PelcorClientTransport;

std::string body(int i) {
  std::string b = "<Request method=\"INVITE\"><Uri scheme=\"sip\" user=\"bob\" host=\"example.com\"/><Headers>";
  b += "<Call-ID>call-" + std::to_string(i) + "@198.51.100.7</Call-ID><CSeq method=\"INVITE\">1</CSeq>";
  b += "<Via-List><Via protocol=\"SIP\" version=\"2.0\" transport=\"UDP\" host=\"198.51.100.7\" port=\"5060\">"
       "<Params branch=\"z9hG4bK" + std::to_string(i) + "\"/></Via></Via-List>";
  b += "<From><Uri scheme=\"sip\" user=\"alice\" host=\"example.com\"/><Params tag=\"a" + std::to_string(i) +
       "\"/></From><To><Uri scheme=\"sip\" user=\"bob\" host=\"example.com\"/></To></Headers><Body>";
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n";
  while (b.size() + sdp.size() < 1950) sdp += "a=rtpmap:96 opus/48000/2\r\n";
  b += sdp + "</Body></Request>";
  return b;
}

const std::string& stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < 10000; ++i) {
      Transport::TunnelMessage m;
      m.firstLine = kivo::string("SIP-MESSAGE");
      m.headers.set(kivo::string("Version"), kivo::string("2.0"));
      const std::string b = body(i);
      m.body = kivo::string(kivo::string_ref(b.data(), int32_t(b.size())));
      out += Transport::formatMessage(m).view();
    }
    return out;
  }();
  return s;
}

const std::vector<std::string>& bodies() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) out.push_back(body(i));
    return out;
  }();
  return v;
}

void frames_ours(benchmark::State& state) {
  const std::string& s = stream();
  std::vector<kivo::auto_ptr<kivo::xml::tree>> handed;
  handed.reserve(10000);
  for (auto _ : state) {
    Transport::Input in;
    Transport::TunnelMessage current;
    Transport::Input::Details d;
    handed.clear();
    for (size_t at = 0; at < s.size(); at += 1500) {
      const size_t n = std::min<size_t>(1500, s.size() - at);
      in.append(kivo::string_ref(s.data() + at, int32_t(n)));
      while (in.next(current, d) == Transport::Input::Complete) {
        kivo::auto_ptr<kivo::xml::tree> tree(new kivo::xml::tree());
        if (!kivo::xml::parse(*tree, current.body.ref())) state.SkipWithError("parse failed");
        handed.push_back(std::move(tree));
      }
    }
    if (handed.size() != 10000) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

void frames_expat(benchmark::State& state) {
  const auto& v = bodies();
  std::vector<std::string> copies;
  copies.reserve(v.size());
  for (auto _ : state) {
    copies.clear();
    for (const std::string& b : v) {
      copies.push_back(b);
      XML_Parser p = XML_ParserCreate(nullptr);
      XML_SetElementHandler(p, no_start, no_end);
      XML_SetCharacterDataHandler(p, no_text);
      if (XML_Parse(p, copies.back().data(), int(copies.back().size()), 1) != XML_STATUS_OK)
        state.SkipWithError("parse failed");
      XML_ParserFree(p);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream().size()));
}

// One frame whose body is state.range(0) bytes, fed in 1500-byte reads.
void large_frame(benchmark::State& state) {
  const int32_t size = int32_t(state.range(0)) - 64;
  std::string s = "SIP-MESSAGE\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  s += std::string(size_t(size), 'x');
  for (auto _ : state) {
    Transport::Input in;
    Transport::TunnelMessage current;
    Transport::Input::Details d;
    int complete = 0;
    for (size_t at = 0; at < s.size(); at += 1500) {
      in.append(kivo::string_ref(s.data() + at, int32_t(std::min<size_t>(1500, s.size() - at))));
      while (in.next(current, d) == Transport::Input::Complete) ++complete;
    }
    if (complete != 1) state.SkipWithError("frame lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
}

}  // namespace

BENCHMARK(frames_ours)->Name("tunnel_10k_frames/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(frames_expat)->Name("tunnel_10k_frames/expat")->Unit(benchmark::kMillisecond);
BENCHMARK(large_frame)->Name("tunnel_large_frame_bytes")->Arg(65536)->Arg(262144)->Arg(1048576);

SOFTPHONE_BENCH_MAIN()
