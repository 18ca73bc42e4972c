#include "kivo_format.h"

#include <cmath>
#include <optional>

#include <cstring>

#include "kivo_base64.h"
#include "kivo_convert.h"
#include "kivo_digit_generator.h"
#include "kivo_hex.h"
#include "kivo_uri.h"
#include "kivo_utf.h"

namespace kivo::formatter {

directive integer_defaults() { return directive(); }

directive float_defaults() {
  directive d;
  d.precision = precision_not_given;
  d.conversion = 'e';
  return d;
}

bool parse_directive(string_ref text, directive& out) {
  if (text.empty()) return true;
  directive d = out;
  int32_t i = 0;
  const int32_t n = text.count();
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == ' ') d.space_sign = true;
    else if (c == '#') d.alternate = true;
    else if (c == '+') d.plus_sign = true;
    else if (c == '-') d.left_align = true;
    else if (c == '0') d.zero_pad = true;
    else break;
  }
  string_ref rest = text.sub(i);
  int64_t v;
  string_ref after;
  if (convert::parse_int(v, INT32_MIN, INT32_MAX, rest, &after)) {
    d.width = int32_t(v);
    rest = after;
  }
  if (!rest.empty() && rest[0] == '.') {
    if (!convert::parse_int(v, INT32_MIN, INT32_MAX, rest.sub(1), &after)) return false;
    d.precision = int32_t(v);
    rest = after;
  }
  for (const char* m : {"hh", "h", "ll", "l", "j", "z", "t", "L"}) {
    if (rest.starts_with(string_ref(m))) {
      rest = rest.sub(int32_t(std::strlen(m)));
      break;
    }
  }
  if (rest.count() > 1) return false;
  if (rest.count() == 1) d.conversion = rest[0];
  out = d;
  return true;
}

namespace {

template <class Ch>
const Ch* find_percent(const Ch* p, const Ch* end) {
  if constexpr (sizeof(Ch) == 1) {
    return static_cast<const Ch*>(std::memchr(p, '%', size_t(end - p)));
  } else {
    for (; p < end; ++p)
      if (*p == Ch('%')) return p;
    return nullptr;
  }
}

// One pass with the states text, after "%" and inside a placeholder.
template <class Ch>
const Ch* find_placeholder_in(const Ch* p, const Ch* end, const Ch*& close, bool& escapes) {
  for (;;) {
    p = find_percent(p, end);  // text: skip to the next "%"
    if (!p || p + 1 >= end) return nullptr;
    if (p[1] != Ch('{')) {
      if (p[1] == Ch('%') && p + 2 < end && p[2] == Ch('{')) escapes = true;
      p += 2;  // the character after "%" is not looked at again
      continue;
    }
    int32_t depth = 0;
    for (const Ch* q = p + 2; q < end; ++q) {
      if (*q == Ch('{')) {
        ++depth;
      } else if (*q == Ch('}')) {
        if (depth == 0) {
          close = q;
          return p;
        }
        --depth;
      }
    }
    return nullptr;  // "%{" without its closing brace: ordinary text
  }
}

template <class Ch>
placeholder_scan<Ch> scan(array_const_ref<Ch> s) {
  placeholder_scan<Ch> r;
  const Ch* const begin = s.data();
  const Ch* const end = begin + s.count();
  const Ch* close = nullptr;
  if (const Ch* percent = find_placeholder_in(begin, end, close, r.escapes)) {
    r.prefix = array_const_ref<Ch>(begin, int32_t(percent - begin));
    r.directive = array_const_ref<Ch>(percent + 2, int32_t(close - percent - 2));
    r.rest = array_const_ref<Ch>(close + 1, int32_t(end - close - 1));
    r.found = true;
  } else {
    r.prefix = s;
  }
  return r;
}

template <class Out, class Ch>
void literal(Out& out, array_const_ref<Ch> s) {
  const Ch* const begin = s.data();
  const Ch* const end = begin + s.count();
  const Ch* from = begin;
  for (const Ch* p = begin; (p = find_percent(p, end)) != nullptr && end - p >= 3; ++p) {
    if (p[1] == Ch('%') && p[2] == Ch('{')) {
      out.append(array_const_ref<Ch>(from, int32_t(p - from)));
      from = p + 1;  // drop the first "%", resume at the second
    }
  }
  out.append(array_const_ref<Ch>(from, int32_t(end - from)));
}

template <class Out, class Ch>
void finish_text(Out& out, array_const_ref<Ch> rest) {
  for (;;) {
    placeholder_scan<Ch> s = scan(rest);
    literal(out, s.prefix);
    if (!s.found) return;
    const Ch open[2] = {Ch('%'), Ch('{')};
    out.append(array_const_ref<Ch>(open, 2));
    out.append(s.directive);
    out.append(Ch('}'));
    rest = s.rest;
  }
}

// A 16-bit directive as 8-bit text; false when it holds anything else.
bool narrow_directive(wstring_ref d, char* buffer, int32_t size, string_ref& out) {
  if (d.count() >= size) return false;
  for (int32_t i = 0; i < d.count(); ++i) {
    if (d[i] > 0x7F) return false;
    buffer[i] = char(d[i]);
  }
  out = string_ref(buffer, d.count());
  return true;
}

template <class Out>
void append_chars(Out& out, const char* s, int32_t n) {
  using Ch = std::remove_reference_t<decltype(*out.data())>;
  if constexpr (sizeof(Ch) == 1) {
    out.append(string_ref(s, n));
  } else {
    for (int32_t i = 0; i < n; ++i) out.append(Ch(static_cast<unsigned char>(s[i])));
  }
}

template <class Out>
void append_repeated(Out& out, int32_t n, char c) {
  using Ch = std::remove_reference_t<decltype(*out.data())>;
  if (n > 0) out.append(n, Ch(c));
}

template <class Out>
void write_integer(Out& out, uint64_t magnitude, bool negative, const directive& d) {
  const bool hex = d.conversion == 'x' || d.conversion == 'X';
  char digits[24];
  int32_t count = 0;
  const char* prefix = "";
  if (!(d.precision == 0 && magnitude == 0)) {
    // Upper-case digits without leading zeros (the converters' tables).
    if (hex) {
      count = convert::uint64_to_digits(digits, magnitude, 16);
      if (d.conversion == 'x')
        for (int32_t i = 0; i < count; ++i)
          if (digits[i] >= 'A') digits[i] = char(digits[i] - 'A' + 'a');
      if (d.alternate) prefix = d.conversion == 'x' ? "0x" : "0X";
    } else {
      count = convert::uint64_to_digits(digits, magnitude, 10);
    }
  }
  const int32_t zeros = d.precision > count ? d.precision - count : 0;
  const char sign = negative ? '-' : d.plus_sign ? '+' : d.space_sign ? ' ' : 0;
  const int32_t prefix_length = int32_t(std::strlen(prefix));
  const int64_t total = int64_t(sign ? 1 : 0) + prefix_length + zeros + count;
  const int32_t pad = d.width > total ? int32_t(d.width - total) : 0;
  if (!d.left_align && !d.zero_pad) append_repeated(out, pad, ' ');
  if (sign) append_chars(out, &sign, 1);
  if (prefix_length) append_chars(out, prefix, prefix_length);
  if (!d.left_align && d.zero_pad) append_repeated(out, pad, '0');
  append_repeated(out, zeros, '0');
  append_chars(out, digits, count);
  if (d.left_align) append_repeated(out, pad, ' ');
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The text of a number before sign and padding: on the stack for the usual
// lengths, in a heap string beyond them (large fixed-notation numbers and
// large precisions).
class number_body {
 public:
  void append(char c) {
    if (heap_.empty() && length_ < int32_t(sizeof small_)) {
      small_[length_++] = c;
      return;
    }
    spill();
    heap_.append(c);
  }
  void append(string_ref text) {
    if (heap_.empty() && length_ + text.count() <= int32_t(sizeof small_)) {
      if (text.count() > 0) std::memcpy(small_ + length_, text.data(), size_t(text.count()));
      length_ += text.count();
      return;
    }
    for (char c : text) append(c);
  }
  void append(int32_t n, char c) {
    for (int32_t i = 0; i < n; ++i) append(c);
  }
  int32_t length() const { return heap_.empty() ? length_ : heap_.length(); }
  string_ref ref() const { return heap_.empty() ? string_ref(small_, length_) : heap_.ref(); }
  char* data() { return heap_.empty() ? small_ : heap_.data(); }

 private:
  void spill() {
    if (heap_.empty() && length_ > 0) heap_.append(string_ref(small_, length_));
  }
  char small_[64];
  int32_t length_ = 0;
  string heap_;
};

// Lays out the digits of g as fixed or scientific notation into body.
void lay_out_digits(number_body& body, hidden::decimal_digit_generator& g, const directive& d, bool fixed,
                    bool has_precision, int32_t precision, bool upper) {
  // Shortest digits: at most 17 for a double; with a cutoff they are read
  // as the layout needs them.
  hidden::digit_at first = g.next();
  hidden::digit_at pending = g.next();
  auto take = [&](int64_t position) -> char {
    // The digit at a position below the first: the generator's, or "0"
    // once it is exhausted.
    if (pending.digit >= 0 && pending.position == position) {
      const char c = char('0' + pending.digit);
      pending = g.next();
      return c;
    }
    return '0';
  };
  if (fixed) {
    const int32_t p0 = first.position;
    int32_t last_place;
    char shortest[40];
    int32_t shortest_count = 0;
    if (has_precision) {
      last_place = -precision;
    } else {
      // Collect the remaining digits to learn the last generated place.
      int32_t last = first.position;
      while (pending.digit >= 0 && shortest_count < 40) {
        shortest[shortest_count++] = char('0' + pending.digit);
        last = pending.position;
        pending = g.next();
      }
      last_place = last < -1 ? last : -1;
    }
    if (p0 < 0) {
      body.append(string_ref("0."));
      int32_t zeros = -p0 - 1;
      if (has_precision && precision < zeros) zeros = precision;
      append_repeated(body, zeros, '0');
    }
    int32_t next_shortest = 0;
    for (int32_t pos = p0; pos >= last_place; --pos) {
      char c;
      if (pos == p0) c = char('0' + first.digit);
      else if (has_precision) c = take(pos);
      else c = next_shortest < shortest_count ? shortest[next_shortest++] : '0';
      body.append(c);
      if (pos == 0) body.append('.');
    }
  } else {
    body.append(char('0' + first.digit));
    body.append('.');
    if (has_precision) {
      for (int64_t i = 1; i <= precision; ++i) body.append(take(first.position - i));
    } else {
      int32_t written = 0;
      while (pending.digit >= 0) {
        body.append(char('0' + pending.digit));
        ++written;
        pending = g.next();
      }
      if (written == 0) body.append('0');
    }
    body.append(upper ? 'E' : 'e');
    directive e = integer_defaults();
    e.left_align = d.left_align;
    e.plus_sign = d.plus_sign;
    e.space_sign = d.space_sign;
    e.alternate = d.alternate;
    e.zero_pad = d.zero_pad;
    const int32_t x = first.position;
    write_integer(body, x < 0 ? uint64_t(-int64_t(x)) : uint64_t(x), x < 0, e);
  }
}

// What lay_out_digits makes of shortest digits in scientific notation when
// the exponent takes no sign flags: "d.ddd", "d.0" for a single digit, then
// 'e' and the exponent with a '-' only when negative.
void lay_out_shortest_scientific(number_body& body, const hidden::shortest_double_digits& q, bool upper) {
  char text[48];
  int32_t n = 0;
  const char* digits = q.digits();
  text[n++] = digits[0];
  text[n++] = '.';
  if (q.count() == 1) text[n++] = '0';
  for (int32_t i = 1; i < q.count(); ++i) text[n++] = digits[i];
  text[n++] = upper ? 'E' : 'e';
  int32_t x = q.first_position();
  if (x < 0) {
    text[n++] = '-';
    x = -x;
  }
  char exponent[12];
  int32_t e = 0;
  do {
    exponent[e++] = char('0' + x % 10);
    x /= 10;
  } while (x > 0);
  while (e > 0) text[n++] = exponent[--e];
  body.append(string_ref(text, n));
}

// Generates the digits of a float_parts through G and lays them out.
template <class G>
void write_floating(string& out, const hidden::float_parts& p, string_ref text) {
  directive d = float_defaults();
  parse_directive(text, d);
  const bool upper = is_upper(d.conversion);
  const char sign = p.negative && !p.is_nan ? '-' : d.plus_sign ? '+' : d.space_sign ? ' ' : 0;
  number_body body;
  if (p.is_nan || p.is_infinite) {
    body.append(string_ref(p.is_nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf")));
    d.zero_pad = false;  // width is filled with spaces only
  } else {
    const bool fixed = d.conversion == 'f' || d.conversion == 'F';
    const bool has_precision = d.precision != precision_not_given;
    const int32_t precision = d.precision;
    hidden::cutoff_mode mode = hidden::cutoff_none;
    int32_t cutoff = 0;
    if (has_precision) {
      mode = fixed ? hidden::cutoff_absolute : hidden::cutoff_relative;
      // Kept 2048 places inside the 32-bit range, so that the generator can
      // add the first digit's place (within +-400) without overflow; that
      // far from the digits a cutoff place has the same effect as any
      // further one.
      constexpr int64_t reach = int64_t(INT32_MAX) - 2048;
      const int64_t place = fixed ? -int64_t(precision) : -(int64_t(precision) + 1);
      cutoff = int32_t(place < -reach ? -reach : place > reach ? reach : place);
    }
    uint32_t limbs[2];
    if constexpr (G::limbs > 6) {
      limbs[0] = uint32_t(p.mantissa >> 32);
      limbs[1] = uint32_t(p.mantissa);
    } else {
      limbs[0] = uint32_t(p.mantissa);
    }
    // Shortest digits of a double come from the standard library wherever
    // they are certain to be the generator's.
    if (G::limbs > 6 && mode == hidden::cutoff_none && p.mantissa != 0 &&
        !hidden::shortest_digits_may_differ(p.mantissa, p.exponent)) {
      hidden::shortest_double_digits quick(hidden::magnitude_of(p));
      if (!fixed && !has_precision && !d.plus_sign && !d.space_sign && !d.alternate)
        lay_out_shortest_scientific(body, quick, upper);
      else
        lay_out_digits(body, quick, d, fixed, has_precision, precision, upper);
    } else {
      G g(limbs, p.exponent, mode, cutoff);
      lay_out_digits(body, g, d, fixed, has_precision, precision, upper);
    }
  }
  int64_t pad = int64_t(d.width) - body.length();
  if (pad < 0) pad = 0;
  if (sign && pad > 0) --pad;
  if (!d.left_align && !d.zero_pad) append_repeated(out, int32_t(pad), ' ');
  if (sign) out.append(sign);
  if (!d.left_align && d.zero_pad) append_repeated(out, int32_t(pad), '0');
  out.append(body.ref());
  if (d.left_align) append_repeated(out, int32_t(pad), ' ');
}

enum class encoding { none, base64, base64url, url_encode, url_decode, hex, hex_upper };

encoding encoding_of(string_ref d) {
  if (d.count() < 10) return encoding::none;
  if (d == string_ref("encode:base64")) return encoding::base64;
  if (d == string_ref("encode:base64url")) return encoding::base64url;
  if (d == string_ref("encode:url")) return encoding::url_encode;
  if (d == string_ref("decode:url")) return encoding::url_decode;
  if (d == string_ref("encode:hex")) return encoding::hex;
  if (d == string_ref("encode:HEX")) return encoding::hex_upper;
  return encoding::none;
}

encoding encoding_of(wstring_ref d) {
  char buffer[24];
  string_ref narrow;
  return narrow_directive(d, buffer, int32_t(sizeof buffer), narrow) ? encoding_of(narrow) : encoding::none;
}

// Writes the bytes in an encoding; false for encoding::none.
bool append_encoded(string& out, bytes_ref bytes, encoding e) {
  switch (e) {
    case encoding::base64:
      base64::encode_append(out, bytes, 0);
      return true;
    case encoding::base64url:
      base64::encode_append(out, bytes, 1);
      return true;
    case encoding::url_encode:
      uri::percent_encode_append(out, as_text(bytes), uri::escape_options());
      return true;
    case encoding::url_decode:
      uri::percent_decode_append(out, as_text(bytes), uri::unreserved_characters());
      return true;
    case encoding::hex:
    case encoding::hex_upper:
      append_hex(out, bytes, e == encoding::hex);
      return true;
    case encoding::none:
      break;
  }
  return false;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
void append_utf8_of(string& out, wstring_ref text) {
  out.reserve(out.length() + text.count());
  for (int32_t i = 0; i < text.count();) {
    uint32_t cp = 0xFFFD;
    int32_t n = utf16::decode(text.sub(i), cp);
    if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8::append(out, cp);
    i += n;
  }
}

// UTF-8 to UTF-16; every invalid byte becomes U+FFFD.
void append_utf16_of(wstring& out, string_ref text) {
  out.reserve(out.length() + text.count());
  for (int32_t i = 0; i < text.count();) {
    uint32_t cp = 0xFFFD;
    int32_t n = utf8::decode(text.sub(i), cp);
    if (n == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = 0xFFFD;
      n = 1;
    }
    const utf16::encoded e = utf16::encode(cp);
    out.append(wstring_ref(e.units, e.count));
    i += n;
  }
}

// The raw code units of wide text, low byte first.
string little_endian_bytes(wstring_ref text) {
  string bytes;
  bytes.resize(text.count() * 2);
  for (int32_t i = 0; i < text.count(); ++i) {
    bytes[2 * i] = char(text[i] & 0xFF);
    bytes[2 * i + 1] = char(text[i] >> 8);
  }
  return bytes;
}

void widen(wstring& out, string_ref ascii) {
  out.reserve(out.length() + ascii.count());
  for (char c : ascii) out.append(char16_t(static_cast<unsigned char>(c)));
}

}  // namespace

placeholder_scan<char> next_directive(string_ref remaining) { return scan(remaining); }

const char* find_placeholder(const char* p, const char* end, const char*& close, bool& escapes) {
  return find_placeholder_in(p, end, close, escapes);
}
const char16_t* find_placeholder(const char16_t* p, const char16_t* end, const char16_t*& close, bool& escapes) {
  return find_placeholder_in(p, end, close, escapes);
}
placeholder_scan<char16_t> next_placeholder(wstring_ref remaining) { return scan(remaining); }

void append_literal(string& out, string_ref prefix) { literal(out, prefix); }
void append_literal_wide(wstring& out, wstring_ref prefix) { literal(out, prefix); }
void finish(string& out, string_ref rest) { finish_text(out, rest); }
void finish_wide(wstring& out, wstring_ref rest) { finish_text(out, rest); }

void append_integer(string& out, uint64_t magnitude, bool negative, int32_t, string_ref text) {
  directive d = integer_defaults();
  parse_directive(text, d);
  write_integer(out, magnitude, negative, d);
}

void append_integer_wide(wstring& out, uint64_t magnitude, bool negative, int32_t, wstring_ref text) {
  directive d = integer_defaults();
  char buffer[64];
  string_ref narrow;
  if (narrow_directive(text, buffer, int32_t(sizeof buffer), narrow)) {
    parse_directive(narrow, d);
  } else if (text.count() >= int32_t(sizeof buffer)) {
    // A long run of flags is still a directive, as in 8-bit formats.
    string copy;
    copy.reserve(text.count());
    bool ascii = true;
    for (char16_t c : text) {
      ascii = ascii && c <= 0x7F;
      copy.append(char(c));
    }
    if (ascii) parse_directive(copy.ref(), d);
  }
  write_integer(out, magnitude, negative, d);
}

void append_double(string& out, double value, string_ref d) {
  const hidden::float_parts p = hidden::decompose(value);
  // The default directive without a tie to decide: the shortest digits in
  // scientific notation, straight from the standard library's digits.
  if (d.empty() && !p.is_nan && !p.is_infinite && p.mantissa != 0 &&
      !hidden::shortest_digits_may_differ(p.mantissa, p.exponent)) {
    hidden::shortest_double_digits quick(hidden::magnitude_of(p));
    number_body body;
    if (p.negative) body.append('-');
    lay_out_shortest_scientific(body, quick, false);
    out.append(body.ref());
    return;
  }
  write_floating<hidden::dragon4_double>(out, p, d);
}

void append_float(string& out, float value, string_ref d) {
  write_floating<hidden::dragon4_float>(out, hidden::decompose(value), d);
}

void append_text(string& out, string_ref text, string_ref d) {
  if (!append_encoded(out, as_bytes(text), encoding_of(d))) out.append(text);
}

void append_bytes(string& out, bytes_ref bytes, string_ref d) {
  const encoding e = encoding_of(d);
  // Every other directive, "encode:HEX" included, is upper-case hexadecimal.
  if (!append_encoded(out, bytes, e == encoding::none ? encoding::hex_upper : e)) append_hex(out, bytes, false);
}

void append_wide_text(string& out, wstring_ref text, string_ref d) {
  const encoding e = encoding_of(d);
  if (e == encoding::url_encode || e == encoding::url_decode) {
    string utf8;
    append_utf8_of(utf8, text);
    append_encoded(out, as_bytes(utf8.ref()), e);
  } else if (e != encoding::none) {
    append_encoded(out, as_bytes(little_endian_bytes(text).ref()), e);
  } else {
    append_utf8_of(out, text);
  }
}

void append_text_to_wide(wstring& out, string_ref text, wstring_ref d) {
  const encoding e = encoding_of(d);
  if (e == encoding::none) {
    append_utf16_of(out, text);
    return;
  }
  string encoded;
  append_encoded(encoded, as_bytes(text), e);
  // Percent-decoding gives UTF-8 text again; the encodings give ASCII.
  if (e == encoding::url_decode) append_utf16_of(out, encoded.ref());
  else widen(out, encoded.ref());
}

void append_wide_text_to_wide(wstring& out, wstring_ref text, wstring_ref d) {
  const encoding e = encoding_of(d);
  if (e == encoding::none) {
    out.append(text);
    return;
  }
  string encoded;
  if (e == encoding::url_encode || e == encoding::url_decode) {
    string utf8;
    append_utf8_of(utf8, text);
    append_encoded(encoded, as_bytes(utf8.ref()), e);
    append_utf16_of(out, encoded.ref());
  } else {
    append_encoded(encoded, as_bytes(little_endian_bytes(text).ref()), e);
    widen(out, encoded.ref());
  }
}

void append_pointer(string& out, const void* p) {
  directive d = integer_defaults();
  d.conversion = 'X';
  d.precision = 16;
  out.append(string_ref("@0x"));
  write_integer(out, uint64_t(reinterpret_cast<uintptr_t>(p)), false, d);
}

void append_pointer_wide(wstring& out, const void* p) {
  directive d = integer_defaults();
  d.conversion = 'X';
  d.precision = 16;
  out.append(wstring_ref(u"@0x"));
  write_integer(out, uint64_t(reinterpret_cast<uintptr_t>(p)), false, d);
}

}  // namespace kivo::formatter
