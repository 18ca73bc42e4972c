#pragma once
// The tests' own MSRP relays: the scripted relay (data/msrp_relay.py) as a
// child process with its control connection, and the certificates of TLS
// relays.
#include <cstdint>
#include <memory>
#include <string>

#include "http_support.h"

namespace Msrp::Core {
class Session;
}

namespace msrp_relay_test {

// An RSA test CA (the chain check refuses links signed with EC keys) and a
// leaf it issued for "localhost", as PEM text.
struct TlsFiles {
  std::string ca, cert, key;
  // False when the openssl tool is missing or a step failed.
  bool make();
};

// The scripted relay on a free port for the user "alice" with the password
// "s3cret"; over TLS with a certificate and key (PEM text).
struct RelayProcess {
  uint16_t port = http_test::free_port();
  uint16_t control = http_test::free_port();
  std::string dir = http_test::temp_dir();
  std::string log = dir + "/frames.txt";
  std::unique_ptr<http_test::child> process;
  int controlFd = -1;

  RelayProcess(const std::string& expires, const std::string& cert = "", const std::string& key = "");
  ~RelayProcess();
  // The control port answers.
  bool ready();
  // One control line and its answer.
  std::string command(const std::string& line);
  // Raw bytes into the session's connection.
  std::string raw(const Msrp::Core::Session& s, const std::string& bytes);
  // Every frame received so far, each followed by "=====".
  std::string frames() const;
  int count(const std::string& needle) const;
};

}  // namespace msrp_relay_test
