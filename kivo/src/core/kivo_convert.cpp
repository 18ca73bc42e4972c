#include "kivo_convert.h"

#include <cmath>

#include "kivo_exception.h"
#include "kivo_string.h"
#include "platform/c_locale.h"

namespace kivo::convert {

const char upper_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
const char lower_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const char16_t upper_digits_wide[16] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',
                                        u'8', u'9', u'A', u'B', u'C', u'D', u'E', u'F'};
const char16_t lower_digits_wide[16] = {u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7',
                                        u'8', u'9', u'a', u'b', u'c', u'd', u'e', u'f'};

namespace {

// Sign, then the digits least significant first, then the digits reversed.
template <int N, class Ch>
fixed_string<N, Ch> write_integer(uint64_t magnitude, bool negative, uint32_t radix) {
  const Ch* table = sizeof(Ch) == 1 ? reinterpret_cast<const Ch*>(upper_digits) : reinterpret_cast<const Ch*>(upper_digits_wide);
  fixed_string<N, Ch> out;
  if (negative) out.push(Ch('-'));
  const int32_t first = out.length();
  do {
    out.push(table[magnitude % radix]);
    magnitude /= radix;
  } while (magnitude);
  Ch* d = out.data();
  for (int32_t i = first, j = out.length() - 1; i < j; ++i, --j) {
    Ch t = d[i];
    d[i] = d[j];
    d[j] = t;
  }
  return out;
}

uint64_t magnitude_of(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

[[noreturn]] void raise_buffer_overflow() { raise_general(string_ref("Buffer overflow"), KIVO_HERE); }

// Writes into a caller's array, keeping room for the NUL.
struct bounded_writer {
  char* out;
  int32_t size;
  int32_t pos = 0;
  void put(char c) {
    if (pos + 1 >= size) raise_buffer_overflow();
    out[pos++] = c;
  }
  void put(const char* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) put(s[i]);
  }
  void finish() { out[pos] = '\0'; }
};

int32_t decimal_digit_count(uint64_t v) {
  int32_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// T is double or float; the float form computes in single precision.
template <class T>
char* write_fixed(char* out, int32_t size, T x, int32_t decimals, bool keep_zero) {
  if (size <= 0) raise_buffer_overflow();
  bounded_writer w{out, size};
  if (std::isnan(x)) {
    w.put("nan", 3);
    w.finish();
    return out;
  }
  if (x < 0) {
    w.put('-');
    x = -x;
  }
  if (std::isinf(x)) {
    w.put("inf", 3);
    w.finish();
    return out;
  }
  // More than 18 fraction digits would not fit the 64-bit fraction.
  if (decimals > 18) decimals = 18;
  T i = std::floor(x);
  const float scale = decimals <= 0 ? std::pow(10.0f, float(decimals)) : float(std::pow(10.0, decimals));
  T f = std::round((x - i) * T(scale));
  if (f == T(scale)) {
    f = 0;
    i = i + 1;
  }
  // The integer part in 64 bits; beyond that the double holds no fraction
  // and the C library writes its digits exactly.
  char digits[400];
  int32_t n;
  if (i < T(18446744073709551616.0)) {
    n = uint64_to_digits(digits, uint64_t(i), 10);
  } else {
    n = platform::snprintf_c(digits, sizeof digits, "%.0f", double(i));
    if (n < 0 || n >= int32_t(sizeof digits)) raise_buffer_overflow();
  }
  w.put(digits, n);
  const uint64_t fraction = uint64_t(f);
  if (fraction == 0 && (!keep_zero || decimals <= 0)) {
    w.finish();
    return out;
  }
  w.put('.');
  for (int32_t z = decimals - decimal_digit_count(fraction); z > 0; --z) w.put('0');
  n = uint64_to_digits(digits, fraction, 10);
  w.put(digits, n);
  w.finish();
  return out;
}

template <class Ch>
uint32_t digit_value(Ch c) {
  if (c >= Ch('0') && c <= Ch('9')) return uint32_t(c - Ch('0'));
  if (c >= Ch('a') && c <= Ch('f')) return uint32_t(c - Ch('a') + 10);
  if (c >= Ch('A') && c <= Ch('F')) return uint32_t(c - Ch('A') + 10);
  return 99;
}

// Digits of the radix from the start of the text; at least one. Overflow
// of the maximum is a failure, not a stop.
template <class Ch>
bool read_magnitude(uint64_t& magnitude, uint64_t maximum, array_const_ref<Ch> text, uint32_t radix, int32_t& used) {
  if (text.empty() || digit_value(text[0]) >= radix) return false;
  uint64_t m = 0;
  int32_t i = 0;
  for (; i < text.count(); ++i) {
    const uint32_t d = digit_value(text[i]);
    if (d >= radix) break;
    if (d > maximum || m > (maximum - d) / radix) return false;
    m = m * radix + d;
  }
  magnitude = m;
  used = i;
  return true;
}

template <class Ch>
bool finish_signed(int64_t& value, int64_t minimum, int64_t maximum, uint64_t magnitude, bool negative) {
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (magnitude > limit) return false;
  const int64_t v = negative ? int64_t(uint64_t(0) - magnitude) : int64_t(magnitude);
  if (v < minimum || v > maximum) return false;
  value = v;
  return true;
}

template <class Ch>
bool parse_signed(int64_t& value, int64_t minimum, int64_t maximum, array_const_ref<Ch> text, uint32_t radix,
                  array_const_ref<Ch>* rest) {
  if (text.empty() || radix < 2 || radix > 16) return false;
  const bool negative = text[0] == Ch('-');
  const int32_t start = (negative || text[0] == Ch('+')) ? 1 : 0;
  uint64_t magnitude;
  int32_t used;
  if (!read_magnitude(magnitude, ~uint64_t(0), text.sub(start), radix, used)) return false;
  if (!finish_signed<Ch>(value, minimum, maximum, magnitude, negative)) return false;
  if (rest) *rest = text.sub(start + used);
  return true;
}

template <class Ch>
bool parse_unsigned(uint64_t& value, uint64_t minimum, uint64_t maximum, array_const_ref<Ch> text, uint32_t radix,
                    array_const_ref<Ch>* rest) {
  if (text.empty() || radix < 2 || radix > 16) return false;
  int32_t start = 0;
  if (text[0] == Ch('+')) {
    start = 1;
  } else if (text[0] == Ch('-')) {
    // Only a zero magnitude may follow a minus sign; the caller's minimum
    // still applies, so that no value below it is ever returned.
    start = 1;
    maximum = 0;
  }
  uint64_t magnitude;
  int32_t used;
  if (!read_magnitude(magnitude, maximum, text.sub(start), radix, used)) return false;
  if (magnitude < minimum) return false;
  value = magnitude;
  if (rest) *rest = text.sub(start + used);
  return true;
}

// The base from the characters after the sign: "0x" hexadecimal, a leading
// "0" octal (the "0" is the first digit), else decimal. Returns the radix
// and the offset of the first digit, or 0 when no number can follow.
uint32_t detect_base(string_ref t, int32_t& offset) {
  if (t.empty()) return 0;
  if (t[0] == '0') {
    if (t.count() >= 2 && (t[1] == 'x' || t[1] == 'X')) {
      offset = 2;
      return 16;
    }
    offset = 0;
    return 8;
  }
  offset = 0;
  return 10;
}

bool parse_any_base(uint64_t& magnitude, bool& negative, uint64_t maximum, bool unsigned_form, string_ref text,
                    string_ref* rest) {
  if (text.empty()) return false;
  negative = text[0] == '-';
  const int32_t start = (negative || text[0] == '+') ? 1 : 0;
  if (negative && unsigned_form) maximum = 0;  // "-0" only, still checked against the minimum
  string_ref body = text.sub(start);
  int32_t offset;
  const uint32_t radix = detect_base(body, offset);
  if (radix == 0) return false;
  int32_t used;
  if (!read_magnitude(magnitude, maximum, body.sub(offset), radix, used)) return false;
  if (rest) *rest = body.sub(offset + used);
  return true;
}

}  // namespace

decimal_text int_to_text(int32_t value) { return write_integer<22, char>(magnitude_of(value), value < 0, 10); }
decimal_text int64_to_text(int64_t value) { return write_integer<22, char>(magnitude_of(value), value < 0, 10); }
decimal_text uint_to_text(uint32_t value) { return write_integer<22, char>(value, false, 10); }
decimal_text uint64_to_text(uint64_t value) { return write_integer<22, char>(value, false, 10); }
decimal_wide_text uint64_to_wide_text(uint64_t value) { return write_integer<22, char16_t>(value, false, 10); }
hex_text to_hex_text(uint32_t value) { return write_integer<17, char>(value, false, 16); }
hex_text to_hex_text(uint64_t value) { return write_integer<17, char>(value, false, 16); }
hex_wide_text to_hex_wide_text(uint64_t value) { return write_integer<17, char16_t>(value, false, 16); }

int32_t uint64_to_digits(char* out, uint64_t value, int32_t radix) {
  int32_t n = 0;
  do {
    out[n++] = upper_digits[value % uint32_t(radix)];
    value /= uint32_t(radix);
  } while (value);
  for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
    char t = out[i];
    out[i] = out[j];
    out[j] = t;
  }
  out[n] = '\0';
  return n;
}

int32_t uint_to_digits(char* out, uint32_t value, int32_t radix) { return uint64_to_digits(out, value, radix); }

char* fixed_to_text(char* out, int32_t size, double value, int32_t decimals, bool keep_zero) {
  return write_fixed<double>(out, size, value, decimals, keep_zero);
}
char* fixed_to_text(char* out, int32_t size, float value, int32_t decimals, bool keep_zero) {
  return write_fixed<float>(out, size, value, decimals, keep_zero);
}

double_text double_to_text(double value) {
  double_text out;
  char work[349];
  int n = platform::snprintf_c(work, sizeof work, "%f", value);
  if (n < 0 || n > 348) n = -1;
  if (n < 0 || n > 31) raise_buffer_overflow();
  for (int i = 0; i < n; ++i) out.push(work[i]);
  return out;
}

void object_tag(string& out, string_ref name, string_ref text) {
  out.append(name);
  out.append('[');
  out.append(text);
  out.append(']');
}

void object_tag(string& out, string_ref name, uint64_t value) { object_tag(out, name, to_hex_text(value).ref()); }

void format_number(string& out, string_ref name, uint64_t value) {
  char digits[17];
  int32_t n = 0;
  do {
    digits[n++] = lower_digits[value & 15];
    value >>= 4;
  } while (value);
  out.append(name);
  out.append('[');
  while (n > 0) out.append(digits[--n]);
  out.append(']');
}

bool parse_int_radix(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, int32_t radix, string_ref* rest) {
  return parse_signed(value, minimum, maximum, text, uint32_t(radix), rest);
}
bool parse_int_radix(int64_t& value, int64_t minimum, int64_t maximum, wstring_ref text, int32_t radix, wstring_ref* rest) {
  return parse_signed(value, minimum, maximum, text, uint32_t(radix), rest);
}
bool parse_uint_radix(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, int32_t radix, string_ref* rest) {
  return parse_unsigned(value, minimum, maximum, text, uint32_t(radix), rest);
}
bool parse_uint_radix(uint64_t& value, uint64_t minimum, uint64_t maximum, wstring_ref text, int32_t radix,
                      wstring_ref* rest) {
  return parse_unsigned(value, minimum, maximum, text, uint32_t(radix), rest);
}
bool parse_int(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest) {
  return parse_signed(value, minimum, maximum, text, 10, rest);
}
bool parse_int(int64_t& value, int64_t minimum, int64_t maximum, wstring_ref text, wstring_ref* rest) {
  return parse_signed(value, minimum, maximum, text, 10, rest);
}
bool parse_hex_int(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest) {
  return parse_signed(value, minimum, maximum, text, 16, rest);
}
bool parse_uint(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest) {
  return parse_unsigned(value, minimum, maximum, text, 10, rest);
}
bool parse_hex_uint(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest) {
  return parse_unsigned(value, minimum, maximum, text, 16, rest);
}

bool parse_int_any_base(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest) {
  uint64_t magnitude;
  bool negative;
  string_ref after;
  if (!parse_any_base(magnitude, negative, ~uint64_t(0), false, text, &after)) return false;
  if (!finish_signed<char>(value, minimum, maximum, magnitude, negative)) return false;
  if (rest) *rest = after;
  return true;
}

bool parse_uint_any_base(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest) {
  uint64_t magnitude;
  bool negative;
  string_ref after;
  if (!parse_any_base(magnitude, negative, maximum, true, text, &after)) return false;
  if (magnitude < minimum) return false;
  value = magnitude;
  if (rest) *rest = after;
  return true;
}

bool parse_int32(int32_t& value, string_ref text) {
  int64_t v;
  string_ref rest;
  if (!parse_int(v, INT32_MIN, INT32_MAX, text, &rest) || !rest.empty()) return false;
  value = int32_t(v);
  return true;
}

int32_t parse_double(double_result& result, const char* text) {
  char* end = nullptr;
  double v = platform::strtod_c(text, &end);
  const int32_t consumed = int32_t(end - text);
  result.value = consumed ? v : 0.0;
  result.position += consumed;
  return consumed;
}

void parse_double(double_result& result, string_ref text) {
  if (text.count() <= 31) {
    char buffer[32] = {};
    std::memcpy(buffer, text.data(), size_t(text.count()));
    parse_double(result, buffer);
  } else {
    string copy(text);
    parse_double(result, copy.c_str());
  }
}

decimal_digits_result& parse_decimal_digits(decimal_digits_result& result, string_ref text) {
  result = decimal_digits_result();
  if (text.empty()) return result;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  int32_t i = 0;
  if (text.count() >= 2 && text[0] == '+' && is_digit(text[1])) i = 1;
  result.count = i;
  for (; i < text.count() && is_digit(text[i]); ++i) {
    const uint32_t d = uint32_t(text[i] - '0');
    if (result.value > 429496729u || result.value * 10u > 4294967295u - d) {
      result.overflow = true;
      result.value = 4294967295u;
      break;
    }
    result.value = result.value * 10 + d;
    result.count = i + 1;
  }
  return result;
}

decimal_float_result& parse_decimal_float(decimal_float_result& result, string_ref text, int32_t start, int32_t max_length) {
  result.value = 0;
  result.end = start;
  if (start < 0 || start > text.count()) return result;
  int32_t window = text.count() - start;
  if (max_length < window) window = max_length;
  if (window <= 0) return result;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const int32_t limit = start + window;
  int32_t pos = start;
  float factor = 1;
  if (window >= 2 && (text[pos] == '+' || text[pos] == '-') && is_digit(text[pos + 1])) {
    factor = text[pos] == '-' ? -1.0f : 1.0f;
    ++pos;
  }
  decimal_digits_result whole;
  parse_decimal_digits(whole, text.sub(pos, limit - pos));
  float value = float(whole.value);
  pos += whole.count;
  result.end = pos;
  if (pos < limit && text[pos] == '.' && limit - pos >= 2 && is_digit(text[pos + 1])) {
    decimal_digits_result fraction;
    parse_decimal_digits(fraction, text.sub(pos + 1, limit - pos - 1));
    value = value + float(double(fraction.value) / std::pow(10.0, fraction.count));
    result.end = pos + 1 + fraction.count;
  }
  result.value = factor * value;
  return result;
}

void* c_locale() { return platform::c_locale_handle(); }

}  // namespace kivo::convert
