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

}  // namespace sip_ua_fuzz
