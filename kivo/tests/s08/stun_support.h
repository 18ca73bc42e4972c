#pragma once
// Helpers of the STUN and ICE tests: bytes from hexadecimal, attributes set
// through the locate-write-finish steps, a Python runner and a UDP exchange
// with a server on loopback.
#include <cstdint>
#include <string>
#include <vector>

#include "kivo_net_stun.h"

namespace stun_test {

namespace stun = kivo::network::stun;

std::vector<uint8_t> from_hex(const std::string& hex);
std::string to_hex(kivo::array_const_ref<uint8_t> bytes);
inline kivo::array_const_ref<uint8_t> view(const std::vector<uint8_t>& v) {
  return kivo::array_const_ref<uint8_t>(v.data(), int32_t(v.size()));
}
inline std::string s(kivo::string_ref t) { return std::string(t.data(), size_t(t.length())); }

// Locates (find or add), writes and finishes; false when the writer refuses.
template <class Write>
bool set_attribute(kivo::array<uint8_t>& area, uint16_t type, Write write, bool repeated = false) {
  const stun::attribute_position at = repeated ? stun::add_attribute(area, type) : stun::find_or_add_attribute(area, type);
  const int32_t before = area.size();
  if (!write(area, at.value_offset(), at.length)) return false;
  return stun::finish_attribute(area, at, before, stun::padding_of(at.length));
}
bool set_text(kivo::array<uint8_t>& area, uint16_t type, const std::string& text);
bool set_uint32(kivo::array<uint8_t>& area, uint16_t type, uint32_t v);
bool set_uint64(kivo::array<uint8_t>& area, uint16_t type, uint64_t v);
// An address, XORed first for the XOR types when an id is given.
bool set_address(kivo::array<uint8_t>& area, uint16_t type, kivo::network::address a, const stun::transaction_id* xor_with = nullptr);

// The value of the first attribute of the type, or nothing.
bool value_of(const stun::message& m, uint16_t type, std::vector<uint8_t>& out);

// Runs the script with the test's python3; its standard output, and the
// exit status in *status.
std::string run_python(const std::string& script, int* status);

// Sends the datagram to 127.0.0.1:port from the socket and waits for an
// answer, sending again every half second, at most for the given time.
// Empty when nothing came.
class udp_client {
 public:
  udp_client();
  ~udp_client();
  uint16_t local_port() const;
  std::vector<uint8_t> exchange(uint16_t port, const std::vector<uint8_t>& request, int max_ms = 20000);

 private:
  int fd_ = -1;
};

// Waits until something answers STUN Binding on 127.0.0.1:port.
bool wait_for_stun_server(uint16_t port, int max_ms = 20000);

}  // namespace stun_test
