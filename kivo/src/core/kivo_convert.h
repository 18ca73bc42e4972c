#pragma once
// Numbers to text and text to numbers, never in the user's locale.
//
// Integer writers fill a kivo::fixed_string on the caller's stack; parsers
// take explicit bounds, never skip white space and hand back the unparsed
// rest instead of rejecting trailing text.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo {

namespace hidden {
[[noreturn]] void raise_array_capacity_error();
}

// A fixed-capacity, NUL-terminated text buffer. `count` is the number of
// used slots including the NUL (1 for the empty text). Destruction wipes it.
template <int N, class Ch = char>
class fixed_string {
 public:
  fixed_string() noexcept {
    std::memset(chars_, 0, sizeof chars_);
    count_ = 1;
  }
  ~fixed_string() {
    volatile Ch* p = chars_;
    for (int i = 0; i < N; ++i) p[i] = 0;
    count_ = 0x7FFFFFFF;
  }
  fixed_string(const fixed_string&) = default;
  fixed_string& operator=(const fixed_string&) = default;

  // Appends one character; raises "Requested capacity too large" when full.
  void push(Ch c) {
    if (count_ == N) hidden::raise_array_capacity_error();
    chars_[count_ - 1] = c;
    chars_[count_] = Ch(0);
    ++count_;
  }
  int32_t count() const noexcept { return count_; }
  int32_t length() const noexcept { return count_ - 1; }
  int32_t size() const noexcept { return count_ - 1; }
  const Ch* data() const noexcept { return chars_; }
  Ch* data() noexcept { return chars_; }
  const Ch* c_str() const noexcept { return chars_; }
  array_const_ref<Ch> ref() const noexcept { return array_const_ref<Ch>(chars_, count_ - 1); }
  operator array_const_ref<Ch>() const noexcept { return ref(); }

 private:
  int32_t count_;
  Ch chars_[N];
};

namespace convert {

// Digit tables: 0-9 then A-F or a-f.
extern const char upper_digits[16];
extern const char lower_digits[16];
extern const char16_t upper_digits_wide[16];
extern const char16_t lower_digits_wide[16];

using decimal_text = fixed_string<22>;
using decimal_wide_text = fixed_string<22, char16_t>;
using hex_text = fixed_string<17>;
using hex_wide_text = fixed_string<17, char16_t>;
using double_text = fixed_string<32>;

decimal_text int_to_text(int32_t value);
decimal_text int64_to_text(int64_t value);
decimal_text uint_to_text(uint32_t value);
decimal_text uint64_to_text(uint64_t value);
decimal_wide_text uint64_to_wide_text(uint64_t value);
// Upper-case hexadecimal, no prefix, no leading zeros.
hex_text to_hex_text(uint32_t value);
hex_text to_hex_text(uint64_t value);
hex_wide_text to_hex_wide_text(uint64_t value);
// Other integer types (an int literal would be ambiguous between the two
// forms above) go to the form of their width.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, uint32_t> && !std::is_same_v<T, uint64_t>)
hex_text to_hex_text(T value) {
  if constexpr (sizeof(T) <= 4) return to_hex_text(uint32_t(value));
  else return to_hex_text(uint64_t(value));
}

// Digits of the value in the radix (2..16, upper case) and a NUL into a
// caller's array that has room; returns the number of digits.
int32_t uint_to_digits(char* out, uint32_t value, int32_t radix);
int32_t uint64_to_digits(char* out, uint64_t value, int32_t radix);

// The value with exactly `decimals` fraction digits ("1.50000000"), or only
// the integer part when the rounded fraction is 0 and keep_zero is false
// ("2"). The integer part is taken in 64 bits; larger magnitudes are written
// in full through the C library. Raises "Buffer overflow" when the text and
// its NUL do not fit `size` characters. Returns out.
char* fixed_to_text(char* out, int32_t size, double value, int32_t decimals, bool keep_zero);
char* fixed_to_text(char* out, int32_t size, float value, int32_t decimals, bool keep_zero);
template <size_t N>
char* fixed_to_text(char (&out)[N], double value, int32_t decimals, bool keep_zero) {
  return fixed_to_text(out, int32_t(N), value, decimals, keep_zero);
}
template <size_t N>
char* fixed_to_text(char (&out)[N], float value, int32_t decimals, bool keep_zero) {
  return fixed_to_text(out, int32_t(N), value, decimals, keep_zero);
}

// "%f" in the C locale; raises "Buffer overflow" beyond 31 characters.
double_text double_to_text(double value);

// Appends name, "[", text and "]"; or name, "[", the value in upper-case
// hexadecimal and "]" ("Dtls[1A2B]").
void object_tag(string& out, string_ref name, string_ref text);
void object_tag(string& out, string_ref name, uint64_t value);
// Appends name, "[", the value in lower-case hexadecimal without leading
// zeros, and "]" ("SipTransport[7f3a10]"): log source names.
void format_number(string& out, string_ref name, uint64_t value);

// Integer parsers: (value out, minimum, maximum, text, optional rest out).
bool parse_int_radix(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, int32_t radix, string_ref* rest = nullptr);
bool parse_int_radix(int64_t& value, int64_t minimum, int64_t maximum, wstring_ref text, int32_t radix, wstring_ref* rest = nullptr);
bool parse_uint_radix(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, int32_t radix, string_ref* rest = nullptr);
bool parse_uint_radix(uint64_t& value, uint64_t minimum, uint64_t maximum, wstring_ref text, int32_t radix, wstring_ref* rest = nullptr);
bool parse_int(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest = nullptr);
bool parse_int(int64_t& value, int64_t minimum, int64_t maximum, wstring_ref text, wstring_ref* rest = nullptr);
bool parse_hex_int(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest = nullptr);
bool parse_uint(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest = nullptr);
bool parse_hex_uint(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest = nullptr);
bool parse_int_any_base(int64_t& value, int64_t minimum, int64_t maximum, string_ref text, string_ref* rest = nullptr);
bool parse_uint_any_base(uint64_t& value, uint64_t minimum, uint64_t maximum, string_ref text, string_ref* rest = nullptr);
// The whole text as a signed 32-bit decimal number.
bool parse_int32(int32_t& value, string_ref text);

struct double_result {
  double value = 0;
  int32_t position = 0;  // grows by the characters consumed
};
// The longest prefix strtod accepts in the C locale.
int32_t parse_double(double_result& result, const char* text);
void parse_double(double_result& result, string_ref text);

struct decimal_digits_result {
  uint32_t value = 0;
  bool overflow = false;
  int32_t count = 0;
};
decimal_digits_result& parse_decimal_digits(decimal_digits_result& result, string_ref text);

struct decimal_float_result {
  float value = 0;
  int32_t end = 0;
};
decimal_float_result& parse_decimal_float(decimal_float_result& result, string_ref text, int32_t start, int32_t max_length);

// The process-wide C-locale handle (a locale_t).
void* c_locale();

}  // namespace convert
}  // namespace kivo
