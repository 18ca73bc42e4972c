#include "platform/socket_events.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/system_error.h"

namespace platform::socket_events {

namespace {

struct record {
  event_handle event = nullptr;
  int32_t mask = 0;
  int32_t enabled = 0;
  int32_t recorded = 0;
  int32_t codes[fd_max_events] = {};
  uint32_t interest = 0;
  // Readiness seen by a wait but not yet turned into events: the socket is
  // out of the set until the wait takes its event.
  uint32_t pending = 0;
  bool in_set = false;  // added to the epoll of the event's wait set
  bool stream = false;
  bool listening = false;
  bool connecting = false;
  bool connect_done = false;
  bool close_done = false;
};

struct registry {
  std::mutex mutex;
  std::unordered_map<int, record> sockets;
  std::unordered_map<event_handle, std::vector<int>> pending;  // event -> sockets with readiness
};
registry& the_registry() {
  static registry* r = new registry;  // worker threads may outlive statics
  return *r;
}

int32_t socket_error_code(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return int32_t(winsock_error_from_errno(err));
}

record& find_or_make(registry& r, int fd) {
  auto it = r.sockets.find(fd);
  if (it != r.sockets.end()) return it->second;
  record& rec = r.sockets[fd];
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) rec.stream = type == SOCK_STREAM;
  int acc = 0;
  len = sizeof acc;
  if (rec.stream && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0) rec.listening = acc != 0;
  return rec;
}

uint32_t interest_of(const record& rec) {
  int32_t on = rec.mask & rec.enabled;
  uint32_t ev = 0;
  // Input readiness is FD_ACCEPT on a listening socket and FD_READ on any
  // other: the other bit, enabled but never recorded, must not keep the
  // socket in the set once its own event is recorded, or a connection or
  // datagram the owner has not taken yet would be reported to every wait.
  if (on & (rec.listening ? fd_accept : fd_read)) ev |= EPOLLIN;
  if ((on & fd_write) || ((on & fd_connect) && rec.connecting)) ev |= EPOLLOUT;
  if ((on & fd_close) && rec.stream && !rec.listening) ev |= EPOLLRDHUP;
  return ev;
}

void leave_set(int fd, record& rec) {
  if (rec.in_set && rec.event) ::epoll_ctl(platform::hidden::event_epoll_fd(rec.event), EPOLL_CTL_DEL, fd, nullptr);
  rec.in_set = false;
}

// Brings the epoll interest in line with what may be recorded now.
void update_set(int fd, record& rec) {
  if (!rec.event || rec.mask == 0) {
    leave_set(fd, rec);
    return;
  }
  if (rec.pending) return;  // back in when its readiness has been taken
  uint32_t want = interest_of(rec);
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = platform::hidden::socket_tag(fd);
  int epfd = platform::hidden::event_epoll_fd(rec.event);
  if (!rec.in_set) {
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
      rec.in_set = true;
      rec.interest = want;
    }
  } else if (want != rec.interest) {
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    rec.interest = want;
  }
}

}  // namespace

int event_select(int socket, event_handle event, int32_t mask) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  if (r.sockets.find(socket) == r.sockets.end()) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      set_last_error(winsock_error_from_errno(ENOTSOCK), ENOTSOCK);
      return -1;
    }
  }
  record& rec = find_or_make(r, socket);
  if (rec.event != event) {
    leave_set(socket, rec);
    rec.event = event;
  }
  rec.mask = event ? mask : 0;
  rec.recorded = 0;
  rec.pending = 0;
  rec.enabled = fd_read | fd_write | fd_oob | fd_accept;
  if (rec.connecting && !rec.connect_done) rec.enabled |= fd_connect;
  if (!rec.close_done) rec.enabled |= fd_close;
  // The set is level-triggered: joining it, or changing the interest,
  // re-evaluates readiness, so what is ready now is recorded on the next
  // harvest.
  update_set(socket, rec);
  return 0;
}

int enum_network_events(int socket, event_handle event, network_events& out) {
  out = network_events();
  {
    registry& r = the_registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.sockets.find(socket);
    if (it != r.sockets.end()) {
      record& rec = it->second;
      out.events = rec.recorded;
      for (int i = 0; i < fd_max_events; ++i)
        if (rec.recorded & (1 << i)) out.error_code[i] = rec.codes[i];
      rec.recorded = 0;
    } else {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        set_last_error(winsock_error_from_errno(ENOTSOCK), ENOTSOCK);
        return -1;
      }
    }
  }
  platform::hidden::reset_event(event);
  return 0;
}

void reenable(int socket, int32_t events) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.sockets.find(socket);
  if (it == r.sockets.end()) return;
  record& rec = it->second;
  rec.enabled |= events & (fd_read | fd_write | fd_oob | fd_accept);
  update_set(socket, rec);
}

void note_connecting(int socket) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  record& rec = find_or_make(r, socket);
  rec.connecting = true;
  rec.connect_done = false;
  rec.enabled |= fd_connect;
  update_set(socket, rec);
}

void note_listening(int socket) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  record& rec = find_or_make(r, socket);
  rec.listening = true;
  update_set(socket, rec);
}

void forget(int socket) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.sockets.find(socket);
  if (it == r.sockets.end()) return;
  leave_set(socket, it->second);
  r.sockets.erase(it);
}

namespace hidden {

void harvest_socket(int fd, int set_epfd, uint32_t got) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto it = r.sockets.find(fd);
  if (it == r.sockets.end() || !it->second.event || !it->second.in_set ||
      platform::hidden::event_epoll_fd(it->second.event) != set_epfd) {
    ::epoll_ctl(set_epfd, EPOLL_CTL_DEL, fd, nullptr);
    return;
  }
  // Turned into events only when a wait takes the socket's event, as the
  // system records them then: a select in between re-evaluates readiness
  // instead of clearing an event recorded early (a reset's FD_CLOSE, which
  // is recorded once, would be lost).
  record& rec = it->second;
  leave_set(fd, rec);
  if (!rec.pending) r.pending[rec.event].push_back(fd);
  rec.pending |= got;
  platform::hidden::note_pending(rec.event);
}

bool take_pending(event_handle event) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  auto list = r.pending.find(event);
  if (list == r.pending.end()) return false;
  std::vector<int> fds;
  fds.swap(list->second);
  r.pending.erase(list);
  bool any = false;
  for (int fd : fds) {
    auto it = r.sockets.find(fd);
    if (it == r.sockets.end() || it->second.event != event || !it->second.pending) continue;
    uint32_t got = it->second.pending;
    it->second.pending = 0;
    record& rec = it->second;
    int32_t on = rec.mask & rec.enabled;
    int32_t newly = 0;
    bool hung_up = (got & EPOLLHUP) != 0;
    if (rec.connecting && (got & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int32_t code = socket_error_code(fd);
      rec.connecting = false;
      rec.connect_done = true;
      rec.enabled &= ~fd_connect;
      if (on & fd_connect) {
        newly |= fd_connect;
        rec.codes[fd_connect_bit] = code;
      }
      if (code == 0 && (on & fd_write)) {
        newly |= fd_write;
        rec.codes[fd_write_bit] = 0;
      }
    } else {
      if (got & EPOLLIN) {
        int32_t bit = rec.listening ? fd_accept : fd_read;
        if (on & bit) {
          newly |= bit;
          rec.codes[rec.listening ? fd_accept_bit : fd_read_bit] = 0;
        }
      }
      if ((got & EPOLLOUT) && (on & fd_write)) {
        newly |= fd_write;
        rec.codes[fd_write_bit] = 0;
      }
      if (rec.stream && !rec.listening && (got & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && (on & fd_close)) {
        int32_t code = (got & EPOLLERR) ? socket_error_code(fd) : 0;
        newly |= fd_close;
        rec.codes[fd_close_bit] = code;
        rec.close_done = true;
      } else if (!rec.stream && (got & EPOLLERR)) {
        (void)socket_error_code(fd);  // an ICMP report of an earlier datagram: cleared, not recorded
      }
    }
    rec.enabled &= ~newly;
    rec.recorded |= newly;
    if (newly) any = true;
    // Hang-up and error are reported whatever the interest: out of the set
    // until a re-enabling call or a select brings the socket back. Else
    // back in, with only the interest that may be recorded now (more would
    // keep the wait busy).
    if (!(hung_up || (rec.stream && (got & EPOLLERR)))) update_set(fd, rec);
  }
  return any;
}

void forget_event(event_handle event) {
  registry& r = the_registry();
  std::lock_guard<std::mutex> g(r.mutex);
  r.pending.erase(event);
  for (auto& [fd, rec] : r.sockets)
    if (rec.event == event) {
      leave_set(fd, rec);
      rec.event = nullptr;
      rec.mask = 0;
      rec.pending = 0;
    }
}

}  // namespace hidden
}  // namespace platform::socket_events
