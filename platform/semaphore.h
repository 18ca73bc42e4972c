#pragma once
// Stand-in for a counting semaphore object of the system.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class semaphore {
 public:
  explicit semaphore(int32_t initial = 0, int32_t maximum = 0x7fffffff);
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  // Adds count; false (and no change) when the maximum would be passed.
  // previous receives the count before the release.
  bool release(int32_t count = 1, int32_t* previous = nullptr);
  // Takes one; timeout_ms < 0 waits without limit (real time). False on timeout.
  bool wait(int64_t timeout_ms = -1);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int32_t count_;
  int32_t maximum_;
};

}  // namespace platform
