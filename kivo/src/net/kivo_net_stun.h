#pragma once
// STUN (RFC 5389, with the older RFC 3489 attributes), TURN (RFC 5766) and
// the ICE attributes (RFC 8445): the message record, its wire form with the
// optional MESSAGE-INTEGRITY and FINGERPRINT, attribute readers and writers,
// the integrity checks with short-term and long-term credentials and a
// one-line dump for the logs. No networking: callers send and match.
//
// Decoding checks every length against the bytes it has, so any datagram
// may be offered; what is not STUN is refused, never read past. The 16-bit
// length fields are respected on the way out too: a value or a message that
// would not fit is refused rather than written with a wrapped length.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_hash_hmac.h"
#include "kivo_net_address.h"
#include "kivo_string.h"

namespace kivo::network::stun {

inline constexpr uint32_t magic_cookie = 0x2112A442;
inline constexpr int32_t max_length = 0xFFFF;  // of a value, and of the message after the header

// Where new ids come from; the process-wide Fortuna generator unless a test
// gives its own.
using random_fill = void (*)(array_ref<uint8_t>);

// The magic cookie followed by the 12 id bytes, in wire order. A decoded
// RFC 3489 message keeps whatever its header had here.
struct transaction_id {
  uint8_t bytes[16] = {0x21, 0x12, 0xA4, 0x42};

  // Fills the 12 id bytes; the cookie bytes stay as they are.
  void generate(random_fill fill = nullptr);
  bool has_magic_cookie() const noexcept;
  // The 12 bytes after the cookie.
  const uint8_t* id() const noexcept { return bytes + 4; }
  uint8_t* id() noexcept { return bytes + 4; }

  friend bool operator==(const transaction_id& a, const transaction_id& b) noexcept;
  friend bool operator!=(const transaction_id& a, const transaction_id& b) noexcept { return !(a == b); }
};

// The two class bits of the message type.
enum message_class : int32_t { request = 0, indication = 1, success = 2, error = 3 };

// The 12-bit method number; other numbers are carried as they are.
enum method : int32_t {
  binding = 1,
  allocate = 3,
  refresh = 4,
  send = 6,
  data = 7,
  create_permission = 8,
  channel_bind = 9,
};

namespace attribute {
enum type : uint16_t {
  mapped_address = 0x0001,
  response_address = 0x0002,
  source_address = 0x0004,
  changed_address = 0x0005,
  username = 0x0006,
  message_integrity = 0x0008,
  error_code = 0x0009,
  channel_number = 0x000C,
  lifetime = 0x000D,
  xor_peer_address = 0x0012,
  data = 0x0013,
  realm = 0x0014,
  nonce = 0x0015,
  xor_relayed_address = 0x0016,
  even_port = 0x0018,
  requested_transport = 0x0019,
  dont_fragment = 0x001A,
  xor_mapped_address = 0x0020,
  priority = 0x0024,
  use_candidate = 0x0025,
  xor_mapped_address_obsolete = 0x8020,  // pre-standard servers
  software = 0x8022,
  alternate_server = 0x8023,
  fingerprint = 0x8028,
  ice_controlled = 0x8029,
  ice_controlling = 0x802A,
};
}  // namespace attribute

struct message {
  stun::message_class message_class = request;
  int32_t method = binding;
  stun::transaction_id transaction_id;
  // The attribute area exactly as on the wire. MESSAGE-INTEGRITY and
  // FINGERPRINT are added by the encoder, not kept here for encoding. The
  // array wipes its storage when it lets it go (keys of other methods).
  array<uint8_t> attributes;

  // "Request Binding; Id: 0123...; {username: a:b; ...}" for the logs.
  string to_text() const;
};

// An attribute inside an area: the position of its type field and its
// value length. An offset equal to the area's length means "absent".
struct attribute_position {
  int32_t offset = 0;
  int32_t length = 0;
  int32_t value_offset() const noexcept { return offset + 4; }
};

struct error_code {
  int32_t error_class = 0;  // the hundreds digit
  int32_t number = 0;       // 0 to 99
  string reason;
};

// The attribute area ------------------------------------------------------

// The first attribute of the type; absent when there is none or when the
// walk meets an attribute running past the area.
attribute_position find_attribute(array_const_ref<uint8_t> area, uint16_t type);
// The first attribute of the type, else a new header (type, length 0).
attribute_position find_or_add_attribute(array<uint8_t>& area, uint16_t type);
// Always a new header (type, length 0), for repeated attributes.
attribute_position add_attribute(array<uint8_t>& area, uint16_t type);

// Value writers: replace the old_length bytes at value_offset with the new
// value. Setting an attribute is: locate (find or add), remember the area
// length, write at value_offset() over the old length, finish_attribute.
// False, and the area untouched, when the old value is not inside the area
// or the new value or the area would exceed 65535 bytes.
bool set_address(array<uint8_t>& area, int32_t value_offset, int32_t old_length, const address& a);
bool set_error_code(array<uint8_t>& area, int32_t value_offset, int32_t old_length, const error_code& e);
bool set_bytes(array<uint8_t>& area, int32_t value_offset, int32_t old_length, array_const_ref<uint8_t> value);
bool set_text(array<uint8_t>& area, int32_t value_offset, int32_t old_length, string_ref value);
bool set_uint32(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint32_t value);
bool set_uint64(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint64_t value);
bool set_requested_transport(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint8_t protocol);
bool set_channel_number(array<uint8_t>& area, int32_t value_offset, int32_t old_length, uint16_t channel);
// Stores the new value length (area length now - area_length_before + the
// old value length) and pads the value to a multiple of 4 again; false
// (nothing changed) when the locator is not inside the area.
bool finish_attribute(array<uint8_t>& area, attribute_position at, int32_t area_length_before, int32_t old_padding);
// The padding after a value of that length: 3 - (length + 3) mod 4.
inline int32_t padding_of(int32_t length) noexcept { return 3 - (length + 3) % 4; }

// Value readers: false (output as it was) for a value of the wrong length
// or family, or one that is not inside the area.
// Length 8 with family 1 or 20 with family 2: the IP and the port (the IP
// member of the other family is cleared; host texts are left as they were).
bool get_address(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, address& out);
bool get_uint32(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, uint32_t& out);
bool get_uint64(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, uint64_t& out);
bool get_bytes(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, array<uint8_t>& out);
bool get_text(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, string& out);
bool get_error_code(array_const_ref<uint8_t> area, int32_t value_offset, int32_t length, error_code& out);

// The XOR-address transform in place (its own inverse): the port with
// 0x2112, an IPv4 address (IPv6 part all zero) with the cookie, an IPv6
// address group by group with the 16 transaction-id bytes.
void xor_address(address& a, const transaction_id& id);

// Messages -----------------------------------------------------------------

// The header tests of decode, and a method of 1 to 4 or 6 to 12: separates
// STUN from other traffic on a socket. The cookie is not tested.
bool is_stun_message(const uint8_t* data, int32_t length);

// On success the message holds the decoded message (attributes after
// MESSAGE-INTEGRITY other than FINGERPRINT dropped) and integrity_input the
// bytes a MESSAGE-INTEGRITY is verified over. On failure both are unchanged.
// FINGERPRINT is kept but not verified.
bool decode(message& m, array<uint8_t>& integrity_input, const uint8_t* data, int32_t length);

// Append the wire form to out: MESSAGE-INTEGRITY when a prepared key is
// given, FINGERPRINT when asked. False, nothing appended, when the message
// length would exceed 65535.
bool encode(const message& m, array<uint8_t>& out, hash::hmac_sha1* integrity_key, bool with_fingerprint);
bool encode_plain(const message& m, array<uint8_t>& out, bool with_fingerprint);
// The key is the password's bytes as they are.
bool encode_short_term(const message& m, array<uint8_t>& out, string_ref password, bool with_fingerprint);
// The key is MD5(username ":" realm ":" password), without normalisation.
bool encode_long_term(const message& m, array<uint8_t>& out, string_ref realm, string_ref username, string_ref password,
                      bool with_fingerprint);

// The value of the first MESSAGE-INTEGRITY; false when there is none or it
// is not 20 bytes long.
bool message_integrity_value(array_const_ref<uint8_t> area, uint8_t out[20]);

// Results of the integrity checks.
enum integrity_result : int32_t { short_term_match = 0, long_term_match = 1, no_integrity = 2, no_match = 3 };
// The short-term key is tried first, then the long-term one.
int32_t check_integrity(const message& m, array_const_ref<uint8_t> integrity_input, string_ref realm, string_ref username,
                        string_ref password);
int32_t check_short_term_integrity(const message& m, array_const_ref<uint8_t> integrity_input, string_ref password);

// Parts of the dump line.
string message_class_text(int32_t c);
string method_text(int32_t m);
// Upper-case hexadecimal: the cookie bytes only when they are not the magic
// cookie, then the 12 id bytes.
string transaction_id_text(const transaction_id& id);
void append_transaction_id_text(string& out, const transaction_id& id);
// "name: value" texts separated by "; "; the XOR addresses are shown undone
// as well when the transaction id is given.
string attributes_to_text(array_const_ref<uint8_t> area, const transaction_id* id = nullptr);

}  // namespace kivo::network::stun
