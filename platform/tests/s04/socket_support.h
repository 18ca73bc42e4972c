#pragma once
// Loopback sockets for the socket-layer tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/socket_calls.h"

namespace socket_test {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline uint16_t port_of(int s) {
  sockaddr_storage st{};
  platform::socket_calls::get_socket_name(s, st);
  return ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);
}

// A non-blocking socket bound to 127.0.0.1 on a free port.
inline int bound(int type) {
  int s = platform::socket_calls::create(AF_INET, type, 0);
  platform::socket_calls::set_non_blocking(s);
  sockaddr_in a = loopback(0);
  platform::socket_calls::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// A port on which nothing listens (bound once, then closed).
inline uint16_t closed_port(int type) {
  int s = bound(type);
  uint16_t p = port_of(s);
  platform::socket_calls::close(s);
  return p;
}

inline void send_to(int s, uint16_t port, const char* text, size_t n) {
  sockaddr_in a = loopback(port);
  platform::socket_calls::send_to(s, text, int32_t(n), reinterpret_cast<sockaddr*>(&a), sizeof a);
}

struct closer {
  int s;
  ~closer() {
    if (s >= 0) platform::socket_calls::close(s);
  }
};

}  // namespace socket_test
