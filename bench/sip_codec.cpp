// link: ref::osip2
// SIP messages to trees and back: a REGISTER 401 with WWW-Authenticate, an
// INVITE with 1.2 KB of SDP, a 200 with four Record-Route values, a NOTIFY
// with 4 KB of dialog-info and a MESSAGE, each parsed and written by our
// codec and by libosip2 in the same run; then a URI alone.
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"

namespace msg = kivo::network::sip::layer::message;

namespace {

std::string with_length(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sdp(size_t target) {
  std::string s =
      "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.101\r\ns=-\r\nc=IN IP4 192.0.2.101\r\nt=0 0\r\n"
      "m=audio 49172 RTP/AVP 0 8 9 18 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:9 G722/8000\r\na=rtpmap:18 G729/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"
      "a=sendrecv\r\n";
  int i = 0;
  while (s.size() < target)
    s += "a=candidate:" + std::to_string(i++) + " 1 UDP 2130706431 192.0.2." + std::to_string(i % 250) +
         " 49172 typ host\r\n";
  return s;
}

std::string dialog_info(size_t target) {
  std::string s =
      "<?xml version=\"1.0\"?>\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" "
      "state=\"full\" entity=\"sip:alice@example.com\">\n";
  int i = 0;
  while (s.size() < target)
    s += "  <dialog id=\"d" + std::to_string(i++) +
         "\" call-id=\"a84b4c76e66710\" local-tag=\"1928301774\" remote-tag=\"456\" direction=\"initiator\">\n"
         "    <state>confirmed</state>\n    <remote><identity>sip:bob@example.com</identity></remote>\n  </dialog>\n";
  return s + "</dialog-info>\n";
}

const char kVia[] = "Via: SIP/2.0/UDP 192.0.2.101:5060;branch=z9hG4bK776asdhds;rport;received=192.0.2.1\r\n";

std::vector<std::pair<std::string, std::string>> messages() {
  std::vector<std::pair<std::string, std::string>> m;
  m.emplace_back("register401",
                 with_length(std::string("SIP/2.0 401 Unauthorized\r\n") + kVia +
                                 "From: <sip:alice@example.com>;tag=a73kszlfl\r\n"
                                 "To: <sip:alice@example.com>;tag=1410948204\r\n"
                                 "Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.101\r\nCSeq: 1 REGISTER\r\n"
                                 "WWW-Authenticate: Digest realm=\"example.com\", "
                                 "nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", opaque=\"\", stale=FALSE, algorithm=MD5, qop=\"auth\"\r\n"
                                 "Server: registrar 1.0\r\n",
                             ""));
  m.emplace_back("invite_sdp",
                 with_length(std::string("INVITE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia +
                                 "Max-Forwards: 70\r\nTo: Bob <sip:bob@biloxi.example.com>\r\n"
                                 "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                                 "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\nCSeq: 314159 INVITE\r\n"
                                 "Contact: <sip:alice@192.0.2.101:5060;transport=udp>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"\r\n"
                                 "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
                                 "Supported: replaces, timer\r\nUser-Agent: softphone 1.0\r\n"
                                 "Content-Type: application/sdp\r\n",
                             sdp(1200)));
  std::string rr;
  for (int i = 0; i < 4; ++i) rr += "Record-Route: <sip:proxy" + std::to_string(i) + ".example.com;lr;ftag=1928301774>\r\n";
  m.emplace_back("ok_record_route",
                 with_length(std::string("SIP/2.0 200 OK\r\n") + kVia + rr +
                                 "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
                                 "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\r\n"
                                 "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\nCSeq: 314159 INVITE\r\n"
                                 "Contact: <sip:bob@192.0.2.4>\r\nContent-Type: application/sdp\r\n",
                             sdp(300)));
  m.emplace_back("notify_dialog",
                 with_length(std::string("NOTIFY sip:alice@192.0.2.101:5060 SIP/2.0\r\n") + kVia +
                                 "Max-Forwards: 70\r\nFrom: <sip:bob@example.com>;tag=ffd2\r\n"
                                 "To: <sip:alice@example.com>;tag=xfg9\r\nCall-ID: 2010@192.0.2.101\r\n"
                                 "CSeq: 17 NOTIFY\r\nEvent: dialog;id=1\r\nSubscription-State: active;expires=3599\r\n"
                                 "Contact: <sip:bob@192.0.2.4>\r\nContent-Type: application/dialog-info+xml\r\n",
                             dialog_info(4096)));
  m.emplace_back("message",
                 with_length(std::string("MESSAGE sip:bob@biloxi.example.com SIP/2.0\r\n") + kVia +
                                 "Max-Forwards: 70\r\nFrom: sip:alice@atlanta.example.com;tag=49583\r\n"
                                 "To: sip:bob@biloxi.example.com\r\nCall-ID: asd88asd77a@1.2.3.4\r\n"
                                 "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n",
                             "Watson, come here."));
  return m;
}

void init_osip() {
  static const bool done = parser_init() == 0;
  (void)done;
}

}  // namespace

int main(int argc, char** argv) {
  init_osip();
  static const auto corpus = messages();
  for (const auto& [label, text] : corpus) {
    const std::string* t = &text;
    benchmark::RegisterBenchmark(("parse_" + label + "/ours").c_str(), [t](benchmark::State& st) {
      const kivo::string_ref v(t->data(), int32_t(t->size()));
      for (auto _ : st) {
        msg::parser p(msg::framing::datagram);
        msg::received_queue q;
        p.feed(q, v);
        auto m = q.pop();
        benchmark::DoNotOptimize(m.get());
      }
      st.SetItemsProcessed(st.iterations());
    });
    benchmark::RegisterBenchmark(("parse_" + label + "/osip").c_str(), [t](benchmark::State& st) {
      for (auto _ : st) {
        osip_message_t* m = nullptr;
        osip_message_init(&m);
        osip_message_parse(m, t->data(), t->size());
        benchmark::DoNotOptimize(m);
        osip_message_free(m);
      }
      st.SetItemsProcessed(st.iterations());
    });
    benchmark::RegisterBenchmark(("write_" + label + "/ours").c_str(), [t](benchmark::State& st) {
      msg::parser p(msg::framing::datagram);
      msg::received_queue q;
      p.feed(q, kivo::string_ref(t->data(), int32_t(t->size())));
      auto m = q.pop();
      msg::writer_options o;
      kivo::string out;
      for (auto _ : st) {
        msg::write_message(out, *m->tree, &o);
        benchmark::DoNotOptimize(out.data());
      }
      st.SetItemsProcessed(st.iterations());
    });
    benchmark::RegisterBenchmark(("write_" + label + "/osip").c_str(), [t](benchmark::State& st) {
      osip_message_t* m = nullptr;
      osip_message_init(&m);
      osip_message_parse(m, t->data(), t->size());
      for (auto _ : st) {
        char* out = nullptr;
        size_t len = 0;
        // The reference caches the text of an unchanged message; mark it
        // changed so every iteration writes.
        osip_message_force_update(m);
        osip_message_to_str(m, &out, &len);
        benchmark::DoNotOptimize(out);
        osip_free(out);
      }
      osip_message_free(m);
      st.SetItemsProcessed(st.iterations());
    });
  }
  static const std::string uri = "sip:+1-212-555-1212:secret@gateway.example.com:5061;user=phone;transport=tls;lr?subject=hi";
  benchmark::RegisterBenchmark("parse_uri/ours", [](benchmark::State& st) {
    const kivo::string_ref v(uri.data(), int32_t(uri.size()));
    for (auto _ : st) {
      kivo::xml::tree t;
      msg::parse_uri(t, v);
      benchmark::DoNotOptimize(t.attributes.size());
    }
  });
  benchmark::RegisterBenchmark("parse_uri/osip", [](benchmark::State& st) {
    for (auto _ : st) {
      osip_uri_t* u = nullptr;
      osip_uri_init(&u);
      osip_uri_parse(u, uri.c_str());
      benchmark::DoNotOptimize(u);
      osip_uri_free(u);
    }
  });
  return bench::run_main(argc, argv);
}
