#pragma once
// Periodic callbacks for many components from one repeating 100 ms loop
// message per thread. Each run calls every due subscription once with the
// number of its periods that passed since the previous run, so a late run
// never calls a callback several times.
//
//   kivo::handle2 h = kivo::ticker::subscribe(KIVO_HERE, {this, &me::on_tick}, 1000);
//   ... dropping h ends the subscription.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_location.h"
#include "kivo_message.h"
#include "kivo_msg_loop.h"
#include "kivo_shared_ptr.h"

namespace kivo {

namespace hidden {
class shared_string_map;
}

class ticker {
 public:
  static constexpr uint32_t tick_ms = 100;

  // A subscription, kept alive by the handle subscribe() returns.
  class entry {
   public:
    entry(const location& at, callback<void(int)> cb, int32_t phase, int32_t period, ticker* owner);
    ~entry();
    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;

    location where;
    callback<void(int)> on_tick;  // receives the number of periods due
    int32_t phase;
    int32_t period;  // in ticks, at least 1

   private:
    ticker* owner_;  // a counted reference
  };

  // Subscribes on the calling thread's ticker (made on first use); the
  // callback runs on this thread about every period_ms.
  static handle2 subscribe(const location& at, callback<void(int)> cb, uint32_t period_ms);

  // The calling thread's ticker with one more reference, and its release.
  static ticker* acquire();
  static void release(ticker* t);

  // Ticks of a period (100 ms each, at least one).
  static int32_t period_in_ticks(uint32_t period_ms);
  // The number of ticks k with last < k <= current and (phase + k) % period == 0.
  static int32_t due_count(int32_t phase, int32_t period, uint32_t last, uint32_t current);

  int32_t subscription_slots() const { return subscriptions_.size(); }

 private:
  ticker();
  ~ticker();
  void tick();
  void compact();

  int32_t references_ = 1;
  hidden::shared_string_map* registry_ = nullptr;  // held as long as the ticker

  message_loop loop_;
  message::source source_;
  int64_t start_;
  array<weak_ptr<entry>> subscriptions_;
  uint32_t subscription_counter_ = 0;
  uint32_t last_tick_ = 0;
};

}  // namespace kivo
