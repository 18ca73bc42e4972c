#include "stun_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace stun_test {

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string to_hex(kivo::array_const_ref<uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool set_text(kivo::array<uint8_t>& area, uint16_t type, const std::string& text) {
  return set_attribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_text(a, at, old, kivo::string_ref(text.data(), int32_t(text.size())));
  });
}

bool set_uint32(kivo::array<uint8_t>& area, uint16_t type, uint32_t v) {
  return set_attribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint32(a, at, old, v); });
}

bool set_uint64(kivo::array<uint8_t>& area, uint16_t type, uint64_t v) {
  return set_attribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint64(a, at, old, v); });
}

bool set_address(kivo::array<uint8_t>& area, uint16_t type, kivo::network::address addr, const stun::transaction_id* xor_with) {
  if (xor_with) stun::xor_address(addr, *xor_with);
  return set_attribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_address(a, at, old, addr); });
}

bool value_of(const stun::message& m, uint16_t type, std::vector<uint8_t>& out) {
  const stun::attribute_position at = stun::find_attribute(m.attributes.ref(), type);
  if (at.offset >= m.attributes.size()) return false;
  out.assign(m.attributes.data() + at.value_offset(), m.attributes.data() + at.value_offset() + at.length);
  return true;
}

std::string run_python(const std::string& script, int* status) {
  char path[] = "/tmp/stun_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, script.data(), script.size()) != ssize_t(script.size())) {
    close(fd);
    unlink(path);
    return "";
  }
  close(fd);
  const std::string command = std::string(SOFTPHONE_PYTHON3) + " " + path + " 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int rc = pclose(p);
    if (status) *status = rc;
  }
  unlink(path);
  return out;
}

udp_client::udp_client() {
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

udp_client::~udp_client() {
  if (fd_ >= 0) close(fd_);
}

uint16_t udp_client::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> udp_client::exchange(uint16_t port, const std::vector<uint8_t>& request, int max_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (std::chrono::steady_clock::now() < end) {
    sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      std::vector<uint8_t> answer(65536);
      const ssize_t n = recv(fd_, answer.data(), answer.size(), 0);
      if (n > 0) {
        answer.resize(size_t(n));
        return answer;
      }
    }
  }
  return {};
}

bool wait_for_stun_server(uint16_t port, int max_ms) {
  stun::message m;
  m.transaction_id.generate();
  kivo::array<uint8_t> bytes;
  stun::encode_plain(m, bytes, true);
  udp_client c;
  return !c.exchange(port, std::vector<uint8_t>(bytes.begin(), bytes.end()), max_ms).empty();
}

}  // namespace stun_test
