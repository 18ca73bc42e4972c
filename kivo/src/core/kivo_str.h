#pragma once
// Text helpers over 8-bit views: tokens, lines, splitting and case-blind
// searches.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo {
namespace str {

// False when `text` is empty; otherwise `token` is the text before the first
// occurrence of `separator` (all of it when absent) and `text` moves past the
// token and the separator.
bool next_token(string_ref& text, string_ref separator, string_ref& token);

// False when `text` is empty; otherwise `line` is the text before the first
// LF or CR and `text` moves past it and one line break (CR LF and LF CR each
// count as one break).
bool next_line(string_ref& text, string_ref& line);

// Cuts `text` at every character of `separators`; the last allowed piece
// (max_pieces) takes the rest uncut; `trim` removes isspace() white space from
// both ends of each piece. A maximum of 0 gives no pieces, an empty text one
// empty piece, a trailing separator a final empty piece.
array<string_ref> split(string_ref text, string_ref separators, int32_t max_pieces = npos, bool trim = false);
// The same, replacing the contents of `out`.
void split(array<string_ref>& out, string_ref text, string_ref separators, int32_t max_pieces = npos, bool trim = false);
void split(array<string>& out, string_ref text, string_ref separators, int32_t max_pieces = npos, bool trim = false);
// The same into a caller-given array (at most out.count() pieces); returns
// the number of pieces.
int32_t split_into(array_ref<string_ref> out, string_ref text, string_ref separators, int32_t max_pieces = npos,
                   bool trim = false);

// Index of the first occurrence of `needle` in `text` comparing after
// tolower(); 0 for an empty needle; text.count() when it does not occur.
int32_t find_ignoring_case(string_ref text, string_ref needle);

// Equal lengths and equal bytes after ASCII lower-casing.
bool equal_ignoring_case(string_ref a, string_ref b) noexcept;
// Binary search in names sorted by ASCII lower-cased bytes compared as signed
// 8-bit values (a shorter name sorts before a longer one with its prefix);
// the index of the equal name, or the count when absent.
int32_t find_sorted_ignoring_case(array_const_ref<string_ref> sorted, string_ref name) noexcept;
// The ordering of find_sorted_ignoring_case: negative, 0 or positive.
int32_t compare_ignoring_case(string_ref a, string_ref b) noexcept;

}  // namespace str

// Index of the first element equal to `text` after ASCII tolower on both
// sides, or the element count when there is none.
int32_t index_of_ignoring_case(array_const_ref<string_ref> items, string_ref text);
int32_t index_of_ignoring_case(array_const_ref<string> items, string_ref text);
// Index of the first element with exactly the bytes of `text`, or the
// element count when there is none.
int32_t index_of(array_const_ref<string_ref> items, string_ref text);
int32_t index_of(array_const_ref<string> items, string_ref text);

}  // namespace kivo
