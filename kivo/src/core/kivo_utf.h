#pragma once
// Single code points in UTF-8, UTF-16 and UTF-32, and character classes by
// code point. Every text conversion of the system rests on these.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo {

namespace utf8 {

// One to four code bytes; count 0 for a value of 0x200000 or more. Cleared
// when released.
struct encoded {
  uint8_t count = 0;
  uint8_t bytes[4] = {};
  ~encoded();
  bytes_ref ref() const noexcept { return bytes_ref(bytes, count); }
};
encoded encode(uint32_t code_point);

// Bytes consumed (1 to 4), 0 for an invalid or cut-short sequence.
int32_t decode(bytes_ref bytes, uint32_t& code_point);
int32_t decode(string_ref text, uint32_t& code_point);
// The length of the valid sequence at the start, 0 when there is none.
int32_t valid_length(string_ref text);
// The same for the sequence of a Unicode scalar value: 0 also for encoded
// surrogates and values above U+10FFFF.
int32_t scalar_length(string_ref text);

// Appends the code point's UTF-8 bytes; a value of 0x200000 or more is
// replaced by U+FFFD, and then false is returned.
bool append(string& out, uint32_t code_point);

}  // namespace utf8

namespace utf16 {

struct encoded {
  uint8_t count = 0;
  char16_t units[2] = {};
};
// Count 1 or 2 (surrogate pair), 0 for 0x110000 or more.
encoded encode(uint32_t code_point);
// The same with each unit byte-swapped (big-endian bytes in memory).
encoded encode_swapped(uint32_t code_point);

// From bytes: 2 or 4 consumed, 0 when invalid or cut short.
int32_t decode_be(bytes_ref bytes, uint32_t& code_point);
int32_t decode_le(bytes_ref bytes, uint32_t& code_point);
// From 16-bit units: 1 or 2 consumed, 0 when invalid or cut short.
int32_t decode(wstring_ref units, uint32_t& code_point);

}  // namespace utf16

namespace utf32 {

// 4 bytes; no range check.
int32_t decode_be(bytes_ref bytes, uint32_t& code_point);
int32_t decode_native(bytes_ref bytes, uint32_t& code_point);

}  // namespace utf32

namespace chars {

// Half-open range [first, end) of code points.
struct code_range {
  uint32_t first;
  uint32_t end;
};

bool is_letter(uint32_t code_point);      // Alphabetic (Unicode 6.1 repertoire)
bool is_digit(uint32_t code_point);       // 0-9
bool is_ideograph(uint32_t code_point);
bool is_cjk(uint32_t code_point);         // CJK radicals/Kangxi and unified ideographs blocks
bool is_white_space(uint32_t code_point);

array_const_ref<code_range> letter_ranges();

}  // namespace chars

}  // namespace kivo
