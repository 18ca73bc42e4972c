#pragma once
// The account context that the SIP user-agent fuzz targets run: virtual
// time, a loop, a recording transport and a context for alice@example.com
// whose settings the target adjusts before the context is built. Kept in
// an anonymous namespace: every target of the one replay executable gets
// its own copy.
#include <string>

#include "Sip_Shared.h"
#include "sip_ua_support.h"

namespace {

class sip_ua_context {
 public:
  // `keep_sent`: the transport keeps what it is given, so that inputs can
  // answer it.
  template <class Adjust>
  sip_ua_context(bool keep_sent, Adjust adjust)
      : loop(new sip_channel_test::fake_dispatcher), route(loop) {
    loop->clock = &vt.time();
    transport = kivo::make_shared<sip_ua_fuzz::recording_transport>(route, keep_sent);
    kivo::auto_ptr<Sip::Settings> settings(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    adjust(*settings);
    shared = new Sip::Shared(nullptr, &registry,
                             kivo::shared_ptr<sip_ua_fuzz::layer::abstract_transport>(transport), std::move(settings),
                             "Fuzz");
    shared->addReference();
  }
  sip_ua_context(const sip_ua_context&) = delete;
  sip_ua_context& operator=(const sip_ua_context&) = delete;
  ~sip_ua_context() { shared->releaseReference(); }

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<sip_ua_fuzz::recording_transport> transport;
  sip_ua_fuzz::layer::peer_registry registry;
  Sip::Shared* shared = nullptr;
};

// Account "acc" whose requests go to the proxy 192.0.2.10 over UDP.
inline void via_proxy(Sip::Settings& s) {
  s.AccountId = "acc";
  kivo::xml::tree r(kivo::string_ref("Route"));
  r["Uri"].attributes.set("host", "192.0.2.10");
  r["Uri"].attributes.set("port", "5060");
  r["Uri"].attributes.set("transport", "udp");
  s.RouteSet.push_back(r);
}

// A request from the peer inside one of the context's dialogs: its first
// line, Via, From, To and Call-ID match the dialog; `rest` holds the other
// headers and the body.
inline std::string in_dialog_request(const Sip::Shared::DialogInfo& d, const char* method, int branch,
                                     const std::string& rest) {
  return std::string(method) + " sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKf" +
         std::to_string(branch) + "\r\nFrom: <sip:bob@example.org>;tag=" + std::string(d.remoteTag.view()) +
         "\r\nTo: <sip:alice@example.com>;tag=" + std::string(d.localTag.view()) +
         "\r\nCall-ID: " + std::string(d.callId.view()) + "\r\n" + rest;
}

// Feeds the 0x00-separated pieces of an input to the context. A piece
// whose first byte is below 0x80 answers the request the transport was
// given that the byte picks (its first line completed with that request's
// Via, Call-ID, CSeq and From); 0x80 to 0xBF: the rest is the header and
// body part of a NOTIFY inside the dialog the byte picks; from 0xC0 on: the
// rest is a whole request from a peer. After each piece the loop runs and
// `after(first byte)` is called.
template <class After>
void drive_pieces(sip_ua_context& c, const std::string& input, After after) {
  int branch = 0;
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    const std::string piece = input.substr(at, end - at);
    at = end + 1;
    if (piece.empty()) continue;
    const uint8_t pick = uint8_t(piece[0]);
    auto request = [&](kivo::auto_ptr<kivo::xml::tree> t) { c.transport->request_callback(std::move(t)); };
    if (pick < 0x80) {
      sip_ua_fuzz::for_each_response(piece, *c.transport, [&](const std::string& completed) {
        sip_ua_fuzz::deliver_messages(completed, "Response", "192.0.2.10", [&](kivo::auto_ptr<kivo::xml::tree> t) {
          c.transport->response_callback(std::move(t));
        });
      });
    } else if (pick < 0xC0) {
      if (!c.shared->dialogs.empty()) {
        auto d = c.shared->dialogs.begin();
        for (size_t n = (pick & 0x3F) % c.shared->dialogs.size(); n > 0; --n) ++d;
        sip_ua_fuzz::deliver_messages(in_dialog_request(*d->second, "NOTIFY", ++branch, piece.substr(1)), "Request",
                                      "192.0.2.10", request);
      }
    } else {
      sip_ua_fuzz::deliver_messages(piece.substr(1), "Request", "192.0.2.20", request);
    }
    c.loop->run();
    after(pick);
  }
}

}  // namespace
