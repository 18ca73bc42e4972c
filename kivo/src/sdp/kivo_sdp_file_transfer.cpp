// The file-transfer attributes of an MSRP media description: selector,
// dates and range, with the quoted, percent-escaped values they carry.
#include "kivo_sdp.h"
#include "kivo_sdp_lines.h"

namespace kivo::sdp {

namespace {

using lines::is_space;
using lines::skip_space;

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

string_ref trim_right(string_ref t) noexcept {
  int32_t n = t.count();
  while (n > 0 && is_space(t[n - 1])) --n;
  return t.first(n);
}

// Position of the first white-space character from `i`, or the end.
int32_t next_space(string_ref t, int32_t i) noexcept {
  while (i < t.count() && !is_space(t[i])) ++i;
  return i;
}

int32_t skip_spaces_from(string_ref t, int32_t i) noexcept {
  while (i < t.count() && is_space(t[i])) ++i;
  return i;
}

// One "name:value" item of a selector or date list, the cursor moved past
// it and the white space after it. False when no ":" follows the name.
// `quoted` tells whether the value began with a double quote; a quoted value
// keeps its quotes.
bool next_item(string_ref text, int32_t& pos, string_ref& name, string_ref& value, bool& quoted) {
  const int32_t colon = text.find(':', pos);
  if (colon == npos) return false;
  name = trim_right(text.sub(pos, colon - pos));
  int32_t i = skip_spaces_from(text, colon + 1);
  quoted = i < text.count() && text[i] == '"';
  if (quoted) {
    const int32_t close = text.find('"', i + 1);
    const int32_t end = close == npos ? text.count() : close + 1;
    value = text.sub(i, end - i);
    i = next_space(text, end);
  } else {
    const int32_t end = next_space(text, i);
    value = trim_right(text.sub(i, end - i));
    i = end;
  }
  pos = skip_spaces_from(text, i);
  return true;
}

bool same_word(string_ref a, const char* b) noexcept { return equals_ignore_case(a, string_ref(b)); }

void append_upper(string& out, string_ref t) {
  for (char c : t) out.append(c >= 'a' && c <= 'z' ? char(c - 32) : c);
}

}  // namespace

void append_quoted(string& out, string_ref text) {
  static const char digits[] = "0123456789ABCDEF";
  out.append('"');
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == 0 || c == '\r' || c == '\n') continue;
    if (u >= 0x20 && u <= 0x7E && c != '"' && c != '%') {
      out.append(c);
    } else {
      out.append('%').append(digits[u >> 4]).append(digits[u & 15]);
    }
  }
  out.append('"');
}

void decode_value(string& out, string_ref text) {
  if (!text.empty() && text[0] == '"') text = text.skip(1);
  if (!text.empty() && text[text.count() - 1] == '"') text = text.first(text.count() - 1);
  for (int32_t i = 0; i < text.count(); ++i) {
    if (text[i] == '%' && i + 2 < text.count()) {
      const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.append(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.append(text[i]);
  }
}

void parse_selector_type(mime::content_type& out, string_ref text) {
  const int32_t slash = text.find('/');
  if (slash == npos) return;
  const string_ref type = text.first(slash).trim();
  string_ref rest = text.skip(slash + 1);
  const int32_t semi = rest.find(';');
  const string_ref subtype = rest.first(semi).trim();
  if (type.empty() || subtype.empty()) return;
  out.type = type;
  out.subtype = subtype;
  out.parameters.clear();
  rest = semi == npos ? string_ref() : rest.skip(semi + 1);
  while (!rest.empty()) {
    const int32_t eq = rest.find('=');
    const int32_t next_semi = rest.find(';');
    if (eq == npos || (next_semi != npos && next_semi < eq)) {
      // A parameter without a value.
      const string_ref name = rest.first(next_semi).trim();
      if (!name.empty()) out.parameters.insert_sorted_ignoring_case(name).value = stable_string();
      rest = next_semi == npos ? string_ref() : rest.skip(next_semi + 1);
      continue;
    }
    const string_ref name = rest.first(eq).trim();
    string_ref after = skip_space(rest.skip(eq + 1));
    string_ref value;
    if (!after.empty() && after[0] == '"') {
      const int32_t close = after.find('"', 1);
      const int32_t end = close == npos ? after.count() : close + 1;
      value = after.first(end);
      after = after.skip(end);
      const int32_t s = after.find(';');
      rest = s == npos ? string_ref() : after.skip(s + 1);
    } else {
      const int32_t s = after.find(';');
      value = after.first(s).trim();
      rest = s == npos ? string_ref() : after.skip(s + 1);
    }
    if (name.empty()) continue;
    string decoded;
    decode_value(decoded, value);
    out.parameters.insert_sorted_ignoring_case(name).value = intern(decoded.ref());
  }
}

// ---- file-selector ----

bool file_selector::present() const noexcept {
  return !name.empty() || !size.empty() || !type.type.empty() || !type.subtype.empty() || !hash.empty();
}

bool file_selector::parse(string_ref value) {
  file_selector read;
  int32_t pos = skip_spaces_from(value, 0);
  string_ref item, text;
  bool quoted = false;
  while (pos < value.count() && next_item(value, pos, item, text, quoted)) {
    if (item.count() != 4) continue;
    if (same_word(item, "name")) {
      decode_value(read.name, text);
    } else if (same_word(item, "size")) {
      read.size = text;
    } else if (same_word(item, "type")) {
      parse_selector_type(read.type, text);
    } else if (same_word(item, "hash")) {
      if (text.count() == 65 && equals_ignore_case(text.first(6), string_ref("sha-1:"))) {
        read.hash.clear();
        for (int32_t i = 6; i < 65; i += 3) read.hash.append(text.sub(i, 2));
      }
    }
  }
  if (!read.present()) return false;
  *this = std::move(read);
  return true;
}

void file_selector::append_text(string& out) const {
  const int32_t start = out.length();
  auto separate = [&] {
    if (out.length() > start) out.append(' ');
  };
  if (!name.empty()) {
    out.append(string_ref("name:"));
    append_quoted(out, name.ref());
  }
  if (!size.empty()) {
    separate();
    out.append(string_ref("size:")).append(size.ref());
  }
  if (!type.type.empty() || !type.subtype.empty()) {
    separate();
    out.append(string_ref("type:")).append(type.type.ref()).append('/').append(type.subtype.ref());
    for (int32_t i = 0; i < type.parameters.size(); ++i) {
      out.append(';').append(type.parameters.at(i).name.ref()).append('=');
      append_quoted(out, type.parameters.at(i).value.ref());
    }
  }
  if (hash.length() == 40) {
    separate();
    out.append(string_ref("hash:sha-1"));
    for (int32_t i = 0; i < 40; i += 2) {
      out.append(':');
      append_upper(out, hash.ref().sub(i, 2));
    }
  }
}

// ---- file-date ----

bool file_date::parse(string_ref value) {
  file_date read;
  int32_t pos = skip_spaces_from(value, 0);
  string_ref item, text;
  bool quoted = false;
  while (pos < value.count()) {
    if (!next_item(value, pos, item, text, quoted) || !quoted) return false;
    string_ref inner = text.skip(1);
    if (!inner.empty() && inner[inner.count() - 1] == '"') inner = inner.first(inner.count() - 1);
    inner = inner.trim();
    // The writer cannot carry NUL, CR or LF (it drops them), and no date
    // holds one.
    for (char c : inner)
      if (c == '\0' || c == '\r' || c == '\n') return false;
    if (same_word(item, "creation"))
      read.creation = inner;
    else if (same_word(item, "modification"))
      read.modification = inner;
    else if (same_word(item, "read"))
      read.read = inner;
  }
  if (!read.present()) return false;
  *this = std::move(read);
  return true;
}

void file_date::append_text(string& out) const {
  const int32_t start = out.length();
  const struct {
    const char* name;
    const string& date;
  } items[] = {{"creation:", creation}, {"modification:", modification}, {"read:", read}};
  for (const auto& it : items) {
    if (it.date.empty()) continue;
    if (out.length() > start) out.append(' ');
    out.append(string_ref(it.name));
    append_quoted(out, it.date.ref());
  }
}

// ---- file-range and clearing ----

bool file_attributes::parse_range(string_ref value) {
  const int32_t dash = value.find('-');
  if (dash == npos) return false;
  const string_ref start = value.first(dash).trim(), stop = value.skip(dash + 1).trim();
  if (start.empty() || stop.empty()) return false;
  range_start = start;
  range_stop = stop;
  return true;
}

void file_attributes::clear() { *this = file_attributes(); }

void msrp_attributes::clear() { *this = msrp_attributes(); }

}  // namespace kivo::sdp
