#pragma once
// 16-byte identifiers (RFC 4122) for instances, messages, transfers, call
// tags and record keys: random version-4 generation and the 8-4-4-4-12
// lower-case text form.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo {

struct uuid {
  uint32_t data1;    // first 8 hex digits
  uint16_t data2;    // next 4
  uint16_t data3;    // next 4; top four bits are the version
  uint8_t data4[8];  // last 4 + 12 digits; top bits of byte 0 are the variant

  // A new random version-4 identifier: all 122 free bits come from the
  // cryptographic random source.
  static uuid generate();
  // An identifier made by the operating system, copied field by field.
  static uuid generate_system();

  // Appends the 36-character text form.
  string& to_text(string& out) const;
  // Reads the text form, optionally in braces or square brackets, digits of
  // either case; `out` is written only on success.
  static bool parse(uuid& out, string_ref text);

  friend bool operator==(const uuid& a, const uuid& b) noexcept;
};

}  // namespace kivo
