#pragma once
// Hexadecimal text: bytes written as two digits each (high nibble first) and
// such text read back into bytes.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"
#include "kivo_stable_string.h"

namespace kivo {

// Appends two digits per byte: 0-9 a-f when lower, 0-9 A-F otherwise. The
// string grows once; the bytes may lie inside the string itself.
string& append_hex(string& out, array_const_ref<uint8_t> bytes, bool lower);
string& append_hex(string& out, string_ref text, bool lower);
// The same with one 16-bit unit per digit.
wstring& append_hex(wstring& out, array_const_ref<uint8_t> bytes, bool lower);
wstring& append_hex(wstring& out, string_ref text, bool lower);

// Replaces the variable with the interned digits of the bytes (the pool
// adopts the buffer of the digits) and releases the text it held.
stable_string& assign_hex(stable_string& out, array_const_ref<uint8_t> bytes, bool lower);

// Appends the digits with the separator between every `group` digits (not
// bytes; a group below 1 counts as 1), never first or last.
string& append_hex_grouped(string& out, array_const_ref<uint8_t> bytes, int32_t group, string_ref separator,
                           bool lower);

// Appends the bytes that the text spells: pairs of digits of either case,
// white space allowed around and inside pairs. Returns the number of
// characters consumed; the text was read whole exactly when that equals its
// length. Bytes before a stop stay appended.
int32_t append_from_hex(array<uint8_t>& out, string_ref text);

}  // namespace kivo
