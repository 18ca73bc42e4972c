#pragma once
// Helpers of the TLS socket tests: waiting for a peer's port, and a bare
// loopback listener whose connections the test drives by hand.
#include <cstdint>

namespace tls_peer_test {

// Whether a TCP connect to 127.0.0.1:port succeeds now.
bool port_accepts(uint16_t port);

// Waits for a server started in the background to accept (up to 30 s);
// false when it never did.
bool wait_until_accepting(uint16_t port);

// A listening TCP socket on a free loopback port. The kernel completes
// connects to it; nothing is answered until the test accepts.
struct silent_listener {
  silent_listener();
  ~silent_listener();
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  // The next connection (blocking), or -1.
  int accept_one() const;

  int fd = -1;
  uint16_t port = 0;
};

}  // namespace tls_peer_test
