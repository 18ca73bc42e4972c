#include "kivo_log_text.h"

#include "kivo_hex.h"

namespace kivo {

namespace {

inline bool is_printable(unsigned char c) noexcept { return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r'; }

inline unsigned char ascii_lower(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool contains_ignoring_ascii_case(string_ref text, string_ref word) noexcept {
  const int32_t n = text.count(), m = word.count();
  for (int32_t i = 0; i + m <= n; ++i) {
    int32_t k = 0;
    while (k < m && ascii_lower(static_cast<unsigned char>(text[i + k])) == static_cast<unsigned char>(word[k])) ++k;
    if (k == m) return true;
  }
  return false;
}

int32_t count_printable(string_ref text) noexcept {
  int32_t n = 0;
  for (char c : text) n += is_printable(static_cast<unsigned char>(c));
  return n;
}

bool looks_binary(string_ref text, int32_t printable) noexcept {
  const int64_t unprintable = text.count() - printable;
  return printable < 4 || unprintable * 4 > int64_t{text.count()} * 3;
}

}  // namespace

bool looks_unprintable(bytes_ref bytes) noexcept {
  const string_ref text = as_text(bytes);
  return looks_binary(text, count_printable(text));
}

void append_printable_text(string& out, string_ref text) {
  const int32_t printable = count_printable(text);
  if (looks_binary(text, printable)) {
    append_hex_grouped(out, bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), text.count()), 64, "\n", false);
    return;
  }
  if (printable == text.count()) {
    out.append(text);
    return;
  }
  for (int32_t i = 0; i < text.count();) {
    int32_t j = i;
    while (j < text.count() && is_printable(static_cast<unsigned char>(text[j]))) ++j;
    out.append(text.sub(i, j - i));
    if (j == text.count()) break;
    const unsigned char c = static_cast<unsigned char>(text[j]);
    const char code[5] = {'<', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), '>'};
    out.append(string_ref(code, 5));
    i = j + 1;
  }
}

string printable_text(string text) {
  const int32_t printable = count_printable(text.ref());
  if (printable == text.length() && !looks_binary(text.ref(), printable)) return text;
  string out;
  append_printable_text(out, text.ref());
  return out;
}

string printable_text(string_ref text) {
  string out;
  append_printable_text(out, text);
  return out;
}

bool is_secret_name(string_ref name) noexcept {
  return contains_ignoring_ascii_case(name, "token") || contains_ignoring_ascii_case(name, "secret") ||
         contains_ignoring_ascii_case(name, "password");
}

}  // namespace kivo
