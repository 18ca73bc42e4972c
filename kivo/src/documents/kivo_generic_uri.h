#pragma once
// Something to call or write to, as users, contacts, logs and web pages hand
// it over: classified once into a phone number (kept as its dial string) or
// an address (a SIP URI, a user name...), then asked for its scheme, user,
// domain, the full URI to use, and whether two denote the same party.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo {

class generic_uri {
 public:
  static constexpr int32_t empty = 0;
  static constexpr int32_t phone_number = 1;
  static constexpr int32_t address = 2;

  int32_t kind = empty;
  // Phone number: only "0123456789*#,+;". Address: the trimmed text.
  string text;

  explicit generic_uri(string text);

  // Not empty; every code point white space, a dial character or one of
  // "-()/."; at least one digit.
  static bool is_phone_number(string_ref text);

  // Address only: the text's scheme (letters as written), empty without one.
  string_ref scheme() const;
  // Address: after "scheme:" up to the first "@". Otherwise the whole text.
  string_ref user() const;
  // Address: after the first "@". Otherwise empty.
  string_ref domain() const;
  // The URI to dial: the default scheme and domain fill in what is missing.
  string to_uri(string_ref default_scheme, string_ref default_domain) const;

  // Same kind and text; or, unless both name a domain, the same user part.
  bool operator==(const generic_uri& other) const;
};

// Keeps only the dial characters "0123456789*#,+;".
string filter_dial_string(string text);

// Removes the invisible direction controls U+200E, U+200F, U+202A-U+202E and
// every byte that does not start a valid UTF-8 sequence.
void strip_direction_controls(string& text);

}  // namespace kivo
