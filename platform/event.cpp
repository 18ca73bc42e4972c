#include "platform/event.h"

#include <chrono>

namespace platform {

event::event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}

void event::set() {
  // Notified under the lock: a woken waiter may destroy the event at once.
  std::lock_guard<std::mutex> g(mutex_);
  set_ = true;
  if (manual_)
    cv_.notify_all();
  else
    cv_.notify_one();
}

void event::reset() {
  std::lock_guard<std::mutex> g(mutex_);
  set_ = false;
}

bool event::wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> g(mutex_);
  auto ready = [this] { return set_; };
  if (timeout_ms < 0)
    cv_.wait(g, ready);
  else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready))
    return false;
  if (!manual_) set_ = false;
  return true;
}

bool event::is_set() {
  std::lock_guard<std::mutex> g(mutex_);
  return set_;
}

}  // namespace platform
