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

struct wait_object {
  int efd = -1;   // the signal
  int epfd = -1;  // efd plus the sockets selected on this handle
  uint64_t serial = 0;
  std::atomic<int> selected{0};
  // The waiter (thread) that last registered this handle, with its epoch.
  std::atomic<uint64_t> waiter{0};
};

namespace {

constexpr uint64_t k_efd_mark = ~uint64_t(0);
constexpr uint64_t k_clock_mark = 0;

std::atomic<uint64_t> g_next_serial{1};
std::atomic<uint32_t> g_next_waiter{1};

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
  std::unordered_map<uint64_t, int> registered;  // serial -> the handle's epoll fd

  waiter() {
    id = g_next_waiter.fetch_add(1);
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    clock_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k_clock_mark;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, clock_fd, &ev);
    clock_wakers& w = wakers();
    std::lock_guard<std::mutex> g(w.mutex);
    w.fds.push_back(clock_fd);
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
    ::close(clock_fd);
    ::close(epfd);
  }
  uint64_t tag() const { return (uint64_t(id) << 32) | epoch; }

  bool ensure_registered(wait_object* h) {
    if (h->waiter.load(std::memory_order_relaxed) == tag()) return true;
    if (registered.find(h->serial) == registered.end()) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = h->serial;
      if (::epoll_ctl(epfd, EPOLL_CTL_ADD, h->epfd, &ev) != 0 && errno != EEXIST) return false;
      registered[h->serial] = h->epfd;
    }
    h->waiter.store(tag(), std::memory_order_relaxed);
    return true;
  }
  // A handle that is ready but no longer waited on here: drop it, or it
  // would keep the wait busy.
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

bool try_take(wait_object* h) {
  bool signalled = true;  // without sockets: look at the signal itself
  bool recorded = h->selected.load(std::memory_order_acquire) > 0 && socket_events::hidden::harvest(h, signalled);
  uint64_t v;
  bool took = signalled && ::read(h->efd, &v, sizeof v) == ssize_t(sizeof v);
  return recorded || took;
}

// Gives an eventfd its own epoll set (where sockets selected on the event
// join it); takes the descriptor, closing it on failure.
event_handle wrap_eventfd(int efd) {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    set_last_error_from_errno();
    ::close(efd);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = k_efd_mark;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev);
  auto* h = new wait_object;
  h->efd = efd;
  h->epfd = epfd;
  h->serial = g_next_serial.fetch_add(1);
  return h;
}

}  // namespace

event_handle create_auto_event() {
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  return wrap_eventfd(efd);
}

bool set_event(event_handle e) {
  if (!e) {
    set_last_error(win_error::invalid_handle);
    return false;
  }
  uint64_t one = 1;
  return ::write(e->efd, &one, sizeof one) == ssize_t(sizeof one);
}

event_handle duplicate_event(event_handle e) {
  if (!e) {
    set_last_error(win_error::invalid_handle);
    return nullptr;
  }
  int efd = ::dup(e->efd);
  if (efd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  return wrap_eventfd(efd);
}

void close_event(event_handle e) {
  if (!e) return;
  socket_events::hidden::forget_event(e);
  ::close(e->epfd);
  ::close(e->efd);
  delete e;
}

uint32_t wait_for_any(const event_handle* handles, int count, int64_t timeout_ms) {
  if (count < 1 || count > maximum_wait_objects) {
    set_last_error(win_error::invalid_parameter);
    return wait_failed;
  }
  waiter& w = this_waiter();
  for (int i = 0; i < count; ++i)
    if (!handles[i] || !w.ensure_registered(handles[i])) {
      set_last_error(win_error::invalid_handle);
      return wait_failed;
    }
  const int64_t start = timeout_ms < 0 ? 0 : monotonic_ms();
  epoll_event events[maximum_wait_objects + 8];
  bool ready[maximum_wait_objects];
  for (;;) {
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
    std::fill(ready, ready + count, false);
    for (int k = 0; k < n; ++k) {
      uint64_t tag = events[k].data.u64;
      if (tag == k_clock_mark) {
        uint64_t v;
        (void)!::read(w.clock_fd, &v, sizeof v);
        continue;
      }
      bool found = false;
      for (int i = 0; i < count; ++i)
        if (handles[i]->serial == tag) {
          ready[i] = true;
          found = true;
        }
      if (!found) w.drop(tag);
    }
    for (int i = 0; i < count; ++i)
      if (ready[i] && try_take(handles[i])) {
        ++w.waits;
        return wait_object_0 + uint32_t(i);
      }
    if (remaining == 0) {
      ++w.waits;
      return wait_timeout;
    }
  }
}

uint64_t thread_wait_count() { return this_waiter().waits; }

namespace hidden {
int event_epoll_fd(event_handle e) { return e ? e->epfd : -1; }
int event_fd(event_handle e) { return e ? e->efd : -1; }
void add_selected(event_handle e, int delta) { e->selected.fetch_add(delta, std::memory_order_release); }
}  // namespace hidden

}  // namespace platform
