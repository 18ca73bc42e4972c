#pragma once
// SMS over IP: the relay-layer messages (RP-DATA, RP-ACK, RP-ERROR) and the
// transfer-layer PDUs (SMS-DELIVER, SMS-STATUS-REPORT, SMS-SUBMIT,
// SMS-DELIVER-REPORT) as plain records. Stateless; decoders never raise and
// leave the record unchanged on failure, giving back a fixed error text.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_umts_sms_national_language.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace kivo::protocol::umts::short_message::codec {

using byte_array = array<uint8_t>;

// A calendar time with its offset from UTC.
struct calendar_time {
  time::parts parts;
  int32_t utc_offset_minutes = 0;
  friend bool operator==(const calendar_time&, const calendar_time&) = default;
};

struct address {
  int32_t digit_count = 0;
  char digits[20] = {};  // '0'-'9', '*', '#', 'A'-'C'
  uint8_t type_of_number = 0;
  uint8_t numbering_plan = 0;

  string_ref text() const noexcept { return string_ref(digits, digit_count); }
  // Keeps at most 20 characters.
  void assign(string_ref text) noexcept;
};

// One SMS worth of user data.
struct message_part {
  uint32_t reference = 0;  // 0: not concatenated
  int32_t total = 1;
  int32_t sequence = 1;
  int32_t user_data_length = 0;  // septets or octets, as the coding scheme says
  byte_array user_data;          // header included
  uint8_t data_coding_scheme = 0;
  bool user_data_header_indicator = false;
};

struct deliver {
  address originator;
  calendar_time service_centre_time;
  int32_t user_data_length = 0;
  byte_array user_data;
  uint8_t protocol_identifier = 0;
  uint8_t data_coding_scheme = 0;
  bool more_messages_to_send = false;
  bool loop_prevention = false;
  bool status_report_indication = false;
  bool user_data_header_indicator = false;
  bool reply_path = false;
};

struct status_report {
  uint8_t message_reference = 0;
  address recipient;
  calendar_time service_centre_time;
  calendar_time discharge_time;
  uint8_t status = 0;
  uint8_t parameter_indicator = 0;  // low three bits
  uint8_t protocol_identifier = 0;
  uint8_t data_coding_scheme = 0;
  int32_t user_data_length = 0;
  byte_array user_data;
  bool user_data_header_indicator = false;
  bool more_messages_to_send = false;
  bool loop_prevention = false;
  bool status_report_qualifier = false;
};

struct submit {
  uint8_t message_reference = 0;
  address destination;
  uint8_t validity_period_format = 0;  // 0 none, 1 enhanced (not written), 2 relative, 3 absolute
  uint8_t validity_period[7] = {};
  int32_t user_data_length = 0;
  byte_array user_data;
  uint8_t protocol_identifier = 0;
  uint8_t data_coding_scheme = 0;
  bool reject_duplicates = false;
  bool reply_path = false;
  bool user_data_header_indicator = false;
  bool status_report_request = false;
};

struct deliver_report {
  uint8_t user_data_length = 0;
  byte_array user_data;
  uint8_t failure_cause = 0;
  uint8_t parameter_indicator = 0;
  uint8_t protocol_identifier = 0;
  uint8_t data_coding_scheme = 0;
  bool user_data_header_indicator = false;
};

struct rp_mt_data {
  uint8_t message_reference = 0;
  address originator;  // the service centre
  byte_array user_data;
};

struct rp_mo_data {
  uint8_t message_reference = 0;
  address destination;  // the service centre
  byte_array user_data;
};

struct rp_ack {
  uint8_t message_reference = 0;
  byte_array user_data;
};

struct rp_error {
  uint8_t message_reference = 0;
  uint8_t cause = 0;
  uint8_t diagnostic = 0;
  bool diagnostic_present = false;
  byte_array user_data;
};

struct validity {
  uint8_t format = 2;
  uint8_t value = 0;
};

// Encoders append and never fail. Decoders return false with `error` set to
// one of the fixed texts; `remaining`, when given, receives the bytes after
// the decoded item.
void encode_address(const address& a, byte_array& out, bool length_in_octets);
bool decode_address(address& a, bool length_in_octets, bytes_ref input, bytes_ref* remaining, string_ref& error);
bool decode_timestamp(calendar_time& t, bytes_ref input, bytes_ref* remaining, string_ref& error);
validity relative_validity_period(int32_t minutes) noexcept;

bool decode_deliver(deliver& d, bytes_ref input, bytes_ref* remaining, string_ref& error);
bool decode_status_report(status_report& r, bytes_ref input, bytes_ref* remaining, string_ref& error);
void encode_submit(const submit& s, byte_array& out);
void encode_deliver_report(const deliver_report& r, byte_array& out, bool with_failure_cause);

bool decode_rp_mt_data(rp_mt_data& m, bytes_ref input, bytes_ref* remaining, string_ref& error);
void encode_rp_mo_data(const rp_mo_data& m, byte_array& out);
void encode_rp_ack(const rp_ack& m, byte_array& out, uint8_t message_type);
void encode_rp_error(const rp_error& m, byte_array& out, uint8_t message_type);

// The low 3 (RP) or 2 (TP) bits of the first byte; false on empty input.
bool rp_message_type(bytes_ref input, uint8_t& type) noexcept;
bool tp_message_type(bytes_ref input, uint8_t& type) noexcept;

bool is_compressed(uint8_t dcs) noexcept;
bool is_default_alphabet(uint8_t dcs) noexcept;
bool is_ucs2(uint8_t dcs) noexcept;
// True when the user data of the scheme is counted in octets, not septets.
bool counts_octets(uint8_t dcs) noexcept;

// Reads the concatenation element of a user-data header into the part's
// reference, total and sequence; the header length must be below both the
// part's user-data length and the bytes held.
bool parse_concatenation(bytes_ref user_data, message_part& part);
bool part_from_deliver(message_part& part, const deliver& d);
bool part_from_status_report(message_part& part, const status_report& r);
void submit_from_part(submit& s, const message_part& part);

bool is_address_character(char c) noexcept;

}  // namespace kivo::protocol::umts::short_message::codec
