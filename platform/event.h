#pragma once
// Stand-in for an event object of the system: manual or automatic reset.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class event {
 public:
  // manual_reset: stays set until reset(); otherwise one waiter takes it.
  event(bool manual_reset, bool initially_set);
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void set();
  void reset();
  // timeout_ms < 0 waits without limit (real time). False on timeout.
  bool wait(int64_t timeout_ms = -1);
  bool is_set();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
};

}  // namespace platform
