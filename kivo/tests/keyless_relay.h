#pragma once
// A relay on the path between a TLS client and a genuine server that holds
// no key: it forwards both directions unchanged, except that it puts bytes
// of its own (one forged plaintext record) in front of the server's first
// bytes. A python3 child on a loopback port it chose itself.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "test_peers.h"

namespace keyless_relay_test {

// One TLS record of the given content type (TLS 1.2 on the wire) carrying `payload` in the clear.
inline std::string plaintext_record(uint8_t content_type, const std::string& payload) {
  std::string r;
  r.push_back(static_cast<char>(content_type));
  r.push_back(3);
  r.push_back(3);
  r.push_back(static_cast<char>(payload.size() >> 8));
  r.push_back(static_cast<char>(payload.size() & 0xFF));
  return r + payload;
}

class keyless_relay {
 public:
  keyless_relay(int upstream_port, const std::string& injected)
      : port_file_("/tmp/keyless_relay_" + std::to_string(::getpid()) + "_" + std::to_string(++serial())),
        process_({"python3", "-c", script(), std::to_string(upstream_port), hex(injected)}, port_file_) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && process_.started() && std::chrono::steady_clock::now() < until) {
      std::ifstream f(port_file_);
      std::string line;
      if (std::getline(f, line) && !line.empty() && line.back() == '.') port_ = std::stoi(line);
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~keyless_relay() {
    process_.stop();
    ::unlink(port_file_.c_str());
  }
  // The relay's listening port on 127.0.0.1, 0 when it did not start.
  int port() const { return port_; }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  }
  static const char* script() {
    return R"(
import socket, sys, threading
upstream, injected = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(8)
print('%d.' % listener.getsockname()[1], flush=True)
def forward(source, sink, prefix):
    while True:
        try:
            data = source.recv(65536)
        except OSError:
            data = b''
        if not data:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
        sink.sendall(prefix + data)
        prefix = b''
while True:
    client, _ = listener.accept()
    server = socket.create_connection(('127.0.0.1', upstream))
    threading.Thread(target=forward, args=(server, client, injected), daemon=True).start()
    threading.Thread(target=forward, args=(client, server, b''), daemon=True).start()
)";
  }

  std::string port_file_;
  int port_ = 0;
  test_peers::child_process process_;
};

}  // namespace keyless_relay_test
