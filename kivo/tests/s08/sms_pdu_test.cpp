// SMS transfer- and relay-layer PDUs: addresses, time stamps, validity,
// coding-scheme classes, DELIVER / STATUS-REPORT / RP-DATA decoding with
// their exact error texts, the encoders and the concatenation header.
#include <string>
#include <vector>

#include "kivo_protocol_umts_short_message_pdu.h"

namespace codec = kivo::protocol::umts::short_message::codec;
using kivo::bytes_ref;
using kivo::string_ref;

namespace {

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

bytes_ref view(const std::vector<uint8_t>& v) { return bytes_ref(v.data(), int32_t(v.size())); }
std::vector<uint8_t> vec(const codec::byte_array& a) { return std::vector<uint8_t>(a.begin(), a.end()); }
std::string text(string_ref s) { return std::string(s.data(), size_t(s.count())); }

codec::address make_address(const char* digits, uint8_t ton = 1, uint8_t npi = 1) {
  codec::address a;
  a.assign(digits);
  a.type_of_number = ton;
  a.numbering_plan = npi;
  return a;
}

}  // namespace

TEST(SmsPdu, AddressEncoding) {
  struct row {
    const char* digits;
    bool octets;
    const char* expected;
  };
  const row rows[] = {
      {"+1-23 45", false, "05 91 21 43 F5"},
      {"+1-23 45", true, "04 91 21 43 F5"},
      {"", true, "01 91"},
      {"", false, "00 91"},
      {"*#abcABC0", false, "09 91 BA DC CE ED F0"},
  };
  for (const row& r : rows) {
    codec::byte_array out;
    codec::encode_address(make_address(r.digits), out, r.octets);
    EXPECT_EQ(vec(out), hex(r.expected)) << r.digits << " " << r.octets;
  }
}

TEST(SmsPdu, AddressDecoding) {
  struct row {
    const char* input;
    bool octets;
    bool ok;
    const char* digits_or_error;
    int ton, npi, rest;
  };
  const row rows[] = {
      {"05 91 21 43 F5 AA", false, true, "12345", 1, 1, 1},
      {"04 91 21 43 F5", true, true, "12345", 1, 1, 0},
      {"04 D0 F1 32 54", false, true, "123", 5, 0, 1},  // alphanumeric read as digits
      {"02 91 F1 F2", false, true, "1", 1, 1, 1},         // fillers skipped anywhere
      {"04 81 BA DC", false, true, "*#AB", 0, 1, 0},
      {"05", false, false, "Address: Unexpected end of data", 0, 0, 0},
      {"05 11 21 43 F5", false, false, "Address: Invalid address type field (bit7 == 0)", 0, 0, 0},
      {"15 91 11 11 11 11 11 11 11 11 11 11 11", false, false, "Address: Invalid address length", 0, 0, 0},
      {"05 91 21 43", false, false, "Address: Invalid address length", 0, 0, 0},
      {"00 91", true, false, "Address: Invalid address length", 0, 0, 0},
      {"0C 91 11 11 11 11 11 11 11 11 11 11 11", true, false, "Address: Invalid address length", 0, 0, 0},
  };
  for (const row& r : rows) {
    codec::address a = make_address("999", 3, 3);
    const auto input = hex(r.input);
    bytes_ref rest;
    string_ref error;
    ASSERT_EQ(codec::decode_address(a, r.octets, view(input), &rest, error), r.ok) << r.input;
    if (r.ok) {
      EXPECT_EQ(text(a.text()), r.digits_or_error) << r.input;
      EXPECT_EQ(a.type_of_number, r.ton);
      EXPECT_EQ(a.numbering_plan, r.npi);
      EXPECT_EQ(rest.count(), r.rest);
    } else {
      EXPECT_EQ(text(error), r.digits_or_error) << r.input;
      EXPECT_EQ(text(a.text()), "999");  // unchanged
      EXPECT_EQ(a.type_of_number, 3);
    }
  }
}

TEST(SmsPdu, Timestamps) {
  struct row {
    const char* input;
    const char* error;
    int year, month, offset;
  };
  const row rows[] = {
      {"42 10 21 31 54 70 8A", nullptr, 2024, 1, -420},
      {"42 31 21 31 54 70 21", nullptr, 2024, 13, 3 * 60},  // month 13 accepted, +12 quarters
      {"42 10 21 31 54 70 00", nullptr, 2024, 1, 0},
      {"4A 10 21 31 54 70 00", "Timestamp: Invalid year encoding", 0, 0, 0},
      {"42 1A 21 31 54 70 00", "Timestamp: Invalid month encoding", 0, 0, 0},
      {"42 10 B1 31 54 70 00", "Timestamp: Invalid day encoding", 0, 0, 0},
      {"42 10 21 3C 54 70 00", "Timestamp: Invalid hour encoding", 0, 0, 0},
      {"42 10 21 31 F4 70 00", "Timestamp: Invalid minute encoding", 0, 0, 0},
      {"42 10 21 31 54 7D 00", "Timestamp: Invalid second encoding", 0, 0, 0},
      {"42 10 21 31 54 70 A0", "Timestamp: Invalid time-zone encoding", 0, 0, 0},
      {"42 10 21 31 54 70", "Timestamp: Unexpected end of data", 0, 0, 0},
  };
  for (const row& r : rows) {
    codec::calendar_time t;
    t.utc_offset_minutes = 77;
    const auto input = hex(r.input);
    string_ref error;
    const bool ok = codec::decode_timestamp(t, view(input), nullptr, error);
    ASSERT_EQ(ok, r.error == nullptr) << r.input;
    if (ok) {
      EXPECT_EQ(t.parts.year, r.year);
      EXPECT_EQ(t.parts.month, r.month);
      EXPECT_EQ(t.utc_offset_minutes, r.offset);
    } else {
      EXPECT_EQ(text(error), r.error);
      EXPECT_EQ(t.utc_offset_minutes, 77);
    }
  }
  codec::calendar_time t;
  string_ref error;
  const auto input = hex("42 10 21 31 54 70 8A");
  ASSERT_TRUE(codec::decode_timestamp(t, view(input), nullptr, error));
  EXPECT_EQ(t.parts.day, 12);
  EXPECT_EQ(t.parts.hour, 13);
  EXPECT_EQ(t.parts.minute, 45);
  EXPECT_EQ(t.parts.second, 7);
}

TEST(SmsPdu, RelativeValidityPeriod) {
  const std::pair<int, int> rows[] = {{1, 0},      {5, 0},        {6, 1},       {720, 143},   {721, 144},
                                      {1440, 167}, {1441, 168},   {4320, 169},  {43200, 196}, {43201, 197},
                                      {635040, 255}, {635041, 255}, {10000000, 255}};
  for (auto [minutes, value] : rows) {
    const codec::validity v = codec::relative_validity_period(minutes);
    EXPECT_EQ(v.format, 2);
    EXPECT_EQ(v.value, value) << minutes;
  }
}

TEST(SmsPdu, CodingSchemeClasses) {
  struct row {
    uint8_t dcs;
    bool compressed, default_alphabet, ucs2, octets;
  };
  const row rows[] = {
      {0x00, false, true, false, false}, {0x04, false, false, false, true}, {0x08, false, false, true, true},
      {0x0C, false, false, false, false}, {0x20, true, true, false, true},   {0x28, true, false, true, true},
      {0x11, false, true, false, false}, {0x40, false, false, false, false}, {0xC0, false, true, false, false},
      {0xD8, false, true, false, false}, {0xE0, false, false, true, true},  {0xF0, false, true, false, false},
      {0xF4, false, false, false, true},
  };
  for (const row& r : rows) {
    EXPECT_EQ(codec::is_compressed(r.dcs), r.compressed) << int(r.dcs);
    EXPECT_EQ(codec::is_default_alphabet(r.dcs), r.default_alphabet) << int(r.dcs);
    EXPECT_EQ(codec::is_ucs2(r.dcs), r.ucs2) << int(r.dcs);
    EXPECT_EQ(codec::counts_octets(r.dcs), r.octets) << int(r.dcs);
  }
}

TEST(SmsPdu, DeliverDecoding) {
  // First byte 0x64: header indicator, status report indication, more messages.
  const auto pdu = hex("64 05 91 21 43 F5 00 00 42 10 21 31 54 70 8A 0A 11 22 33 44 55 66 77 88 99 FF");
  codec::deliver d;
  bytes_ref rest;
  string_ref error;
  ASSERT_TRUE(codec::decode_deliver(d, view(pdu), &rest, error)) << text(error);
  EXPECT_EQ(text(d.originator.text()), "12345");
  EXPECT_TRUE(d.user_data_header_indicator);
  EXPECT_TRUE(d.status_report_indication);
  EXPECT_TRUE(d.more_messages_to_send);
  EXPECT_FALSE(d.reply_path);
  EXPECT_EQ(d.user_data_length, 10);
  EXPECT_EQ(d.user_data.count(), 9);  // ten septets in nine bytes
  EXPECT_EQ(rest.count(), 1);
  EXPECT_EQ(d.service_centre_time.utc_offset_minutes, -420);

  for (uint8_t dcs : {uint8_t(0x08), uint8_t(0x04)}) {
    auto octet_pdu = pdu;
    octet_pdu[7] = dcs;
    ASSERT_TRUE(codec::decode_deliver(d, view(octet_pdu), &rest, error));
    EXPECT_EQ(d.user_data.count(), 10);
    EXPECT_EQ(rest.count(), 0);
  }

  struct row {
    const char* input;
    const char* error;
  };
  const row failures[] = {
      {"", "Deliver: Unexpected end of data."},
      {"01 05 91 21 43 F5", "Deliver: Not a Deliver message."},
      {"00 05", "Address: Unexpected end of data"},
      {"00 05 91 21 43 F5 00", "Deliver: Unexpected end of data."},
      {"00 05 91 21 43 F5 00 00 42 10", "Timestamp: Unexpected end of data"},
      {"00 05 91 21 43 F5 00 00 42 10 21 31 54 70 8A", "Deliver: Unexpected end of data."},
      {"00 05 91 21 43 F5 00 00 42 10 21 31 54 70 8A 0A 11 22 33 44 55 66 77 88", "Deliver: Unexpected end of data."},
      {"00 05 91 21 43 F5 00 08 42 10 21 31 54 70 8A 0A 11 22 33 44 55 66 77 88 99", "Deliver: Unexpected end of data."},
  };
  for (const row& r : failures) {
    codec::deliver kept;
    kept.user_data_length = 99;
    const auto input = hex(r.input);
    ASSERT_FALSE(codec::decode_deliver(kept, view(input), nullptr, error)) << r.input;
    EXPECT_EQ(text(error), r.error) << r.input;
    EXPECT_EQ(kept.user_data_length, 99);
  }
}

TEST(SmsPdu, StatusReportDecoding) {
  const char* head = "06 2A 05 91 21 43 F5 42 10 21 31 54 70 00 42 10 21 31 54 80 00 00";
  codec::status_report r;
  string_ref error;
  bytes_ref rest;
  auto pdu = hex(head);
  ASSERT_TRUE(codec::decode_status_report(r, view(pdu), &rest, error)) << text(error);
  EXPECT_EQ(r.message_reference, 0x2A);
  EXPECT_EQ(r.parameter_indicator, 0);
  EXPECT_TRUE(r.user_data.empty());
  EXPECT_EQ(r.discharge_time.parts.second, 8);
  codec::message_part part;
  EXPECT_FALSE(codec::part_from_status_report(part, r));

  // Two indicator bytes (bit 7 chains), then the PID, DCS, UDL and user data.
  pdu = hex(std::string(std::string(head) + " 87 00 7F 08 04 00 41 00 42 EE").c_str());
  ASSERT_TRUE(codec::decode_status_report(r, view(pdu), &rest, error)) << text(error);
  EXPECT_EQ(r.parameter_indicator, 7);
  EXPECT_EQ(r.protocol_identifier, 0x7F);
  EXPECT_EQ(r.data_coding_scheme, 0x08);
  EXPECT_EQ(r.user_data_length, 4);
  EXPECT_EQ(rest.count(), 1);
  ASSERT_TRUE(codec::part_from_status_report(part, r));
  EXPECT_EQ(part.data_coding_scheme, 0x08);
  EXPECT_EQ(part.user_data.count(), 4);

  struct row {
    const char* tail;
    const char* error;
  };
  const row failures[] = {
      {" 80", "Parameter Indicator: Unexpected end of data."},
      {" 81 80", "Parameter Indicator: Unexpected end of data."},
      {" 01", "Status Report: Unexpected end of data."},
      {" 04 05 11", "Status Report: Unexpected end of data."},
  };
  for (const row& f : failures) {
    const auto input = hex(std::string(std::string(head) + f.tail).c_str());
    codec::status_report kept;
    kept.status = 0x55;
    ASSERT_FALSE(codec::decode_status_report(kept, view(input), nullptr, error)) << f.tail;
    EXPECT_EQ(text(error), f.error);
    EXPECT_EQ(kept.status, 0x55);
  }
  const auto wrong = hex("04 2A");
  ASSERT_FALSE(codec::decode_status_report(r, view(wrong), nullptr, error));
  EXPECT_EQ(text(error), "Status Report: Not a Status Report message.");
  ASSERT_FALSE(codec::decode_status_report(r, bytes_ref(), nullptr, error));
  EXPECT_EQ(text(error), "Status Report: Unexpected end of data.");
}

TEST(SmsPdu, SubmitAndDeliverReportEncoding) {
  codec::submit s;
  s.message_reference = 7;
  s.destination = make_address("+4915");
  const codec::validity v = codec::relative_validity_period(4320);
  s.validity_period_format = v.format;
  s.validity_period[0] = v.value;
  s.status_report_request = true;
  s.user_data_length = 5;
  s.user_data.append(bytes_ref(hex("E8329BFD06").data(), 5));
  codec::byte_array out;
  codec::encode_submit(s, out);
  EXPECT_EQ(vec(out), hex("31 07 04 91 94 51 00 00 A9 05 E8 32 9B FD 06"));

  s.validity_period_format = 3;
  for (int i = 0; i < 7; ++i) s.validity_period[i] = uint8_t(i + 1);
  s.reply_path = s.reject_duplicates = s.user_data_header_indicator = true;
  s.status_report_request = false;
  out.clear();
  codec::encode_submit(s, out);
  EXPECT_EQ(vec(out), hex("DD 07 04 91 94 51 00 00 01 02 03 04 05 06 07 05 E8 32 9B FD 06"));
  s.validity_period_format = 1;  // enhanced: no bytes
  out.clear();
  codec::encode_submit(s, out);
  EXPECT_EQ(out.count(), 1 + 1 + 4 + 2 + 1 + 5);

  codec::deliver_report r;
  r.failure_cause = 0xD3;
  r.parameter_indicator = 0x07;
  r.protocol_identifier = 0x01;
  r.data_coding_scheme = 0x08;
  r.user_data_length = 2;
  r.user_data.push_back(0x00);
  r.user_data.push_back(0x41);
  r.user_data_header_indicator = true;
  out.clear();
  codec::encode_deliver_report(r, out, true);
  EXPECT_EQ(vec(out), hex("40 D3 07 01 08 02 00 41"));
  r.parameter_indicator = 0x02;
  out.clear();
  codec::encode_deliver_report(r, out, false);
  EXPECT_EQ(vec(out), hex("00 02 08"));
}

TEST(SmsPdu, RelayLayer) {
  const auto mt = hex("01 05 04 91 21 43 F5 00 03 AA BB CC DD");
  codec::rp_mt_data m;
  bytes_ref rest;
  string_ref error;
  ASSERT_TRUE(codec::decode_rp_mt_data(m, view(mt), &rest, error)) << text(error);
  EXPECT_EQ(m.message_reference, 5);
  EXPECT_EQ(text(m.originator.text()), "12345");
  EXPECT_EQ(vec(m.user_data), hex("AA BB CC"));
  EXPECT_EQ(rest.count(), 1);

  struct row {
    const char* input;
    const char* error;
  };
  const row failures[] = {
      {"", "MT Data: Unexpected end of data."},
      {"00 05", "MT Data: Not an MT Data message."},
      {"01", "MT Data: Unexpected end of data."},
      {"01 05 04 11 21 43 F5", "Address: Invalid address type field (bit7 == 0)"},
      {"01 05 04 91 21 43 F5", "MT Data: Unexpected end of data."},
      {"01 05 04 91 21 43 F5 01 03 AA BB CC", "MT Data: Unexpected destination address length (not 0)."},
      {"01 05 04 91 21 43 F5 00", "MT Data: Unexpected end of data."},
      {"01 05 04 91 21 43 F5 00 03 AA BB", "MT Data: Invalid user data length."},
  };
  for (const row& r : failures) {
    codec::rp_mt_data kept;
    kept.message_reference = 99;
    const auto input = hex(r.input);
    ASSERT_FALSE(codec::decode_rp_mt_data(kept, view(input), nullptr, error)) << r.input;
    EXPECT_EQ(text(error), r.error) << r.input;
    EXPECT_EQ(kept.message_reference, 99);
  }

  codec::rp_mo_data mo;
  mo.message_reference = 9;
  mo.destination = make_address("12345");
  mo.user_data.push_back(0x11);
  mo.user_data.push_back(0x22);
  codec::byte_array out;
  codec::encode_rp_mo_data(mo, out);
  EXPECT_EQ(vec(out), hex("00 09 00 04 91 21 43 F5 02 11 22"));

  codec::rp_ack ack;
  ack.message_reference = 9;
  out.clear();
  codec::encode_rp_ack(ack, out, 2);
  EXPECT_EQ(vec(out), hex("02 09"));
  ack.user_data.push_back(0x00);
  ack.user_data.push_back(0x00);
  out.clear();
  codec::encode_rp_ack(ack, out, 2);
  EXPECT_EQ(vec(out), hex("02 09 41 02 00 00"));

  codec::rp_error e;
  e.message_reference = 9;
  e.cause = 111;
  out.clear();
  codec::encode_rp_error(e, out, 4);
  EXPECT_EQ(vec(out), hex("04 09 01 6F"));
  e.diagnostic_present = true;
  e.diagnostic = 3;
  e.user_data.push_back(0x00);
  out.clear();
  codec::encode_rp_error(e, out, 0x0C);
  EXPECT_EQ(vec(out), hex("04 09 02 6F 03 41 01 00"));

  uint8_t type = 0xFF;
  EXPECT_FALSE(codec::rp_message_type(bytes_ref(), type));
  EXPECT_FALSE(codec::tp_message_type(bytes_ref(), type));
  EXPECT_TRUE(codec::rp_message_type(view(mt), type));
  EXPECT_EQ(type, 1);
  const auto sr = hex("FE");
  EXPECT_TRUE(codec::tp_message_type(view(sr), type));
  EXPECT_EQ(type, 2);
  EXPECT_TRUE(codec::rp_message_type(view(sr), type));
  EXPECT_EQ(type, 6);
}

TEST(SmsPdu, Concatenation) {
  struct row {
    const char* user_data;
    int32_t udl;
    bool ok;
    uint32_t reference;
    int32_t total, sequence;
  };
  const row rows[] = {
      {"05 00 03 2A 03 02 41", 7, true, 0x2A, 3, 2},
      {"06 08 04 12 34 04 04 41", 8, true, 0x1234, 4, 4},
      {"05 00 03 2A 03 00 41", 7, true, 0, 1, 1},  // sequence 0
      {"05 00 03 2A 00 01 41", 7, true, 0, 1, 1},  // total 0
      {"05 00 03 2A 02 03 41", 7, true, 0, 1, 1},  // sequence above total
      {"08 25 01 01 00 03 07 02 01 41", 10, true, 7, 2, 1},  // after a language element
      {"0A 00 03 01 02 01 00 03 02 03 03", 11, true, 2, 3, 3},  // the later element wins
      {"05 00 05 2A 03 02", 7, true, 0, 1, 1},  // element longer than the header
      {"05 00 03 2A 03 02", 5, false, 0, 1, 1},  // L not below UDL
      {"09 00 03 2A 03 02 00 00 00", 10, false, 0, 1, 1},  // ten septets in nine bytes, L = 9
      {"", 0, false, 0, 1, 1},
  };
  for (const row& r : rows) {
    codec::message_part part;
    part.user_data_length = r.udl;
    const auto data = hex(r.user_data);
    EXPECT_EQ(codec::parse_concatenation(view(data), part), r.ok) << r.user_data;
    EXPECT_EQ(part.reference, r.reference) << r.user_data;
    EXPECT_EQ(part.total, r.total) << r.user_data;
    EXPECT_EQ(part.sequence, r.sequence) << r.user_data;
  }
}

TEST(SmsPdu, PartsFromDeliverAndIntoSubmit) {
  const auto pdu = hex("40 05 91 21 43 F5 00 08 42 10 21 31 54 70 00 08 05 00 03 2A 02 02 00 41");
  codec::deliver d;
  string_ref error;
  ASSERT_TRUE(codec::decode_deliver(d, view(pdu), nullptr, error)) << text(error);
  codec::message_part part;
  part.reference = 5;
  ASSERT_TRUE(codec::part_from_deliver(part, d));
  EXPECT_EQ(part.reference, 0x2Au);
  EXPECT_EQ(part.total, 2);
  EXPECT_EQ(part.sequence, 2);
  EXPECT_EQ(part.data_coding_scheme, 0x08);
  d.user_data_header_indicator = false;
  ASSERT_TRUE(codec::part_from_deliver(part, d));
  EXPECT_EQ(part.reference, 0u);
  EXPECT_EQ(part.total, 1);

  codec::submit s;
  s.message_reference = 3;
  codec::submit_from_part(s, part);
  EXPECT_EQ(s.user_data_length, 8);
  EXPECT_EQ(s.data_coding_scheme, 0x08);
  EXPECT_EQ(s.message_reference, 3);
  EXPECT_EQ(vec(s.user_data), hex("05 00 03 2A 02 02 00 41"));
  EXPECT_TRUE(codec::is_address_character('c'));
  EXPECT_TRUE(codec::is_address_character('#'));
  EXPECT_FALSE(codec::is_address_character('D'));
  EXPECT_FALSE(codec::is_address_character('+'));
}
