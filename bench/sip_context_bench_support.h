#pragma once
// What the benchmarks of the account context share: a context for
// alice@example.com over the null transport, the dialog handles it made,
// and a received message parsed as if from 192.0.2.20 over UDP.
#include <string>
#include <vector>

#include "Sip_Shared.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_bench_support.h"

namespace sip_bench {

inline kivo::auto_ptr<kivo::xml::tree> parse_received(const std::string& text) {
  layer::message::received_queue q;
  layer::message::parser p(layer::message::framing::datagram);
  p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<layer::message::received_message> m = q.pop();
  kivo::auto_ptr<kivo::xml::tree> t = std::move(m->tree);
  t->attributes.set("transport", "udp");
  t->attributes.set("host", "192.0.2.20");
  t->attributes.set("port", "5060");
  return t;
}

struct context {
  // `adjust` may change the settings before the context is built.
  explicit context(void (*adjust)(Sip::Settings&) = nullptr) {
    loop = new bench_dispatcher;
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    if (adjust) adjust(*s);
    kivo::shared_ptr<null_transport> t = kivo::make_shared<null_transport>(route);
    transport = t.get();
    shared = new Sip::Shared(nullptr, &registry, t, std::move(s), "Bench");
    shared->addReference();
  }
  context(const context&) = delete;
  context& operator=(const context&) = delete;
  ~context() {
    dialogs.clear();
    shared->releaseReference();
  }
  layer::peer_registry registry;
  bench_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  Sip::Shared* shared;
  null_transport* transport;  // owned by the context
  std::vector<kivo::auto_ptr<Sip::Dialog>> dialogs;
};

}  // namespace sip_bench
