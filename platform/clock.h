#pragma once
// Stand-in for the system clock, calendar clock and performance counter.
//
// Every clock reading of the program goes through the installed time
// source. The default reads CLOCK_REALTIME / CLOCK_MONOTONIC; tests install
// a virtual_time and move it forward in milliseconds, so timeouts, tickers
// and timers run in virtual time.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class time_source {
 public:
  virtual ~time_source() = default;
  // Nanoseconds since 1970-01-01 UTC.
  virtual int64_t realtime_ns() = 0;
  // Nanoseconds of a counter that never goes back; origin unspecified.
  virtual int64_t monotonic_ns() = 0;
  // False for a source that moves only when told (virtual time): waiting
  // services then sleep until a time observer wakes them instead of for a
  // span of real time.
  virtual bool runs_by_itself() const { return true; }
};

// Installs a source for the whole process (nullptr: the system clocks).
// The source must outlive its installation.
void install_time_source(time_source* source);
time_source& current_time_source();

// Process-wide observers, called after any virtual_time moves and after a
// source is installed, on the thread that did it. Timer services use them to
// fire what became due before advance() returns.
using time_observer = std::function<void()>;
int add_time_observer(time_observer o);
void remove_time_observer(int id);

// Readings through the installed source. They are safe against a concurrent
// install_time_source(): once it returns, the old source is no longer read.
int64_t realtime_ns();
int64_t monotonic_ns();
int64_t monotonic_ms();
// False while a source that moves only when told (virtual time) is installed.
bool time_runs_by_itself();
// 100-ns ticks since 1601-01-01 UTC (the file-time scale).
int64_t system_time_as_filetime();
// The performance counter and its frequency in counts per second.
int64_t performance_counter();
int64_t performance_frequency();

// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t filetime_unix_epoch = 116444736000000000LL;

// A clock that only moves when told. Listeners and then the time observers
// run on the thread that calls advance(), after the new time is visible, so
// timer services can fire what became due.
class virtual_time : public time_source {
 public:
  explicit virtual_time(int64_t realtime_start_ns = 1700000000LL * 1000000000LL, int64_t monotonic_start_ns = 1000000000LL);
  int64_t realtime_ns() override;
  int64_t monotonic_ns() override;
  bool runs_by_itself() const override { return false; }

  void advance_ms(int64_t ms);
  void advance_ns(int64_t ns);
  // Moves the wall clock only (as a user or NTP would); the monotonic clock stays.
  void set_realtime_ns(int64_t ns);

  using listener = std::function<void()>;
  int add_listener(listener l);
  void remove_listener(int id);

 private:
  std::mutex mutex_;
  int64_t realtime_;
  int64_t monotonic_;
  int next_id_ = 1;
  std::vector<std::pair<int, listener>> listeners_;
};

// Installs a virtual_time for the lifetime of this object (tests).
class scoped_virtual_time {
 public:
  scoped_virtual_time();
  ~scoped_virtual_time();
  virtual_time& time() { return time_; }
  scoped_virtual_time(const scoped_virtual_time&) = delete;
  scoped_virtual_time& operator=(const scoped_virtual_time&) = delete;

 private:
  virtual_time time_;
};

}  // namespace platform
