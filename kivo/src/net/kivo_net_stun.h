#pragma once
// STUN messages (RFC 5389): the header, the attribute area and the address
// attributes. Decoding checks every length against the bytes it has, so any
// datagram may be offered; what is not STUN is refused, never read past.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_net_address.h"

namespace kivo::network::stun {

inline constexpr uint32_t magic_cookie = 0x2112A442;

enum message_class : int32_t { request = 0, indication = 1, success_response = 2, error_response = 3 };
enum method : int32_t { binding = 1 };

enum attribute_type : uint16_t {
  mapped_address = 0x0001,
  changed_address = 0x0005,
  message_integrity = 0x0008,
  xor_mapped_address = 0x0020,
  xor_mapped_address_draft = 0x8020,
  fingerprint = 0x8028,
};

struct message {
  int32_t klass = request;
  int32_t method = binding;
  uint32_t cookie = magic_cookie;
  uint8_t transaction_id[12] = {};
  array<uint8_t> attributes;  // the encoded attribute area

  message() = default;
  message(const message&) = default;
  message& operator=(const message&) = default;
  // The attribute area may hold keys of other methods: it is wiped.
  ~message();
};

// Fills the message from the bytes: false when they are not STUN (fewer than
// 20 bytes, a first byte of 0x40 or more, a length that is not a multiple of
// 4 or exceeds the bytes, or an attribute running past the length).
bool decode(array_const_ref<uint8_t> bytes, message& out);

// The header and the attributes, then FINGERPRINT (CRC-32 of everything
// before it, XOR 0x5354554E); no MESSAGE-INTEGRITY.
array<uint8_t> encode_plain(const message& m);

struct attribute_span {
  int32_t offset = 0;  // of the value inside the area
  int32_t length = 0;
};
// The first attribute of the type in an attribute area; false when absent.
bool find_attribute(array_const_ref<uint8_t> area, uint16_t type, attribute_span& out);

// Family, port and IPv4 or IPv6 address of a MAPPED-ADDRESS style value;
// false when the value is malformed. The address is reset first; the family
// (1 IPv4, 2 IPv6) goes to `family` when given.
bool get_address(array_const_ref<uint8_t> value, address& out, int32_t* family = nullptr);
// Undoes the XOR of an XOR-MAPPED-ADDRESS value of that family decoded by
// get_address.
void xor_address(address& a, int32_t family, const message& m);

}  // namespace kivo::network::stun
