#pragma once
// The "%{}" text formatter.
//
//   kivo::format("%{} calls in %{.2f} s, id %{08X}", count, seconds, id)
//
// Each argument takes the next placeholder "%{directive}" of the format
// text. The directive is empty for the argument's default form, a
// printf-like number directive ("08X", ".2f", "+d", "-10d") for numbers,
// an encoding ("encode:base64", "encode:base64url", "encode:url",
// "decode:url", "encode:hex", "encode:HEX") for texts and bytes, or a name a
// value type understands. The formatter never fails on a bad format text:
// malformed directives select the defaults, placeholders without an
// argument stay in the output as they were, surplus arguments are appended.
// "%%{" in literal text writes "%{".
//
// Value types take part by an append_formatted(string&, const T&,
// string_ref directive) found by argument-dependent lookup.
#include <cstdint>
#include <type_traits>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo {

namespace formatter {

// A parsed number directive: flags, width, precision and conversion.
struct directive {
  bool left_align = false;  // "-"
  bool plus_sign = false;   // "+"
  bool space_sign = false;  // " "
  bool alternate = false;   // "#"
  bool zero_pad = false;    // "0"
  int32_t width = 0;
  int32_t precision = 1;  // precision_not_given when absent
  char conversion = 'd';
};
inline constexpr int32_t precision_not_given = INT32_MIN;
directive integer_defaults();
directive float_defaults();
// Parses over the given defaults; false (and the defaults left in place)
// when the directive is malformed.
bool parse_directive(string_ref text, directive& d);

template <class Ch>
struct placeholder_scan {
  array_const_ref<Ch> prefix;     // literal text before the placeholder
  array_const_ref<Ch> directive;  // text between "%{" and its "}"
  array_const_ref<Ch> rest;       // text after the placeholder
  bool found = false;
  bool escapes = false;  // the prefix holds a "%%{" to be written as "%{"
};
placeholder_scan<char> next_directive(string_ref remaining);
// The same scan on raw characters: the "%" of the next placeholder (close
// receives its "}"), or nullptr; escapes is set when the text before it
// holds a "%%{".
const char* find_placeholder(const char* p, const char* end, const char*& close, bool& escapes);
const char16_t* find_placeholder(const char16_t* p, const char16_t* end, const char16_t*& close, bool& escapes);
placeholder_scan<char16_t> next_placeholder(wstring_ref remaining);

void append_literal(string& out, string_ref prefix);
void append_literal_wide(wstring& out, wstring_ref prefix);
// Writes what is left after the last argument: literal text, and every
// placeholder without an argument as it was written.
void finish(string& out, string_ref rest);
void finish_wide(wstring& out, wstring_ref rest);

// Argument writers.
void append_integer(string& out, uint64_t magnitude, bool negative, int32_t size, string_ref directive);
void append_integer_wide(wstring& out, uint64_t magnitude, bool negative, int32_t size, wstring_ref directive);
void append_double(string& out, double value, string_ref directive);
void append_float(string& out, float value, string_ref directive);
void append_text(string& out, string_ref text, string_ref directive);
void append_bytes(string& out, bytes_ref bytes, string_ref directive);
void append_wide_text(string& out, wstring_ref text, string_ref directive);
void append_text_to_wide(wstring& out, string_ref text, wstring_ref directive);
void append_wide_text_to_wide(wstring& out, wstring_ref text, wstring_ref directive);
// "@0x" and the address as 16 upper-case hexadecimal digits.
void append_pointer(string& out, const void* p);
void append_pointer_wide(wstring& out, const void* p);

// Dispatch of one argument by its type.
template <class T>
inline constexpr bool is_integer_argument = std::is_integral_v<T> && !std::is_same_v<T, char> &&
                                            !std::is_same_v<T, char16_t> && !std::is_same_v<T, bool>;

template <class T>
void append_argument(string& out, const T& value, string_ref d) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    append_integer(out, value ? 1 : 0, false, 1, d);
  } else if constexpr (std::is_same_v<U, char>) {
    append_text(out, string_ref(&value, 1), d);
  } else if constexpr (is_integer_argument<U>) {
    if constexpr (std::is_signed_v<U>)
      append_integer(out, value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value), value < 0, int32_t(sizeof(U)), d);
    else
      append_integer(out, uint64_t(value), false, int32_t(sizeof(U)), d);
  } else if constexpr (std::is_enum_v<U>) {
    append_argument(out, static_cast<std::underlying_type_t<U>>(value), d);
  } else if constexpr (std::is_same_v<U, double>) {
    append_double(out, value, d);
  } else if constexpr (std::is_same_v<U, float>) {
    append_float(out, value, d);
  } else if constexpr (std::is_convertible_v<const U&, string_ref>) {
    append_text(out, string_ref(value), d);
  } else if constexpr (std::is_convertible_v<const U&, wstring_ref>) {
    append_wide_text(out, wstring_ref(value), d);
  } else if constexpr (std::is_convertible_v<const U&, bytes_ref>) {
    append_bytes(out, bytes_ref(value), d);
  } else if constexpr (std::is_pointer_v<U>) {
    append_pointer(out, static_cast<const void*>(value));
  } else {
    append_formatted(out, value, d);  // the value type's own writer
  }
}

template <class T>
void append_argument_wide(wstring& out, const T& value, wstring_ref d) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    append_integer_wide(out, value ? 1 : 0, false, 1, d);
  } else if constexpr (std::is_same_v<U, char16_t>) {
    append_wide_text_to_wide(out, wstring_ref(&value, 1), d);
  } else if constexpr (is_integer_argument<U>) {
    if constexpr (std::is_signed_v<U>)
      append_integer_wide(out, value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value), value < 0, int32_t(sizeof(U)), d);
    else
      append_integer_wide(out, uint64_t(value), false, int32_t(sizeof(U)), d);
  } else if constexpr (std::is_enum_v<U>) {
    append_argument_wide(out, static_cast<std::underlying_type_t<U>>(value), d);
  } else if constexpr (std::is_convertible_v<const U&, wstring_ref>) {
    append_wide_text_to_wide(out, wstring_ref(value), d);
  } else if constexpr (std::is_convertible_v<const U&, string_ref>) {
    append_text_to_wide(out, string_ref(value), d);
  } else {
    static_assert(std::is_pointer_v<U>, "no wide-output writer for this argument type");
    append_pointer_wide(out, static_cast<const void*>(value));
  }
}

// One composition step: the literal text before the next placeholder, then
// the argument with that placeholder's directive. Once the placeholders are
// used up, the rest of the text goes out once and arguments follow in their
// default form.
template <class Ch, class Out, class T, class Write>
void step(Out& out, array_const_ref<Ch>& rest, bool& more, const T& value, Write&& write) {
  array_const_ref<Ch> d;
  if (more) {
    const Ch* const begin = rest.data();
    const Ch* const end = begin + rest.count();
    const Ch* close = nullptr;
    bool escapes = false;
    const Ch* percent = find_placeholder(begin, end, close, escapes);
    const array_const_ref<Ch> prefix(begin, int32_t((percent ? percent : end) - begin));
    if (!escapes) out.append(prefix);
    else if constexpr (sizeof(Ch) == 1) append_literal(out, prefix);
    else append_literal_wide(out, prefix);
    if (percent) {
      d = array_const_ref<Ch>(percent + 2, int32_t(close - percent - 2));
      rest = array_const_ref<Ch>(close + 1, int32_t(end - close - 1));
    } else {
      rest = array_const_ref<Ch>();
      more = false;
    }
  }
  write(out, value, d);
}

}  // namespace formatter

// Appends the formatted text to out.
template <class... Args>
string& append_formatted(string& out, string_ref format, const Args&... args) {
  [[maybe_unused]] bool more = true;  // unused without arguments
  (formatter::step<char>(out, format, more, args,
                         [](string& o, const auto& v, string_ref d) { formatter::append_argument(o, v, d); }),
   ...);
  formatter::finish(out, format);
  return out;
}

template <class... Args>
wstring& append_formatted(wstring& out, wstring_ref format, const Args&... args) {
  [[maybe_unused]] bool more = true;  // unused without arguments
  (formatter::step<char16_t>(out, format, more, args,
                             [](wstring& o, const auto& v, wstring_ref d) { formatter::append_argument_wide(o, v, d); }),
   ...);
  formatter::finish_wide(out, format);
  return out;
}

template <class... Args>
string format(string_ref format_text, const Args&... args) {
  string out;
  // One allocation for the usual line instead of a run of regrowths.
  out.reserve(format_text.count() + 24 * int32_t(sizeof...(Args)));
  append_formatted(out, format_text, args...);
  return out;
}

template <class... Args>
wstring format(wstring_ref format_text, const Args&... args) {
  wstring out;
  append_formatted(out, format_text, args...);
  return out;
}

namespace str {
// The placeholder scanner over 16-bit text.
inline formatter::placeholder_scan<char16_t> next_placeholder(wstring_ref remaining) {
  return formatter::next_placeholder(remaining);
}
}  // namespace str

}  // namespace kivo
