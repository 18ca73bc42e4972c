#include "platform/semaphore.h"

#include <chrono>

namespace platform {

semaphore::semaphore(int32_t initial, int32_t maximum) : count_(initial), maximum_(maximum) {}

bool semaphore::release(int32_t count, int32_t* previous) {
  // Notified under the lock: a waiter that wakes may destroy the semaphore
  // at once (a hand-shake's last step), so nothing may touch it afterwards.
  std::lock_guard<std::mutex> g(mutex_);
  if (count <= 0 || count > maximum_ - count_) return false;
  if (previous) *previous = count_;
  count_ += count;
  if (count == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
  return true;
}

bool semaphore::wait(int64_t timeout_ms) {
  std::unique_lock<std::mutex> g(mutex_);
  auto ready = [this] { return count_ > 0; };
  if (timeout_ms < 0)
    cv_.wait(g, ready);
  else if (!cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), ready))
    return false;
  --count_;
  return true;
}

}  // namespace platform
