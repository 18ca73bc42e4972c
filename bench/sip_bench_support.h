#pragma once
// What the SIP benchmarks share: a dispatcher that runs posted messages
// when asked (delayed ones, the timers, are kept unrun) and a transport
// that keeps what it is given.
#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo_message.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transport.h"

namespace sip_bench {

namespace layer = kivo::network::sip::layer;

class bench_dispatcher final : public kivo::message::dispatcher {
 public:
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t, int32_t mode, const void* target, const void*) override {
    if (mode == kivo::mode_immediate)
      queue.push_back({static_cast<kivo::auto_ptr<kivo::message>&&>(m), target});
    else
      parked.push_back({static_cast<kivo::auto_ptr<kivo::message>&&>(m), target});
    return 1;
  }
  int32_t cancel_timer(uint32_t) override { return 0; }
  void cancel_all(const void* target) override {
    for (auto* q : {&queue, &parked})
      for (auto& e : *q)
        if (e.target == target) e.m.reset();
  }
  void cancel_key(const void*) override {}
  void cancel_target_key(const void*, const void*) override {}
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override { return {}; }
  void run() {
    while (!queue.empty()) {
      entry e = static_cast<entry&&>(queue.front());
      queue.pop_front();
      if (e.m) e.m->handle();
    }
  }
  struct entry {
    kivo::auto_ptr<kivo::message> m;
    const void* target;
  };
  std::deque<entry> queue, parked;
};

class null_transport final : public layer::abstract_transport {
 public:
  explicit null_transport(kivo::shared_ptr<kivo::message::dispatcher> r) : abstract_transport(settings{}, "Bench"), route(r) {}
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  void do_send(kivo::auto_ptr<kivo::xml::tree> m) override { sent.push_back(std::move(m)); }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<kivo::auto_ptr<kivo::xml::tree>> sent;
};

// Runs the timers that end finished transactions as if their time had come
// (left parked, the transaction layer's lists would grow with every call),
// then forgets what was sent.
inline void expire_timers(bench_dispatcher& loop, null_transport& transport) {
  for (int round = 0; round < 4 && !loop.parked.empty(); ++round) {
    std::deque<bench_dispatcher::entry> due;
    due.swap(loop.parked);
    for (auto& e : due) loop.queue.push_back(std::move(e));
    loop.run();
  }
  loop.parked.clear();
  transport.sent.clear();
}

// What the transport was given, written as text.
inline void write_sent(const null_transport& transport, kivo::string& wire) {
  for (auto& m : transport.sent) {
    layer::message::write_message(wire, *m, nullptr);
    benchmark::DoNotOptimize(wire.data());
  }
}

}  // namespace sip_bench
