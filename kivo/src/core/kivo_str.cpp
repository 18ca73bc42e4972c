#include "kivo_str.h"

#include <cctype>

namespace kivo {
namespace str {

namespace {

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
inline char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

string_ref trim_space(string_ref s) {
  int32_t b = 0, e = s.count();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.sub(b, e - b);
}

// Calls emit(piece) for each piece; returns the number of pieces.
template <class Emit>
int32_t split_pieces(string_ref text, string_ref separators, int32_t max_pieces, bool trim, Emit&& emit) {
  if (max_pieces <= 0) return 0;
  int32_t pieces = 0, start = 0;
  for (int32_t i = 0; i < text.count() && pieces + 1 < max_pieces; ++i) {
    if (!separators.contains(text[i])) continue;
    const string_ref piece = text.sub(start, i - start);
    emit(trim ? trim_space(piece) : piece);
    ++pieces;
    start = i + 1;
  }
  const string_ref rest = text.sub(start);
  emit(trim ? trim_space(rest) : rest);
  return pieces + 1;
}

}  // namespace

bool next_token(string_ref& text, string_ref separator, string_ref& token) {
  if (text.empty()) return false;
  const int32_t at = separator.empty() ? npos : text.find(separator);
  if (at == npos) {
    token = text;
    text = text.sub(text.count());
  } else {
    token = text.sub(0, at);
    text = text.sub(at + separator.count());
  }
  return true;
}

bool next_line(string_ref& text, string_ref& line) {
  if (text.empty()) return false;
  int32_t i = 0;
  while (i < text.count() && text[i] != '\n' && text[i] != '\r') ++i;
  line = text.sub(0, i);
  if (i < text.count()) {
    const char first = text[i++];
    if (i < text.count() && (text[i] == '\n' || text[i] == '\r') && text[i] != first) ++i;
  }
  text = text.sub(i);
  return true;
}

void split(array<string_ref>& out, string_ref text, string_ref separators, int32_t max_pieces, bool trim) {
  out.clear();
  split_pieces(text, separators, max_pieces, trim, [&](string_ref piece) { out.push_back(piece); });
}

array<string_ref> split(string_ref text, string_ref separators, int32_t max_pieces, bool trim) {
  array<string_ref> out;
  split(out, text, separators, max_pieces, trim);
  return out;
}

void split(array<string>& out, string_ref text, string_ref separators, int32_t max_pieces, bool trim) {
  out.clear();
  split_pieces(text, separators, max_pieces, trim, [&](string_ref piece) { out.emplace_back(piece); });
}

int32_t split_into(array_ref<string_ref> out, string_ref text, string_ref separators, int32_t max_pieces, bool trim) {
  if (max_pieces > out.count()) max_pieces = out.count();
  int32_t i = 0;
  return split_pieces(text, separators, max_pieces, trim, [&](string_ref piece) { out[i++] = piece; });
}

int32_t find_ignoring_case(string_ref text, string_ref needle) {
  const int32_t m = needle.count(), n = text.count();
  if (m == 0) return 0;
  for (int32_t i = 0; m <= n && i <= n - m; ++i) {
    int32_t k = m - 1;
    while (k >= 0 && lower(text[i + k]) == lower(needle[k])) --k;
    if (k < 0) return i;
  }
  return n;
}

bool equal_ignoring_case(string_ref a, string_ref b) noexcept {
  if (a.count() != b.count()) return false;
  for (int32_t i = 0; i < a.count(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

int32_t compare_ignoring_case(string_ref a, string_ref b) noexcept {
  const int32_t n = a.count() < b.count() ? a.count() : b.count();
  for (int32_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return static_cast<signed char>(x) < static_cast<signed char>(y) ? -1 : 1;
  }
  return a.count() == b.count() ? 0 : (a.count() < b.count() ? -1 : 1);
}

int32_t find_sorted_ignoring_case(array_const_ref<string_ref> sorted, string_ref name) noexcept {
  int32_t lo = 0, hi = sorted.count();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int32_t c = compare_ignoring_case(sorted[mid], name);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return sorted.count();
}

}  // namespace str

namespace {
template <class S>
int32_t index_of_ignoring_case_in(array_const_ref<S> items, string_ref text) {
  for (int32_t i = 0; i < items.count(); ++i)
    if (equals_ignore_case(string_ref(items[i]), text)) return i;
  return items.count();
}
template <class S>
int32_t index_of_in(array_const_ref<S> items, string_ref text) {
  for (int32_t i = 0; i < items.count(); ++i)
    if (string_ref(items[i]) == text) return i;
  return items.count();
}
}  // namespace

int32_t index_of_ignoring_case(array_const_ref<string_ref> items, string_ref text) {
  return index_of_ignoring_case_in(items, text);
}
int32_t index_of_ignoring_case(array_const_ref<string> items, string_ref text) {
  return index_of_ignoring_case_in(items, text);
}
int32_t index_of(array_const_ref<string_ref> items, string_ref text) { return index_of_in(items, text); }
int32_t index_of(array_const_ref<string> items, string_ref text) { return index_of_in(items, text); }

}  // namespace kivo
