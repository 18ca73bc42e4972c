#include "kivo_asn1.h"

#include <cstring>

#include "kivo_protected_bytes.h"
#include "kivo_protected_memory.h"
#include "kivo_stable_string.h"
#include "kivo_utf.h"
#include "kivo_xml_tree.h"

namespace kivo::asn1 {

namespace {

void push(string& out, uint32_t byte) { out.append(static_cast<char>(static_cast<uint8_t>(byte))); }

void append_base128(string& out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) push(out, groups[--n] | 0x80u);
  push(out, groups[0]);
}

// One element: tag, length and content; false on malformed input.
bool read_element(uint32_t& tag, bytes_view input, bytes_view& content, bytes_view& after) {
  bytes_view p = input;
  int32_t length = 0;
  if (!read_tag(tag, p) || !read_length(length, p)) return false;
  content = p.first(length);
  after = p.skip(length);
  return true;
}

bool peek_tag_differs(uint32_t expected_tag, bytes_view input) {
  uint32_t tag = 0;
  return read_tag(tag, input, nullptr) && tag != expected_tag;
}

}  // namespace

void append_tag(string& out, uint32_t tag) {
  const uint32_t lead = (tag >> 24) & 0xE0;
  const uint32_t number = tag & 0x1FFFFFFF;
  if (number <= 30) {
    push(out, lead | number);
    return;
  }
  push(out, lead | 0x1F);
  append_base128(out, number);
}

void append_uint16_be(string& out, uint16_t value) {
  push(out, value >> 8);
  push(out, value & 0xFF);
}

void patch_length(string& out, int32_t content_start) {
  const uint32_t c = static_cast<uint32_t>(out.size() - content_start);
  if (c < 128) {
    out[content_start - 2] = static_cast<char>(c);
    out.erase(content_start - 1, 1);
    return;
  }
  const int k = c > 0xFFFFFF ? 4 : c > 0xFFFF ? 3 : c > 0xFF ? 2 : 1;
  if (k > 1) out.insert(content_start, k - 1, '\0');
  out[content_start - 2] = static_cast<char>(0x80 + k);
  for (int i = 0; i < k; ++i) out[content_start - 1 + i] = static_cast<char>(c >> (8 * (k - 1 - i)));
}

void append_boolean(string& out, uint32_t tag, bool value) {
  append_tag(out, tag);
  append_uint16_be(out, 0);
  const int32_t start = out.size();
  push(out, value ? 0xFF : 0x00);
  patch_length(out, start);
}

void append_bit_string_content(string& out, int32_t unused_bits, bytes_view bytes) {
  if (unused_bits < 0 || unused_bits > 7) return;
  push(out, static_cast<uint32_t>(unused_bits));
  out.append(string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.count()));
}

void append_oid_content(string& out, array_const_ref<uint32_t> arcs) {
  if (arcs.count() < 2) return;
  append_base128(out, 40 * arcs[0] + arcs[1]);
  for (int32_t i = 2; i < arcs.count(); ++i) append_base128(out, arcs[i]);
}

void append_integer_content(string& out, uint32_t value) {
  uint8_t be[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                   static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  append_integer_content(out, bytes_view(be, 4));
}

void append_integer_content(string& out, bytes_view magnitude) {
  int32_t i = 0;
  while (i < magnitude.count() && magnitude[i] == 0) ++i;
  if (i == magnitude.count()) {
    push(out, 0);
    return;
  }
  if (magnitude[i] & 0x80) push(out, 0);
  out.append(string_ref(reinterpret_cast<const char*>(magnitude.data() + i), magnitude.count() - i));
}

bool read_tag(uint32_t& tag, bytes_view input, bytes_view* rest) {
  if (input.empty()) return false;
  const uint8_t first = input[0];
  uint32_t number = first & 0x1F;
  int32_t used = 1;
  if (number == 0x1F) {
    number = 0;
    for (;;) {
      if (used >= input.count()) return false;
      if (number > 0x3FFFFF) return false;  // over 29 bits
      const uint8_t b = input[used++];
      number = (number << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
  }
  tag = (static_cast<uint32_t>(first & 0xE0) << 24) | number;
  if (rest) *rest = input.skip(used);
  return true;
}

bool read_tag(uint32_t& tag, bytes_view& input) {
  bytes_view rest;
  if (!read_tag(tag, input, &rest)) return false;
  input = rest;
  return true;
}

bool read_length(int32_t& length, bytes_view input, bytes_view* rest) {
  if (input.empty()) return false;
  const uint8_t first = input[0];
  uint32_t value = first;
  int32_t used = 1;
  if (first & 0x80) {
    const int32_t k = first & 0x7F;
    if (k == 0 || k > 4 || k > input.count() - 1) return false;
    value = 0;
    for (int32_t i = 0; i < k; ++i) value = (value << 8) | input[used++];
  }
  if (value > static_cast<uint32_t>(input.count() - used)) return false;
  length = static_cast<int32_t>(value);
  if (rest) *rest = input.skip(used);
  return true;
}

bool read_length(int32_t& length, bytes_view& input) {
  bytes_view rest;
  if (!read_length(length, input, &rest)) return false;
  input = rest;
  return true;
}

bool read_element(uint32_t& tag, bytes_view& content, bytes_view& input) {
  bytes_view c, after;
  if (!read_element(tag, input, c, after)) return false;
  content = c;
  input = after;
  return true;
}

bool read_expected_element(uint32_t expected_tag, bytes_view& content, bytes_view& input) {
  uint32_t tag = 0;
  bytes_view c, after;
  if (!read_element(tag, input, c, after) || tag != expected_tag) return false;
  content = c;
  input = after;
  return true;
}

bool read_object_identifier(array<uint32_t>& arcs, bytes_view& input) {
  bytes_view content, p = input;
  if (!read_expected_element(6, content, p) || !parse_oid(content, arcs)) return false;
  input = p;
  return true;
}

bool parse_uint32(bytes_view content, uint32_t& value) {
  if (content.count() < 1 || content.count() > 4) return false;
  uint32_t v = 0;
  for (uint8_t b : content) v = (v << 8) | b;
  value = v;
  return true;
}

bool read_uint32(uint32_t& value, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  uint32_t tag = 0;
  bytes_view content, after;
  if (!read_element(tag, input, content, after) || tag != expected_tag || !parse_uint32(content, value)) return false;
  if (rest) *rest = after;
  return true;
}

bool read_optional_uint32(uint32_t& value, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  if (input.empty() || peek_tag_differs(expected_tag, input)) {
    if (rest) *rest = input;
    return true;
  }
  return read_uint32(value, expected_tag, input, rest);
}

bool read_bytes(fixed_buffer& out, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  uint32_t tag = 0;
  bytes_view content, after;
  if (!read_element(tag, input, content, after) || tag != expected_tag) return false;
  out = content;
  if (rest) *rest = after;
  return true;
}

bool read_optional_bytes(fixed_buffer& out, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  if (input.empty() || peek_tag_differs(expected_tag, input)) {
    if (rest) *rest = input;
    return true;
  }
  return read_bytes(out, expected_tag, input, rest);
}

bool read_key_bytes(fixed_buffer& key, protected_memory& guard, uint32_t expected_tag, bytes_view input,
                    bytes_view* rest) {
  uint32_t tag = 0;
  bytes_view content, after;
  if (!read_element(tag, input, content, after) || tag != expected_tag) return false;
  guard.unprotect(key.ref());
  try {
    key = content;
  } catch (...) {
    guard.protect(key.ref());
    throw;
  }
  guard.protect(key.ref());
  if (rest) *rest = after;
  return true;
}

bool read_protected_bytes(protected_bytes& out, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  return read_key_bytes(out.buffer, out.guard, expected_tag, input, rest);
}

bool read_optional_boolean(bool& value, uint32_t expected_tag, bytes_view input, bytes_view* rest) {
  if (input.empty() || peek_tag_differs(expected_tag, input)) {
    if (rest) *rest = input;
    return true;
  }
  uint32_t tag = 0;
  bytes_view content, after;
  if (!read_element(tag, input, content, after) || tag != expected_tag || content.count() != 1) return false;
  value = content[0] != 0;
  if (rest) *rest = after;
  return true;
}

bool read_optional(uint32_t expected_tag, bytes_view& input, bytes_view* rest) {
  if (input.empty() || peek_tag_differs(expected_tag, input)) {
    if (rest) *rest = input;
    return true;
  }
  uint32_t tag = 0;
  bytes_view content, after;
  if (!read_element(tag, input, content, after) || tag != expected_tag) return false;
  input = content;
  if (rest) *rest = after;
  return true;
}

bool parse_bit_string(bytes_view content, bit_string& out) {
  if (content.count() < 2 || content[0] >= 8) return false;
  out.unused_bits = content[0];
  out.bytes = content.skip(1);
  return true;
}

bool parse_oid(bytes_view content, array<uint32_t>& arcs) {
  if (content.empty()) return false;
  array<uint32_t> result;
  uint32_t v = 0;
  bool first = true, inside = false;
  for (uint8_t b : content) {
    if (v > 0x1FFFFFF) return false;  // over 32 bits
    v = (v << 7) | (b & 0x7F);
    inside = b & 0x80;
    if (inside) continue;
    if (first) {
      if (v < 80) {
        result.push_back(v / 40);
        result.push_back(v % 40);
      } else {
        result.push_back(2);
        result.push_back(v - 80);
      }
      first = false;
    } else {
      result.push_back(v);
    }
    v = 0;
  }
  if (inside) return false;  // cut inside a subidentifier
  arcs = static_cast<array<uint32_t>&&>(result);
  return true;
}

void oid_to_text(array_const_ref<uint32_t> arcs, string& out) {
  for (int32_t i = 0; i < arcs.count(); ++i) {
    if (i) out.append('.');
    char digits[12];
    int n = 0;
    uint32_t v = arcs[i];
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) out.append(digits[--n]);
  }
}

void bit_string_to_xml(const bit_string& bits, xml::tree& node) {
  string count;
  const uint32_t unused = static_cast<uint32_t>(bits.unused_bits);
  oid_to_text(array_const_ref<uint32_t>(&unused, 1), count);  // one arc: plain decimal
  node.attributes.append(stable_string(string_ref("PaddingBitCount")), stable_string(count.ref()));
  static const char hex[] = "0123456789ABCDEF";
  string text;
  for (uint8_t b : bits.bytes.ref()) {
    text.append(hex[b >> 4]);
    text.append(hex[b & 15]);
  }
  node.data = stable_string(text.ref());
}

int32_t printable_string_to_utf8(bytes_view input, string& out, uint32_t replacement) {
  static const char allowed[] = " '()+,-./:=?";
  int32_t replaced = 0;
  for (uint8_t b : input) {
    const bool ok = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                    (b != 0 && std::strchr(allowed, b) != nullptr);
    if (ok) {
      out.append(static_cast<char>(b));
    } else {
      utf8::append(out, replacement);
      ++replaced;
    }
  }
  return replaced;
}

int32_t bmp_string_to_utf8(bytes_view input, string& out, uint32_t replacement) {
  if (input.empty()) return 0;
  if (input.count() == 1) return 0x7FFFFFFF;
  bool little = false;
  if (input[0] == 0xFF && input[1] == 0xFE) {
    little = true;
    input = input.skip(2);
  } else if (input[0] == 0xFE && input[1] == 0xFF) {
    input = input.skip(2);
  }
  int32_t replaced = 0;
  while (!input.empty()) {
    uint32_t cp = 0;
    int32_t n = little ? utf16::decode_le(input, cp) : utf16::decode_be(input, cp);
    if (n == 0) {
      cp = replacement;
      ++replaced;
      n = input.count() < 2 ? input.count() : 2;
    }
    utf8::append(out, cp);
    input = input.skip(n);
  }
  return replaced;
}

int32_t universal_string_to_utf8(bytes_view input, string& out, uint32_t replacement) {
  if (input.empty()) return 0;
  if (input.count() < 4) return 0x7FFFFFFF;
  bool little = false;
  if (input[0] == 0xFF && input[1] == 0xFE && input[2] == 0 && input[3] == 0) {
    little = true;
    input = input.skip(4);
  } else if (input[0] == 0 && input[1] == 0 && input[2] == 0xFE && input[3] == 0xFF) {
    input = input.skip(4);
  }
  int32_t replaced = 0;
  while (!input.empty()) {
    if (input.count() < 4) {
      utf8::append(out, replacement);
      ++replaced;
      break;
    }
    uint32_t cp = little ? (uint32_t(input[3]) << 24 | uint32_t(input[2]) << 16 | uint32_t(input[1]) << 8 | input[0])
                         : (uint32_t(input[0]) << 24 | uint32_t(input[1]) << 16 | uint32_t(input[2]) << 8 | input[3]);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = replacement;
      ++replaced;
    }
    utf8::append(out, cp);
    input = input.skip(4);
  }
  return replaced;
}

int32_t utf8_string_to_utf8(bytes_view input, string& out, uint32_t replacement) {
  int32_t replaced = 0;
  while (!input.empty()) {
    uint32_t cp = 0;
    int32_t n = utf8::decode(input, cp);
    if (n == 0) {
      cp = replacement;
      ++replaced;
      n = 1;
    }
    utf8::append(out, cp);
    input = input.skip(n);
  }
  return replaced;
}

int32_t seven_bit_string_to_utf8(bytes_view input, string& out, uint32_t replacement) {
  out.reserve(out.size() + input.count() + input.count() / 2);
  int32_t replaced = 0;
  for (uint8_t b : input) {
    if (b == 0x0E || b == 0x0F || b == 0x1B) return 0x7FFFFFFF;
    const bool kept = b <= 0x0D || (b >= 0x10 && b <= 0x1A) || (b >= 0x20 && b <= 0x3F) || (b >= 0x41 && b <= 0x5A) ||
                      b == 0x5F || (b >= 0x61 && b <= 0x7A) || b == 0x7F;
    if (kept) {
      out.append(char(b));
    } else {
      utf8::append(out, replacement);
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace kivo::asn1
