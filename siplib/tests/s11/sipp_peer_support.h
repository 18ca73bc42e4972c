#pragma once
// What the tests against a sipp peer share: the text of sipp's files, and
// a bound loopback UDP socket whose port the account's route names, so that
// the context's first request there opens its channel on the known port.
#include <filesystem>
#include <string>

namespace sipp_peer_test {

std::string read_file(const std::filesystem::path& path);

class udp_sink {
 public:
  udp_sink();
  udp_sink(const udp_sink&) = delete;
  udp_sink& operator=(const udp_sink&) = delete;
  ~udp_sink();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sipp_peer_test
