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
#include "sip_call_bench_support.h"

namespace layer = kivo::network::sip::layer;
namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using sip_bench::bench_dispatcher;
using sip_bench::null_transport;
using namespace sip_call_bench;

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
  void expire_timers() { sip_bench::expire_timers(*loop, *transport); }
  void write_sent(kivo::string& wire) { sip_bench::write_sent(*transport, wire); }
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

void BM_call_osip(benchmark::State& state) {
  const int64_t bytes = run_osip_calls(state);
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
