#pragma once
// Small text helpers shared by the SDP reader, the writer and the attribute
// readers and writers; not part of the public model.
#include <cstdint>
#include <cstring>
#include <initializer_list>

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

}  // namespace kivo::sdp::lines

namespace kivo::sdp {
struct candidate;
struct crypto;
namespace lines {
// candidate::parse with a caller's list for the pieces, so that a reader
// of many candidates reuses one.
bool parse_candidate(candidate& c, string_ref text, array<string_ref>& parts);
// crypto::parse into an empty record, which is left partly filled on
// failure, reading the caller's text in place.
bool parse_fresh_crypto(crypto& c, string_ref text, array<string_ref>& parts);
}  // namespace lines
}  // namespace kivo::sdp

namespace kivo::sdp::lines {

// Appends the pieces with one growth of `out`.
inline void append_pieces(string& out, std::initializer_list<string_ref> pieces) {
  int32_t total = 0;
  for (const string_ref& p : pieces) total += p.count();
  const int32_t at = out.length();
  out.resize(at + total);
  char* d = out.data() + at;
  for (const string_ref& p : pieces) {
    if (p.count()) std::memcpy(d, p.data(), size_t(p.count()));
    d += p.count();
  }
}

// Ends a line begun at `start`: a CR or LF that a value put inside it
// becomes a space, so that no value adds a line; then CRLF is appended.
inline void end_line(string& out, int32_t start) {
  char* q = out.data() + start;
  char* const e = out.data() + out.length();
  // Eight bytes at a time: a word without CR and LF (the usual case) is
  // passed over whole.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (; e - q >= 8; q += 8) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    const uint64_t cr = w ^ (ones * '\r'), lf = w ^ (ones * '\n');
    if ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs)
      for (int i = 0; i < 8; ++i)
        if (q[i] == '\r' || q[i] == '\n') q[i] = ' ';
  }
  for (; q < e; ++q)
    if (*q == '\r' || *q == '\n') *q = ' ';
  out.append(string_ref("\r\n", 2));
}

// Position of the first CR or LF in [p, end), or end; eight bytes at a time.
inline const char* line_end(const char* p, const char* end) noexcept {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t cr = w ^ (ones * '\r'), lf = w ^ (ones * '\n');
    if ((((cr - ones) & ~cr) | ((lf - ones) & ~lf)) & highs) break;
  }
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// "text starts with the literal"; `rest` is what follows it.
template <size_t N>
inline bool starts(string_ref text, const char (&prefix)[N], string_ref& rest) noexcept {
  constexpr int32_t n = int32_t(N - 1);
  if (text.count() < n || std::memcmp(text.data(), prefix, size_t(n)) != 0) return false;
  rest = text.skip(n);
  return true;
}

}  // namespace kivo::sdp::lines
