#pragma once
// Small helpers of the media socket's files: STUN attribute writers and
// readers over a message record, and the text forms of log parameters.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_format.h"
#include "kivo_hex.h"
#include "kivo_net_address.h"
#include "kivo_net_stun.h"
#include "kivo_string.h"

namespace Rtp::Private::UdpSocketStun {

namespace stun = kivo::network::stun;

// Sets (replaces or appends) one attribute through a value writer.
template <class Write>
bool setAttribute(kivo::array<uint8_t>& area, uint16_t type, Write write, bool append = false) {
  const stun::attribute_position at = append ? stun::add_attribute(area, type) : stun::find_or_add_attribute(area, type);
  const int32_t before = area.size();
  if (!write(area, at.value_offset(), at.length)) return false;
  return stun::finish_attribute(area, at, before, stun::padding_of(at.length));
}

inline bool setText(kivo::array<uint8_t>& area, uint16_t type, kivo::string_ref text) {
  return setAttribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_text(a, at, old, text);
  });
}

inline bool setBytes(kivo::array<uint8_t>& area, uint16_t type, kivo::array_const_ref<uint8_t> bytes) {
  return setAttribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_bytes(a, at, old, bytes);
  });
}

// An XOR address attribute, encoded with the message's id.
inline bool setXorAddress(stun::message& m, uint16_t type, const kivo::network::address& value, bool append = false) {
  kivo::network::address x = value;
  x.host.clear();
  x.server_name.clear();
  stun::xor_address(x, m.transaction_id);
  return setAttribute(
      m.attributes, type,
      [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_address(a, at, old, x); }, append);
}

inline uint16_t load16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The header and attribute checks of the STUN decoder, without copying:
// the receive path runs for every datagram on the backend's thread.
struct StunView {
  int32_t messageClass = 0;
  int32_t method = 0;
  kivo::array_const_ref<uint8_t> area;
  const uint8_t* id = nullptr;  // cookie and transaction id, 16 bytes
};

inline bool viewStun(const uint8_t* data, uint32_t size, StunView& v) {
  if (size < 20 || data[0] >= 64) return false;
  const uint32_t length = load16(data + 2);
  if (length % 4 != 0 || 20 + length > size) return false;
  for (uint32_t at = 20; at < 20 + length;) {
    if (at + 4 > 20 + length) return false;
    const uint32_t n = load16(data + at + 2);
    at += 4 + n + (3 - (n + 3) % 4);
    if (at > 20 + length) return false;
  }
  const uint16_t type = load16(data);
  v.messageClass = ((type >> 4) & 1) | ((type >> 7) & 2);
  v.method = (type & 0xF) | ((type >> 1) & 0x70) | ((type >> 2) & 0xF80);
  v.area = kivo::array_const_ref<uint8_t>(data + 20, int32_t(length));
  v.id = data + 4;
  return true;
}

inline bool findText(const stun::message& m, uint16_t type, kivo::string& out) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, type);
  if (p.offset >= m.attributes.size()) return false;
  return stun::get_text(m.attributes, p.value_offset(), p.length, out);
}

inline bool findAddress(const stun::message& m, uint16_t type, bool xored, kivo::network::address& out) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, type);
  if (p.offset >= m.attributes.size()) return false;
  kivo::network::address a;
  if (!stun::get_address(m.attributes, p.value_offset(), p.length, a)) return false;
  if (xored) stun::xor_address(a, m.transaction_id);
  out = a;
  return true;
}

inline bool has(const stun::message& m, uint16_t type) {
  return stun::find_attribute(m.attributes, type).offset < m.attributes.size();
}

// The same host and the same port.
inline bool sameEndpoint(const kivo::network::address& a, const kivo::network::address& b) {
  return a.port == b.port && kivo::network::same_ip(a, b);
}

inline kivo::string text(const kivo::network::address& a) { return kivo::format("%{}", a); }

inline kivo::string hex(kivo::array_const_ref<uint8_t> bytes) {
  kivo::string out;
  kivo::append_hex(out, bytes, false);
  return out;
}

}  // namespace Rtp::Private::UdpSocketStun
