// link: siplib ref::osip2_transactions OpenSSL::Crypto
// Dialogs of the account context against libosip2's dialogs.
// Routing: 10,000 open dialogs; 100,000 in-dialog requests from the peer
// and 100,000 responses to our in-dialog requests (10,000 of each parsed
// beforehand, taken in turn), each routed to its dialog's record. Ours: the dialog id from the message tree
// (requestDialogId / responseDialogId), the lookup in the context's dialog
// table and the hand-over to the record. Reference: the Call-ID (as osip
// writes it) looked up in a hash table of the dialogs, then
// osip_dialog_match_as_uas / osip_dialog_match_as_uac on what it holds
// (osip keeps no index of its own; a linear scan of 10,000 dialogs would
// only flatter us).
// Creation: 10,000 dialogs made from parsed INVITEs and released. Ours:
// createDialogFromRequest taking over a copy of each INVITE (copied outside
// the measured time) and the release of the handle; reference: osip_dialog_init_as_uas with the INVITE and its 200,
// and osip_dialog_free.
#include <sys/time.h>

#include <ctime>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osip2/osip_dialog.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Sip_Shared.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_context_bench_support.h"

namespace layer = kivo::network::sip::layer;
namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

constexpr int kDialogs = 10000;
constexpr int kMessages = 100000;
// Distinct parsed messages, each routed kMessages / kDistinct times: the
// messages of both libraries stay a working set of the size a busy account
// sees rather than a gigabyte of parse trees.
constexpr int kDistinct = 10000;

using sip_bench::context;
using sip_bench::parse_received;

osip_message_t* osip_parse(const std::string& text) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_parse(m, text.data(), text.size());
  return m;
}

std::string call_id(int d) { return "c" + std::to_string(d) + "-3f9a2@example.org"; }
std::string peer_tag(int d) { return "f" + std::to_string(d) + "a7"; }

// The peer's dialog-forming INVITE of dialog d, its request in the dialog
// (our tag in To) and the response to our request in the dialog.
std::string invite_text(int d) {
  return "INVITE sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKi" + std::to_string(d) +
         "\r\nMax-Forwards: 70\r\nFrom: \"Bob\" <sip:bob@example.org>;tag=" + peer_tag(d) +
         "\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + call_id(d) +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@192.0.2.20:5060>\r\nRecord-Route: <sip:p1.example.org;lr>\r\n"
         "Content-Length: 0\r\n\r\n";
}
std::string ok_text(int d, const std::string& local_tag) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKi" + std::to_string(d) +
         "\r\nFrom: \"Bob\" <sip:bob@example.org>;tag=" + peer_tag(d) + "\r\nTo: <sip:alice@example.com>;tag=" +
         local_tag + "\r\nCall-ID: " + call_id(d) +
         "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@192.0.2.1>\r\nRecord-Route: <sip:p1.example.org;lr>\r\n"
         "Content-Length: 0\r\n\r\n";
}
std::string request_text(int i, int d, const std::string& local_tag) {
  return "INFO sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKq" + std::to_string(i) +
         "\r\nMax-Forwards: 70\r\nFrom: \"Bob\" <sip:bob@example.org>;tag=" + peer_tag(d) +
         "\r\nTo: <sip:alice@example.com>;tag=" + local_tag + "\r\nCall-ID: " + call_id(d) + "\r\nCSeq: " +
         std::to_string(2 + i / kDialogs) + " INFO\r\nContent-Length: 0\r\n\r\n";
}
std::string response_text(int i, int d, const std::string& local_tag) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKr" + std::to_string(i) +
         "\r\nFrom: <sip:alice@example.com>;tag=" + local_tag + "\r\nTo: \"Bob\" <sip:bob@example.org>;tag=" +
         peer_tag(d) + "\r\nCall-ID: " + call_id(d) + "\r\nCSeq: " + std::to_string(2 + i / kDialogs) +
         " INFO\r\nContent-Length: 0\r\n\r\n";
}


// The same dialogs and messages for both sides: the INVITEs, our dialogs
// made from them (their local tags name the osip dialogs too), and the
// message texts.
struct workload {
  workload() {
    for (int d = 0; d < kDialogs; ++d) {
      invites.push_back(invite_text(d));
      ours.dialogs.push_back(ours.shared->createDialogFromRequest(parse_received(invites.back())));
      local_tags.emplace_back(ours.shared->dialogLocalTag(*ours.dialogs.back()).view());
    }
    for (int i = 0; i < kDistinct; ++i) {
      const int d = int((uint32_t(i) * 2654435761u) % kDialogs);  // spread over the table
      requests.push_back(request_text(i, d, local_tags[d]));
      responses.push_back(response_text(i, d, local_tags[d]));
    }
  }
  context ours;
  std::vector<std::string> invites, local_tags, requests, responses;
};

workload& shared_workload() {
  static workload w;
  return w;
}

void BM_route_ours(benchmark::State& state) {
  workload& w = shared_workload();
  std::vector<kivo::auto_ptr<tree>> requests, responses;
  for (const auto& t : w.requests) requests.push_back(parse_received(t));
  for (const auto& t : w.responses) responses.push_back(parse_received(t));
  auto& table = w.ours.shared->dialogs;
  int64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      auto q = table.find(Sip::Shared::requestDialogId(*requests[i % kDistinct]));
      if (q == table.end()) state.SkipWithError("request matched no dialog");
      found += q->second->dialog != nullptr;
      auto r = table.find(Sip::Shared::responseDialogId(*responses[i % kDistinct]));
      if (r == table.end()) state.SkipWithError("response matched no dialog");
      found += r->second->dialog != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * 2 * kMessages);
}

void BM_route_osip(benchmark::State& state) {
  workload& w = shared_workload();
  parser_init();
  std::unordered_map<std::string, std::vector<osip_dialog_t*>> by_call_id;
  std::vector<osip_dialog_t*> all;
  for (int d = 0; d < kDialogs; ++d) {
    osip_message_t* invite = osip_parse(w.invites[d]);
    osip_message_t* ok = osip_parse(ok_text(d, w.local_tags[d]));
    osip_dialog_t* dialog = nullptr;
    osip_dialog_init_as_uas(&dialog, invite, ok);
    by_call_id[dialog->call_id].push_back(dialog);
    all.push_back(dialog);
    osip_message_free(invite);
    osip_message_free(ok);
  }
  std::vector<osip_message_t*> requests, responses;
  for (const auto& t : w.requests) requests.push_back(osip_parse(t));
  for (const auto& t : w.responses) responses.push_back(osip_parse(t));
  auto route = [&](osip_message_t* m, bool request) -> osip_dialog_t* {
    char* id = nullptr;
    osip_call_id_to_str(m->call_id, &id);
    auto it = by_call_id.find(id);
    osip_free(id);
    if (it == by_call_id.end()) return nullptr;
    for (osip_dialog_t* d : it->second)
      if ((request ? osip_dialog_match_as_uas(d, m) : osip_dialog_match_as_uac(d, m)) == 0) return d;
    return nullptr;
  };
  int64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      osip_dialog_t* q = route(requests[i % kDistinct], true);
      if (!q) state.SkipWithError("request matched no dialog");
      found += q != nullptr;
      osip_dialog_t* r = route(responses[i % kDistinct], false);
      if (!r) state.SkipWithError("response matched no dialog");
      found += r != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * 2 * kMessages);
  for (osip_message_t* m : requests) osip_message_free(m);
  for (osip_message_t* m : responses) osip_message_free(m);
  for (osip_dialog_t* d : all) osip_dialog_free(d);
}

void BM_create_ours(benchmark::State& state) {
  workload& w = shared_workload();
  context c;
  std::vector<kivo::auto_ptr<tree>> invites;
  for (const auto& t : w.invites) invites.push_back(parse_received(t));
  c.dialogs.reserve(kDialogs);
  std::vector<kivo::auto_ptr<tree>> given(kDialogs);
  for (auto _ : state) {
    // The context takes the parsed request over; the copies it is given
    // are made outside the measured time (osip reads its messages in place).
    state.PauseTiming();
    for (int d = 0; d < kDialogs; ++d) given[d].reset(new tree(*invites[d]));
    state.ResumeTiming();
    for (int d = 0; d < kDialogs; ++d) {
      c.dialogs.push_back(c.shared->createDialogFromRequest(std::move(given[d])));
      if (!c.dialogs.back()) state.SkipWithError("no dialog");
    }
    c.dialogs.clear();
  }
  state.SetItemsProcessed(state.iterations() * kDialogs);
}

void BM_create_osip(benchmark::State& state) {
  workload& w = shared_workload();
  parser_init();
  std::vector<osip_message_t*> invites, oks;
  for (int d = 0; d < kDialogs; ++d) {
    invites.push_back(osip_parse(w.invites[d]));
    oks.push_back(osip_parse(ok_text(d, w.local_tags[d])));
  }
  std::vector<osip_dialog_t*> dialogs(kDialogs);
  for (auto _ : state) {
    for (int d = 0; d < kDialogs; ++d)
      if (osip_dialog_init_as_uas(&dialogs[d], invites[d], oks[d]) != 0) state.SkipWithError("no dialog");
    for (osip_dialog_t* d : dialogs) osip_dialog_free(d);
  }
  state.SetItemsProcessed(state.iterations() * kDialogs);
  for (osip_message_t* m : invites) osip_message_free(m);
  for (osip_message_t* m : oks) osip_message_free(m);
}

}  // namespace

BENCHMARK(BM_route_ours)->Name("route_in_dialog/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_route_osip)->Name("route_in_dialog/osip")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_ours)->Name("create_dialogs/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_create_osip)->Name("create_dialogs/osip")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
