#pragma once
// What the account-context fuzz targets share: a transport that writes
// what it is given (and keeps it when asked), and the parsing of one input
// piece into the messages it holds.
#include <string>
#include <vector>

#include "kivo/tests/s07/sip_channel_support.h"

namespace sip_ua_fuzz {

namespace layer = kivo::network::sip::layer;

class recording_transport final : public layer::abstract_transport {
 public:
  recording_transport(kivo::shared_ptr<kivo::message::dispatcher> r, bool keep)
      : layer::abstract_transport(settings{}, "Fuzz"), route(r), keep_(keep) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<kivo::xml::tree> m) override {
    kivo::string wire;
    layer::message::write_message(wire, *m, nullptr);
    if (keep_) sent.push_back(std::move(m));
  }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<kivo::auto_ptr<kivo::xml::tree>> sent;

 private:
  bool keep_;
};

// The messages of one datagram whose root has the given name, with the
// next-hop attributes of a peer on 192.0.2.x.
template <class Deliver>
void deliver_messages(const std::string& text, kivo::string_ref root, const char* host, Deliver deliver) {
  layer::message::received_queue queue;
  layer::message::parser parser(layer::message::framing::datagram);
  parser.feed(queue, kivo::string_ref(text.data(), int32_t(text.size())));
  while (kivo::auto_ptr<layer::message::received_message> m = queue.pop()) {
    if (!m->tree || m->tree->name != root) continue;
    m->tree->attributes.set("transport", "udp");
    m->tree->attributes.set("host", host);
    m->tree->attributes.set("port", "5060");
    deliver(std::move(m->tree));
  }
}

// The header line of a request as the writer gives it ("" when absent).
inline std::string header_text(const kivo::xml::tree& request, const char* name) {
  kivo::xml::tree only(kivo::string_ref("Response"));
  only.attributes.set("code", "100");
  only.attributes.set("phrase", "x");
  only.attributes.set("version", "SIP/2.0");
  if (const kivo::xml::tree* h = request["Headers"].find(name)) only["Headers"].add(*h);
  kivo::string wire;
  layer::message::write_message(wire, only, nullptr);
  std::string t(wire.view());
  const size_t a = t.find("\r\n") + 2;
  return t.substr(a, t.find("\r\n", a) + 2 - a);
}

// Each 0x00-separated piece of the input whose first byte picks a request
// the transport was given: the rest, its first line completed with that
// request's Via branch, Call-ID, CSeq and From, goes to `deliver` as text.
template <class Deliver>
void for_each_response(const std::string& input, const recording_transport& transport, Deliver deliver) {
  size_t at = 0;
  while (at <= input.size() && !transport.sent.empty()) {
    size_t end = input.find('\0', at);
    if (end == std::string::npos) end = input.size();
    std::string text = input.substr(at, end - at);
    at = end + 1;
    if (text.empty()) continue;
    const kivo::xml::tree& request = *transport.sent[uint8_t(text[0]) % transport.sent.size()];
    text.erase(0, 1);
    const size_t line = text.find("\r\n");
    if (line == std::string::npos) continue;
    deliver(text.substr(0, line + 2) + "Via: SIP/2.0/UDP 192.0.2.1;branch=" +
            std::string(request["Headers"]["Via-List"]["Via"]["Params"].attributes["branch"].value.view()) + "\r\n" +
            header_text(request, "Call-ID") + header_text(request, "CSeq") + header_text(request, "From") +
            text.substr(line + 2));
  }
}

}  // namespace sip_ua_fuzz
