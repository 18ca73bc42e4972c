#pragma once
// Text made safe for logs and diagnostics: binary-looking text as
// hexadecimal, stray control and non-ASCII bytes of ordinary text as
// "<ddd>" (the byte's decimal value in three digits).
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo {

// True when fewer than 4 bytes are printable (0x20 to 0x7E, tab, line feed,
// carriage return) or more than three quarters are not; true for no bytes.
bool looks_unprintable(array_const_ref<uint8_t> bytes) noexcept;

// Binary-looking text becomes its upper-case hexadecimal form, a line feed
// between groups of 64 digits; otherwise every byte that is not printable is
// replaced by "<ddd>".
string printable_text(string text);
string printable_text(string_ref text);

}  // namespace kivo
