// fuzz-label: s08
// A datagram from the network as STUN: the quick test, decoding, every
// attribute read with every reader, the integrity checks, the dump, and the
// decoded message encoded again and decoded to the same attributes.
#include <cstdint>
#include <cstring>

#include "kivo_net_stun.h"

namespace stun = kivo::network::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  const int32_t n = int32_t(size);
  (void)stun::is_stun_message(data, n);
  stun::message m;
  kivo::array<uint8_t> input;
  if (!stun::decode(m, input, data, n)) {
    if (!m.attributes.empty() || !input.empty()) __builtin_trap();  // untouched on failure
    return 0;
  }
  const kivo::array_const_ref<uint8_t> area = m.attributes.ref();
  // Walk the area the way the readers' callers do.
  for (int32_t at = 0; area.size() - at >= 4;) {
    const uint16_t type = uint16_t((area[at] << 8) | area[at + 1]);
    const stun::attribute_position p = stun::find_attribute(area, type);
    if (p.offset > at || p.offset >= area.size()) __builtin_trap();
    const int32_t v = p.value_offset(), len = p.length;
    kivo::network::address a;
    if (stun::get_address(area, v, len, a)) {
      stun::xor_address(a, m.transaction_id);
      kivo::string text;
      a.append_to(text);
    }
    uint32_t u32;
    uint64_t u64;
    kivo::array<uint8_t> bytes;
    kivo::string text;
    stun::error_code e;
    (void)stun::get_uint32(area, v, len, u32);
    (void)stun::get_uint64(area, v, len, u64);
    if (!stun::get_bytes(area, v, len, bytes) || bytes.size() != len) __builtin_trap();
    (void)stun::get_text(area, v, len, text);
    (void)stun::get_error_code(area, v, len, e);
    const int32_t own_length = (area[at + 2] << 8) | area[at + 3];
    at += 4 + own_length + stun::padding_of(own_length);
  }
  uint8_t mac[20];
  (void)stun::message_integrity_value(area, mac);
  const int32_t result = stun::check_integrity(m, input.ref(), "realm", "user", "password");
  if (result < 0 || result > 3) __builtin_trap();
  (void)stun::check_short_term_integrity(m, input.ref(), "password");
  (void)m.to_text();

  // What we decoded encodes again (when it fits) to a message with the same
  // class, method, id and attributes.
  kivo::array<uint8_t> out;
  if (stun::encode_plain(m, out, false)) {
    stun::message again;
    kivo::array<uint8_t> again_input;
    if (!stun::decode(again, again_input, out.data(), out.size())) __builtin_trap();
    if (again.message_class != m.message_class || again.method != m.method ||
        again.transaction_id != m.transaction_id)
      __builtin_trap();
    // MESSAGE-INTEGRITY may drop what follows it, except FINGERPRINT.
    if (stun::find_attribute(area, stun::attribute::message_integrity).offset == area.size() &&
        !(again.attributes == m.attributes))
      __builtin_trap();
  }
  return 0;
}
