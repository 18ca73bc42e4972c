// link: ref::osip2_transactions
// 100,000 incoming responses (180 Ringing) matched against 1,000 open INVITE
// client transactions, from wire text to the owner's callback: our parser and
// transaction layer (matching, state handler, posted delivery) against
// libosip2's osip_parse, osip_find_transaction_and_add_event and the ICT
// machine that runs the event, on the same texts in the same run.
#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_bench_support.h"

namespace layer = kivo::network::sip::layer;
namespace msg = kivo::network::sip::layer::message;

namespace {

constexpr int kTransactions = 1000;
constexpr int kMessages = 100000;

using sip_bench::bench_dispatcher;
using sip_bench::null_transport;

std::string invite_text(const std::string& branch, int n) {
  return "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP pc33.example.org:5060;branch=" + branch +
         "\r\nMax-Forwards: 70\r\nTo: Bob <sip:bob@example.com>\r\nFrom: Alice <sip:alice@example.org>;tag=" +
         std::to_string(n) + "\r\nCall-ID: call-" + std::to_string(n) +
         "@pc33.example.org\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@pc33.example.org>\r\nContent-Length: 0\r\n\r\n";
}

std::string ringing_text(const std::string& branch, int n) {
  return "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/TCP pc33.example.org:5060;branch=" + branch +
         ";received=192.0.2.4\r\nTo: Bob <sip:bob@example.com>;tag=a6c85cf\r\nFrom: Alice "
         "<sip:alice@example.org>;tag=" +
         std::to_string(n) + "\r\nCall-ID: call-" + std::to_string(n) +
         "@pc33.example.org\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.4>\r\nContent-Length: 0\r\n\r\n";
}

kivo::auto_ptr<kivo::xml::tree> parse(const std::string& text) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = q.pop();
  return m ? std::move(m->tree) : kivo::auto_ptr<kivo::xml::tree>();
}

void BM_ours(benchmark::State& state) {
  auto* loop = new bench_dispatcher;
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  auto transport = kivo::make_shared<null_transport>(route);
  layer::transaction t(kivo::shared_ptr<layer::abstract_transport>(transport), nullptr, "Bench");
  int64_t delivered = 0;
  t.request_callback = [](unsigned long, kivo::auto_ptr<kivo::xml::tree>) {};
  t.request_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
  t.response_callback = [&](unsigned long, kivo::auto_ptr<kivo::xml::tree>) { ++delivered; };
  t.response_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
  t.outgoing_hook = [](kivo::xml::tree&) {};
  std::vector<std::string> texts;
  for (int i = 0; i < kTransactions; ++i) {
    auto r = parse(invite_text("x", i));
    r->attributes.set("transport", "tcp");
    r->attributes.set("host", "192.0.2.4");
    t.start_client_transaction(std::move(r));
    const kivo::xml::tree& sent = *transport->sent.back();
    texts.push_back(ringing_text(
        std::string(sent["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()), i));
  }
  for (auto _ : state) {
    for (int k = 0; k < kMessages; ++k) {
      const std::string& text = texts[(k * 7919) % kTransactions];
      msg::parser p(msg::framing::datagram);
      msg::received_queue q;
      p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
      t.response_received(std::move(q.pop()->tree));
      loop->run();
    }
  }
  if (delivered < int64_t(kMessages) * state.iterations()) state.SkipWithError("responses lost");
}

int osip_send(osip_transaction_t*, osip_message_t*, char*, int, int) { return 0; }
int64_t osip_delivered = 0;
void osip_on_1xx(int, osip_transaction_t*, osip_message_t*) { ++osip_delivered; }

void BM_osip(benchmark::State& state) {
  osip_t* osip = nullptr;
  osip_init(&osip);
  osip_set_cb_send_message(osip, osip_send);
  osip_set_message_callback(osip, OSIP_ICT_STATUS_1XX_RECEIVED, osip_on_1xx);
  std::vector<std::string> texts;
  for (int i = 0; i < kTransactions; ++i) {
    const std::string branch = "z9hG4bKosip" + std::to_string(i);
    const std::string invite = invite_text(branch, i);
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_parse(m, invite.data(), invite.size());
    osip_transaction_t* tr = nullptr;
    osip_transaction_init(&tr, ICT, osip, m);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(m));
    texts.push_back(ringing_text(branch, i));
  }
  osip_ict_execute(osip);
  osip_delivered = 0;
  for (auto _ : state) {
    for (int k = 0; k < kMessages; ++k) {
      const std::string& text = texts[(k * 7919) % kTransactions];
      osip_event_t* e = osip_parse(text.data(), text.size());
      if (osip_find_transaction_and_add_event(osip, e) != 0) osip_event_free(e);
      osip_ict_execute(osip);
    }
  }
  if (osip_delivered < int64_t(kMessages) * state.iterations()) state.SkipWithError("responses lost");
}

}  // namespace

BENCHMARK(BM_ours)->Name("response_matching/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_osip)->Name("response_matching/osip")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
