#include "kivo_hex.h"

#include <cstring>

#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo {

namespace {

const char lower_digits[] = "0123456789abcdef";
const char upper_digits[] = "0123456789ABCDEF";

// Grows out by `added` units in one step, raising the string's own capacity
// error when the total cannot be represented.
template <class S>
typename S::char_type* grow(S& out, int64_t added) {
  const int64_t total = int64_t(out.length()) + added;
  if (total > S::max_capacity) out.reserve(S::max_capacity + 1);  // raises "Requested capacity too large"
  const int32_t old = out.length();
  out.resize(int32_t(total), typename S::char_type(0));
  return out.data() + old;
}

template <class S>
S& append_hex_to(S& out, const uint8_t* data, int32_t n, bool lower) {
  if (n <= 0) return out;
  // The bytes may be the string's own: keep their offset across the growth.
  const auto* own = reinterpret_cast<const uint8_t*>(out.data());
  const auto* own_end = own + size_t(out.length()) * sizeof(typename S::char_type);
  const bool inside = data >= own && data < own_end;
  const ptrdiff_t offset = data - own;
  auto* digits_out = grow(out, 2 * int64_t(n));
  if (inside) data = reinterpret_cast<const uint8_t*>(out.data()) + offset;
  const char* digits = lower ? lower_digits : upper_digits;
  // From the last byte backwards, so that bytes read from inside the string
  // are read before the digits of earlier bytes could reach them.
  for (int32_t i = n - 1; i >= 0; --i) {
    const uint8_t b = data[i];
    digits_out[2 * i] = typename S::char_type(digits[b >> 4]);
    digits_out[2 * i + 1] = typename S::char_type(digits[b & 15]);
  }
  return out;
}

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

string& append_hex(string& out, array_const_ref<uint8_t> bytes, bool lower) {
  return append_hex_to(out, bytes.data(), bytes.count(), lower);
}

string& append_hex(string& out, string_ref text, bool lower) { return append_hex(out, as_bytes(text), lower); }

wstring& append_hex(wstring& out, array_const_ref<uint8_t> bytes, bool lower) {
  return append_hex_to(out, bytes.data(), bytes.count(), lower);
}

wstring& append_hex(wstring& out, string_ref text, bool lower) { return append_hex(out, as_bytes(text), lower); }

stable_string& assign_hex(stable_string& out, array_const_ref<uint8_t> bytes, bool lower) {
  string digits;
  append_hex(digits, bytes, lower);
  out = intern(digits);
  return out;
}

string& append_hex_grouped(string& out, array_const_ref<uint8_t> bytes, int32_t group, string_ref separator,
                           bool lower) {
  const int64_t n = bytes.count();
  if (n == 0) return out;
  if (group < 1) group = 1;
  // The separator may be the string's own text: copy it before the growth.
  string sep(separator);
  string source;
  const uint8_t* data = bytes.data();
  const auto* own = reinterpret_cast<const uint8_t*>(out.data());
  if (data >= own && data < own + out.length()) {
    source.assign(as_text(bytes));
    data = reinterpret_cast<const uint8_t*>(source.data());
  }
  const int64_t digit_count = 2 * n;
  char* p = grow(out, digit_count + ((digit_count - 1) / group) * sep.length());
  const char* digits = lower ? lower_digits : upper_digits;
  int32_t countdown = group;
  for (int64_t i = 0; i < digit_count; ++i) {
    if (countdown == 0) {
      std::memcpy(p, sep.data(), size_t(sep.length()));
      p += sep.length();
      countdown = group;
    }
    const uint8_t b = data[i / 2];
    *p++ = digits[(i & 1) ? (b & 15) : (b >> 4)];
    --countdown;
  }
  return out;
}

int32_t append_from_hex(array<uint8_t>& out, string_ref text) {
  const int32_t length = text.count();
  out.reserve(int32_t(int64_t(out.count()) + length / 2));
  int32_t i = 0;
  while (i < length && is_space(text[i])) ++i;
  if (i == length) return length;  // empty or all white: read whole, nothing appended
  int32_t consumed = 0;
  while (i < length) {
    const int high = hex_value(text[i++]);
    while (i < length && is_space(text[i])) ++i;
    if (i == length) break;  // a lone last digit is not consumed
    const int low = hex_value(text[i++]);
    if (high < 0 || low < 0) break;
    while (i < length && is_space(text[i])) ++i;
    out.push_back(uint8_t(high * 16 + low));
    consumed = i;
  }
  return consumed;
}

}  // namespace kivo
