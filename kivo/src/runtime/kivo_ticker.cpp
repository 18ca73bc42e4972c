#include "kivo_ticker.h"

#include "kivo_thread_instance_registry.h"
#include "platform/clock.h"

namespace kivo {

namespace {
const char registry_key[] = "kivo::ticker";
}

ticker::entry::entry(const location& at, callback<void(int)> cb, int32_t phase_, int32_t period_, ticker* owner)
    : where(at), on_tick(std::move(cb)), phase(phase_), period(period_), owner_(owner) {}

ticker::entry::~entry() {
  on_tick.reset();
  ticker::release(owner_);
}

ticker* ticker::acquire() {
  hidden::shared_string_map* registry = hidden::shared_string_map::create();
  if (auto* t = static_cast<ticker*>(registry->find(registry_key))) {
    ++t->references_;
    // Every ticker reference holds a registry reference; this one is ours.
    return t;
  }
  auto* t = new ticker;
  t->registry_ = registry;
  registry->set(registry_key, t);
  return t;
}

void ticker::release(ticker* t) {
  hidden::shared_string_map* registry = t->registry_;
  if (--t->references_ == 0) {
    registry->set(registry_key, nullptr);
    delete t;
  }
  hidden::shared_string_map::release(registry);
}

ticker::ticker() : start_(platform::performance_counter()) {
  source_.post_repeating(make_fun_message(KIVO_HERE, callback<void()>(this, &ticker::tick)), tick_ms);
}

ticker::~ticker() {
  compact();
  subscriptions_.clear();
  source_.cancel_all();
}

int32_t ticker::period_in_ticks(uint32_t period_ms) {
  if (period_ms < 2) return 1;
  return int32_t((uint64_t(period_ms) + 99) / 100);
}

int32_t ticker::due_count(int32_t phase, int32_t period, uint32_t last, uint32_t current) {
  // Ticks k with k % period == r, where r = -phase mod period.
  uint32_t p = uint32_t(period);
  uint32_t r = (p - uint32_t(phase) % p) % p;
  auto upto = [p, r](uint32_t n) -> int64_t { return n >= r ? int64_t((n - r) / p) + 1 : 0; };
  return int32_t(upto(current) - upto(last));
}

handle2 ticker::subscribe(const location& at, callback<void(int)> cb, uint32_t period_ms) {
  ticker* t = acquire();
  int32_t period = period_in_ticks(period_ms);
  int32_t phase = int32_t(t->subscription_counter_ % uint32_t(period));
  ++t->subscription_counter_;
  shared_ptr<entry> e;
  try {
    e = make_shared<entry>(at, std::move(cb), phase, period, t);
  } catch (...) {
    release(t);
    throw;
  }
  t->subscriptions_.push_back(weak_ptr<entry>(e));
  return handle2(std::move(e));
}

void ticker::tick() {
  ticker* self = acquire();  // subscriptions dropped in callbacks cannot end the ticker under us
  int64_t counts = platform::performance_counter() - start_;
  int64_t freq = platform::performance_frequency();
  int64_t elapsed_ms = counts / freq * 1000 + (counts % freq) * 1000 / freq;
  uint32_t current = uint32_t(elapsed_ms / tick_ms);
  if (current != last_tick_) {
    bool dead = false;
    // Subscriptions made during the run take part from the next one.
    int32_t n = subscriptions_.size();
    // A callback that runs a nested pump may let a nested run compact the
    // table under this one: the bound is checked against the table again.
    for (int32_t i = 0; i < n && i < subscriptions_.size(); ++i) {
      shared_ptr<entry> e = subscriptions_[i].lock();
      if (!e) {
        dead = true;
        continue;
      }
      int32_t due = due_count(e->phase, e->period, last_tick_, current);
      if (due > 0) e->on_tick(due);
    }
    if (dead) compact();
    last_tick_ = current;
  }
  release(self);
}

void ticker::compact() {
  int32_t write = 0;
  for (int32_t read = 0; read < subscriptions_.size(); ++read) {
    if (subscriptions_[read].expired()) continue;
    if (write != read) subscriptions_[write] = std::move(subscriptions_[read]);
    ++write;
  }
  subscriptions_.resize(write);
}

}  // namespace kivo
