#include "platform/message_window.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/thread.h"

namespace platform {
namespace {

struct queued {
  window_handle window;
  uint32_t message;
  uintptr_t wparam;
  intptr_t lparam;
};

// One per thread that owns windows or pumps. Shared with the windows and the
// registry so that a post racing with the thread's exit stays safe.
struct thread_queue {
  std::mutex mutex;
  std::deque<queued> items;
  bool quit = false;
  int fd = -1;
  uint32_t thread = 0;

  thread_queue() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), thread(thread_id()) {}
  ~thread_queue() {
    if (fd >= 0) close(fd);
  }

  // The eventfd is made readable when something is queued and the signal is
  // not already up; it is taken down only when a pump finds nothing left
  // (before it waits, or at the end of a pass), so a burst costs no system
  // call per message. The write itself happens after the mutex is left, so
  // a woken pump does not run straight into the poster's lock; a write that
  // lands after the pump took the signal down leaves the fd readable with
  // nothing queued, which the next clearing reads away. A foreign loop
  // watching the fd may therefore see a spurious wake-up with an empty queue.
  bool signaled = false;
  // Caller holds the mutex; true when the caller must write_signal() once it
  // has left it.
  bool raise_signal() {
    if (signaled) return false;
    signaled = true;
    return true;
  }
  void write_signal() {
    uint64_t one = 1;
    ssize_t r;
    do r = write(fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
  }
  // Caller holds the mutex.
  void clear_signal_if_idle() {
    if (!items.empty() || quit) return;
    signaled = false;
    drain_fd();
  }

  // While the owner pumps, its own posts need no wake-up: the pump looks at
  // the queue again before it waits or returns. Only the owner touches it.
  int pumping = 0;

  void push(const queued& q) {
    bool own_pump = thread_id() == thread && pumping > 0;  // pumping is the owner's alone
    bool wake;
    {
      std::lock_guard<std::mutex> g(mutex);
      items.push_back(q);
      wake = !own_pump && raise_signal();
    }
    if (wake) write_signal();
  }

  // Takes the head; false when empty.
  bool pop(queued& out) {
    std::lock_guard<std::mutex> g(mutex);
    if (items.empty()) return false;
    out = items.front();
    items.pop_front();
    return true;
  }

  bool take_quit() {
    std::lock_guard<std::mutex> g(mutex);
    if (!quit) return false;
    quit = false;
    clear_signal_if_idle();
    return true;
  }

  void request_quit() {
    bool wake;
    {
      std::lock_guard<std::mutex> g(mutex);
      quit = true;
      wake = raise_signal();
    }
    if (wake) write_signal();
  }

  // End of a pump pass: the signal is up exactly when work is left.
  void settle_signal() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!items.empty() || quit)
        wake = raise_signal();
      else
        clear_signal_if_idle();
    }
    if (wake) write_signal();
  }

  int size() {
    std::lock_guard<std::mutex> g(mutex);
    return int(items.size());
  }

  // Blocks until the eventfd is readable or the real-time limit passes
  // (negative = no limit). The fd is emptied outside the mutex, so a poster
  // never waits behind that system call; the queue is looked at again
  // afterwards, since the read may have taken a poster's signal.
  void wait(int64_t timeout_ms) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!items.empty() || quit) return;
      signaled = false;
    }
    drain_fd();
    {
      std::lock_guard<std::mutex> g(mutex);
      if (!items.empty() || quit) {
        // Whatever signal came may be gone with the read: the next
        // settle_signal() raises it again if the pump leaves work behind.
        signaled = false;
        return;
      }
    }
    pollfd p{fd, POLLIN, 0};
    int t = timeout_ms < 0 ? -1 : int(timeout_ms > 0x7fffffff ? 0x7fffffff : timeout_ms);
    while (poll(&p, 1, t) < 0 && errno == EINTR) {
    }
  }

  void drain_fd() {
    uint64_t v;
    ssize_t r;
    do r = read(fd, &v, sizeof v);
    while (r < 0 && errno == EINTR);
  }
};

struct window_record {
  window_procedure procedure;
  void* user_data;
  std::shared_ptr<thread_queue> queue;
};

struct registry {
  std::shared_mutex mutex;
  // Changes whenever a window is made or destroyed (under the exclusive
  // lock): a thread's remembered look-up stays valid while it is unchanged.
  std::atomic<uint64_t> generation{0};
  window_handle next = 1;
  std::unordered_map<window_handle, window_record> windows;
  std::unordered_map<uint32_t, std::weak_ptr<thread_queue>> threads;
};

registry& the_registry() {
  static registry* r = new registry;  // outlives every thread that may post
  return *r;
}

struct thread_slot {
  std::shared_ptr<thread_queue> queue;
  ~thread_slot() {
    if (!queue) return;
    registry& r = the_registry();
    std::unique_lock<std::shared_mutex> g(r.mutex);
    auto it = r.threads.find(queue->thread);
    if (it != r.threads.end() && it->second.lock() == queue) r.threads.erase(it);
  }
};

thread_local thread_slot t_slot;

thread_queue& my_queue() {
  if (!t_slot.queue) {
    auto q = std::make_shared<thread_queue>();
    registry& r = the_registry();
    std::unique_lock<std::shared_mutex> g(r.mutex);
    r.threads[q->thread] = q;
    t_slot.queue = std::move(q);
  }
  return *t_slot.queue;
}

// The owner thread's last look-up of one of its own windows. Only the owner
// destroys a window, so while the generation is unchanged the window exists,
// its procedure is the same and its queue is this thread's own.
struct own_window_cache {
  uint64_t generation = ~uint64_t(0);
  window_handle window = 0;
  window_procedure procedure = nullptr;
};
thread_local own_window_cache t_own;

bool cached_own_window(window_handle window, window_procedure* procedure) {
  const own_window_cache& c = t_own;
  if (c.window != window || c.generation != the_registry().generation.load(std::memory_order_acquire)) return false;
  if (procedure) *procedure = c.procedure;
  return true;
}

void deliver(const queued& q) {
  window_procedure proc = nullptr;
  if (cached_own_window(q.window, &proc)) {
    proc(q.window, q.message, q.wparam, q.lparam);
    return;
  }
  {
    registry& r = the_registry();
    std::shared_lock<std::shared_mutex> g(r.mutex);
    auto it = r.windows.find(q.window);
    if (it == r.windows.end()) return;  // destroyed while the message waited
    proc = it->second.procedure;
    t_own = {r.generation.load(std::memory_order_relaxed), q.window, proc};
  }
  proc(q.window, q.message, q.wparam, q.lparam);
}

using clock = std::chrono::steady_clock;

struct pumping_scope {
  thread_queue& q;
  explicit pumping_scope(thread_queue& queue) : q(queue) { ++q.pumping; }
  ~pumping_scope() {
    if (--q.pumping == 0) q.settle_signal();
  }
};

int64_t ms_left(clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
  return left < 0 ? 0 : left;
}

}  // namespace

window_handle create_message_window(window_procedure procedure, void* user_data) {
  thread_queue& q = my_queue();
  registry& r = the_registry();
  std::unique_lock<std::shared_mutex> g(r.mutex);
  window_handle h = r.next++;
  r.windows.emplace(h, window_record{procedure, user_data, t_slot.queue});
  r.generation.fetch_add(1, std::memory_order_release);
  (void)q;
  return h;
}

bool destroy_message_window(window_handle window) {
  registry& r = the_registry();
  std::unique_lock<std::shared_mutex> g(r.mutex);
  r.generation.fetch_add(1, std::memory_order_release);
  return r.windows.erase(window) != 0;
}

bool post_window_message(window_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  // A thread posting to its own window (the loop's chain of wake-ups) needs
  // no registry look-up: its queue is its own.
  if (cached_own_window(window, nullptr)) {
    t_slot.queue->push(queued{window, message, wparam, lparam});
    return true;
  }
  // The shared lock keeps the window's queue alive while the message goes
  // in; the queue's own mutex is the innermost lock.
  registry& r = the_registry();
  std::shared_lock<std::shared_mutex> g(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;
  it->second.queue->push(queued{window, message, wparam, lparam});
  return true;
}

void* window_user_data(window_handle window) {
  registry& r = the_registry();
  std::shared_lock<std::shared_mutex> g(r.mutex);
  auto it = r.windows.find(window);
  return it == r.windows.end() ? nullptr : it->second.user_data;
}

bool set_window_user_data(window_handle window, void* user_data) {
  registry& r = the_registry();
  std::unique_lock<std::shared_mutex> g(r.mutex);
  auto it = r.windows.find(window);
  if (it == r.windows.end()) return false;
  it->second.user_data = user_data;
  return true;
}

uint32_t window_thread_id(window_handle window) {
  registry& r = the_registry();
  std::shared_lock<std::shared_mutex> g(r.mutex);
  auto it = r.windows.find(window);
  return it == r.windows.end() ? 0 : it->second.queue->thread;
}

int pump_pending() {
  thread_queue& q = my_queue();
  pumping_scope scope(q);
  int budget = q.size();
  int done = 0;
  queued m;
  while (done < budget && q.pop(m)) {
    ++done;
    deliver(m);
  }
  return done;
}

void pump_run() {
  thread_queue& q = my_queue();
  pumping_scope scope(q);
  for (;;) {
    queued m;
    while (q.pop(m)) deliver(m);
    if (q.take_quit()) return;
    q.wait(-1);
  }
}

int pump_run_for(int64_t ms) {
  thread_queue& q = my_queue();
  pumping_scope scope(q);
  auto end = clock::now() + std::chrono::milliseconds(ms);
  int done = 0;
  for (;;) {
    queued m;
    while (q.pop(m)) {
      ++done;
      deliver(m);
      if (clock::now() >= end) return done;
    }
    int64_t left = ms_left(end);
    if (left <= 0) return done;
    q.wait(left);
  }
}

bool pump_run_until(const std::function<bool()>& done, int64_t timeout_ms) {
  thread_queue& q = my_queue();
  pumping_scope scope(q);
  auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    queued m;
    if (q.pop(m)) {
      deliver(m);
      // The limit holds even while messages keep coming (a periodic timer
      // and a slow check would otherwise never let it be reached).
      if (clock::now() >= end) return done();
      continue;
    }
    int64_t left = ms_left(end);
    if (left <= 0) return done();
    q.wait(left);
  }
}

void quit_pump(uint32_t thread) {
  std::shared_ptr<thread_queue> target;
  {
    registry& r = the_registry();
    std::shared_lock<std::shared_mutex> g(r.mutex);
    auto it = r.threads.find(thread);
    if (it != r.threads.end()) target = it->second.lock();
  }
  if (target) target->request_quit();
}

int pending_window_messages() { return my_queue().size(); }

int message_queue_fd() { return my_queue().fd; }

}  // namespace platform
