#pragma once
// The process's message loop.
//
// The loop is a message window of the thread that first acquires it; it has
// no wait of its own: the thread's pump (the GUI toolkit's event loop, or the
// built-in pump of platform/message_window.h) delivers its window messages,
// and each window message delivers at most one queued message, so loop
// messages interleave with the toolkit's events. Delayed and repeating
// messages run on pooled thread-pool timers; other threads post through the
// multi-thread context; background work runs on the thread pool.
//
// All operations except the multi-thread context's post belong to the thread
// that created the loop. The loop lives while any kivo::message_loop holder
// keeps it.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_location.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"

namespace kivo {

class message_loop {
 public:
  // Window messages of the loop window (all with lparam 0).
  static constexpr uint32_t wm_immediate = 0x7FFF;  // the immediate queue is not empty
  static constexpr uint32_t wm_timer = 0x7FFE;      // wparam = the id of the entry whose timer fired
  static constexpr uint32_t wm_posted = 0x7FFD;     // other threads have posted

  // Handling that takes this long or longer is reported as "Busy Code".
  static constexpr int64_t busy_threshold_us = 150000;

  // Acquires the loop (creating it on first use); releases it when destroyed.
  message_loop();
  ~message_loop();
  message_loop(const message_loop&) = delete;
  message_loop& operator=(const message_loop&) = delete;

  // Queues the message (taken out of m) and returns its id. Without a loop
  // the message stays in m, to be deleted by the caller, and 0 is returned.
  static uint32_t post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode, const void* target, const void* key);
  // Immediate post with a target and secondary key.
  static uint32_t post(auto_ptr<message> m, const void* target = nullptr, const void* key = nullptr);
  // Posts a callable; slow handling is reported at this header's location.
  static uint32_t post(callback<void()> f, const void* target = nullptr, const void* key = nullptr) {
    return post(make_fun_message(location(__FILE__, __LINE__), f), target, key);
  }

  static void cancel_all(const void* target);
  static int32_t cancel_timer(uint32_t id);
  static void cancel_key(const void* key);
  static void cancel_target_key(const void* target, const void* key);

  static shared_ptr<message::dispatcher::multi_thread_context> get_multi_thread_context();

  // Runs work on the thread pool, then delivers completion on the loop.
  static void post_work(auto_ptr<message> work, auto_ptr<message> completion);

  // True while a loop exists.
  static bool exists() noexcept;
  // The loop window (0 without a loop); tests watch its window messages.
  static uint64_t window() noexcept;
  // The thread that owns the loop (0 without a loop).
  static uint32_t owner_thread() noexcept;

  // The seam to the log: called on the loop thread after a slow handling.
  // unix_us: wall-clock time at which handling began; uptime_us: time since
  // process start at which it began; duration_us: time spent in handle().
  using busy_reporter = void (*)(const location& at, int64_t unix_us, int64_t uptime_us, int64_t duration_us);
  static void set_busy_reporter(busy_reporter r) noexcept;

  class Impl;
};

}  // namespace kivo
