#pragma once
// Stand-in for the system thread pool: work objects and one-shot timers.
//
// Work: every submit() causes exactly one run of the callback on a pool
// thread. Timers: set() arms a one-shot timer with a due time relative to the
// installed time source (platform/clock.h); the callback runs once when it is
// due. Under virtual time, due timers fire on the thread that advances the
// clock, before advance returns; under the system clocks a timer thread fires
// them.
//
// wait_callbacks(true) cancels what has not started and waits for what runs:
// after it returns no callback of that object runs until it is submitted or
// armed again. Never call it from the object's own callback.
#include <cstdint>

namespace platform {

using pool_callback = void (*)(void* context);

class pool_work {
 public:
  // Null when the pool refuses (see fail_next_creations).
  static pool_work* create(pool_callback callback, void* context);

  void submit();
  void wait_callbacks(bool cancel_pending);
  // Releases the object; pending runs still happen, and the object is freed
  // after the last one.
  void close();

  // Tests: the next create() calls return null.
  static void fail_next_creations(int count);

 private:
  pool_work(pool_callback callback, void* context) : callback_(callback), context_(context) {}
  ~pool_work() = default;
  friend struct pool_internals;
  pool_callback callback_;
  void* context_;
  int pending_ = 0;
  int running_ = 0;
  bool closed_ = false;
};

class pool_timer {
 public:
  static pool_timer* create(pool_callback callback, void* context);

  // Arms (or re-arms) the timer to fire once after due_ms milliseconds of
  // the time source (0 = as soon as possible). A negative value disarms it.
  void set(int64_t due_ms);
  void wait_callbacks(bool cancel_pending);
  // Disarms, waits for a running callback, frees.
  void close();

  bool armed() const;

 private:
  pool_timer(pool_callback callback, void* context) : callback_(callback), context_(context) {}
  ~pool_timer() = default;
  friend struct timer_internals;
  pool_callback callback_;
  void* context_;
  int64_t due_ns_ = 0;
  bool armed_ = false;
  int running_ = 0;
  uint64_t sequence_ = 0;  // order among timers due at the same time
};

}  // namespace platform
