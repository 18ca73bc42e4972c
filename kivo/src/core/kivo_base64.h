#pragma once
// Base64 (RFC 4648, standard and URL-safe alphabets, "=" padding) and Base32
// encoding. The decoder is lenient: it skips white space, accepts unpadded
// text and stops at the first malformed group, returning how much it read.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"
#include "kivo_stable_string.h"

namespace kivo {

namespace base64 {

// Alphabet 0: "+" "/" (base64); alphabet 1: "-" "_" (base64url).
extern const char alphabets[2][65];

// 4 * ceil(n / 3).
int32_t encoded_length(int32_t byte_count);

void encode_append(string& out, bytes_ref bytes, int alphabet = 0);
void encode_append(wstring& out, bytes_ref bytes, int alphabet = 0);
// Cut into lines of line_length characters joined by the separator (none
// after the last line).
void encode_append(string& out, bytes_ref bytes, int alphabet, int32_t line_length, string_ref separator);
// The encoded text, interned; replaces the target's previous text.
void encode(stable_string& out, bytes_ref bytes, int alphabet = 0);
// Into a caller's buffer of encoded_length(n) characters; returns the
// position behind the last character written.
char* encode(char* out, bytes_ref bytes, int alphabet = 0);

// Returns the number of input characters consumed (the whole length when
// everything decoded).
int32_t decode_append(array<uint8_t>& out, string_ref text, int alphabet = 0);
int32_t decode_append(string& out, string_ref text, int alphabet = 0);

// Strict check before decoding.
bool is_valid(string_ref text, int alphabet = 0);

}  // namespace base64

namespace base32 {

// Alphabet 0: RFC 4648 base32; alphabet 1: base32hex.
extern const char alphabets[2][33];

// (n + 4) / 5 * 8 characters into the buffer; the view of the written text,
// or an empty view (nothing written) when the buffer is too small.
string_ref encode(array_ref<char> out, bytes_ref bytes, int alphabet = 0);

}  // namespace base32

}  // namespace kivo
