// link: siplib ref::osip2_transactions OpenSSL::Crypto
// One SIP call set up and torn down against libosip2 doing the same
// building, parsing and dialog work. Ours: a Sip::Call with a 1.2 KB SDP
// offer (its INVITE built, the SDP and the message written as text), the
// 180 and the 200 with the answer parsed and taken by the transaction
// layer, the context and the call, the ACK and, when the call is dropped,
// the BYE written, and the BYE's 200 parsed. Reference: the INVITE built
// with osip's setters and the SDP through sdp_message_parse and
// sdp_message_to_str, the responses parsed with osip_message_parse, the
// dialog made by osip_dialog_init_as_uac and matched by
// osip_dialog_match_as_uac, the answer SDP parsed, ACK and BYE built and
// written. A parse-only pair gives the parse share. Beside them, the time
// from an INVITE datagram to the owner's incoming-call notice, p50 and
// p99 over 2,000 INVITEs (counters "p50_us" and "p99_us").
#include <sys/time.h>

#include <cstring>
#include <ctime>

#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Sip_Call.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_sdp.h"
#include "sip_bench_support.h"

namespace layer = kivo::network::sip::layer;
namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using sip_bench::bench_dispatcher;
using sip_bench::null_transport;

// About 1.2 KB: audio and video with codecs, crypto and ICE candidates.
std::string offer_text(const char* host) {
  std::string s = std::string("v=0\r\no=- 1234567890 1 IN IP4 ") + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n";
  s += "m=audio 5000 RTP/SAVP 111 9 0 8 101\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
       "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
       "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\na=candidate:2 1 UDP 1694498815 198.51.100.7 40000 typ "
       "srflx raddr 192.0.2.1 rport 5000\r\n";
  s += "m=video 5002 RTP/SAVP 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"
       "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=rtcp-fb:96 ccm fir\r\na=rtcp-fb:97 nack pli\r\na=sendrecv\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj\r\n"
       "a=candidate:1 1 UDP 2130706431 192.0.2.1 5002 typ host\r\na=candidate:2 1 UDP 1694498815 198.51.100.7 40002 typ "
       "srflx raddr 192.0.2.1 rport 5002\r\n";
  return s;
}

// A response to a request, as the peer sends it: only the branch, the
// From tag and the Call-ID of the request vary.
std::string response_text(const char* status, const std::string& branch, const std::string& from_tag,
                          const std::string& call_id, const char* cseq, const std::string& body) {
  std::string s = std::string("SIP/2.0 ") + status + "\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch +
                  "\r\nFrom: <sip:alice@example.com>;tag=" + from_tag +
                  "\r\nTo: <sip:bob@example.com>;tag=peer-tag\r\nCall-ID: " + call_id + "\r\nCSeq: " + cseq +
                  "\r\nContact: <sip:bob@192.0.2.30:5060>\r\nAllow: ACK, BYE, CANCEL, INVITE, UPDATE\r\n";
  if (!body.empty()) s += "Content-Type: application/sdp\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return s;
}

kivo::auto_ptr<tree> parse(const std::string& text, const char* host) {
  msg::received_queue q;
  msg::parser p(msg::framing::datagram);
  p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = q.pop();
  kivo::auto_ptr<tree> t = std::move(m->tree);
  t->attributes.set("transport", "udp");
  t->attributes.set("host", host);
  t->attributes.set("port", "5060");
  return t;
}

std::string branch_of(const tree& m) {
  return std::string(msg::parameter_value(m["Headers"]["Via-List"]["Via"], "branch").view());
}

struct context {
  context() {
    loop = new bench_dispatcher;
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    s->Optional.EnableSdesOverUnencryptedChannel = true;
    tree r(kivo::string_ref("Route"));
    tree& uri = r.add("Uri");
    uri.attributes.set("host", "192.0.2.10");
    uri.attributes.set("port", "5060");
    uri.attributes.set("transport", "udp");
    s->RouteSet.push_back(r);
    transport = kivo::make_shared<null_transport>(route);
    shared = new Sip::Shared(nullptr, &registry, transport, std::move(s), "Bench");
    shared->addReference();
  }
  ~context() {
    handler.reset();
    incoming.clear();
    shared->releaseReference();
  }
  void expire_timers() {
    for (int round = 0; round < 4 && !loop->parked.empty(); ++round) {
      std::deque<bench_dispatcher::entry> due;
      due.swap(loop->parked);
      for (auto& e : due) loop->queue.push_back(std::move(e));
      loop->run();
    }
    loop->parked.clear();
    transport->sent.clear();
  }
  // What the transport was given since the last call, written as text.
  void write_sent(kivo::string& wire) {
    for (auto& m : transport->sent) {
      msg::write_message(wire, *m, nullptr);
      benchmark::DoNotOptimize(wire.data());
    }
  }
  layer::peer_registry registry;
  bench_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<null_transport> transport;
  Sip::Shared* shared;
  kivo::shared_ptr<Sip::Shared::DialogRequestInfo> handler;
  kivo::shared_ptr<Sip::IncomingCall::Monikers> monikers = kivo::make_shared<Sip::IncomingCall::Monikers>();
  std::vector<kivo::auto_ptr<Sip::IncomingCall>> incoming;
};

void BM_call_ours(benchmark::State& state) {
  context c;
  kivo::sdp::session_description offer;
  kivo::sdp::parse(offer, kivo::string_ref(offer_text("192.0.2.1").c_str()));
  const std::string answer = offer_text("192.0.2.30");
  kivo::string wire;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
    p->target.user = kivo::stable_string(kivo::string_ref("bob"));
    p->target.host = kivo::stable_string(kivo::string_ref("example.com"));
    p->offer.reset(new kivo::sdp::session_description(offer));
    auto call = kivo::auto_ptr<Sip::Call>(new Sip::Call(*c.shared, std::move(p), "Bench"));
    c.write_sent(wire);
    bytes += wire.size();
    const tree& invite = *c.transport->sent.back();
    const tree& h = invite["Headers"];
    const std::string branch = branch_of(invite);
    const std::string tag(msg::parameter_value(h["From"], "tag").view());
    const std::string call_id(h["Call-ID"].data.view());
    c.transport->sent.clear();
    c.transport->response_callback(parse(response_text("180 Ringing", branch, tag, call_id, "1 INVITE", ""), "192.0.2.10"));
    c.transport->response_callback(parse(response_text("200 OK", branch, tag, call_id, "1 INVITE", answer), "192.0.2.10"));
    c.loop->run();
    if (call->state() != Sip::Call::Established) state.SkipWithError("not established");
    call.reset();
    c.loop->run();
    c.write_sent(wire);  // ACK and BYE
    const tree& bye = *c.transport->sent.back();
    c.transport->response_callback(parse(response_text("200 OK", branch_of(bye), tag, call_id, "2 BYE", ""), "192.0.2.10"));
    c.loop->run();
    c.transport->sent.clear();
    // The timers that end the finished transactions, as if their time had
    // come (left parked, the layer's lists would grow with every call).
    state.PauseTiming();
    c.expire_timers();
    state.ResumeTiming();
  }
  if (c.shared->transactions().client_transaction_count() > 4) state.SkipWithError("transactions left over");
  state.counters["wire_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

osip_message_t* osip_request(const char* method, const std::string& tag, const std::string& call_id, const char* cseq) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_set_method(m, osip_strdup(method));
  osip_message_set_version(m, osip_strdup("SIP/2.0"));
  osip_uri_t* uri = nullptr;
  osip_uri_init(&uri);
  osip_uri_parse(uri, "sip:bob@example.com");
  osip_message_set_uri(m, uri);
  osip_message_set_max_forwards(m, "70");
  osip_message_set_from(m, ("<sip:alice@example.com>;tag=" + tag).c_str());
  osip_message_set_via(m, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKosip");
  osip_message_set_to(m, "<sip:bob@example.com>");
  osip_message_set_call_id(m, call_id.c_str());
  osip_message_set_cseq(m, cseq);
  osip_message_set_contact(m, "<sip:alice@192.0.2.1:5060>");
  osip_message_set_allow(m, "ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER");
  osip_message_set_supported(m, "replaces, path");
  return m;
}

void osip_write(osip_message_t* m, int64_t& bytes) {
  char* out = nullptr;
  size_t len = 0;
  osip_message_to_str(m, &out, &len);
  bytes += int64_t(len);
  benchmark::DoNotOptimize(out);
  osip_free(out);
  osip_message_free(m);
}

osip_message_t* osip_parse(const std::string& text) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_parse(m, text.data(), text.size());
  return m;
}

void BM_call_osip(benchmark::State& state) {
  parser_init();
  const std::string offer = offer_text("192.0.2.1");
  const std::string answer = offer_text("192.0.2.30");
  int64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = "T" + std::to_string(++n), call_id = "C" + std::to_string(n) + "@192.0.2.1";
    osip_message_t* invite = osip_request("INVITE", tag, call_id, "1 INVITE");
    sdp_message_t* sdp = nullptr;
    sdp_message_init(&sdp);
    sdp_message_parse(sdp, offer.c_str());
    char* sdp_text = nullptr;
    sdp_message_to_str(sdp, &sdp_text);
    osip_message_set_content_type(invite, "application/sdp");
    osip_message_set_body(invite, sdp_text, strlen(sdp_text));
    osip_free(sdp_text);
    sdp_message_free(sdp);
    osip_write(invite, bytes);
    osip_message_t* ringing = osip_parse(response_text("180 Ringing", "z9hG4bKosip", tag, call_id, "1 INVITE", ""));
    osip_dialog_t* dialog = nullptr;
    osip_dialog_init_as_uac(&dialog, ringing);
    osip_message_t* ok = osip_parse(response_text("200 OK", "z9hG4bKosip", tag, call_id, "1 INVITE", answer));
    if (osip_dialog_match_as_uac(dialog, ok) != 0) state.SkipWithError("no dialog");
    osip_dialog_update_route_set_as_uac(dialog, ok);
    osip_body_t* body = nullptr;
    osip_message_get_body(ok, 0, &body);
    sdp_message_t* their = nullptr;
    sdp_message_init(&their);
    if (!body || sdp_message_parse(their, body->body) != 0) state.SkipWithError("no answer");
    sdp_message_free(their);
    osip_write(osip_request("ACK", tag, call_id, "1 ACK"), bytes);
    osip_write(osip_request("BYE", tag, call_id, "2 BYE"), bytes);
    osip_message_t* bye_ok = osip_parse(response_text("200 OK", "z9hG4bKosip2", tag, call_id, "2 BYE", ""));
    if (osip_dialog_match_as_uac(dialog, bye_ok) != 0) state.SkipWithError("no dialog for the BYE");
    osip_message_free(bye_ok);
    osip_message_free(ok);
    osip_message_free(ringing);
    osip_dialog_free(dialog);
  }
  state.counters["wire_bytes"] = benchmark::Counter(double(bytes), benchmark::Counter::kAvgIterations);
}

// The parse share: the three responses of a call through each parser.
void BM_parse_ours(benchmark::State& state) {
  const std::string answer = offer_text("192.0.2.30");
  const std::string texts[] = {response_text("180 Ringing", "z9hG4bKa", "T", "C", "1 INVITE", ""),
                               response_text("200 OK", "z9hG4bKa", "T", "C", "1 INVITE", answer),
                               response_text("200 OK", "z9hG4bKb", "T", "C", "2 BYE", "")};
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(parse(t, "192.0.2.10").get());
    kivo::sdp::session_description d;
    kivo::sdp::parse(d, kivo::string_ref(answer.c_str()));
    benchmark::DoNotOptimize(&d);
  }
}

void BM_parse_osip(benchmark::State& state) {
  parser_init();
  const std::string answer = offer_text("192.0.2.30");
  const std::string texts[] = {response_text("180 Ringing", "z9hG4bKa", "T", "C", "1 INVITE", ""),
                               response_text("200 OK", "z9hG4bKa", "T", "C", "1 INVITE", answer),
                               response_text("200 OK", "z9hG4bKb", "T", "C", "2 BYE", "")};
  for (auto _ : state) {
    for (const std::string& t : texts) osip_message_free(osip_parse(t));
    sdp_message_t* d = nullptr;
    sdp_message_init(&d);
    sdp_message_parse(d, answer.c_str());
    sdp_message_free(d);
  }
}

// From an INVITE datagram to the owner's notice of the incoming call.
void BM_incoming_latency(benchmark::State& state) {
  context c;
  c.handler = c.shared->registerDialogRequestHandler(
      "INVITE", [&c](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, kivo::auto_ptr<tree> q) {
        c.incoming.push_back(kivo::auto_ptr<Sip::IncomingCall>(
            new Sip::IncomingCall(*c.shared, c.monikers, std::move(d), id, std::move(q))));
      });
  const std::string offer = offer_text("192.0.2.20");
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 2000; ++i) {
      ++n;
      const std::string text = "INVITE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKi" +
                               std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=f" +
                               std::to_string(n) + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: i" + std::to_string(n) +
                               "@example.org\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20:5060>\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(offer.size()) + "\r\n\r\n" + offer;
      const auto t0 = std::chrono::steady_clock::now();
      c.transport->request_callback(parse(text, "192.0.2.20"));
      c.loop->run();
      const auto t1 = std::chrono::steady_clock::now();
      if (c.incoming.empty()) state.SkipWithError("no incoming call");
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      c.incoming.back()->ignore();
      c.incoming.clear();
      c.loop->run();
      c.expire_timers();
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

}  // namespace

BENCHMARK(BM_call_ours)->Name("call_setup_teardown/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_call_osip)->Name("call_setup_teardown/osip")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_ours)->Name("call_responses_parse/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_osip)->Name("call_responses_parse/osip")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_incoming_latency)->Name("incoming_invite_to_notice")->Unit(benchmark::kMillisecond)->Iterations(3);

SOFTPHONE_BENCH_MAIN()
