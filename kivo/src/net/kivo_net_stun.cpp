#include "kivo_net_stun.h"

#include <cstring>

#include "kivo_hash_crc32.h"

namespace kivo::network::stun {

namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void put16(array<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(array<uint8_t>& out, uint32_t v) {
  put16(out, uint16_t(v >> 16));
  put16(out, uint16_t(v));
}

// The 14-bit message type interleaves the two class bits (C1 at bit 8, C0 at
// bit 4) with the method bits.
uint16_t make_type(int32_t klass, int32_t method) {
  uint16_t m = uint16_t(method & 0xFFF);
  return uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((klass & 1) << 4) | ((klass & 2) << 7));
}

}  // namespace

message::~message() {
  if (!attributes.empty()) {
    volatile uint8_t* p = attributes.mut().begin();
    for (int32_t i = 0; i < attributes.size(); ++i) p[i] = 0;
  }
}

bool decode(array_const_ref<uint8_t> bytes, message& out) {
  if (bytes.size() < 20 || bytes[0] >= 0x40) return false;
  const uint8_t* p = bytes.begin();
  const int32_t length = be16(p + 2);
  if (length % 4 != 0 || length > bytes.size() - 20) return false;
  for (int32_t at = 0; at < length;) {
    if (length - at < 4) return false;
    const int32_t value_length = be16(p + 20 + at + 2);
    const int32_t padded = (value_length + 3) & ~3;
    if (padded > length - at - 4) return false;
    at += 4 + padded;
  }
  const uint16_t type = be16(p);
  out.klass = ((type >> 4) & 1) | ((type >> 7) & 2);
  out.method = (type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80);
  out.cookie = be32(p + 4);
  std::memcpy(out.transaction_id, p + 8, 12);
  out.attributes.assign(array_const_ref<uint8_t>(p + 20, length));
  return true;
}

array<uint8_t> encode_plain(const message& m) {
  array<uint8_t> out;
  const int32_t length = m.attributes.size() + 8;
  out.reserve(20 + length);
  put16(out, make_type(m.klass, m.method));
  put16(out, uint16_t(length));
  put32(out, m.cookie);
  out.append(array_const_ref<uint8_t>(m.transaction_id, 12));
  out.append(m.attributes.ref());
  hash::crc32 crc;
  crc.put(out.ref());
  put16(out, fingerprint);
  put16(out, 4);
  put32(out, crc.finish() ^ 0x5354554E);
  return out;
}

bool find_attribute(array_const_ref<uint8_t> area, uint16_t type, attribute_span& out) {
  const uint8_t* p = area.begin();
  for (int32_t at = 0; area.size() - at >= 4;) {
    const int32_t value_length = be16(p + at + 2);
    if (value_length > area.size() - at - 4) return false;
    if (be16(p + at) == type) {
      out.offset = at + 4;
      out.length = value_length;
      return true;
    }
    at += 4 + ((value_length + 3) & ~3);
  }
  return false;
}

bool get_address(array_const_ref<uint8_t> value, address& out, int32_t* family_out) {
  out.reset();
  if (value.size() < 4) return false;
  const uint8_t* p = value.begin();
  const uint8_t family = p[1];
  if (family_out) *family_out = family;
  if (family == 1 && value.size() == 8) {
    out.port = be16(p + 2);
    out.ipv4 = be32(p + 4);
    return true;
  }
  if (family == 2 && value.size() == 20) {
    out.port = be16(p + 2);
    for (int i = 0; i < 8; ++i) out.ipv6.groups[i] = be16(p + 4 + 2 * i);
    return true;
  }
  return false;
}

void xor_address(address& a, int32_t family, const message& m) {
  a.port ^= uint16_t(m.cookie >> 16);
  if (family == 1) a.ipv4 ^= m.cookie;
  if (family == 2) {
    uint8_t mask[16];
    for (int i = 0; i < 4; ++i) mask[i] = uint8_t(m.cookie >> (24 - 8 * i));
    std::memcpy(mask + 4, m.transaction_id, 12);
    for (int i = 0; i < 8; ++i) a.ipv6.groups[i] ^= uint16_t((mask[2 * i] << 8) | mask[2 * i + 1]);
  }
}

}  // namespace kivo::network::stun
