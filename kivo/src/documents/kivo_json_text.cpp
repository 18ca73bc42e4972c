#include "kivo_json_text.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kivo_base64.h"
#include "kivo_convert.h"
#include "kivo_digit_generator.h"
#include "kivo_utf.h"

namespace kivo::json {

namespace {

constexpr uint32_t replacement = 0xFFFD;

// Decodes one UTF-8 sequence at p (p < end). Returns its code point and sets
// `len`; an invalid or truncated sequence reads as U+FFFD of length 1.
inline uint32_t decode_utf8(const unsigned char* p, const unsigned char* end, int32_t& len) noexcept {
  if (*p < 0x80) {
    len = 1;
    return *p;
  }
  uint32_t cp = 0;
  const string_ref text(reinterpret_cast<const char*>(p), static_cast<int32_t>(end - p < 4 ? end - p : 4));
  len = utf8::scalar_length(text);
  if (len > 0) {
    utf8::decode(text, cp);
    return cp;
  }
  len = 1;
  return replacement;
}

inline void append_utf8(string& out, uint32_t cp) { utf8::append(out, cp); }

int32_t count_code_points(const unsigned char* p, const unsigned char* end) noexcept {
  int32_t n = 0;
  while (p < end) {
    int32_t len;
    decode_utf8(p, end, len);
    p += len;
    ++n;
  }
  return n;
}

// The first byte from p on that ends a plain run of string text: '"', '\\',
// a control character or a byte of a multi-byte sequence; end if none.
inline const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes below 0x20 and from 0x80 up are both "less than" 0x20.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmplt_epi8(x, space));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

inline bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reading cursor. A NUL byte reads as the absence of a character, so it
// ends every construct with a failure.
class reader {
 public:
  reader(string_ref text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.count()) {}

  int32_t consumed() const noexcept { return count_code_points(begin_, p_); }
  bool at_end() const noexcept { return p_ == end_; }
  // The next byte, 0 at the end.
  unsigned char peek() const noexcept { return p_ < end_ ? *p_ : 0; }
  void skip_space() noexcept {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool value(object& out, int32_t depth) {
    skip_space();
    const unsigned char c = peek();
    if (c == '[') return read_array(out.as_array(), depth + 1);
    if (c == '{') return read_object(out.as_dict(), depth + 1);
    return scalar(out);
  }

  bool read_array(array& out, int32_t depth) {
    if (depth > max_depth || peek() != '[') return false;
    ++p_;
    for (;;) {
      skip_space();
      if (at_end()) return false;
      const unsigned char c = *p_;
      if (c == ']' && out.empty()) {
        ++p_;
        return true;
      }
      // Appended only once read: a failed element leaves no trace in the
      // partly filled array.
      object element;
      bool ok;
      if (c == '[') ok = read_array(element.as_array(), depth + 1);
      else if (c == '{') ok = read_object(element.as_dict(), depth + 1);
      else ok = scalar(element);
      if (!ok) return false;
      out.append(static_cast<object&&>(element));
      skip_space();
      const unsigned char n = peek();
      if (n == ',') ++p_;
      else if (n == ']') {
        ++p_;
        return true;
      }
      // Anything else: the next element follows without a comma.
    }
  }

  bool read_object(dict& out, int32_t depth) {
    skip_space();
    if (depth > max_depth || peek() != '{') return false;
    ++p_;
    string key;
    for (;;) {
      skip_space();
      if (peek() == '}') {
        ++p_;
        return true;
      }
      if (peek() != '"') return false;
      ++p_;
      key.clear();
      if (!read_string(key)) return false;
      skip_space();
      if (peek() != ':') return false;
      ++p_;
      skip_space();
      object v;
      const unsigned char c = peek();
      bool ok;
      if (c == '[') ok = read_array(v.as_array(), depth + 1);
      else if (c == '{') ok = read_object(v.as_dict(), depth + 1);
      else ok = scalar(v);
      // Keys usually arrive in order: the map appends those without a search.
      out.insert_or_assign(static_cast<string&&>(key), static_cast<object&&>(v));
      if (!ok) return false;
      skip_space();
      const unsigned char n2 = peek();
      if (n2 == ',') ++p_;
      else if (n2 == '}') {
        ++p_;
        return true;
      } else {
        return false;
      }
    }
  }

  // After the opening quote; appends the text to `out`.
  bool read_string(string& out) {
    for (;;) {
      const unsigned char* run = p_;
      p_ = plain_run_end(p_, end_);
      if (p_ > run) out.append(string_ref(reinterpret_cast<const char*>(run), static_cast<int32_t>(p_ - run)));
      if (p_ == end_ || *p_ == 0) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.append(static_cast<char>(c));
        ++p_;
        continue;
      }
      int32_t len;
      const uint32_t cp = decode_utf8(p_, end_, len);
      if (cp == replacement && len == 1)
        append_utf8(out, replacement);
      else
        out.append(string_ref(reinterpret_cast<const char*>(p_), len));
      p_ += len;
    }
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool escape(string& out) {
    if (p_ == end_ || *p_ == 0) return false;
    const unsigned char c = *p_;
    switch (c) {
      case '"':
      case '/':
      case '\\': out.append(static_cast<char>(c)); ++p_; return true;
      case 'b': out.append('\b'); ++p_; return true;
      case 'f': out.append('\f'); ++p_; return true;
      case 'n': out.append('\n'); ++p_; return true;
      case 'r': out.append('\r'); ++p_; return true;
      case 't': out.append('\t'); ++p_; return true;
      case 'u': {
        ++p_;
        uint32_t u;
        if (!hex4(u)) return false;
        if (u < 0xD800 || u > 0xDFFF) {
          append_utf8(out, u);
          return true;
        }
        if (u > 0xDBFF || end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        uint32_t low;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        return true;
      }
      default: {
        // Unknown escapes are dropped with their backslash.
        int32_t len;
        decode_utf8(p_, end_, len);
        p_ += len;
        return true;
      }
    }
  }

  // Matches the letters of a literal in either case without backtracking.
  bool literal(const char* word) {
    for (; *word; ++word) {
      const unsigned char c = peek();
      if (c != static_cast<unsigned char>(*word) && c != static_cast<unsigned char>(*word - 'a' + 'A')) return false;
      ++p_;
    }
    return true;
  }

  // 1: a number was read; 0: no number text; -1: the number failed. The
  // cursor stays where the number text stopped.
  int number(object& out) {
    const unsigned char* start = p_;
    if (peek() == '-') ++p_;
    bool dot = false, exponent = false;
    for (;;) {
      const unsigned char c = peek();
      if (c >= '0' && c <= '9') {
        ++p_;
      } else if (c == '.') {
        // One fraction, and only before the exponent: "1e5.5" is no number.
        if (dot || exponent) return -1;
        dot = true;
        ++p_;
      } else if (c == 'e' || c == 'E') {
        if (exponent) return -1;
        exponent = true;
        ++p_;
        // The exponent's sign (JSON grammar).
        if (peek() == '+' || peek() == '-') ++p_;
      } else {
        break;
      }
    }
    const string_ref text(reinterpret_cast<const char*>(start), static_cast<int32_t>(p_ - start));
    if (text.empty()) return 0;
    if (dot || exponent) {
      convert::double_result r;
      convert::parse_double(r, text);
      if (r.position == 0) return -1;
      // Without a fraction the exponent form must be complete ("1e5").
      if (!dot && r.position != text.count()) return -1;
      out.set_double(r.value);
      return 1;
    }
    // Up to 18 digits without a leading zero cannot overflow: summed here.
    const bool negative = *start == '-';
    const unsigned char* digits = start + (negative ? 1 : 0);
    const int64_t count = p_ - digits;
    if (count >= 1 && count <= 18 && *digits != '0') {
      int64_t v = 0;
      for (const unsigned char* d = digits; d < p_; ++d) v = v * 10 + (*d - '0');
      out.set_int(negative ? -v : v);
      return 1;
    }
    int64_t v;
    string_ref rest;
    if (!convert::parse_int(v, INT64_MIN, INT64_MAX, text, &rest) || !rest.empty()) return -1;
    out.set_int(v);
    return 1;
  }

  bool scalar(object& out) {
    skip_space();
    if (peek() == '"') {
      ++p_;
      string& s = out.as_string();
      s.clear();
      return read_string(s);
    }
    if (literal("true")) {
      out.set_bool(true);
      return true;
    }
    if (literal("false")) {
      out.set_bool(false);
      return true;
    }
    if (number(out) > 0) return true;
    // A missing or failed number falls through to "null" from where the
    // number stopped, without going back: "-null" reads as null.
    if (literal("null")) {
      out.reset(null_kind);
      return true;
    }
    return false;
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
};

bool finish(reader& r, bool ok, int32_t* consumed) {
  if (ok) {
    r.skip_space();
    ok = r.at_end();
  }
  if (consumed) *consumed = r.consumed();
  return ok;
}

// ------------------------------------------------------------------- writer

constexpr char hex_upper[] = "0123456789ABCDEF";

void append_u(string& out, uint32_t unit) {
  char b[6] = {'\\', 'u', hex_upper[(unit >> 12) & 15], hex_upper[(unit >> 8) & 15], hex_upper[(unit >> 4) & 15],
               hex_upper[unit & 15]};
  out.append(string_ref(b, 6));
}

class writer {
 public:
  writer(string& out, string_ref indent) : out_(out), indent_(indent) {}

  void newline(int32_t level) {
    out_.append('\n');
    for (int32_t i = 0; i < level; ++i) out_.append(indent_);
  }

  void value(const object& v, int32_t level) {
    switch (v.kind()) {
      case string_kind:
        out_.append('"');
        append_escaped(out_, v.get_string().ref());
        out_.append('"');
        break;
      case array_kind: array_value(v.get_array(), level); break;
      case dict_kind: dict_value(v.get_dict(), level); break;
      case bool_kind: out_.append(v.get_bool() ? "true" : "false"); break;
      case int_kind: out_.append(convert::int64_to_text(v.get_int()).ref()); break;
      case float_kind: append_double(out_, v.get_double()); break;
      default: out_.append("null"); break;
    }
  }

  void array_value(const array& a, int32_t level) {
    const bool pretty = !indent_.empty();
    out_.append('[');
    for (int32_t i = 0; i < a.size(); ++i) {
      if (i) out_.append(',');
      if (pretty) newline(level + 1);
      value(a[i], level + 1);
    }
    if (pretty) newline(level);
    out_.append(']');
  }

  void dict_value(const dict& d, int32_t level) {
    const bool pretty = !indent_.empty();
    out_.append('{');
    for (int32_t i = 0; i < d.size(); ++i) {
      if (i) out_.append(',');
      if (pretty) newline(level + 1);
      out_.append('"');
      append_escaped(out_, d.at_index(i).key.ref());
      out_.append('"');
      out_.append(pretty ? " : " : ":");
      value(d.at_index(i).value, level + 1);
    }
    if (pretty) newline(level);
    out_.append('}');
  }

 private:
  string& out_;
  string_ref indent_;
};

}  // namespace

bool parse(string_ref text, object& out, int32_t* consumed) {
  reader r(text);
  const bool ok = r.value(out, 0);
  return finish(r, ok, consumed);
}

bool parse_dict(string_ref text, dict& out, int32_t* consumed) {
  reader r(text);
  const bool ok = r.read_object(out, 1);
  return finish(r, ok, consumed);
}

bool parse_array(string_ref text, array& out, int32_t* consumed) {
  reader r(text);
  const bool ok = r.read_array(out, 1);
  return finish(r, ok, consumed);
}

void append_escaped(string& out, string_ref text) {
  const int32_t n = text.count();
  const int32_t q = n - n / 4;
  out.reserve(out.length() + q + q / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + n;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    if (p > run) out.append(string_ref(reinterpret_cast<const char*>(run), static_cast<int32_t>(p - run)));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        default: append_u(out, c); break;
      }
      ++p;
      continue;
    }
    int32_t len;
    const uint32_t cp = decode_utf8(p, end, len);
    if (cp >= 0x10000) {
      const uint32_t v = cp - 0x10000;
      append_u(out, 0xD800 + (v >> 10));
      append_u(out, 0xDC00 + (v & 0x3FF));
    } else if (cp == replacement && len == 1) {
      append_utf8(out, replacement);
    } else {
      out.append(string_ref(reinterpret_cast<const char*>(p), len));
    }
    p += len;
  }
}

string escape(string_ref text) {
  string out;
  append_escaped(out, text);
  return out;
}

void append_double(string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  const hidden::float_parts parts = hidden::decompose(value);
  const uint32_t limbs[2] = {static_cast<uint32_t>(parts.mantissa >> 32), static_cast<uint32_t>(parts.mantissa)};
  hidden::dragon4_double gen(limbs, parts.exponent, hidden::cutoff_none, 0);
  char digits[32];
  int32_t count = 0, point = 0;  // value = 0.digits * 10^point
  for (;;) {
    const hidden::digit_at d = gen.next();
    if (d.digit < 0 || count == 31) break;
    if (count == 0) point = d.position + 1;
    digits[count++] = static_cast<char>('0' + d.digit);
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  if (parts.negative) out.append('-');
  if (point > 0 && point <= 21) {
    // Plain decimal: integer digits, ".", fraction (at least one digit).
    for (int32_t i = 0; i < point; ++i) out.append(i < count ? digits[i] : '0');
    out.append('.');
    if (count > point)
      out.append(string_ref(digits + point, count - point));
    else
      out.append('0');
  } else if (point <= 0 && point > -6) {
    out.append("0.");
    out.append(-point, '0');
    out.append(string_ref(digits, count));
  } else {
    // d.ddde±x
    out.append(digits[0]);
    if (count > 1) {
      out.append('.');
      out.append(string_ref(digits + 1, count - 1));
    }
    out.append('e');
    const int32_t e = point - 1;
    if (e < 0) out.append('-');
    out.append(convert::int_to_text(e < 0 ? -e : e).ref());
  }
}

string write(const object& value, string_ref indent) {
  string out;
  writer(out, indent).value(value, 0);
  if (!indent.empty()) out.append('\n');
  return out;
}

string write_array(const array& value, string_ref indent) {
  string out;
  writer(out, indent).array_value(value, 0);
  if (!indent.empty()) out.append('\n');
  return out;
}

string write_dict(const dict& value, string_ref indent) {
  string out;
  writer(out, indent).dict_value(value, 0);
  if (!indent.empty()) out.append('\n');
  return out;
}

}  // namespace kivo::json

namespace kivo::jwt {

int32_t decode(string_ref token, json::dict& header, string& payload) {
  int32_t dots = 0;
  for (char c : token) dots += c == '.';
  if (dots != 1 && dots != 2) return 2;
  const int32_t first = token.find('.');
  const string_ref head = token.first(first);
  string_ref body = token.skip(first + 1);
  string_ref signature;
  if (dots == 2) {
    const int32_t second = body.find('.');
    signature = body.skip(second + 1);
    body = body.first(second);
  }
  constexpr int url_safe = 1;
  if (!base64::is_valid(body, url_safe) || !base64::is_valid(signature, url_safe)) return 2;
  string head_text;
  if (base64::decode_append(head_text, head, url_safe) != head.count()) return 2;
  json::dict parsed;
  if (!json::parse_dict(head_text.ref(), parsed)) return 2;
  string body_text;
  if (base64::decode_append(body_text, body, url_safe) != body.count()) return 2;
  header.swap(parsed);
  payload.append(body_text.ref());
  return 0;
}

}  // namespace kivo::jwt
