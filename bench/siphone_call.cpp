// link: siplib ref::osip2_transactions OpenSSL::Crypto
// A call set up and torn down through the phone engine (Siphone::Call<Sip>
// over a media session that answers at once), against libosip2 doing the
// same message work, and against the bare SIP call doing it without the
// engine (the difference is the engine layer's share, printed as
// "engine_share"). Beside them: a network change told to 1,000 live calls
// (budget 5 ms) and an INVITE whose Replaces value is searched among 1,000
// calls (budget 1 ms).
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "SiphoneUserAgent.h"
#include "bench_report.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_sdp.h"
#include "sip_bench_support.h"
#include "sip_call_bench_support.h"

namespace layer = kivo::network::sip::layer;
using namespace sip_call_bench;
using sip_bench::bench_dispatcher;
using sip_bench::null_transport;
using Sdp = kivo::sdp::session_description;

namespace {

// Every step is done at once; the state changes still go through the loop.
class InstantMedia final : public Siphone::MediaSession {
 public:
  InstantMedia(uint32_t n, bool o, const kivo::shared_ptr<kivo::message::dispatcher>& r, const Sdp& ours)
      : number(n), offering(o), notice(r), ours(ours) {}
  void enter(State s) {
    state_ = s;
    notice.post();
  }
  int32_t state() const override { return state_; }
  const kivo::error_stack& errors() const override { return errors_; }
  uint32_t callNumber() const override { return number; }
  bool offeringSide() const override { return offering; }
  int32_t holdState() const override { return 0; }
  int32_t desiredMedia() const override { return 1; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override { notice.set(std::move(m)); }
  void withdrawStateNotification() override { notice.reset(); }
  void prepareOurOffer() override { enter(OurOfferChanged); }
  void forceOurOffer() override { enter(OurOfferChanged); }
  kivo::auto_ptr<Sdp> ourDescription() const override { return kivo::auto_ptr<Sdp>(new Sdp(ours)); }
  void processTheirOffer(const Sdp&) override { enter(OurAnswerReady); }
  kivo::auto_ptr<Sdp> takeOurAnswer() override {
    enter(NotInTransaction);
    return ourDescription();
  }
  void processTheirAnswer(const Sdp&, const Sdp&, int32_t) override { state_ = NotInTransaction; }
  void ourOfferFailed(const Sdp&) override { state_ = NotInTransaction; }
  void concludeEarlySession(bool) override {}
  void setHoldState(int32_t) override {}
  void setDesiredMedia(int32_t) override {}
  void setIncomingAudioEnergyUpdatePeriod(double) override {}
  void setSignallingChannelAddresses(const Siphone::SignallingChannel&) override {}
  void networkParametersChanged() override { ++changes; }
  Statistics updateStats() override { return Statistics(); }
  void joinGroup(MediaSession&) override {}
  void leaveGroup() override {}
  void activateGroup(bool) override {}
  void notifySessionChanged(kivo::auto_ptr<kivo::message>) override {}
  void notifyStatusChanged(kivo::auto_ptr<kivo::message>) override {}
  void notifyMessageReceived(kivo::auto_ptr<kivo::message>) override {}
  void notifyMessageReport(kivo::auto_ptr<kivo::message>) override {}
  void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message>) override {}
  kivo::auto_ptr<TextMessage> takeMessage() override { return {}; }
  kivo::auto_ptr<Report> takeReport() override { return {}; }

  uint32_t number;
  bool offering;
  State state_ = NotInitialized;
  kivo::error_stack errors_;
  kivo::message::holder notice;
  const Sdp& ours;
  int32_t changes = 0;
};

class InstantFactory final : public Siphone::MediaFactory {
 public:
  InstantFactory(kivo::shared_ptr<kivo::message::dispatcher> r, const Sdp& ours) : route(std::move(r)), ours(ours) {}
  kivo::auto_ptr<Siphone::MediaSession> create(uint32_t n, const Rtp::Settings&, bool offering, int32_t, int32_t,
                                               Msrp::Core::UserAgent*, kivo::string_ref) override {
    return kivo::auto_ptr<Siphone::MediaSession>(new InstantMedia(n, offering, route, ours));
  }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  const Sdp& ours;
};

struct engine_context {
  engine_context()
      : loop(new bench_dispatcher),
        route(loop),
        network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                    new kivo::network::low_latency::platform::communicator),
                kivo::maybe_owned_ptr<kivo::network::interface_detector_base>(), route) {
    kivo::sdp::parse(offer, kivo::string_ref(offer_text("192.0.2.1").c_str()));
    engine.reset(new Siphone::Engine(network, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(new InstantFactory(route, offer))));
    transport = kivo::make_shared<null_transport>(route);
    kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
    s->sip.UserName = "alice";
    s->sip.Domain = "example.com";
    s->sip.Optional.EnableSdesOverUnencryptedChannel = true;
    tree r(kivo::string_ref("Route"));
    tree& uri = r.add("Uri");
    uri.attributes.set("host", "192.0.2.10");
    uri.attributes.set("port", "5060");
    uri.attributes.set("transport", "udp");
    s->sip.RouteSet.push_back(r);
    agent = Siphone::UserAgent<Siphone::Sip>::create(*engine, kivo::shared_ptr<layer::abstract_transport>(transport),
                                                     std::move(s), "");
    layer::abstract_transport::error_info info;
    const auto local = kivo::network::address::from_string(kivo::string_ref("192.0.2.1"), 5060);
    const auto remote = kivo::network::address::from_string(kivo::string_ref("192.0.2.10"), 5060);
    transport->channel_addresses_callback(kivo::auto_ptr<layer::abstract_transport::channel_addresses_info>(
        new layer::abstract_transport::channel_addresses_info(info, local, local, remote)));
    loop->run();
  }
  ~engine_context() {
    agent.reset();
    engine.reset();
  }
  void expire_timers() { sip_bench::expire_timers(*loop, *transport); }
  void write_sent(kivo::string& wire) { sip_bench::write_sent(*transport, wire); }
  // Answers the INVITE the transport was given last with 180 and 200.
  void answer(const std::string& answer_sdp, std::string& tag, std::string& call_id) {
    const tree& invite = *transport->sent.back();
    const std::string branch = branch_of(invite);
    tag = std::string(msg::parameter_value(invite["Headers"]["From"], "tag").view());
    call_id = std::string(invite["Headers"]["Call-ID"].data.view());
    transport->sent.clear();
    transport->response_callback(parse(response_text("180 Ringing", branch, tag, call_id, "1 INVITE", ""), "192.0.2.10"));
    transport->response_callback(parse(response_text("200 OK", branch, tag, call_id, "1 INVITE", answer_sdp), "192.0.2.10"));
    loop->run();
  }
  // The BYE's 200, then the finished transactions' timers.
  void finish(const std::string& tag, const std::string& call_id) {
    const tree& bye = *transport->sent.back();
    transport->response_callback(parse(response_text("200 OK", branch_of(bye), tag, call_id, "2 BYE", ""), "192.0.2.10"));
    loop->run();
    transport->sent.clear();
  }

  bench_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::network::communicator2 network;
  Sdp offer;
  kivo::auto_ptr<Siphone::Engine> engine;
  kivo::shared_ptr<null_transport> transport;
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
};

// One call set up and torn down; `place` makes the call (which sends its
// INVITE while the loop runs) and tells whether it is established.
template <class Place>
void run_calls(benchmark::State& state, engine_context& c, Place place) {
  const std::string answer = offer_text("192.0.2.30");
  kivo::string wire;
  std::string tag, call_id;
  for (auto _ : state) {
    auto call = place();
    c.loop->run();
    c.write_sent(wire);
    c.answer(answer, tag, call_id);
    if (!call.second()) state.SkipWithError("not established");
    call.first.reset();
    c.loop->run();
    c.write_sent(wire);
    c.finish(tag, call_id);
    state.PauseTiming();
    c.expire_timers();
    state.ResumeTiming();
  }
}

void BM_call_ours(benchmark::State& state) {
  engine_context c;
  run_calls(state, c, [&c] {
    auto call = c.agent->newCall(c.agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<tree>());
    Siphone::Call<Siphone::Sip>* p = call.get();
    return std::make_pair(std::move(call), std::function<bool()>(
                                               [p] { return p->state() == Siphone::Private::BasicCall::Established; }));
  });
}

// The bare SIP call: the same messages without the engine.
void BM_call_sipcall(benchmark::State& state) {
  engine_context c;
  Sip::Shared& shared = c.agent->stack().shared();
  run_calls(state, c, [&c, &shared] {
    auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
    c.agent->stack().parseAddress(p->target, "sip:bob@example.com");
    p->offer.reset(new Sdp(c.offer));
    auto call = kivo::auto_ptr<Sip::Call>(new Sip::Call(shared, std::move(p), "Bench"));
    Sip::Call* q = call.get();
    return std::make_pair(std::move(call), std::function<bool()>([q] { return q->state() == Sip::Call::Established; }));
  });
}

void BM_call_osip(benchmark::State& state) { run_osip_calls(state); }

// Live calls of the account, established.
std::vector<kivo::auto_ptr<Siphone::Call<Siphone::Sip>>> establish(engine_context& c, int count) {
  std::vector<kivo::auto_ptr<Siphone::Call<Siphone::Sip>>> calls;
  const std::string answer = offer_text("192.0.2.30");
  std::string tag, call_id;
  for (int i = 0; i < count; ++i) {
    calls.push_back(c.agent->newCall(c.agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<tree>()));
    c.loop->run();
    c.answer(answer, tag, call_id);
  }
  c.expire_timers();
  return calls;
}

void BM_network_change_ours(benchmark::State& state) {
  engine_context c;
  auto calls = establish(c, int(state.range(0)));
  kivo::array<kivo::network::interface_description> interfaces;
  kivo::network::interface_description d;
  d.address = kivo::network::address::from_string(kivo::string_ref("192.0.2.1"));
  d.flags = kivo::network::interface_flag_up;
  interfaces.push_back(d);
  for (auto _ : state) {
    c.agent->networkParametersChanged(interfaces, kivo::network::change_policy::if_needed);
    c.loop->run();
  }
  if (calls.back()->state() != Siphone::Private::BasicCall::Established) state.SkipWithError("not established");
  state.counters["budget_ms"] = 5;
}

void BM_replaces_search_ours(benchmark::State& state) {
  engine_context c;
  auto calls = establish(c, int(state.range(0)));
  const std::string offer = offer_text("192.0.2.20");
  int n = 0;
  for (auto _ : state) {
    ++n;
    const std::string text = "INVITE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKr" +
                             std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:carol@example.org>;tag=f" +
                             std::to_string(n) + "\r\nTo: <sip:alice@example.com>\r\nCall-ID: r" + std::to_string(n) +
                             "@example.org\r\nCSeq: 1 INVITE\r\nContact: <sip:carol@192.0.2.20:5060>\r\n"
                             "Replaces: nobody@example.org;to-tag=x;from-tag=y\r\n"
                             "Content-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(offer.size()) + "\r\n\r\n" + offer;
    c.transport->request_callback(parse(text, "192.0.2.20"));
    c.loop->run();
    state.PauseTiming();
    if (!c.agent->nextIncomingCall()) state.SkipWithError("not queued");
    c.loop->run();
    c.expire_timers();
    state.ResumeTiming();
  }
  state.counters["budget_ms"] = 1;
}

}  // namespace

BENCHMARK(BM_call_ours)->Name("call/ours");
BENCHMARK(BM_call_sipcall)->Name("call/sipcall");
BENCHMARK(BM_call_osip)->Name("call/osip");
BENCHMARK(BM_network_change_ours)->Name("network_change/ours")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_replaces_search_ours)->Name("replaces_search/ours")->Arg(1000)->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
