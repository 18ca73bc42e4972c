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
  string_ref rest;
  if (!convert::parse_uint(v, 0, 65535, text, &rest) || !rest.empty()) return false;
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
      string_ref rest;
      if (convert::parse_uint(v, 0, 65535, text.skip(colon + 1), &rest) && rest.empty() && v != 0) port = uint16_t(v);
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
  string_ref rest = text;
  for (;;) {
    if (count == 4) return false;
    if (!convert::parse_uint_any_base(parts[count], 0, max_ipv4, rest, &rest)) return false;
    ++count;
    if (rest.empty()) break;
    if (rest[0] != '.') return false;
    rest = rest.skip(1);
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
  constexpr int32_t max_tokens = 10;
  const int32_t n = text.count();
  if (n < 2) return false;
  if (text[0] == ':' && text[1] != ':') return false;

  // Tokens: kind 'h' hexadecimal group, 'z' the compression, 'd' dotted part.
  struct token {
    int32_t start, length;
    char kind;
  };
  token tokens[max_tokens];
  int32_t count = 0;
  // A leading "::" is one compression token, not two empty groups.
  int32_t start = text[0] == ':' ? 1 : 0;
  bool after_dot = false;
  for (int32_t i = start;; ++i) {
    const bool at_end = i == n;
    const char c = at_end ? '\0' : text[i];
    if (!at_end && c != ':' && c != '.') continue;
    const int32_t length = i - start;
    if (at_end && length == 0 && !after_dot) break;  // the text ended in ':'
    if (count == max_tokens) return false;
    char kind;
    if (c == '.' || after_dot) kind = 'd';
    else if (length == 0) kind = 'z';
    else kind = 'h';
    tokens[count++] = token{start, length, kind};
    if (at_end) break;
    after_dot = c == '.';
    start = i + 1;
  }

  int32_t dotted = 0, compressions = 0, hex_groups = 0, first_dotted = count;
  for (int32_t t = 0; t < count; ++t) {
    if (tokens[t].kind == 'd') {
      if (dotted == 0) first_dotted = t;
      ++dotted;
    } else if (tokens[t].kind == 'z') {
      ++compressions;
    } else {
      ++hex_groups;
    }
  }
  if (dotted != 0 && (dotted != 4 || first_dotted != count - 4)) return false;
  if (compressions > 1) return false;
  const int32_t needed = dotted ? 6 : 8;
  if (compressions == 0 ? hex_groups != needed : hex_groups >= needed) return false;

  ipv6_address out;
  int32_t position = 0;
  for (int32_t t = 0; t < count && tokens[t].kind != 'd'; ++t) {
    const token& tk = tokens[t];
    if (tk.kind == 'z') {
      position += needed - hex_groups;
      continue;
    }
    int64_t v;
    string_ref rest;
    if (!convert::parse_hex_int(v, 0, 0xFFFF, text.sub(tk.start, tk.length), &rest) || !rest.empty()) return false;
    out.groups[position++] = uint16_t(v);
  }
  if (dotted) {
    uint32_t octets[4];
    for (int32_t k = 0; k < 4; ++k) {
      const token& tk = tokens[first_dotted + k];
      uint64_t v;
      string_ref rest;
      if (!convert::parse_uint(v, 0, 255, text.sub(tk.start, tk.length), &rest) || !rest.empty()) return false;
      octets[k] = uint32_t(v);
    }
    out.groups[6] = uint16_t((octets[0] << 8) | octets[1]);
    out.groups[7] = uint16_t((octets[2] << 8) | octets[3]);
  }
  ipv6 = out;
  return true;
}

void append_formatted(string& out, const address& a, string_ref) { a.append_to(out); }

}  // namespace kivo::network
