// fuzz-label: s11
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// link: siplib
// Arbitrary responses and in-dialog NOTIFYs into a presence subscription
// and a publication. Each 0x00-separated piece: a first byte below 0x80
// picks a request the transport was given and the rest answers it (its
// first line completed with that request's Via, Call-ID, CSeq and From);
// from 0x80 on, the rest is the header and body part of a NOTIFY inside the
// subscription's dialog (when there is one). Virtual time then runs on.
#include <cstdint>
#include <string>

#include "Sip_Publication.h"
#include "Sip_Subscription.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "sip_ua_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 15) return 0;
  sip_ua_context c(true, [](Sip::Settings& s) {
    s.AccountId = "acc";
    kivo::xml::tree r(kivo::string_ref("Route"));
    r["Uri"].attributes.set("host", "192.0.2.10");
    r["Uri"].attributes.set("port", "5060");
    r["Uri"].attributes.set("transport", "udp");
    s.RouteSet.push_back(r);
  });
  {
    auto p = kivo::auto_ptr<Sip::Subscription::Parameters>(new Sip::Subscription::Parameters);
    p->target.user = kivo::stable_string("bob");
    p->target.host = kivo::stable_string("example.org");
    p->to = p->target;
    p->event = "presence";
    Sip::Subscription subscription(*c.shared, std::move(p),
                                   Sip::Subscription::TextNotifyCallback([](kivo::string, kivo::string) {}));
    auto q = kivo::auto_ptr<Sip::Publication::Parameters>(new Sip::Publication::Parameters);
    q->address.user = kivo::stable_string("alice");
    q->address.host = kivo::stable_string("example.com");
    q->event = "presence";
    q->cseq = (data[0] & 1) ? "7" : "x";
    Sip::Publication publication(*c.shared, std::move(q));
    publication.publish("application/pidf+xml", "<presence/>");
    c.loop->run();
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    int branch = 0;
    size_t at = 0;
    while (at <= input.size()) {
      size_t end = input.find('\0', at);
      if (end == std::string::npos) end = input.size();
      const std::string piece = input.substr(at, end - at);
      at = end + 1;
      if (piece.empty()) continue;
      if (uint8_t(piece[0]) < 0x80) {
        sip_ua_fuzz::for_each_response(piece, *c.transport, [&](const std::string& completed) {
          sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
            c.transport->response_callback(std::move(t));
          });
        });
      } else if (!c.shared->dialogs.empty()) {
        const Sip::Shared::DialogInfo& d = *c.shared->dialogs.begin()->second;
        const std::string text = "NOTIFY sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKf" +
                                 std::to_string(++branch) + "\r\nFrom: <sip:bob@example.org>;tag=" +
                                 std::string(d.remoteTag.view()) + "\r\nTo: <sip:alice@example.com>;tag=" +
                                 std::string(d.localTag.view()) + "\r\nCall-ID: " + std::string(d.callId.view()) +
                                 "\r\n" + piece.substr(1);
        sip_ua_fuzz::deliver_messages(text, "Request", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
          c.transport->request_callback(std::move(t));
        });
      }
      c.loop->run();
      if (data[0] & 2) publication.publish("application/pidf+xml", "<changed/>");
      if (data[0] & 4) subscription.subscribe();
      c.loop->run();
    }
    c.loop->run_for(100000);
    if (data[0] & 8) publication.unpublish();
    c.loop->run();
  }
  c.loop->run();
  return 0;
}
