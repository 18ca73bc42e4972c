#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <shared_mutex>

namespace platform {
namespace {

int64_t read_system_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class system_time final : public time_source {
 public:
  int64_t realtime_ns() override { return read_system_clock(CLOCK_REALTIME); }
  int64_t monotonic_ns() override { return read_system_clock(CLOCK_MONOTONIC); }
};

// Never destroyed: timer threads read the clock until the process ends.
time_source& system_source() {
  static time_source* s = new system_time;
  return *s;
}
std::atomic<time_source*> g_time_source{nullptr};  // null: the system clocks

time_source& installed() {
  time_source* s = g_time_source.load();
  return s ? *s : system_source();
}
// Readings hold it shared, installation exclusively, so a source is never
// read after install_time_source() has replaced it (its owner may then
// destroy it while timer threads keep reading the clock).
std::shared_mutex& source_lock() {
  static std::shared_mutex* m = new std::shared_mutex;
  return *m;
}

struct observers {
  std::mutex mutex;
  int next_id = 1;
  std::vector<std::pair<int, time_observer>> list;
};

observers& the_observers() {
  static observers* o = new observers;  // never destroyed: timer threads may outlive statics
  return *o;
}

void notify_observers() {
  std::vector<time_observer> to_call;
  {
    observers& o = the_observers();
    std::lock_guard<std::mutex> g(o.mutex);
    for (auto& e : o.list) to_call.push_back(e.second);
  }
  for (auto& f : to_call) f();
}

}  // namespace

int add_time_observer(time_observer f) {
  observers& o = the_observers();
  std::lock_guard<std::mutex> g(o.mutex);
  int id = o.next_id++;
  o.list.emplace_back(id, std::move(f));
  return id;
}

void remove_time_observer(int id) {
  observers& o = the_observers();
  std::lock_guard<std::mutex> g(o.mutex);
  for (auto it = o.list.begin(); it != o.list.end(); ++it)
    if (it->first == id) {
      o.list.erase(it);
      return;
    }
}

void install_time_source(time_source* source) {
  {
    std::unique_lock<std::shared_mutex> g(source_lock());
    g_time_source.store(source);
  }
  notify_observers();
}
time_source& current_time_source() { return installed(); }

// Without an installed source the system clock is read directly: there is no
// source object whose lifetime the lock would have to guard, and a reading
// racing with an installation is one taken just before it.
int64_t realtime_ns() {
  if (!g_time_source.load(std::memory_order_acquire)) return read_system_clock(CLOCK_REALTIME);
  std::shared_lock<std::shared_mutex> g(source_lock());
  return installed().realtime_ns();
}
int64_t monotonic_ns() {
  if (!g_time_source.load(std::memory_order_acquire)) return read_system_clock(CLOCK_MONOTONIC);
  std::shared_lock<std::shared_mutex> g(source_lock());
  return installed().monotonic_ns();
}
bool time_runs_by_itself() {
  std::shared_lock<std::shared_mutex> g(source_lock());
  return installed().runs_by_itself();
}
int64_t monotonic_ms() { return monotonic_ns() / 1000000; }

int64_t system_time_as_filetime() {
  // Floor division keeps times before 1970 on the right tick.
  int64_t ns = realtime_ns();
  int64_t ticks = ns / 100;
  if (ns % 100 < 0) --ticks;
  return ticks + filetime_unix_epoch;
}

int64_t performance_counter() { return monotonic_ns(); }
int64_t performance_frequency() { return 1000000000LL; }

virtual_time::virtual_time(int64_t realtime_start_ns, int64_t monotonic_start_ns)
    : realtime_(realtime_start_ns), monotonic_(monotonic_start_ns) {}

int64_t virtual_time::realtime_ns() {
  std::lock_guard<std::mutex> g(mutex_);
  return realtime_;
}

int64_t virtual_time::monotonic_ns() {
  std::lock_guard<std::mutex> g(mutex_);
  return monotonic_;
}

void virtual_time::advance_ms(int64_t ms) { advance_ns(ms * 1000000LL); }

void virtual_time::advance_ns(int64_t ns) {
  std::vector<listener> to_call;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (ns > 0) {
      realtime_ += ns;
      monotonic_ += ns;
    }
    for (auto& l : listeners_) to_call.push_back(l.second);
  }
  for (auto& l : to_call) l();
  notify_observers();
}

void virtual_time::set_realtime_ns(int64_t ns) {
  std::lock_guard<std::mutex> g(mutex_);
  realtime_ = ns;
}

int virtual_time::add_listener(listener l) {
  std::lock_guard<std::mutex> g(mutex_);
  int id = next_id_++;
  listeners_.emplace_back(id, std::move(l));
  return id;
}

void virtual_time::remove_listener(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
    if (it->first == id) {
      listeners_.erase(it);
      return;
    }
}

scoped_virtual_time::scoped_virtual_time() { install_time_source(&time_); }
scoped_virtual_time::~scoped_virtual_time() { install_time_source(nullptr); }

}  // namespace platform
