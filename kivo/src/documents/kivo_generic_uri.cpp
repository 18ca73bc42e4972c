#include "kivo_generic_uri.h"

#include <cctype>

#include "kivo_utf.h"

namespace kivo {
namespace {

constexpr const char dial_characters[] = "0123456789*#,+;";
constexpr const char separators[] = "-()/.";

bool is_dial_character(uint32_t cp) { return cp < 0x80 && string_ref(dial_characters).contains(char(cp)); }

bool is_separator(uint32_t cp) { return cp < 0x80 && string_ref(separators).contains(char(cp)); }

bool is_c_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool is_scheme_character(char c) {
  const char l = char(std::tolower(static_cast<unsigned char>(c)));
  return (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '+' || l == '-' || l == '.';
}

// The length of the scheme (0 when none) and whether "scheme:" is there.
int32_t scheme_length(string_ref text) {
  int32_t n = 0;
  while (n < text.count() && is_scheme_character(text[n])) ++n;
  return n < text.count() && text[n] == ':' ? n : 0;
}

bool is_direction_control(uint32_t cp) { return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E); }

}  // namespace

bool generic_uri::is_phone_number(string_ref text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool digit = false;
  for (int32_t i = 0, n = text.count(); i < n;) {
    uint32_t cp;
    const int32_t len = utf8::decode(bytes_ref(p + i, n - i), cp);
    if (len == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (!chars::is_white_space(cp) && !is_dial_character(cp) && !is_separator(cp)) return false;
    digit = digit || chars::is_digit(cp);
    i += len;
  }
  return digit;
}

generic_uri::generic_uri(string t) : text(static_cast<string&&>(t)) {
  int32_t b = 0, e = text.length();
  while (b < e && is_c_space(text[b])) ++b;
  while (e > b && is_c_space(text[e - 1])) --e;
  text.erase(e);
  text.erase(0, b);
  strip_direction_controls(text);
  if (text.empty()) {
    kind = empty;
  } else if ((text.length() >= 4 && (text.starts_with("sip:") || text.starts_with("tel:"))) ||
             (text.length() >= 5 && text.starts_with("sips:"))) {
    kind = address;
  } else if (is_phone_number(text)) {
    text = filter_dial_string(static_cast<string&&>(text));
    kind = text.empty() ? empty : phone_number;
  } else {
    kind = address;
  }
}

string_ref generic_uri::scheme() const {
  if (kind != address) return string_ref();
  return text.ref().first(scheme_length(text));
}

string_ref generic_uri::user() const {
  if (kind != address) return text.ref();
  const int32_t s = scheme_length(text);
  const string_ref rest = text.ref().skip(s ? s + 1 : 0);
  return rest.first(rest.find('@'));
}

string_ref generic_uri::domain() const {
  if (kind != address) return string_ref();
  const int32_t at = text.find('@');
  return at == npos ? string_ref() : text.ref().skip(at + 1);
}

string generic_uri::to_uri(string_ref default_scheme, string_ref default_domain) const {
  string out(scheme());
  if (out.empty()) out.append(default_scheme);
  if (!out.empty()) out.append(':');
  if (kind == address && !domain().empty()) {
    const int32_t s = scheme_length(text);
    out.append(text.ref().skip(s ? s + 1 : 0));
  } else {
    out.append(user()).append('@').append(default_domain);
  }
  return out;
}

bool generic_uri::operator==(const generic_uri& other) const {
  if (kind == other.kind && text == other.text) return true;
  if (!domain().empty() && !other.domain().empty()) return false;
  return user() == other.user();
}

string filter_dial_string(string text) {
  int32_t kept = 0;
  for (int32_t i = 0; i < text.length(); ++i)
    if (string_ref(dial_characters).contains(text[i])) text[kept++] = text[i];
  text.erase(kept);
  return text;
}

void strip_direction_controls(string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  int32_t kept = 0;
  for (int32_t i = 0, n = text.length(); i < n;) {
    uint32_t cp;
    const int32_t len = utf8::decode(bytes_ref(p + i, n - i), cp);
    if (len == 0) {
      ++i;  // not the start of a valid sequence
      continue;
    }
    if (!is_direction_control(cp))
      for (int32_t k = 0; k < len; ++k) text[kept++] = char(p[i + k]);
    i += len;
  }
  text.erase(kept);
}

}  // namespace kivo
