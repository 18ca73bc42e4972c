#include "kivo_net_address.h"

namespace kivo::network {
namespace {

constexpr uint64_t max_ipv4 = 0xFFFFFFFFu;

// Decimal digits of a value below 256 into p; returns the count.
inline int32_t put_octet(char* p, uint32_t v) noexcept {
  if (v >= 100) {
    p[0] = char('0' + v / 100);
    p[1] = char('0' + v / 10 % 10);
    p[2] = char('0' + v % 10);
    return 3;
  }
  if (v >= 10) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
    return 2;
  }
  p[0] = char('0' + v);
  return 1;
}

// Hexadecimal digits of a group without leading zeros; returns the count.
inline int32_t put_group(char* p, uint16_t g, const char* digits) noexcept {
  int32_t n = 0;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const uint32_t d = (g >> shift) & 0xF;
    if (d != 0 || started || shift == 0) {
      p[n++] = digits[d];
      started = true;
    }
  }
  return n;
}

template <class Text>
Text text_of(const char* chars, int32_t n) {
  Text out;
  for (int32_t i = 0; i < n; ++i) out.push(chars[i]);
  return out;
}

// One enclosing pair of brackets removed when the text has both.
string_ref strip_brackets(string_ref text) noexcept {
  if (text.count() >= 2 && text[0] == '[' && text[text.count() - 1] == ']') return text.sub(1, text.count() - 2);
  return text;
}

// Character classes of address texts: 0-15 hexadecimal digits, then the
// separators, 99 anything else.
constexpr uint8_t class_colon = 16, class_dot = 17, class_other = 99;
struct char_classes {
  uint8_t of[256];
  constexpr char_classes() : of() {
    for (int c = 0; c < 256; ++c) of[c] = class_other;
    for (int c = '0'; c <= '9'; ++c) of[c] = uint8_t(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) of[c] = uint8_t(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) of[c] = uint8_t(c - 'A' + 10);
    of[int(':')] = class_colon;
    of[int('.')] = class_dot;
  }
};
constexpr char_classes classes;

inline uint32_t digit_of(char c) noexcept { return classes.of[static_cast<unsigned char>(c)]; }

// The foundation's number readers, inlined for the hot path: an optional
// sign ("-" admits only zero), then at least one digit of the radix; a
// value above the maximum fails. With any_base the radix comes from the
// text as in C ("0x" hexadecimal, a leading "0" octal, else decimal).
// Reads from text[i], leaves i after the digits.
inline bool read_number_at(string_ref text, int32_t& i, uint32_t radix, bool any_base, uint64_t maximum,
                           uint64_t& value) noexcept {
  const int32_t n = text.count();
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') maximum = 0;
    ++i;
  }
  if (any_base) {
    radix = 10;
    if (i < n && text[i] == '0') {
      radix = 8;
      if (i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        radix = 16;
        i += 2;
      }
    }
  }
  if (i >= n || digit_of(text[i]) >= radix) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    const uint32_t d = digit_of(text[i]);
    if (d >= radix) break;
    v = v * radix + d;
    if (v > maximum) return false;  // digits only add: it cannot come back down
  }
  value = v;
  return true;
}

inline bool read_whole_number(string_ref text, uint32_t radix, uint64_t maximum, uint64_t& value) noexcept {
  int32_t i = 0;
  return read_number_at(text, i, radix, false, maximum, value) && i == text.count();
}

int32_t last_index_of(string_ref text, char c) noexcept {
  for (int32_t i = text.count() - 1; i >= 0; --i)
    if (text[i] == c) return i;
  return npos;
}

}  // namespace

bool ipv6_address::extract_nat64_well_known(uint32_t& ipv4) const noexcept {
  const uint16_t* g = groups;
  if (g[0] != 0x64 || g[1] != 0xFF9B || g[2] != 0 || g[3] != 0 || g[4] != 0 || g[5] != 0) return false;
  ipv4 = (uint32_t(g[6]) << 16) | g[7];
  return true;
}

bool ipv6_address::extract_ipv4_mapped(uint32_t& ipv4) const noexcept {
  const uint16_t* g = groups;
  if (g[0] != 0 || g[1] != 0 || g[2] != 0 || g[3] != 0 || g[4] != 0 || g[5] != 0xFFFF) return false;
  ipv4 = (uint32_t(g[6]) << 16) | g[7];
  return true;
}

void ipv6_address::make_ipv4_mapped(uint32_t ipv4) noexcept {
  for (int i = 0; i < 5; ++i) groups[i] = 0;
  groups[5] = 0xFFFF;
  groups[6] = uint16_t(ipv4 >> 16);
  groups[7] = uint16_t(ipv4);
}

int ipv6_three_way_compare(const ipv6_address& a, const ipv6_address& b) noexcept {
  for (int i = 0; i < 8; ++i)
    if (a.groups[i] != b.groups[i]) return a.groups[i] < b.groups[i] ? -1 : 1;
  return 0;
}

ipv4_text ipv4_to_text(uint32_t ipv4) {
  char buf[16];
  int32_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    n += put_octet(buf + n, (ipv4 >> shift) & 0xFF);
    if (shift) buf[n++] = '.';
  }
  return text_of<ipv4_text>(buf, n);
}

ipv6_text ipv6_to_text(const ipv6_address& ipv6) {
  char buf[40];
  int32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i) buf[n++] = ':';
    n += put_group(buf + n, ipv6.groups[i], convert::upper_digits);
  }
  return text_of<ipv6_text>(buf, n);
}

ipv6_text ipv6_to_rfc5952_text(const ipv6_address& ipv6) {
  // The longest run of zero groups, the first one on a tie; one zero group
  // alone is never compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (ipv6.groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && ipv6.groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  char buf[40];
  int32_t n = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      buf[n++] = ':';
      buf[n++] = ':';
      i += best_len - 1;
      continue;
    }
    if (i && i != best_start + best_len) buf[n++] = ':';
    n += put_group(buf + n, ipv6.groups[i], convert::lower_digits);
  }
  return text_of<ipv6_text>(buf, n);
}

void append_port_text(string& out, uint16_t port) {
  char buf[5];
  int32_t n = 0;
  uint32_t v = port;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.append(buf[--n]);
}

bool parse_port(string_ref text, uint16_t& port) noexcept {
  uint64_t v;
  if (!read_whole_number(text, 10, 65535, v)) return false;
  port = uint16_t(v);
  return true;
}

bool parse_port16(string_ref text, uint16_t& port) noexcept {
  uint16_t v;
  if (!parse_port(text, v) || v == 0) return false;
  port = v;
  return true;
}

void address::append_to(string& out) const {
  const int32_t before = out.length();
  out.append(host.ref());
  bool wrote = out.length() != before;
  if (!wrote && ipv4 == 0 && ipv6.is_unspecified()) {
    out.append("(unspecified)");
  } else {
    if (ipv4 != 0) {
      if (wrote) out.append('/');
      out.append(ipv4_to_text(ipv4).ref());
      wrote = true;
    }
    if (!ipv6.is_unspecified()) {
      if (wrote) out.append('/');
      out.append('[');
      out.append(ipv6_to_text(ipv6).ref());
      out.append(']');
    }
  }
  if (port != 0) {
    out.append(':');
    append_port_text(out, port);
  }
}

string address::to_string() const {
  string out;
  append_to(out);
  return out;
}

void address::append_host(string& out) const {
  if (!host.empty()) {
    out.append(host.ref());
  } else if (ipv6.is_unspecified()) {
    out.append(ipv4_to_text(ipv4).ref());
  } else {
    out.append('[');
    out.append(ipv6_to_text(ipv6).ref());
    out.append(']');
  }
}

void address::append_endpoint(string& out) const {
  append_host(out);
  if (port != 0) {
    out.append(':');
    append_port_text(out, port);
  }
}

string address::host_or_ip_text(string_ref default_text) const {
  if (!host.empty()) return host;
  return ip_text(default_text);
}

string address::ip_text(string_ref default_text) const {
  if (!ipv6.is_unspecified()) return string(ipv6_to_text(ipv6).ref());
  if (ipv4 != 0) return string(ipv4_to_text(ipv4).ref());
  return string(default_text);
}

string address::ip_text_bracketed(string_ref default_text) const {
  if (ipv6.is_unspecified()) return ipv4 != 0 ? string(ipv4_to_text(ipv4).ref()) : string(default_text);
  string out;
  out.append('[');
  out.append(ipv6_to_text(ipv6).ref());
  out.append(']');
  return out;
}

address address::from_string(string_ref text, uint16_t default_port) {
  address out;
  uint16_t port = default_port;
  const int32_t colon = last_index_of(text, ':');
  if (colon != npos && colon > 0) {
    const bool bracketed = text[0] == '[' && text[colon - 1] == ']';
    const bool only_colon = text.find(':') == colon;
    if (bracketed || only_colon) {
      uint64_t v;
      if (read_whole_number(text.skip(colon + 1), 10, 65535, v) && v != 0) port = uint16_t(v);
      text = text.first(colon);
    }
  }
  const string_ref inner = strip_brackets(text);
  if (!parse_ipv4(inner, out.ipv4) && !parse_ip(inner, out.ipv6)) out.host = string(inner);
  out.port = port;
  return out;
}

bool address::parse_ipv4(string_ref text, uint32_t& ipv4) noexcept {
  uint64_t parts[4];
  int32_t count = 0;
  int32_t i = 0;
  for (;;) {
    if (count == 4) return false;
    if (!read_number_at(text, i, 10, true, max_ipv4, parts[count])) return false;
    ++count;
    if (i == text.count()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  uint64_t v;
  switch (count) {
    case 1:
      v = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return false;
      v = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return false;
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return false;
      v = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  ipv4 = uint32_t(v);
  return true;
}

bool address::parse_ip(string_ref text, ipv6_address& ipv6) noexcept {
  // Tokens end at ':' or '.': a token ended by ':' is a hexadecimal group,
  // the empty one of "::" the compression, tokens ended by '.' and the one
  // after the last '.' are the dotted tail, which must come last.
  constexpr int32_t max_tokens = 10;
  const int32_t n = text.count();
  if (n < 2) return false;
  if (text[0] == ':' && text[1] != ':') return false;
  uint16_t head[8], tail[8];
  uint32_t dotted[4];
  int32_t heads = 0, tails = 0, dots = 0, tokens = 0;
  bool compressed = false, after_dot = false;
  int32_t i = text[0] == ':' ? 1 : 0;  // a leading "::" is one compression token
  for (;;) {
    // One token: an optional sign ('-' admits only zero), then digits, read
    // as hexadecimal and as decimal at once (either may be the one wanted).
    const int32_t start = i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    uint32_t hex = 0, dec = 0;
    bool decimal = true;
    const int32_t first_digit = i;
    for (; i < n; ++i) {
      const uint32_t d = digit_of(text[i]);
      if (d >= 16) {
        if (d == class_colon || d == class_dot) break;
        return false;  // no reading of the text can hold this character
      }
      if (hex <= 0xFFFF) hex = hex * 16 + d;
      if (d >= 10) decimal = false;
      else if (dec <= 255) dec = dec * 10 + d;
    }
    const bool at_end = i == n;
    const char c = at_end ? '\0' : text[i];
    const int32_t length = i - start;
    if (at_end && length == 0 && !after_dot) break;  // the text ended in ':'
    if (++tokens > max_tokens) return false;
    const bool has_digits = i > first_digit;
    if (c == '.' || after_dot) {
      if (dots == 4 || !has_digits || !decimal || dec > (negative ? 0u : 255u)) return false;
      dotted[dots++] = dec;
    } else if (length == 0) {
      if (compressed || dots != 0) return false;
      compressed = true;
    } else {
      if (dots != 0 || !has_digits || hex > (negative ? 0u : 0xFFFFu)) return false;
      if (compressed) {
        if (tails == 8) return false;
        tail[tails++] = uint16_t(hex);
      } else {
        if (heads == 8) return false;
        head[heads++] = uint16_t(hex);
      }
    }
    if (at_end) break;
    after_dot = c == '.';
    ++i;
  }
  if (dots != 0 && dots != 4) return false;
  const int32_t needed = dots ? 6 : 8;
  const int32_t groups = heads + tails;
  if (compressed ? groups >= needed : groups != needed) return false;

  ipv6_address out;
  for (int32_t k = 0; k < heads; ++k) out.groups[k] = head[k];
  for (int32_t k = 0; k < tails; ++k) out.groups[needed - tails + k] = tail[k];
  if (dots) {
    out.groups[6] = uint16_t((dotted[0] << 8) | dotted[1]);
    out.groups[7] = uint16_t((dotted[2] << 8) | dotted[3]);
  }
  ipv6 = out;
  return true;
}

void append_formatted(string& out, const address& a, string_ref) { a.append_to(out); }

}  // namespace kivo::network
