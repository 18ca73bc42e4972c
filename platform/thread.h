#pragma once
// Stand-in for the C run time's thread start and the current thread id.
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), cached per thread.
uint32_t thread_id();

// A started thread. Destroying a thread object that was not joined detaches
// it (as closing a thread handle leaves the thread running).
class thread {
 public:
  using entry = void (*)(void* argument);

  thread() = default;
  ~thread();
  thread(thread&& other) noexcept;
  thread& operator=(thread&& other) noexcept;
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  // Starts entry(argument) on a new thread; false (and nothing started) when
  // the system refuses. Any thread held before is detached first.
  bool start(entry e, void* argument);
  // Waits for the thread to end; no effect on an empty object.
  void join();
  // Lets the thread run on unowned.
  void detach();
  bool started() const { return started_; }

  // Tests: the next start() calls fail (count of failures to inject).
  static void fail_next_starts(int count);

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

}  // namespace platform
