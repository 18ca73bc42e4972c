// fuzz-label: s08
// SMS bytes through every decoder: the first byte picks how the rest is read
// (relay-layer message, DELIVER, STATUS-REPORT, a bare address or time stamp,
// or user data with a coding scheme); decoded user data becomes a message
// part that is parsed for concatenation, decoded to text, joined with a copy
// of itself, coded again and decoded back.
#include <cstdint>

#include "kivo_protocol_umts_short_message_pdu.h"
#include "kivo_protocol_umts_short_message_text.h"

namespace codec = kivo::protocol::umts::short_message::codec;

namespace {

void exercise_part(codec::message_part& part) {
  if (part.user_data_header_indicator) codec::parse_concatenation(part.user_data, part);
  kivo::string text;
  codec::decode_part(text, part);
  kivo::array<codec::message_part> parts;
  parts.push_back(part);
  parts.push_back(part);
  kivo::string joined;
  codec::decode_parts(joined, parts);
  kivo::array<codec::message_part> again;
  codec::encode_text(again, text, part.reference, int32_t(part.data_coding_scheme % 14));
  kivo::string back;
  codec::decode_parts(back, again);
  codec::transliterate(text);
  codec::submit s;
  codec::submit_from_part(s, part);
  codec::byte_array out;
  codec::encode_submit(s, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t mode = data[0];
  const kivo::bytes_ref input(data + 1, int32_t(size - 1));
  kivo::string_ref error;
  kivo::bytes_ref rest;
  codec::message_part part;
  switch (mode % 6) {
    case 0: {
      codec::rp_mt_data m;
      if (codec::decode_rp_mt_data(m, input, &rest, error)) {
        codec::deliver d;
        if (codec::decode_deliver(d, m.user_data, &rest, error) && codec::part_from_deliver(part, d))
          exercise_part(part);
      }
      break;
    }
    case 1: {
      codec::deliver d;
      if (codec::decode_deliver(d, input, &rest, error) && codec::part_from_deliver(part, d)) exercise_part(part);
      break;
    }
    case 2: {
      codec::status_report r;
      if (codec::decode_status_report(r, input, &rest, error) && codec::part_from_status_report(part, r))
        exercise_part(part);
      break;
    }
    case 3: {
      codec::address a;
      if (codec::decode_address(a, mode & 0x80, input, &rest, error)) {
        codec::byte_array out;
        codec::encode_address(a, out, mode & 0x80);
      }
      codec::calendar_time t;
      codec::decode_timestamp(t, input, &rest, error);
      break;
    }
    default: {
      if (input.count() < 2) break;
      part.data_coding_scheme = input[0];
      part.user_data_header_indicator = input[1] & 1;
      part.user_data_length = input[1] >> 1;
      part.user_data.append(input.sub(2));
      exercise_part(part);
      break;
    }
  }
  return 0;
}
