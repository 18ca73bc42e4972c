#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> g_fail_starts{0};

bool take_injected_failure() {
  int n = g_fail_starts.load();
  while (n > 0)
    if (g_fail_starts.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

struct start_block {
  thread::entry e;
  void* argument;
};

void* trampoline(void* p) {
  start_block b = *static_cast<start_block*>(p);
  delete static_cast<start_block*>(p);
  b.e(b.argument);
  return nullptr;
}

}  // namespace

uint32_t thread_id() {
  thread_local uint32_t id = uint32_t(syscall(SYS_gettid));
  return id;
}

thread::~thread() { detach(); }

thread::thread(thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

thread& thread::operator=(thread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

bool thread::start(entry e, void* argument) {
  detach();
  if (take_injected_failure()) return false;
  auto* b = new start_block{e, argument};
  pthread_t t;
  if (pthread_create(&t, nullptr, trampoline, b) != 0) {
    delete b;
    return false;
  }
  handle_ = static_cast<unsigned long>(t);
  started_ = true;
  return true;
}

void thread::join() {
  if (!started_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

void thread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

void thread::fail_next_starts(int count) { g_fail_starts.store(count); }

}  // namespace platform
