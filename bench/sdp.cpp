// link: ref::osip2 ref::sofia_sip
// SDP bodies to descriptions and back: an offer with two media sections,
// eight candidates, crypto and fingerprint lines, and a 20-line answer, each
// read and written by our SDP code and by libosip2 in the same run;
// sofia-sip's reader is reported beside them.
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"
#include "kivo_sdp.h"

// sofia-sip's SDP types share names with libosip2's; only its two functions
// and opaque handles are declared here.
extern "C" {
struct sofia_parser;
void* su_home_new(unsigned long size);
void su_home_unref(void* home);
sofia_parser* sdp_parse(void* home, const char* msg, long size, int flags);
void* sdp_session(sofia_parser* p);
void sdp_parser_free(sofia_parser* p);
}

namespace sdp = kivo::sdp;

namespace {

std::string crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out.append(l).append("\r\n");
  return out;
}

std::string offer() {
  std::string s = crlf({"v=0", "o=- 4611731400430051336 2 IN IP4 192.0.2.10", "s=-", "c=IN IP4 192.0.2.10", "t=0 0",
                        "a=group:BUNDLE 0 1", "a=msid-semantic: WMS stream",
                        "a=fingerprint:sha-256 1C:2F:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:"
                        "A1:B2:C3:D4:E5:F6:07",
                        "m=audio 49170 RTP/SAVPF 111 0 8 101", "a=rtcp:49171", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2",
                        "a=rtpmap:101 telephone-event/8000", "a=fmtp:111 minptime=10;useinbandfec=1", "a=fmtp:101 0-16",
                        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4",
                        "a=ice-ufrag:8hhY", "a=ice-pwd:asd88fgpdd777uzjYhagZg"});
  for (int i = 0; i < 4; ++i)
    s += "a=candidate:" + std::to_string(i + 1) + " 1 UDP " + std::to_string(2130706431 - i) + " 192.0.2." +
         std::to_string(10 + i) + " " + std::to_string(49170 + 2 * i) + " typ host\r\n";
  s += crlf({"a=ptime:20", "a=mid:0", "a=sendrecv", "a=ssrc:1001 cname:abc", "m=video 49180 RTP/SAVPF 96 97",
             "a=rtcp-mux", "a=rtpmap:96 VP8/90000", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32",
             "a=ice-ufrag:8hhY", "a=ice-pwd:asd88fgpdd777uzjYhagZg"});
  for (int i = 0; i < 4; ++i)
    s += "a=candidate:" + std::to_string(i + 5) + " 1 UDP " + std::to_string(1694498815 - i) + " 203.0.113." +
         std::to_string(5 + i) + " " + std::to_string(49180 + 2 * i) + " typ srflx raddr 192.0.2.10 rport 49180\r\n";
  s += crlf({"a=mid:1", "a=sendrecv", "a=ssrc-group:FID 2002 2003", "a=ssrc:2002 cname:abc", "a=ssrc:2003 cname:abc"});
  return s;
}

std::string answer() {
  return crlf({"v=0", "o=bob 2808844564 2808844564 IN IP4 198.51.100.7", "s=-", "c=IN IP4 198.51.100.7", "t=0 0",
               "m=audio 5004 RTP/AVP 0 8 18 101", "a=rtpmap:0 PCMU/8000", "a=rtpmap:8 PCMA/8000",
               "a=rtpmap:18 G729/8000", "a=fmtp:18 annexb=no", "a=rtpmap:101 telephone-event/8000",
               "a=fmtp:101 0-16", "a=ptime:20", "a=maxptime:150", "a=sendrecv", "a=rtcp:5005", "a=label:1",
               "a=tool:bench", "a=x-custom:1", "a=silenceSupp:off - - - -"});
}

void register_pair(const std::string& label, const std::string* text) {
  benchmark::RegisterBenchmark(("parse_" + label + "/ours").c_str(), [text](benchmark::State& st) {
    const kivo::string_ref v(text->data(), int32_t(text->size()));
    for (auto _ : st) {
      sdp::session_description d;
      if (!sdp::parse(d, v)) st.SkipWithError("not read");
      benchmark::DoNotOptimize(d.media.size());
    }
    st.SetItemsProcessed(st.iterations());
  });
  benchmark::RegisterBenchmark(("parse_" + label + "/osip").c_str(), [text](benchmark::State& st) {
    for (auto _ : st) {
      sdp_message_t* m = nullptr;
      sdp_message_init(&m);
      if (sdp_message_parse(m, text->c_str()) != 0) st.SkipWithError("not read");
      benchmark::DoNotOptimize(m);
      sdp_message_free(m);
    }
    st.SetItemsProcessed(st.iterations());
  });
  benchmark::RegisterBenchmark(("parse_" + label + "/sofia").c_str(), [text](benchmark::State& st) {
    for (auto _ : st) {
      void* home = su_home_new(64);
      sofia_parser* p = sdp_parse(home, text->data(), long(text->size()), 0);
      if (!sdp_session(p)) st.SkipWithError("not read");
      benchmark::DoNotOptimize(p);
      sdp_parser_free(p);
      su_home_unref(home);
    }
    st.SetItemsProcessed(st.iterations());
  });
  benchmark::RegisterBenchmark(("write_" + label + "/ours").c_str(), [text](benchmark::State& st) {
    sdp::session_description d;
    sdp::parse(d, kivo::string_ref(text->data(), int32_t(text->size())));
    for (auto _ : st) {
      kivo::string out = sdp::to_text(d);
      benchmark::DoNotOptimize(out.data());
    }
    st.SetItemsProcessed(st.iterations());
  });
  benchmark::RegisterBenchmark(("write_" + label + "/osip").c_str(), [text](benchmark::State& st) {
    sdp_message_t* m = nullptr;
    sdp_message_init(&m);
    sdp_message_parse(m, text->c_str());
    for (auto _ : st) {
      char* out = nullptr;
      sdp_message_to_str(m, &out);
      benchmark::DoNotOptimize(out);
      osip_free(out);
    }
    sdp_message_free(m);
    st.SetItemsProcessed(st.iterations());
  });
}

}  // namespace

int main(int argc, char** argv) {
  parser_init();
  static const std::string texts[] = {offer(), answer()};
  register_pair("offer", &texts[0]);
  register_pair("answer", &texts[1]);
  return bench::run_main(argc, argv);
}
