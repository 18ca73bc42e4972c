// link: siplib ref::osip2_transactions OpenSSL::Crypto
// The account context's server side and request building against libosip2.
// Dispatch: 100,000 in-dialog INFO requests, parsed beforehand, matched
// among 1,000 dialogs, answered 200 and written as text. Ours: the
// context's dispatch into the dialog's queue, the read, the response
// builder and the message writer; reference: osip_dialog_match_as_uas over
// the dialogs, a response built with osip's setters and osip_message_to_str.
// Building: a MESSAGE request with fresh Call-ID and tag written as text.
#include <openssl/rand.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osip2/osip_dialog.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "osip_bench_support.h"
#include "sip_context_bench_support.h"

namespace layer = kivo::network::sip::layer;
namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

constexpr int kDialogs = 1000;
constexpr int kRequests = 100000;

using sip_bench::context;
using sip_bench::parse_received;

std::string request_text(const char* method, int i, const std::string& to_tag, int cseq) {
  return std::string(method) + " sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK" +
         std::to_string(i) + "x" + std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=f" +
         std::to_string(i % kDialogs) + "\r\nTo: <sip:alice@example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
         "\r\nCall-ID: c" + std::to_string(i % kDialogs) + "@example.org\r\nCSeq: " + std::to_string(cseq) + " " +
         method + "\r\nContact: <sip:bob@192.0.2.20>\r\nContent-Length: 0\r\n\r\n";
}


void BM_dispatch_ours(benchmark::State& state) {
  context c;
  auto handler = c.shared->registerDialogRequestHandler(
      "INVITE", [&c](kivo::auto_ptr<Sip::Dialog> d, uint32_t, kivo::auto_ptr<tree>) { c.dialogs.push_back(std::move(d)); });
  for (int i = 0; i < kDialogs; ++i) c.shared->requestHandler(uint32_t(i + 1), parse_received(request_text("INVITE", i, "", 1)));
  c.loop->run();
  std::vector<kivo::auto_ptr<tree>> requests;
  for (int i = 0; i < kRequests; ++i) {
    const std::string tag(c.shared->dialogLocalTag(*c.dialogs[i % kDialogs]).view());
    requests.push_back(parse_received(request_text("INFO", i, tag, 2)));
  }
  kivo::string wire;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      c.shared->requestHandler(uint32_t(10000 + i), kivo::auto_ptr<tree>(new tree(*requests[i])));
      Sip::Dialog& d = *c.dialogs[i % kDialogs];
      Sip::Shared::ServerRequest r = d.readServerRequest();
      kivo::auto_ptr<tree> response = c.shared->createServerResponse("200", "OK", *r.request);
      Sip::Shared::setDialogResponseHeaders(*c.shared->findDialog(d), *response);
      msg::write_message(wire, *response, nullptr);
      benchmark::DoNotOptimize(wire.data());
    }
  }
}

void BM_dispatch_osip(benchmark::State& state) {
  parser_init();
  std::vector<osip_dialog_t*> dialogs;
  for (int i = 0; i < kDialogs; ++i) {
    osip_message_t* invite = nullptr;
    osip_message_init(&invite);
    const std::string text = request_text("INVITE", i, "", 1);
    osip_message_parse(invite, text.data(), text.size());
    osip_message_t* ok = nullptr;
    osip_message_init(&ok);
    const std::string r = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK\r\nFrom: "
                          "<sip:bob@example.org>;tag=f" + std::to_string(i) + "\r\nTo: <sip:alice@example.com>;tag=t" +
                          std::to_string(i) + "\r\nCall-ID: c" + std::to_string(i) +
                          "@example.org\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@192.0.2.1>\r\nContent-Length: 0\r\n\r\n";
    osip_message_parse(ok, r.data(), r.size());
    osip_dialog_t* d = nullptr;
    osip_dialog_init_as_uas(&d, invite, ok);
    dialogs.push_back(d);
    osip_message_free(invite);
    osip_message_free(ok);
  }
  std::vector<osip_message_t*> requests;
  for (int i = 0; i < kRequests; ++i) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    const std::string text = request_text("INFO", i, "t" + std::to_string(i % kDialogs), 2);
    osip_message_parse(m, text.data(), text.size());
    requests.push_back(m);
  }
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      osip_message_t* req = nullptr;
      osip_message_clone(requests[i], &req);
      osip_dialog_t* found = nullptr;
      for (osip_dialog_t* d : dialogs)
        if (osip_dialog_match_as_uas(d, req) == 0) {
          found = d;
          break;
        }
      if (!found) state.SkipWithError("no dialog");
      osip_message_t* resp = osip_bench::response_to(req, 200, "OK");
      osip_message_set_contact(resp, "<sip:alice@192.0.2.1>");
      osip_message_set_allow(resp, "ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER");
      osip_message_set_supported(resp, "replaces, path");
      char* out = nullptr;
      size_t len = 0;
      osip_message_to_str(resp, &out, &len);
      benchmark::DoNotOptimize(out);
      osip_free(out);
      osip_message_free(resp);
      osip_message_free(req);
    }
  }
  for (osip_message_t* m : requests) osip_message_free(m);
  for (osip_dialog_t* d : dialogs) osip_dialog_free(d);
}

void BM_message_ours(benchmark::State& state) {
  context c;
  Sip::Address to;
  to.user = kivo::stable_string(kivo::string_ref("bob"));
  to.host = kivo::stable_string(kivo::string_ref("example.org"));
  uint32_t cseq = 1;
  const Sip::Shared::CSeqSource source = [&cseq] { return cseq++; };
  kivo::string wire;
  for (auto _ : state) {
    kivo::auto_ptr<tree> m = c.shared->newRequest("MESSAGE");
    m->attributes.set("uri", "sip:bob@example.org");
    tree& h = (*m)["Headers"];
    to.writeNameAddr(h["To"], "sip");
    h["Call-ID"].data = kivo::stable_string(kivo::string_ref(c.shared->newCallId()));
    c.shared->fillClientRequestHeaders(c.shared->getCurrentRouteSet(), *m, source);
    h["Content-Type"].attributes.set("type", "text/plain");
    (*m)["Body"].data = kivo::stable_string(kivo::string_ref("Hello, Bob."));
    msg::write_message(wire, *m, nullptr);
    benchmark::DoNotOptimize(wire.data());
  }
}

std::string random_hex(int bytes) {
  unsigned char b[32];
  RAND_bytes(b, bytes);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

void BM_message_osip(benchmark::State& state) {
  parser_init();
  int cseq = 1;
  for (auto _ : state) {
    osip_message_t* m = nullptr;
    osip_message_init(&m);
    osip_message_set_method(m, osip_strdup("MESSAGE"));
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    osip_uri_parse(uri, "sip:bob@example.org");
    osip_message_set_uri(m, uri);
    osip_message_set_max_forwards(m, "70");
    osip_message_set_from(m, ("<sip:alice@example.com>;tag=" + random_hex(16)).c_str());
    osip_message_set_via(m, "SIP/2.0/UDP 0.0.0.0");
    osip_message_set_to(m, "<sip:bob@example.org>");
    osip_message_set_call_id(m, random_hex(20).c_str());
    osip_message_set_cseq(m, (std::to_string(cseq++) + " MESSAGE").c_str());
    osip_message_set_allow(m, "ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER");
    osip_message_set_supported(m, "replaces, path");
    osip_message_set_content_type(m, "text/plain");
    osip_message_set_body(m, "Hello, Bob.", 11);
    char* out = nullptr;
    size_t len = 0;
    osip_message_to_str(m, &out, &len);
    benchmark::DoNotOptimize(out);
    osip_free(out);
    osip_message_free(m);
  }
}

}  // namespace

BENCHMARK(BM_dispatch_ours)->Name("in_dialog_dispatch/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dispatch_osip)->Name("in_dialog_dispatch/osip")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_message_ours)->Name("build_message/ours");
BENCHMARK(BM_message_osip)->Name("build_message/osip");

SOFTPHONE_BENCH_MAIN()
