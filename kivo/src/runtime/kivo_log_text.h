#pragma once
// Texts made fit for log entries: bytes from the network shown without
// control characters, and values that must never reach a log replaced by a
// mask.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo {

// The printable form of bytes for the log. Text that looks binary (fewer
// than four printable bytes, or more than three quarters of its bytes not
// printable) becomes upper-case hexadecimal with a line feed after every 64
// digits; otherwise every byte that is neither printable ASCII nor tab, line
// feed, carriage return or space becomes "<", its decimal value in three
// zero-padded digits and ">".
string printable_text(string text);
string printable_text(string_ref text);
inline string printable_text(bytes_ref bytes) { return printable_text(as_text(bytes)); }
// Appends the printable form of the bytes.
void append_printable_text(string& out, string_ref text);
// Whether printable_text would show the bytes as hexadecimal (also true for
// no bytes at all).
bool looks_unprintable(bytes_ref bytes) noexcept;

// The other names under which parts of the system know the same helper.
inline string log_printable(string_ref text) { return printable_text(text); }
namespace incident {
using kivo::printable_text;
}

// What a log shows in place of a secret.
inline constexpr const char log_mask[] = "********";

// True for a field, parameter or attribute name whose value is a secret:
// one that contains "token", "secret" or "password", ignoring ASCII case.
bool is_secret_name(string_ref name) noexcept;

}  // namespace kivo
