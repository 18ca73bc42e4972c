#include "kivo_protocol_umts_short_message_pdu.h"

#include <utility>

namespace kivo::protocol::umts::short_message::codec {

namespace {

// A forward-only reader over the input view.
struct reader {
  const uint8_t* p;
  int32_t left;
  explicit reader(bytes_ref in) : p(in.data()), left(in.count()) {}
  bool byte(uint8_t& v) {
    if (left < 1) return false;
    v = *p++;
    --left;
    return true;
  }
  bool take(int32_t n, byte_array& out) {
    if (n < 0 || n > left) return false;
    out.clear();
    out.append(bytes_ref(p, n));
    p += n;
    left -= n;
    return true;
  }
  bytes_ref rest() const { return bytes_ref(p, left); }
  void skip_to(bytes_ref r) {
    p = r.data();
    left = r.count();
  }
};

int nibble_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  switch (c) {
    case '*': return 10;
    case '#': return 11;
    case 'A': case 'a': return 12;
    case 'B': case 'b': return 13;
    case 'C': case 'c': return 14;
    default: return -1;
  }
}

constexpr char digit_chars[] = "0123456789*#ABC";

// Bytes the user data of a DELIVER or STATUS-REPORT occupies.
int32_t user_data_bytes(uint8_t dcs, int32_t udl) { return counts_octets(dcs) ? udl : (udl * 7 + 7) / 8; }

int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }

}  // namespace

void address::assign(string_ref text) noexcept {
  digit_count = text.count() < 20 ? text.count() : 20;
  for (int32_t i = 0; i < digit_count; ++i) digits[i] = text[i];
}

bool is_address_character(char c) noexcept { return nibble_of(c) >= 0; }

void encode_address(const address& a, byte_array& out, bool length_in_octets) {
  const int32_t length_at = out.count();
  out.push_back(0);
  out.push_back(uint8_t(0x80 | ((a.type_of_number & 7) << 4) | (a.numbering_plan & 15)));
  int32_t kept = 0;
  int pending = -1;
  const int32_t n = a.digit_count < 0 ? 0 : (a.digit_count > 20 ? 20 : a.digit_count);
  for (int32_t i = 0; i < n; ++i) {
    const int v = nibble_of(a.digits[i]);
    if (v < 0) continue;
    ++kept;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(uint8_t(pending | (v << 4)));
      pending = -1;
    }
  }
  if (pending >= 0) out.push_back(uint8_t(pending | 0xF0));
  out[length_at] = uint8_t(length_in_octets ? out.count() - length_at - 1 : kept);
}

bool decode_address(address& a, bool length_in_octets, bytes_ref input, bytes_ref* remaining, string_ref& error) {
  if (input.count() < 2) {
    error = "Address: Unexpected end of data";
    return false;
  }
  const uint8_t length = input[0];
  const uint8_t type = input[1];
  if (!(type & 0x80)) {
    error = "Address: Invalid address type field (bit7 == 0)";
    return false;
  }
  const int32_t left = input.count() - 2;
  int32_t digit_bytes;
  if (length_in_octets) {
    digit_bytes = length >= 1 ? length - 1 : -1;
  } else {
    digit_bytes = (length + 1) / 2;
  }
  if (digit_bytes < 0 || digit_bytes > left || digit_bytes > 10) {
    error = "Address: Invalid address length";
    return false;
  }
  address result;
  result.type_of_number = uint8_t((type >> 4) & 7);
  result.numbering_plan = uint8_t(type & 15);
  for (int32_t i = 0; i < digit_bytes; ++i) {
    const uint8_t b = input[2 + i];
    for (int v : {b & 15, b >> 4})
      if (v != 15) result.digits[result.digit_count++] = digit_chars[v];
  }
  a = result;
  if (remaining) *remaining = input.sub(2 + digit_bytes);
  return true;
}

bool decode_timestamp(calendar_time& t, bytes_ref input, bytes_ref* remaining, string_ref& error) {
  static const char* const field_errors[] = {
      "Timestamp: Invalid year encoding",   "Timestamp: Invalid month encoding",  "Timestamp: Invalid day encoding",
      "Timestamp: Invalid hour encoding",   "Timestamp: Invalid minute encoding", "Timestamp: Invalid second encoding"};
  if (input.count() < 7) {
    error = "Timestamp: Unexpected end of data";
    return false;
  }
  uint16_t values[6];
  for (int i = 0; i < 6; ++i) {
    const int tens = input[i] & 15, units = input[i] >> 4;
    if (tens > 9 || units > 9) {
      error = field_errors[i];
      return false;
    }
    values[i] = uint16_t(tens * 10 + units);
  }
  const uint8_t zone = input[6];
  if ((zone >> 4) > 9) {
    error = "Timestamp: Invalid time-zone encoding";
    return false;
  }
  const int32_t quarters = (zone & 7) * 10 + (zone >> 4);
  calendar_time result;
  result.parts.year = int16_t(2000 + values[0]);
  result.parts.month = values[1];
  result.parts.day = values[2];
  result.parts.hour = values[3];
  result.parts.minute = values[4];
  result.parts.second = values[5];
  result.utc_offset_minutes = (zone & 8) ? -quarters * 15 : quarters * 15;
  t = result;
  if (remaining) *remaining = input.sub(7);
  return true;
}

validity relative_validity_period(int32_t minutes) noexcept {
  validity v;
  if (minutes < 1) minutes = 1;  // the shortest period the format holds
  if (minutes <= 720) v.value = uint8_t(ceil_div(minutes, 5) - 1);
  else if (minutes <= 1440) v.value = uint8_t(143 + ceil_div(minutes - 720, 30));
  else if (minutes <= 43200) v.value = uint8_t(166 + ceil_div(minutes, 1440));
  else if (minutes <= 635040) v.value = uint8_t(192 + ceil_div(minutes, 10080));
  else v.value = 255;
  return v;
}

bool is_compressed(uint8_t dcs) noexcept { return dcs < 0x40 && (dcs & 0x20); }

bool is_default_alphabet(uint8_t dcs) noexcept {
  if (dcs < 0x40) return (dcs & 0x0C) == 0;
  if (dcs < 0xC0) return false;
  if (dcs < 0xE0) return true;
  if (dcs < 0xF0) return false;
  return !(dcs & 0x04);
}

bool is_ucs2(uint8_t dcs) noexcept {
  if (dcs < 0x40) return (dcs & 0x0C) == 0x08;
  return dcs >= 0xE0 && dcs < 0xF0;
}

bool counts_octets(uint8_t dcs) noexcept {
  if (dcs < 0x40) return (dcs & 0x20) || (dcs & 0x0C) == 0x04 || (dcs & 0x0C) == 0x08;
  if (dcs >= 0xE0 && dcs < 0xF0) return true;
  return dcs >= 0xF0 && (dcs & 0x04);
}

bool decode_deliver(deliver& d, bytes_ref input, bytes_ref* remaining, string_ref& error) {
  static constexpr const char* short_text = "Deliver: Unexpected end of data.";
  reader in(input);
  deliver r;
  uint8_t first, udl;
  if (!in.byte(first)) return error = short_text, false;
  if ((first & 3) != 0) return error = "Deliver: Not a Deliver message.", false;
  r.more_messages_to_send = first & 0x04;
  r.loop_prevention = first & 0x08;
  r.status_report_indication = first & 0x20;
  r.user_data_header_indicator = first & 0x40;
  r.reply_path = first & 0x80;
  bytes_ref rest;
  if (!decode_address(r.originator, false, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!in.byte(r.protocol_identifier) || !in.byte(r.data_coding_scheme)) return error = short_text, false;
  if (!decode_timestamp(r.service_centre_time, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!in.byte(udl)) return error = short_text, false;
  r.user_data_length = udl;
  if (!in.take(user_data_bytes(r.data_coding_scheme, udl), r.user_data)) return error = short_text, false;
  d = std::move(r);
  if (remaining) *remaining = in.rest();
  return true;
}

bool decode_status_report(status_report& s, bytes_ref input, bytes_ref* remaining, string_ref& error) {
  static constexpr const char* short_text = "Status Report: Unexpected end of data.";
  reader in(input);
  status_report r;
  uint8_t first;
  if (!in.byte(first)) return error = short_text, false;
  if ((first & 3) != 2) return error = "Status Report: Not a Status Report message.", false;
  r.more_messages_to_send = first & 0x04;
  r.loop_prevention = first & 0x08;
  r.status_report_qualifier = first & 0x20;
  r.user_data_header_indicator = first & 0x40;
  if (!in.byte(r.message_reference)) return error = short_text, false;
  bytes_ref rest;
  if (!decode_address(r.recipient, false, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!decode_timestamp(r.service_centre_time, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!decode_timestamp(r.discharge_time, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!in.byte(r.status)) return error = short_text, false;
  if (in.left > 0) {
    uint8_t indicator;
    in.byte(indicator);
    r.parameter_indicator = indicator & 7;
    for (uint8_t more = indicator; more & 0x80;)
      if (!in.byte(more)) return error = "Parameter Indicator: Unexpected end of data.", false;
    if (r.parameter_indicator & 1)
      if (!in.byte(r.protocol_identifier)) return error = short_text, false;
    if (r.parameter_indicator & 2)
      if (!in.byte(r.data_coding_scheme)) return error = short_text, false;
    if (r.parameter_indicator & 4) {
      uint8_t udl;
      if (!in.byte(udl)) return error = short_text, false;
      r.user_data_length = udl;
      if (!in.take(user_data_bytes(r.data_coding_scheme, udl), r.user_data)) return error = short_text, false;
    }
  }
  s = std::move(r);
  if (remaining) *remaining = in.rest();
  return true;
}

void encode_submit(const submit& s, byte_array& out) {
  out.push_back(uint8_t((s.reply_path ? 0x80 : 0) | (s.user_data_header_indicator ? 0x40 : 0) |
                        (s.status_report_request ? 0x20 : 0) | ((s.validity_period_format & 3) << 3) |
                        (s.reject_duplicates ? 0x04 : 0) | 0x01));
  out.push_back(s.message_reference);
  encode_address(s.destination, out, false);
  out.push_back(s.protocol_identifier);
  out.push_back(s.data_coding_scheme);
  switch (s.validity_period_format & 3) {
    case 2: out.push_back(s.validity_period[0]); break;
    case 3: out.append(bytes_ref(s.validity_period, 7)); break;
    default: break;  // none, or the enhanced format nobody asks for
  }
  out.push_back(uint8_t(s.user_data_length));
  out.append(s.user_data.ref());
}

void encode_deliver_report(const deliver_report& r, byte_array& out, bool with_failure_cause) {
  out.push_back((r.parameter_indicator & 4) && r.user_data_header_indicator ? 0x40 : 0x00);
  if (with_failure_cause) out.push_back(r.failure_cause);
  out.push_back(r.parameter_indicator);
  if (r.parameter_indicator & 1) out.push_back(r.protocol_identifier);
  if (r.parameter_indicator & 2) out.push_back(r.data_coding_scheme);
  if (r.parameter_indicator & 4) {
    out.push_back(r.user_data_length);
    out.append(r.user_data.ref());
  }
}

bool decode_rp_mt_data(rp_mt_data& m, bytes_ref input, bytes_ref* remaining, string_ref& error) {
  static constexpr const char* short_text = "MT Data: Unexpected end of data.";
  reader in(input);
  rp_mt_data r;
  uint8_t first, destination_length, length;
  if (!in.byte(first)) return error = short_text, false;
  if ((first & 7) != 1) return error = "MT Data: Not an MT Data message.", false;
  if (!in.byte(r.message_reference)) return error = short_text, false;
  bytes_ref rest;
  if (!decode_address(r.originator, true, in.rest(), &rest, error)) return false;
  in.skip_to(rest);
  if (!in.byte(destination_length)) return error = short_text, false;
  if (destination_length != 0) return error = "MT Data: Unexpected destination address length (not 0).", false;
  if (!in.byte(length)) return error = short_text, false;
  if (!in.take(length, r.user_data)) return error = "MT Data: Invalid user data length.", false;
  m = std::move(r);
  if (remaining) *remaining = in.rest();
  return true;
}

void encode_rp_mo_data(const rp_mo_data& m, byte_array& out) {
  out.push_back(0x00);
  out.push_back(m.message_reference);
  out.push_back(0x00);
  encode_address(m.destination, out, true);
  out.push_back(uint8_t(m.user_data.count()));
  out.append(m.user_data.ref());
}

namespace {
void append_rp_user_data(const byte_array& user_data, byte_array& out) {
  if (user_data.empty()) return;
  out.push_back(0x41);
  out.push_back(uint8_t(user_data.count()));
  out.append(user_data.ref());
}
}  // namespace

void encode_rp_ack(const rp_ack& m, byte_array& out, uint8_t message_type) {
  out.push_back(message_type & 7);
  out.push_back(m.message_reference);
  append_rp_user_data(m.user_data, out);
}

void encode_rp_error(const rp_error& m, byte_array& out, uint8_t message_type) {
  out.push_back(message_type & 7);
  out.push_back(m.message_reference);
  out.push_back(m.diagnostic_present ? 2 : 1);
  out.push_back(m.cause);
  if (m.diagnostic_present) out.push_back(m.diagnostic);
  append_rp_user_data(m.user_data, out);
}

bool rp_message_type(bytes_ref input, uint8_t& type) noexcept {
  if (input.empty()) return false;
  type = input[0] & 7;
  return true;
}

bool tp_message_type(bytes_ref input, uint8_t& type) noexcept {
  if (input.empty()) return false;
  type = input[0] & 3;
  return true;
}

bool parse_concatenation(bytes_ref user_data, message_part& part) {
  if (user_data.empty()) return false;
  const int32_t header_length = user_data[0];
  // The header must lie inside both the declared and the held user data.
  if (header_length >= part.user_data_length || header_length >= user_data.count()) return false;
  int32_t at = 1;
  const int32_t end = 1 + header_length;
  while (at + 2 <= end) {
    const uint8_t id = user_data[at], length = user_data[at + 1];
    const int32_t value = at + 2;
    if (value + length > end) break;
    uint32_t reference = 0;
    int32_t total = 0, sequence = 0;
    bool found = false;
    if (id == 0x00 && length == 3) {
      reference = user_data[value];
      total = user_data[value + 1];
      sequence = user_data[value + 2];
      found = true;
    } else if (id == 0x08 && length == 4) {
      reference = uint32_t(user_data[value] << 8 | user_data[value + 1]);
      total = user_data[value + 2];
      sequence = user_data[value + 3];
      found = true;
    }
    if (found && total != 0 && sequence != 0 && sequence <= total) {
      part.reference = reference;
      part.total = total;
      part.sequence = sequence;
    }
    at = value + length;
  }
  return true;
}

namespace {
void start_part(message_part& part, int32_t udl, const byte_array& user_data, uint8_t dcs, bool udhi) {
  part.reference = 0;
  part.total = 1;
  part.sequence = 1;
  part.user_data_length = udl;
  part.user_data = user_data;
  part.data_coding_scheme = dcs;
  part.user_data_header_indicator = udhi;
  if (udhi) parse_concatenation(part.user_data, part);
}
}  // namespace

bool part_from_deliver(message_part& part, const deliver& d) {
  start_part(part, d.user_data_length, d.user_data, d.data_coding_scheme, d.user_data_header_indicator);
  return true;
}

bool part_from_status_report(message_part& part, const status_report& r) {
  if (!(r.parameter_indicator & 4)) return false;
  start_part(part, r.user_data_length, r.user_data, (r.parameter_indicator & 2) ? r.data_coding_scheme : 0,
             r.user_data_header_indicator);
  return true;
}

void submit_from_part(submit& s, const message_part& part) {
  s.user_data_length = part.user_data_length;
  s.user_data = part.user_data;
  s.data_coding_scheme = part.data_coding_scheme;
  s.user_data_header_indicator = part.user_data_header_indicator;
}

}  // namespace kivo::protocol::umts::short_message::codec
