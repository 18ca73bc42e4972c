#pragma once
// Small text helpers shared by the SDP reader, the writer and the attribute
// readers and writers; not part of the public model.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo::sdp::lines {

inline bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The view without its leading white space.
inline string_ref skip_space(string_ref t) noexcept {
  int32_t i = 0;
  while (i < t.count() && is_space(t[i])) ++i;
  return t.skip(i);
}

// Cuts at every single space, trims white space from each piece and keeps
// empty pieces; an empty text gives one empty piece.
void split_spaces(array<string_ref>& out, string_ref text);
// The same, replacing a list of texts.
void split_spaces_into(array<string>& out, string_ref text);

// Ends a line begun at `start`: a CR or LF that a value put inside it
// becomes a space, so that no value adds a line; then CRLF is appended.
inline void end_line(string& out, int32_t start) {
  char* const e = out.data() + out.length();
  for (char* q = out.data() + start; q < e; ++q)
    if (*q == '\r' || *q == '\n') *q = ' ';
  out.append(string_ref("\r\n", 2));
}

}  // namespace kivo::sdp::lines
