#pragma once
// The national language tables of the SMS alphabets (3GPP TS 23.038),
// numbered as that standard numbers them, and their names.
#include <cstdint>

#include "kivo_string.h"

namespace kivo::protocol::umts::short_message::codec {

// 0 stands for the default alphabet and its extension table.
enum national_language_identifier : int32_t {
  unspecified = 0,
  turkish = 1,
  spanish = 2,
  portuguese = 3,
  bengali = 4,
  gujarati = 5,
  hindi = 6,
  kannada = 7,
  malayalam = 8,
  oriya = 9,
  punjabi = 10,
  tamil = 11,
  telugu = 12,
  urdu = 13,
};

// The language's name; "!!!" for a value outside the table (for dumps).
string_ref national_language_name(int32_t id) noexcept;
// The language's name; empty for a value outside the table.
string_ref national_language_text(int32_t id) noexcept;

}  // namespace kivo::protocol::umts::short_message::codec
