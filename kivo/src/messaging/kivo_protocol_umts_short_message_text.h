#pragma once
// SMS text coding: UTF-8 text to GSM 7-bit (with national language locking
// and single shift tables) or UCS2 user data split into concatenated parts,
// the way back with joining of parts, and a folding of arbitrary text into
// the default alphabet. Stateless.
#include <cstdint>

#include "kivo_protocol_umts_short_message_pdu.h"

namespace kivo::protocol::umts::short_message::codec {

enum text_decode_result : int32_t {
  decoded = 1,
  invalid_user_data_header = 2,
  parts_missing = 3,
  unsupported_coding_scheme = 4,
  compressed = 5,
};

// Stands where parts are missing or undecodable: "(", U+22EF, ")".
inline constexpr const char missing_part_placeholder[] = "(\xE2\x8B\xAF)";

// The table entries by language (0 to 13) and septet; 0 for a language
// outside the range or a table this build does not hold.
uint32_t locking_shift_character(int32_t language, uint8_t septet) noexcept;
uint32_t single_shift_character(int32_t language, uint8_t septet) noexcept;
// False for a language whose tables this build does not hold.
bool has_national_tables(int32_t language) noexcept;

int32_t choose_single_shift(string_ref text, int32_t locking_language);
bool can_encode(string_ref text, int32_t locking_language);
int32_t count_default_alphabet_parts(string_ref text, int32_t locking_language, int32_t single_shift_language);
int32_t count_ucs2_parts(string_ref text);
void encode_text(array<message_part>& parts, string_ref text, uint32_t reference, int32_t locking_language);

text_decode_result decode_part(string& out, const message_part& part);
text_decode_result decode_parts(string& out, array_const_ref<message_part> parts);

string transliterate(string_ref text);

}  // namespace kivo::protocol::umts::short_message::codec
