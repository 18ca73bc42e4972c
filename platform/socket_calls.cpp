#include "platform/socket_calls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/socket_events.h"
#include "platform/system_error.h"

namespace platform::socket_calls {

namespace {

int fail(int err) {
  set_last_error(winsock_error_from_errno(err), err);
  return -1;
}
int fail_errno() { return fail(errno); }

// Sockets whose ICMP port-unreachable reports must not fail reads.
struct reset_off {
  std::mutex mutex;
  std::unordered_set<int> fds;
};
reset_off& the_reset_off() {
  static reset_off* r = new reset_off;
  return *r;
}
bool reads_ignore_refusal(int s) {
  reset_off& r = the_reset_off();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.fds.count(s) != 0;
}

std::atomic<int> g_accept_failures{0};
std::atomic<int> g_accept_errno{0};

bool retry_accept(int err) {
  switch (err) {
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}
bool resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

uint32_t last_error() { return platform::last_error(); }

int create(int family, int type, int protocol) {
  int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0 && type == SOCK_RAW && (errno == EPERM || errno == EACCES) &&
      (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6))
    s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  if (s < 0) return fail_errno();
  if (family == AF_INET6) {
    // Winsock's IPv6 sockets carry IPv6 only until dual stack is asked for.
    int on = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return s;
}

int close(int s) {
  socket_events::forget(s);
  {
    reset_off& r = the_reset_off();
    std::lock_guard<std::mutex> g(r.mutex);
    r.fds.erase(s);
  }
  if (::close(s) != 0) return fail_errno();
  return 0;
}

int set_non_blocking(int s) {
  int fl = ::fcntl(s, F_GETFL);
  if (fl < 0 || ::fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return fail_errno();
  return 0;
}

int set_option(int s, int level, int name, int value) {
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) return fail_errno();
  return 0;
}

int set_linger(int s, bool on, int seconds) {
  linger l{on ? 1 : 0, seconds};
  if (::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return fail_errno();
  return 0;
}

int set_exclusive_address_use(int s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fail_errno();
  return 0;
}

int set_max_retransmission_time(int s, int seconds) {
  if (set_option(s, IPPROTO_TCP, TCP_USER_TIMEOUT, seconds * 1000) != 0) return -1;
  // SYN retries back off 1, 2, 4, 8, 16 s: give up after the one that ends
  // past the limit.
  int syncnt = 1;
  for (int total = 3; total < seconds && syncnt < 127; total = total * 2 + 1) ++syncnt;
  return set_option(s, IPPROTO_TCP, TCP_SYNCNT, syncnt);
}

int set_udp_connection_reset(int s, bool on) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fail_errno();
  reset_off& r = the_reset_off();
  std::lock_guard<std::mutex> g(r.mutex);
  if (on)
    r.fds.erase(s);
  else
    r.fds.insert(s);
  return 0;
}

int bind(int s, const sockaddr* a, socklen_t len) {
  if (::bind(s, a, len) != 0) return fail_errno();
  return 0;
}

int connect(int s, const sockaddr* a, socklen_t len) {
  if (::connect(s, a, len) == 0) return 0;
  int err = errno;
  if (err == EINPROGRESS) {
    socket_events::note_connecting(s);
    return fail(EWOULDBLOCK);
  }
  return fail(err);
}

int listen(int s, int backlog) {
  if (::listen(s, backlog) != 0) return fail_errno();
  socket_events::note_listening(s);
  return 0;
}

int accept(int s) {
  int err = 0;
  int n = -1;
  if (g_accept_failures.load() > 0 && g_accept_failures.fetch_sub(1) > 0) {
    err = g_accept_errno.load();
  } else {
    n = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (n < 0) err = errno;
  }
  if (n >= 0) {
    socket_events::reenable(s, socket_events::fd_accept);
    return n;
  }
  if (resource_shortage(err)) return fail(err);
  socket_events::reenable(s, socket_events::fd_accept);
  return fail(retry_accept(err) ? EWOULDBLOCK : err);
}

void fail_next_accepts(int err, int count) {
  g_accept_errno.store(err);
  g_accept_failures.store(count);
}

int join_group(int s, int level, uint32_t interface_index, const sockaddr_storage& group) {
  group_req req{};
  req.gr_interface = interface_index;
  std::memcpy(&req.gr_group, &group, sizeof group);
  if (::setsockopt(s, level, MCAST_JOIN_GROUP, &req, sizeof req) != 0) return fail_errno();
  return 0;
}

int64_t recv(int s, void* buffer, int32_t size) {
  ssize_t n = ::recv(s, buffer, size_t(size), 0);
  if (n > 0) {
    socket_events::reenable(s, socket_events::fd_read);
    return n;
  }
  if (n == 0) return 0;  // the end: nothing more to record
  int err = errno;
  socket_events::reenable(s, socket_events::fd_read);
  return fail(err);
}

int64_t recv_from(int s, void* buffer, int32_t size, sockaddr_storage* from) {
  for (;;) {
    sockaddr_storage source{};
    iovec io{buffer, size_t(size)};
    msghdr m{};
    m.msg_name = &source;
    m.msg_namelen = sizeof source;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    ssize_t n = ::recvmsg(s, &m, 0);
    int err = n < 0 ? errno : 0;
    if (n >= 0) {
      socket_events::reenable(s, socket_events::fd_read);
      if (m.msg_flags & MSG_TRUNC) return fail(EMSGSIZE);
      if (from) *from = source;
      return n;
    }
    if (err == ECONNREFUSED && reads_ignore_refusal(s)) continue;  // the report is consumed; look again
    socket_events::reenable(s, socket_events::fd_read);
    return fail(err);
  }
}

int64_t send(int s, const void* buffer, int32_t size) {
  ssize_t n = ::send(s, buffer, size_t(size), MSG_NOSIGNAL);
  if (n < 0 && errno == ECONNREFUSED && reads_ignore_refusal(s)) n = ::send(s, buffer, size_t(size), MSG_NOSIGNAL);  // a stale report
  if (n >= 0) return n;
  int err = errno;
  if (err == EAGAIN) socket_events::reenable(s, socket_events::fd_write);
  return fail(err);
}

int64_t send_to(int s, const void* buffer, int32_t size, const sockaddr* to, socklen_t len) {
  ssize_t n = ::sendto(s, buffer, size_t(size), MSG_NOSIGNAL, to, len);
  if (n < 0 && errno == ECONNREFUSED && reads_ignore_refusal(s)) n = ::sendto(s, buffer, size_t(size), MSG_NOSIGNAL, to, len);  // a stale report
  if (n >= 0) return n;
  int err = errno;
  if (err == EAGAIN) socket_events::reenable(s, socket_events::fd_write);
  return fail(err);
}

int shutdown_send(int s) {
  if (::shutdown(s, SHUT_WR) != 0) return fail_errno();
  return 0;
}

int get_socket_name(int s, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&out), &len) != 0) return fail_errno();
  return 0;
}

int get_peer_name(int s, sockaddr_storage& out) {
  socklen_t len = sizeof out;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&out), &len) != 0) return fail_errno();
  return 0;
}

}  // namespace platform::socket_calls
