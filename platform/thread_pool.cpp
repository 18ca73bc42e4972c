#include "platform/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "platform/clock.h"

namespace platform {

// --- work ----------------------------------------------------------------

struct pool_internals {
  static constexpr int thread_count = 4;

  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  std::deque<pool_work*> queue;
  bool started = false;
  std::atomic<int> fail_creations{0};

  static pool_internals& get() {
    static pool_internals* p = new pool_internals;  // threads live as long as the process
    return *p;
  }

  void start_locked() {
    if (started) return;
    started = true;
    for (int i = 0; i < thread_count; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> g(mutex);
    for (;;) {
      work_ready.wait(g, [this] { return !queue.empty(); });
      pool_work* w = queue.front();
      queue.pop_front();
      --w->pending_;
      ++w->running_;
      g.unlock();
      w->callback_(w->context_);
      g.lock();
      --w->running_;
      if (w->closed_ && w->pending_ == 0 && w->running_ == 0) delete w;
      work_done.notify_all();
    }
  }

  void cancel_locked(pool_work* w) {
    queue.erase(std::remove(queue.begin(), queue.end(), w), queue.end());
    w->pending_ = 0;
  }
};

pool_work* pool_work::create(pool_callback callback, void* context) {
  pool_internals& p = pool_internals::get();
  int n = p.fail_creations.load();
  while (n > 0)
    if (p.fail_creations.compare_exchange_weak(n, n - 1)) return nullptr;
  return new pool_work(callback, context);
}

void pool_work::fail_next_creations(int count) { pool_internals::get().fail_creations.store(count); }

void pool_work::submit() {
  pool_internals& p = pool_internals::get();
  {
    std::lock_guard<std::mutex> g(p.mutex);
    p.start_locked();
    ++pending_;
    p.queue.push_back(this);
  }
  p.work_ready.notify_one();
}

void pool_work::wait_callbacks(bool cancel_pending) {
  pool_internals& p = pool_internals::get();
  std::unique_lock<std::mutex> g(p.mutex);
  if (cancel_pending) p.cancel_locked(this);
  p.work_done.wait(g, [this] { return pending_ == 0 && running_ == 0; });
}

void pool_work::close() {
  pool_internals& p = pool_internals::get();
  std::lock_guard<std::mutex> g(p.mutex);
  closed_ = true;
  if (pending_ == 0 && running_ == 0) delete this;
}

// --- timers ----------------------------------------------------------------

struct timer_internals {
  using key = std::tuple<int64_t, uint64_t, pool_timer*>;

  std::mutex mutex;
  std::condition_variable changed;
  std::condition_variable callback_done;
  std::set<key> armed;
  uint64_t next_sequence = 1;
  bool started = false;

  static timer_internals& get() {
    static timer_internals* t = new timer_internals;
    return *t;
  }

  void start_locked() {
    if (started) return;
    started = true;
    // Under virtual time the clock's mover fires due timers itself, so a
    // test sees every callback of an advance before advance() returns.
    add_time_observer([this] {
      if (time_runs_by_itself()) {
        changed.notify_all();
        return;
      }
      std::unique_lock<std::mutex> g(mutex);
      fire_due(g);
    });
    std::thread([this] { run(); }).detach();
  }

  void disarm_locked(pool_timer* t) {
    if (!t->armed_) return;
    armed.erase(key{t->due_ns_, t->sequence_, t});
    t->armed_ = false;
  }

  // Runs every timer that is due now; the lock is dropped around callbacks.
  void fire_due(std::unique_lock<std::mutex>& g) {
    for (;;) {
      if (armed.empty()) return;
      auto first = *armed.begin();
      if (std::get<0>(first) > monotonic_ns()) return;
      pool_timer* t = std::get<2>(first);
      disarm_locked(t);
      ++t->running_;
      g.unlock();
      t->callback_(t->context_);
      g.lock();
      --t->running_;
      callback_done.notify_all();
    }
  }

  void run() {
    std::unique_lock<std::mutex> g(mutex);
    for (;;) {
      if (!time_runs_by_itself()) {
        changed.wait(g);
        continue;
      }
      fire_due(g);
      if (armed.empty()) {
        changed.wait(g);
        continue;
      }
      int64_t wait_ns = std::get<0>(*armed.begin()) - monotonic_ns();
      if (wait_ns > 0) changed.wait_for(g, std::chrono::nanoseconds(wait_ns));
    }
  }
};

pool_timer* pool_timer::create(pool_callback callback, void* context) {
  return new pool_timer(callback, context);
}

void pool_timer::set(int64_t due_ms) {
  timer_internals& t = timer_internals::get();
  {
    std::lock_guard<std::mutex> g(t.mutex);
    t.start_locked();
    t.disarm_locked(this);
    if (due_ms < 0) return;
    due_ns_ = monotonic_ns() + due_ms * 1000000;
    sequence_ = t.next_sequence++;
    armed_ = true;
    t.armed.insert(timer_internals::key{due_ns_, sequence_, this});
  }
  t.changed.notify_all();
}

void pool_timer::wait_callbacks(bool cancel_pending) {
  timer_internals& t = timer_internals::get();
  std::unique_lock<std::mutex> g(t.mutex);
  if (cancel_pending) t.disarm_locked(this);
  t.callback_done.wait(g, [this] { return running_ == 0; });
}

void pool_timer::close() {
  timer_internals& t = timer_internals::get();
  {
    std::unique_lock<std::mutex> g(t.mutex);
    t.disarm_locked(this);
    t.callback_done.wait(g, [this] { return running_ == 0; });
  }
  delete this;
}

bool pool_timer::armed() const {
  timer_internals& t = timer_internals::get();
  std::lock_guard<std::mutex> g(t.mutex);
  return armed_;
}

}  // namespace platform
