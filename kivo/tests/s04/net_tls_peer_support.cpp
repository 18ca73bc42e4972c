#include "net_tls_peer_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tls_peer_test {

namespace {
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}
}  // namespace

bool port_accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool wait_until_accepting(uint16_t port) {
  // A server starting on a loaded machine may take seconds: the bound is
  // real time, generous, and reached only when the server never comes up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!port_accepts(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ::usleep(10000);
  }
  return true;
}

silent_listener::silent_listener() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
}

silent_listener::~silent_listener() { ::close(fd); }

int silent_listener::accept_one() const { return ::accept(fd, nullptr, nullptr); }

}  // namespace tls_peer_test
