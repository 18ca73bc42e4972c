#pragma once
// Character sets by their MIME names, the general transcoder between them,
// and the everyday UTF-8 <-> UTF-16 conversions. Nothing here raises for bad
// input: undecodable sequences and characters the target cannot hold are
// replaced, and the transcoder counts the replacements.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo::convert {

// The id is what callers store; the name is what a MIME "charset" carries.
using charset = int32_t;
inline constexpr charset none = 0;
inline constexpr charset utf_8 = 1;
inline constexpr charset utf_16be = 2;
inline constexpr charset utf_16le = 3;
inline constexpr charset utf_32be = 4;
inline constexpr charset utf_32le = 5;
inline constexpr charset windows_1250 = 6;
inline constexpr charset windows_1252 = 7;
inline constexpr charset iso_8859_1 = 8;
inline constexpr charset iso_8859_2 = 9;
inline constexpr charset ibm850 = 10;
inline constexpr charset ibm852 = 11;
inline constexpr charset gsm0338 = 12;

// Empty name: `none` and true. Otherwise a case-insensitive match of one of
// the twelve names; no match returns false and leaves `out` alone.
bool charset_from_name(charset& out, string_ref name);

// As charset_from_name, except that "utf-16" and "utf-32" (any case) pick
// their byte order from a leading BOM of the body (big-endian without one).
// The BOM stays in the body.
bool detect_charset(charset& out, string_ref name, bytes_ref body);

// The MIME name; "!!!" for an id above 12.
string_ref charset_name(charset c);

// The GSM 7-bit default alphabet and its extension table by septet (the low
// seven bits count): the default escape 0x1B reads as U+00A0, and an
// extension position without a character gives U+0020.
uint32_t gsm_default_character(uint8_t septet) noexcept;
uint32_t gsm_extension_character(uint8_t septet) noexcept;

// Appends `source` (in charset `from`) converted to charset `to` and returns
// the number of replacements. Either charset outside 1..12: returns
// 0x7FFFFFFF and appends nothing.
int32_t transcode(string& out, charset to, bytes_ref source, charset from, uint32_t replacement);

}  // namespace kivo::convert

namespace kivo::str {

// UTF-8 to UTF-16 code units, appended; invalid input becomes U+FFFD.
// (kivo::string and kivo::wstring arguments convert to their views.)
void to_wide(wstring& out, string_ref utf8);
void to_wide(wstring& out, bytes_ref utf8);

// UTF-16 code units to UTF-8, appended; invalid input becomes U+FFFD.
void from_wide(string& out, wstring_ref utf16);
// 8-bit text is already UTF-8: appended unchanged.
void from_wide(string& out, string_ref text);

// The same with the UTF-16 side held as bytes, low byte first.
void to_utf16_bytes(array<uint8_t>& out, string_ref utf8);
void from_utf16_bytes(string& out, bytes_ref utf16le);

}  // namespace kivo::str
