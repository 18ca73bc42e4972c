#include "platform/event_wait.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_events.h"
#include "platform/system_error.h"

namespace platform {

struct wait_set {
  int epfd = -1;
  uint64_t serial = 0;
  std::atomic<int> refs{1};
  // The waiter (thread) that last registered this set, with its epoch.
  std::atomic<uint64_t> waiter{0};
};

namespace {

// The state an event shares with its duplicates.
struct signal_state {
  int efd = -1;  // wakes the set's waiters (edge-triggered); the flag is the signal
  std::atomic<bool> on{false};
  std::atomic<int> refs{1};
  wait_set* set = nullptr;
  uint64_t serial = 0;
};

}  // namespace

struct wait_object {
  signal_state* sig = nullptr;
  // Sockets selected on this handle have readiness to take.
  std::atomic<bool> pending{false};
};

namespace {

constexpr uint64_t k_clock_mark = 0;

std::atomic<uint64_t> g_next_serial{1};
std::atomic<uint32_t> g_next_waiter{1};

void release_set(wait_set* s) {
  if (s->refs.fetch_sub(1) != 1) return;
  ::close(s->epfd);
  delete s;
}

// Every waiting thread's clock descriptor: advancing virtual time (or
// installing a source) writes to all of them, so a timed wait re-reads the
// clock instead of sleeping on real time.
struct clock_wakers {
  std::mutex mutex;
  std::vector<int> fds;
  bool observing = false;
};
clock_wakers& wakers() {
  static clock_wakers* w = new clock_wakers;  // waiters may outlive statics
  return *w;
}

void wake_all_waiters() {
  clock_wakers& w = wakers();
  std::lock_guard<std::mutex> g(w.mutex);
  uint64_t one = 1;
  for (int fd : w.fds) (void)!::write(fd, &one, sizeof one);
}

struct waiter {
  int epfd = -1;
  int clock_fd = -1;
  uint32_t id = 0;
  uint32_t epoch = 1;
  uint64_t waits = 0;
  std::unordered_map<uint64_t, int> registered;  // set serial -> the set's epoll fd

  waiter() {
    id = g_next_waiter.fetch_add(1);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    clock_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epfd >= 0 && clock_fd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = k_clock_mark;
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, clock_fd, &ev);
    }
    clock_wakers& w = wakers();
    std::lock_guard<std::mutex> g(w.mutex);
    if (clock_fd >= 0) w.fds.push_back(clock_fd);
    if (!w.observing) {
      w.observing = true;
      add_time_observer([] { wake_all_waiters(); });
    }
  }
  ~waiter() {
    {
      clock_wakers& w = wakers();
      std::lock_guard<std::mutex> g(w.mutex);
      w.fds.erase(std::remove(w.fds.begin(), w.fds.end(), clock_fd), w.fds.end());
    }
    if (clock_fd >= 0) ::close(clock_fd);
    if (epfd >= 0) ::close(epfd);
  }
  bool usable() const { return epfd >= 0 && clock_fd >= 0; }
  uint64_t tag() const { return (uint64_t(id) << 32) | epoch; }

  bool ensure_registered(wait_set* s) {
    if (s->waiter.load(std::memory_order_relaxed) == tag()) return true;
    if (registered.find(s->serial) == registered.end()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = s->serial;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, s->epfd, &ev) != 0 && errno != EEXIST) return false;
      registered[s->serial] = s->epfd;
    }
    s->waiter.store(tag(), std::memory_order_relaxed);
    return true;
  }
  // A set that is ready but no longer waited on here: drop it, or it would
  // keep the wait busy.
  void drop(uint64_t serial) {
    auto it = registered.find(serial);
    if (it == registered.end()) return;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, it->second, nullptr);
    registered.erase(it);
    ++epoch;  // every fast-path tag is stale now
  }
};

waiter& this_waiter() {
  thread_local waiter w;
  return w;
}

void drain(int efd) {
  uint64_t v;
  (void)!::read(efd, &v, sizeof v);
}

bool try_take(wait_object* h) {
  bool recorded = h->pending.load(std::memory_order_acquire) && h->pending.exchange(false) &&
                  socket_events::hidden::take_pending(h);
  bool signalled = h->sig->on.load(std::memory_order_acquire) && h->sig->on.exchange(false, std::memory_order_acq_rel);
  return recorded || signalled;
}

// Hands what the set's epoll reports on: a socket's readiness is kept for
// the event it is selected on. An event's own wake-up needs nothing: its
// flag tells, and its eventfd is edge-triggered, so the counter is never
// read.
void harvest(wait_set* s) {
  epoll_event ready[64];
  for (;;) {
    int n = ::epoll_wait(s->epfd, ready, 64, 0);
    if (n <= 0) return;
    for (int k = 0; k < n; ++k) {
      uint64_t tag = ready[k].data.u64;
      if (tag & hidden::socket_tag_bit)
        socket_events::hidden::harvest_socket(int(uint32_t(tag)), s->epfd, ready[k].events);
    }
    if (n < 64) return;
  }
}

}  // namespace

wait_set_handle create_wait_set() {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  auto* s = new wait_set;
  s->epfd = epfd;
  s->serial = g_next_serial.fetch_add(1);
  return s;
}

void close_wait_set(wait_set_handle s) {
  if (s) release_set(s);
}

event_handle create_auto_event(wait_set_handle set) {
  wait_set* own = nullptr;
  if (!set) {
    own = create_wait_set();
    if (!own) return nullptr;
    set = own;
  } else {
    set->refs.fetch_add(1);
  }
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    set_last_error_from_errno();
    release_set(set);
    return nullptr;
  }
  auto* sig = new signal_state;
  sig->efd = efd;
  sig->set = set;
  sig->serial = g_next_serial.fetch_add(1);
  // Edge-triggered: each signal wakes the waiters once; a signal nobody is
  // waiting for stays in the flag without keeping the set ready.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = sig->serial;
  if (::epoll_ctl(set->epfd, EPOLL_CTL_ADD, efd, &ev) != 0) {
    set_last_error_from_errno();
    ::close(efd);
    delete sig;
    release_set(set);
    return nullptr;
  }
  auto* h = new wait_object;
  h->sig = sig;
  return h;
}

bool set_event(event_handle e) {
  if (!e) {
    set_last_error(win_error::invalid_handle);
    return false;
  }
  e->sig->on.store(true, std::memory_order_release);
  uint64_t one = 1;
  return ::write(e->sig->efd, &one, sizeof one) == ssize_t(sizeof one);
}

event_handle duplicate_event(event_handle e) {
  if (!e) {
    set_last_error(win_error::invalid_handle);
    return nullptr;
  }
  e->sig->refs.fetch_add(1);
  auto* h = new wait_object;
  h->sig = e->sig;
  return h;
}

void close_event(event_handle e) {
  if (!e) return;
  socket_events::hidden::forget_event(e);
  signal_state* sig = e->sig;
  delete e;
  if (sig->refs.fetch_sub(1) != 1) return;
  ::epoll_ctl(sig->set->epfd, EPOLL_CTL_DEL, sig->efd, nullptr);
  ::close(sig->efd);
  release_set(sig->set);
  delete sig;
}

uint32_t wait_for_any(const event_handle* handles, int count, int64_t timeout_ms) {
  if (count < 1 || count > maximum_wait_objects) {
    set_last_error(win_error::invalid_parameter);
    return wait_failed;
  }
  waiter& w = this_waiter();
  if (!w.usable()) {
    set_last_error(win_error::not_enough_memory);
    return wait_failed;
  }
  for (int i = 0; i < count; ++i)
    if (!handles[i] || !w.ensure_registered(handles[i]->sig->set)) {
      set_last_error(win_error::invalid_handle);
      return wait_failed;
    }
  const int64_t start = timeout_ms < 0 ? 0 : monotonic_ms();
  epoll_event events[maximum_wait_objects + 8];
  // Set once the time is up and the sets have been looked at one last time:
  // what that look found is taken, then the wait ends. Readiness that turns
  // into no event (a socket's input its owner has not taken yet) cannot hold
  // the wait past its time.
  bool last_look = false;
  for (;;) {
    for (int i = 0; i < count; ++i)
      if (try_take(handles[i])) {
        ++w.waits;
        return wait_object_0 + uint32_t(i);
      }
    if (last_look) {
      ++w.waits;
      return wait_timeout;
    }
    int64_t remaining = -1;
    if (timeout_ms >= 0) remaining = std::max<int64_t>(0, timeout_ms - (monotonic_ms() - start));
    int t;
    if (remaining < 0)
      t = -1;
    else if (remaining == 0)
      t = 0;
    else if (time_runs_by_itself())
      t = int(std::min<int64_t>(remaining, 0x7FFFFFFF));
    else
      t = -1;  // virtual time: the clock descriptor wakes us when it moves
    int n = ::epoll_wait(w.epfd, events, int(sizeof events / sizeof events[0]), t);
    if (n < 0 && errno != EINTR) {
      set_last_error_from_errno();
      return wait_failed;
    }
    for (int k = 0; k < n; ++k) {
      uint64_t tag = events[k].data.u64;
      if (tag == k_clock_mark) {
        drain(w.clock_fd);
        continue;
      }
      wait_set* s = nullptr;
      for (int i = 0; i < count && !s; ++i)
        if (handles[i]->sig->set->serial == tag) s = handles[i]->sig->set;
      if (s)
        harvest(s);
      else
        w.drop(tag);
    }
    last_look = remaining == 0;
  }
}

uint64_t thread_wait_count() { return this_waiter().waits; }

namespace hidden {
int event_epoll_fd(event_handle e) { return e ? e->sig->set->epfd : -1; }
void reset_event(event_handle e) {
  if (e) e->sig->on.store(false, std::memory_order_release);
}
void note_pending(event_handle e) {
  e->pending.store(true, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(e->sig->efd, &one, sizeof one);
}
}  // namespace hidden

}  // namespace platform
