#include "kivo_net_stun.h"

#include <cstring>

#include "kivo_crypto_memory.h"
#include "kivo_hash_crc32.h"
#include "kivo_hex.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace kivo::network::stun {

namespace {

constexpr uint32_t fingerprint_xor = 0x5354554E;
constexpr int32_t header_bytes = 20;
constexpr int32_t integrity_bytes = 24;    // MESSAGE-INTEGRITY with its header
constexpr int32_t fingerprint_bytes = 8;  // FINGERPRINT with its header

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
void store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, v >> 16);
  store16(p + 2, v);
}
void put16(array<uint8_t>& out, uint32_t v) {
  uint8_t b[2];
  store16(b, v);
  out.append(array_const_ref<uint8_t>(b, 2));
}

// The 14-bit message type interleaves the two class bits (C1 at bit 8, C0 at
// bit 4) with the method bits.
uint16_t make_type(int32_t klass, int32_t method) {
  const uint32_t m = uint32_t(method) & 0xFFF;
  return uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((klass & 1) << 4) | ((klass & 2) << 7));
}
int32_t class_of(uint16_t type) { return ((type >> 4) & 1) | ((type >> 7) & 2); }
int32_t method_of(uint16_t type) { return (type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80); }

bool header_ok(const uint8_t* data, int32_t length) {
  if (!data || length < header_bytes || (data[0] & 0xC0) != 0) return false;
  const int32_t declared = be16(data + 2);
  return declared % 4 == 0 && declared <= length - header_bytes;
}

bool inside(array_const_ref<uint8_t> area, int32_t offset, int32_t length) {
  return offset >= 0 && length >= 0 && offset <= area.size() && length <= area.size() - offset;
}

// Replaces old_length bytes at offset with the value; the caller checked
// that the old bytes are inside the area and the result fits.
void replace_bytes(array<uint8_t>& area, int32_t offset, int32_t old_length, const uint8_t* value, int32_t length) {
  const int32_t tail = area.size() - offset - old_length;
  if (length > old_length) {
    area.resize(area.size() + (length - old_length));
    std::memmove(area.data() + offset + length, area.data() + offset + old_length, size_t(tail));
  } else if (length < old_length) {
    std::memmove(area.data() + offset + length, area.data() + offset + old_length, size_t(tail));
    area.resize(area.size() - (old_length - length));
  }
  if (length > 0) std::memcpy(area.data() + offset, value, size_t(length));
}

bool write_value(array<uint8_t>& area, int32_t offset, int32_t old_length, const uint8_t* value, int32_t length) {
  if (!inside(area.ref(), offset, old_length) || length < 0 || length > max_length) return false;
  // The area after the write, padding included, must still fit the message
  // length field.
  const int64_t grown = int64_t(area.size()) - old_length - padding_of(old_length) + length + padding_of(length);
  if (grown > max_length) return false;
  replace_bytes(area, offset, old_length, value, length);
  return true;
}

// One value of an address attribute: reserved byte, family, port, IP.
int32_t address_value(const address& a, uint8_t* out) {
  out[0] = 0;
  store16(out + 2, a.port);
  if (a.ipv6.is_unspecified()) {
    out[1] = 1;
    store32(out + 4, a.ipv4);
    return 8;
  }
  out[1] = 2;
  for (int i = 0; i < 8; ++i) store16(out + 4 + 2 * i, a.ipv6.groups[i]);
  return 20;
}

void fill_from_fortuna(array_ref<uint8_t> out) { random::fortuna::generate(out); }

// The MESSAGE-INTEGRITY of the message against a prepared key.
bool integrity_matches(const uint8_t expected[20], array_const_ref<uint8_t> input, hash::hmac_sha1& key) {
  uint8_t mac[20];
  key.put(input);
  key.finish_into(mac);
  const bool same = constant_time_equal(mac, expected, 20);
  secure_wipe(mac, sizeof mac);
  return same;
}

// MD5(username ":" realm ":" password) into key; the caller wipes it.
void long_term_key(uint8_t key[16], string_ref realm, string_ref username, string_ref password) {
  hash::md5::computer_optimized md5;
  auto bytes = [](string_ref s) { return array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.length()); };
  const uint8_t colon = ':';
  md5.put(bytes(username)).put(array_const_ref<uint8_t>(&colon, 1)).put(bytes(realm));
  md5.put(array_const_ref<uint8_t>(&colon, 1)).put(bytes(password));
  md5.finish_into(key);
}

array_const_ref<uint8_t> text_bytes(string_ref s) {
  return array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.length());
}

}  // namespace

// Transaction ids ------------------------------------------------------------

void transaction_id::generate(random_fill fill) {
  (fill ? fill : &fill_from_fortuna)(array_ref<uint8_t>(bytes + 4, 12));
}

bool transaction_id::has_magic_cookie() const noexcept { return be32(bytes) == magic_cookie; }

bool operator==(const transaction_id& a, const transaction_id& b) noexcept {
  return std::memcmp(a.bytes, b.bytes, 16) == 0;
}

// The attribute area ----------------------------------------------------------

attribute_position find_attribute(array_const_ref<uint8_t> area, uint16_t type) {
  const uint8_t* p = area.begin();
  for (int32_t at = 0; area.size() - at >= 4;) {
    const int32_t value_length = be16(p + at + 2);
    if (value_length > area.size() - at - 4) break;
    if (be16(p + at) == type) return attribute_position{at, value_length};
    at += 4 + value_length + padding_of(value_length);
  }
  return attribute_position{area.size(), 0};
}

attribute_position add_attribute(array<uint8_t>& area, uint16_t type) {
  const int32_t at = area.size();
  put16(area, type);
  put16(area, 0);
  return attribute_position{at, 0};
}

attribute_position find_or_add_attribute(array<uint8_t>& area, uint16_t type) {
  const attribute_position found = find_attribute(area.ref(), type);
  return found.offset < area.size() ? found : add_attribute(area, type);
}

bool set_address(array<uint8_t>& area, int32_t value_offset, int32_t old_length, const address& a) {
  uint8_t value[20];
  const int32_t n = address_value(a, value);
  return write_value(area, value_offset, old_length, value, n);
}

bool set_error_code(array<uint8_t>& area, int32_t value_offset, int32_t old_length, const error_code& e) {
  const int64_t length = 4 + int64_t(e.reason.length());
  if (length > max_length) return false;
  array<uint8_t> value;
  value.resize(int32_t(length));
  store32(value.data(), uint32_t(e.error_class) * 256 + uint32_t(e.number));
  if (!e.reason.empty()) std::memcpy(value.data() + 4, e.reason.data(), size_t(e.reason.length()));
  return write_value(area, value_offset, old_length, value.data(), value.size());
}

bool set_bytes(array<uint8_t>& area, int32_t value_offset, int32_t old_length, array_const_ref<uint8_t> value) {
  return write_value(area, value_offset, old_length, value.begin(), value.size());
}

bool set_text(array<uint8_t>& area, int32_t value_offset, int32_t old_length, string_ref value) {
  return write_value(area, value_offset, old_length, reinterpret_cast<const uint8_t*>(value.data()), value.length());
}

bool set_uint32(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint32_t value) {
  uint8_t b[4];
  store32(b, value);
  return write_value(area, value_offset, old_length, b, 4);
}

bool set_uint64(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint64_t value) {
  uint8_t b[8];
  store32(b, uint32_t(value >> 32));
  store32(b + 4, uint32_t(value));
  return write_value(area, value_offset, old_length, b, 8);
}

bool set_requested_transport(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint8_t protocol) {
  const uint8_t b[4] = {protocol, 0, 0, 0};
  return write_value(area, value_offset, old_length, b, 4);
}

bool set_channel_number(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint16_t channel) {
  uint8_t b[4] = {0, 0, 0, 0};
  store16(b, channel);
  return write_value(area, value_offset, old_length, b, 4);
}

bool finish_attribute(array<uint8_t>& area, attribute_position at, int32_t area_length_before, int32_t old_padding) {
  const int32_t length = area.size() - area_length_before + at.length;
  if (at.offset < 0 || at.offset > area.size() - 4 || length < 0 || length > max_length || old_padding < 0 ||
      old_padding > 3)
    return false;
  const int32_t padding_at = at.offset + 4 + length;
  if (padding_at > area.size() - old_padding) return false;
  store16(area.data() + at.offset + 2, uint32_t(length));
  const int32_t padding = padding_of(length);
  if (padding > old_padding) {
    const uint8_t zeros[3] = {0, 0, 0};
    replace_bytes(area, padding_at, old_padding, zeros, padding);
  } else if (padding < old_padding) {
    area.erase(padding_at + padding, old_padding - padding);
  }
  return true;
}

bool get_address(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, address& out) {
  if (!inside(area, value_offset, length) || length < 4) return false;
  const uint8_t* p = area.begin() + value_offset;
  if (p[1] == 1 && length == 8) {
    out.port = be16(p + 2);
    out.ipv4 = be32(p + 4);
    out.ipv6 = ipv6_address();
    return true;
  }
  if (p[1] == 2 && length == 20) {
    out.port = be16(p + 2);
    out.ipv4 = 0;
    for (int i = 0; i < 8; ++i) out.ipv6.groups[i] = be16(p + 4 + 2 * i);
    return true;
  }
  return false;
}

bool get_uint32(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, uint32_t& out) {
  if (!inside(area, value_offset, length) || length != 4) return false;
  out = be32(area.begin() + value_offset);
  return true;
}

bool get_uint64(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, uint64_t& out) {
  if (!inside(area, value_offset, length) || length != 8) return false;
  const uint8_t* p = area.begin() + value_offset;
  out = (uint64_t(be32(p)) << 32) | be32(p + 4);
  return true;
}

bool get_bytes(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, array<uint8_t>& out) {
  if (!inside(area, value_offset, length)) return false;
  out.assign(array_const_ref<uint8_t>(area.begin() + value_offset, length));
  return true;
}

bool get_text(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, string& out) {
  if (!inside(area, value_offset, length)) return false;
  out.assign(string_ref(reinterpret_cast<const char*>(area.begin() + value_offset), length));
  return true;
}

bool get_error_code(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, error_code& out) {
  if (!inside(area, value_offset, length) || length < 4) return false;
  const uint8_t* p = area.begin() + value_offset;
  out.error_class = p[2] & 7;
  out.number = p[3];
  out.reason.assign(string_ref(reinterpret_cast<const char*>(p + 4), length - 4));
  return true;
}

void xor_address(address& a, const transaction_id& id) {
  a.port ^= uint16_t(magic_cookie >> 16);
  if (a.ipv6.is_unspecified()) {
    a.ipv4 ^= magic_cookie;
    return;
  }
  for (int i = 0; i < 8; ++i) a.ipv6.groups[i] ^= be16(id.bytes + 2 * i);
}

// Messages ---------------------------------------------------------------------

bool is_stun_message(const uint8_t* data, int32_t length) {
  if (!header_ok(data, length)) return false;
  const int32_t method = method_of(be16(data));
  return method >= 1 && method <= 12 && method != 5;
}

bool decode(message& m, array<uint8_t>& integrity_input, const uint8_t* data, int32_t length) {
  if (!header_ok(data, length)) return false;
  const int32_t declared = be16(data + 2);
  const uint8_t* area = data + header_bytes;
  // First pass: every attribute must lie inside the declared length.
  int32_t integrity_at = -1;
  int32_t kept = 0;  // bytes of the area kept before MESSAGE-INTEGRITY ends
  for (int32_t at = 0; declared - at >= 4;) {
    const int32_t value_length = be16(area + at + 2);
    const int32_t span = 4 + value_length + padding_of(value_length);
    if (span > declared - at) return false;
    if (integrity_at < 0 && be16(area + at) == attribute::message_integrity) integrity_at = at;
    at += span;
    if (integrity_at < 0 || integrity_at == at - span) kept = at;
  }
  array<uint8_t> attributes;
  attributes.reserve(declared);
  attributes.append(array_const_ref<uint8_t>(area, kept));
  for (int32_t at = kept; declared - at >= 4;) {
    const int32_t value_length = be16(area + at + 2);
    const int32_t span = 4 + value_length + padding_of(value_length);
    if (be16(area + at) == attribute::fingerprint) attributes.append(array_const_ref<uint8_t>(area + at, span));
    at += span;
  }
  array<uint8_t> input;
  const int32_t covered = integrity_at < 0 ? 0 : integrity_at;
  input.reserve(header_bytes + covered);
  input.append(array_const_ref<uint8_t>(data, header_bytes + covered));
  store16(input.data() + 2, uint32_t(integrity_at < 0 ? 0 : integrity_at + integrity_bytes));

  const uint16_t type = be16(data);
  m.message_class = stun::message_class(class_of(type));
  m.method = method_of(type);
  std::memcpy(m.transaction_id.bytes, data + 4, 16);
  m.attributes.swap(attributes);
  integrity_input.swap(input);
  return true;
}

bool encode(const message& m, array<uint8_t>& out, hash::hmac_sha1* integrity_key, bool with_fingerprint) {
  const int64_t body = int64_t(m.attributes.size()) + (integrity_key ? integrity_bytes : 0) +
                       (with_fingerprint ? fingerprint_bytes : 0);
  if (body > max_length || m.attributes.size() % 4 != 0) return false;
  const int32_t start = out.size();
  out.reserve(start + header_bytes + int32_t(body));
  put16(out, make_type(m.message_class, m.method));
  put16(out, uint32_t(m.attributes.size() + (integrity_key ? integrity_bytes : 0)));
  out.append(array_const_ref<uint8_t>(m.transaction_id.bytes, 16));
  out.append(m.attributes.ref());
  if (integrity_key) {
    uint8_t attribute_bytes[integrity_bytes];
    store16(attribute_bytes, attribute::message_integrity);
    store16(attribute_bytes + 2, 20);
    integrity_key->put(array_const_ref<uint8_t>(out.data() + start, out.size() - start));
    integrity_key->finish_into(attribute_bytes + 4);
    out.append(array_const_ref<uint8_t>(attribute_bytes, integrity_bytes));
    secure_wipe(attribute_bytes, sizeof attribute_bytes);
  }
  store16(out.data() + start + 2, uint32_t(body));
  if (with_fingerprint) {
    hash::crc32 crc;
    crc.put(array_const_ref<uint8_t>(out.data() + start, out.size() - start));
    uint8_t attribute_bytes[fingerprint_bytes];
    store16(attribute_bytes, attribute::fingerprint);
    store16(attribute_bytes + 2, 4);
    store32(attribute_bytes + 4, crc.finish() ^ fingerprint_xor);
    out.append(array_const_ref<uint8_t>(attribute_bytes, fingerprint_bytes));
  }
  return true;
}

bool encode_plain(const message& m, array<uint8_t>& out, bool with_fingerprint) {
  return encode(m, out, nullptr, with_fingerprint);
}

bool encode_short_term(const message& m, array<uint8_t>& out, string_ref password, bool with_fingerprint) {
  hash::hmac_sha1 key(text_bytes(password));
  return encode(m, out, &key, with_fingerprint);
}

bool encode_long_term(const message& m, array<uint8_t>& out, string_ref realm, string_ref username, string_ref password,
                      bool with_fingerprint) {
  uint8_t digest[16];
  long_term_key(digest, realm, username, password);
  hash::hmac_sha1 key(array_const_ref<uint8_t>(digest, 16));
  secure_wipe(digest, sizeof digest);
  return encode(m, out, &key, with_fingerprint);
}

bool message_integrity_value(array_const_ref<uint8_t> area, uint8_t out[20]) {
  const attribute_position at = find_attribute(area, attribute::message_integrity);
  if (at.offset >= area.size() || at.length != 20) return false;
  std::memcpy(out, area.begin() + at.value_offset(), 20);
  return true;
}

int32_t check_short_term_integrity(const message& m, array_const_ref<uint8_t> integrity_input, string_ref password) {
  uint8_t expected[20];
  if (!message_integrity_value(m.attributes.ref(), expected)) return no_integrity;
  hash::hmac_sha1 key(text_bytes(password));
  return integrity_matches(expected, integrity_input, key) ? short_term_match : no_match;
}

int32_t check_integrity(const message& m, array_const_ref<uint8_t> integrity_input, string_ref realm, string_ref username,
                        string_ref password) {
  const int32_t short_term = check_short_term_integrity(m, integrity_input, password);
  if (short_term != no_match) return short_term;
  uint8_t expected[20];
  message_integrity_value(m.attributes.ref(), expected);
  uint8_t digest[16];
  long_term_key(digest, realm, username, password);
  hash::hmac_sha1 key(array_const_ref<uint8_t>(digest, 16));
  secure_wipe(digest, sizeof digest);
  return integrity_matches(expected, integrity_input, key) ? long_term_match : no_match;
}

// The dump -------------------------------------------------------------------

string message_class_text(int32_t c) {
  static const char* const names[] = {"Request", "Indication", "Success", "Error"};
  if (c >= 0 && c <= 3) return string(names[c]);
  string out("<Invalid Value> ");
  out.append(convert::int_to_text(c).ref());
  return out;
}

string method_text(int32_t m) {
  switch (m) {
    case binding: return string("Binding");
    case allocate: return string("Allocate");
    case refresh: return string("Refresh");
    case send: return string("Send");
    case data: return string("Data");
    case create_permission: return string("Create Permission");
    case channel_bind: return string("Channel Bind");
    default: break;
  }
  string out("<Uninterpreted Value> ");
  out.append(convert::int_to_text(m).ref());
  return out;
}

void append_transaction_id_text(string& out, const transaction_id& id) {
  const int32_t from = id.has_magic_cookie() ? 4 : 0;
  append_hex(out, array_const_ref<uint8_t>(id.bytes + from, 16 - from), false);
}

string transaction_id_text(const transaction_id& id) {
  string out;
  append_transaction_id_text(out, id);
  return out;
}

namespace {

const char* dump_name(uint16_t type) {
  using namespace attribute;
  switch (type) {
    case mapped_address: return "mapped_address";
    case response_address: return "response_address";
    case source_address: return "source_address";
    case changed_address: return "changed_address";
    case username: return "username";
    case message_integrity: return "message_integrity";
    case attribute::error_code: return "error_info";
    case channel_number: return "channel_number";
    case lifetime: return "lifetime";
    case xor_peer_address: return "xor_peer_address";
    case attribute::data: return "data";
    case realm: return "realm";
    case nonce: return "nonce";
    case xor_relayed_address: return "xor_relayed_address";
    case even_port: return "even_port";
    case requested_transport: return "requested_transport";
    case dont_fragment: return "dont_fragment";
    case xor_mapped_address: return "xor_mapped_address";
    case priority: return "ice::priority";
    case use_candidate: return "ice::use_candidate";
    case xor_mapped_address_obsolete: return "xor_mapped_address_obsolete";
    case software: return "software";
    case alternate_server: return "alternate_server";
    case fingerprint: return "fingerprint";
    case ice_controlled: return "ice::controlled";
    case ice_controlling: return "ice::controlling";
    default: return nullptr;
  }
}

void dump_decimal(string& out, uint64_t v) { out.append(convert::uint64_to_text(v).ref()); }

// The value text of one known attribute.
void append_value(string& out, uint16_t type, array_const_ref<uint8_t> value, const transaction_id* id) {
  using namespace attribute;
  const uint8_t* p = value.begin();
  const int32_t n = value.size();
  auto hex = [&] { append_hex(out, value, false); };
  switch (type) {
    case mapped_address:
    case response_address:
    case source_address:
    case changed_address:
    case alternate_server:
    case xor_mapped_address_obsolete:
    case xor_peer_address:
    case xor_relayed_address:
    case xor_mapped_address: {
      address a;
      if (!get_address(value, 0, n, a)) return hex();
      a.append_to(out);
      if (id && (type == xor_peer_address || type == xor_relayed_address || type == xor_mapped_address)) {
        xor_address(a, *id);
        out.append("=xor(");
        a.append_to(out);
        out.append(')');
      }
      return;
    }
    case username:
    case realm:
    case nonce:
    case software:
      out.append(string_ref(reinterpret_cast<const char*>(p), n));
      return;
    case message_integrity:  // a wrong length is shown as hexadecimal too
    case attribute::data:
      return hex();
    case attribute::error_code:
      if (n < 4) return hex();
      dump_decimal(out, uint64_t((p[2] & 7) * 100 + p[3]));
      out.append(':');
      out.append(string_ref(reinterpret_cast<const char*>(p + 4), n - 4));
      return;
    case channel_number:
      if (n != 4) return hex();
      return dump_decimal(out, be16(p));
    case requested_transport:
      if (n != 4) return hex();
      return dump_decimal(out, p[0]);
    case lifetime:
    case priority:
    case fingerprint:
      if (n != 4) return hex();
      return dump_decimal(out, be32(p));
    case ice_controlled:
    case ice_controlling:
      if (n != 8) return hex();
      return dump_decimal(out, (uint64_t(be32(p)) << 32) | be32(p + 4));
    case even_port:
      if (n != 1) return hex();
      out.append((p[0] & 0x80) ? "yes" : "no");
      return;
    case dont_fragment:
    case use_candidate:
      out.append("yes");
      return;
    default:
      return;
  }
}

}  // namespace

string attributes_to_text(array_const_ref<uint8_t> area, const transaction_id* id) {
  string out;
  bool first = true;
  const uint8_t* p = area.begin();
  for (int32_t at = 0; area.size() - at >= 4;) {
    const uint16_t type = be16(p + at);
    const int32_t value_length = be16(p + at + 2);
    if (value_length > area.size() - at - 4) break;
    if (!first) out.append("; ");
    first = false;
    if (const char* name = dump_name(type)) {
      out.append(name);
      out.append(": ");
      append_value(out, type, array_const_ref<uint8_t>(p + at + 4, value_length), id);
    }
    at += 4 + value_length + padding_of(value_length);
  }
  return out;
}

string message::to_text() const {
  string out = message_class_text(message_class);
  out.append(' ');
  out.append(method_text(method).ref());
  out.append("; Id: ");
  append_transaction_id_text(out, transaction_id);
  out.append(" {");
  out.append(attributes_to_text(attributes.ref(), &transaction_id).ref());
  out.append('}');
  return out;
}

}  // namespace kivo::network::stun
