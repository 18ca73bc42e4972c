#pragma once
// prosody on a free loopback port with TLS required (STARTTLS on the client
// port), a fresh self-signed certificate for "localhost" and 127.0.0.1, and
// the accounts "alice" and "bob" (password "secret") on the virtual host
// "127.0.0.1".
#include <memory>
#include <string>

#include "http_support.h"

namespace xmpp_test {

struct TlsProsody {
  uint16_t port = http_test::free_port();
  std::string dir = http_test::temp_dir();
  std::unique_ptr<http_test::child> process;
  bool ok = false;
  TlsProsody();
  std::string log() const;
  // The communicator trusts the server's certificate.
  void trustedBy(http_test::comm_fixture& t) const;
};

}  // namespace xmpp_test
