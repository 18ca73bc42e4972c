#include "kivo_mime_type.h"

#include <cctype>

#include "kivo_str.h"

namespace kivo::str {

string_ref trim_right(string_ref text) noexcept {
  int32_t n = text.count();
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  return text.first(n);
}

string_ref trim_left_any(string_ref text, string_ref set) noexcept {
  int32_t i = 0;
  while (i < text.count() && set.contains(text[i])) ++i;
  return text.skip(i);
}

}  // namespace kivo::str

namespace kivo::mime {

namespace {

constexpr char separators[] = "; \t";

bool is_special(char c) noexcept {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

string_ref trim_left(string_ref t) noexcept {
  int32_t i = 0;
  while (i < t.count() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  return t.skip(i);
}

bool same_word(string_ref a, const char* word) noexcept { return equals_ignore_case(a, string_ref(word)); }

struct ignoring_case_order {
  int operator()(string_ref a, string_ref b) const noexcept { return str::compare_ignoring_case(a, b); }
};

}  // namespace

bool is_token(string_ref t) noexcept {
  if (t.empty()) return false;
  for (char c : t) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || is_special(c)) return false;
  }
  return true;
}

const stable_string* parameters::find(string_ref name) const noexcept {
  for (const auto& p : list_)
    if (equals_ignore_case(p->name.ref(), name)) return &p->value;
  return nullptr;
}

void parameters::set(string_ref name, string_ref value) { insert_ignoring_case(name).value = intern(value); }

parameter& parameters::insert_ignoring_case(string_ref name) {
  for (auto& p : list_)
    if (equals_ignore_case(p->name.ref(), name)) return *p;
  return *list_.push_back(auto_ptr<parameter>(new parameter{intern(name), stable_string()}));
}

parameters::parameters(const parameters& o) {
  list_.reserve(o.list_.size());
  for (const auto& p : o.list_) list_.push_back(auto_ptr<parameter>(new parameter(*p)));
}

parameters& parameters::operator=(const parameters& o) {
  if (this != &o) {
    parameters copy(o);
    swap(copy);
  }
  return *this;
}

parameter& parameters::insert_sorted_ignoring_case(string_ref name) {
  const int32_t at = hidden::sorted_lower_bound<ignoring_case_order>(
      list_.ref(), name, [](const auto_ptr<parameter>& p) { return p->name.ref(); });
  if (at < list_.size() && equals_ignore_case(list_[at]->name.ref(), name)) return *list_[at];
  return *list_.insert(at, auto_ptr<parameter>(new parameter{intern(name), stable_string()}));
}

parameter& parameters::insert_exact(string_ref name) {
  for (auto& p : list_)
    if (p->name.ref() == name) return *p;
  return *list_.push_back(auto_ptr<parameter>(new parameter{intern(name), stable_string()}));
}

void parameters::parse(string_ref text) {
  while (!text.empty()) {
    // The piece runs to the first semicolon outside a quoted part.
    int32_t end = 0;
    bool quoted = false;
    for (; end < text.count(); ++end) {
      const char c = text[end];
      // Inside quotes a backslash escapes the next character, so that an
      // escaped backslash before the closing quote does not hide it.
      if (c == '\\' && quoted) ++end;
      else if (c == '"') quoted = !quoted;
      else if (c == ';' && !quoted) break;
    }
    if (end > text.count()) end = text.count();
    parse_parameter(str::trim_right(text.first(end)));
    text = str::trim_left_any(text.skip(end), separators);
  }
}

void parameters::parse_parameter(string_ref piece, char separator) {
  const int32_t eq = piece.find(separator);
  const string_ref name = str::trim_right(piece.first(eq));
  string value;
  if (eq != npos) {
    const string_ref raw = trim_left(piece.skip(eq + 1));
    if (raw.count() >= 2 && raw[0] == '"' && raw[raw.count() - 1] == '"') {
      const string_ref inner = raw.sub(1, raw.count() - 2);
      for (int32_t i = 0; i < inner.count(); ++i) {
        // A backslash takes the next character literally; a lone one at
        // the end is dropped.
        if (inner[i] == '\\' && ++i == inner.count()) break;
        value.append(inner[i]);
      }
    } else {
      value.append(raw);
    }
  }
  insert_ignoring_case(name).value = intern(value.ref());
}

void parameters::append_parameter(string& out, string_ref name, string_ref value) {
  if (!is_token(name)) return;
  out.append(name);
  if (value.empty()) return;
  out.append('=');
  bool quote = false;
  for (char c : value) quote = quote || is_special(c);
  if (!quote) {
    out.append(value);
    return;
  }
  out.append('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.append('\\');
    out.append(c);
  }
  out.append('"');
}

void parameters::format(string& out) const {
  for (const auto& p : list_) {
    out.append(';');
    append_parameter(out, p->name.ref(), p->value.ref());
  }
}

bool content_type::parse(string_ref text) {
  const int32_t semicolon = text.find(';');
  const string_ref media = str::trim_right(text.first(semicolon));
  const int32_t slash = media.find('/');
  if (slash == npos || slash == 0 || slash == media.count() - 1) return false;
  const string_ref t = media.first(slash), s = media.skip(slash + 1);
  if (!is_token(t) || !is_token(s)) return false;
  mime::parameters p;
  if (semicolon != npos) p.parse(str::trim_left_any(text.skip(semicolon), separators));
  type.assign(t);
  subtype.assign(s);
  parameters.swap(p);
  return true;
}

void content_type::format_media_type(string& out) const {
  if (!is_valid()) return;
  out.append(type.ref()).append('/').append(subtype.ref());
}

void content_type::format(string& out) const {
  if (!is_valid()) return;
  format_media_type(out);
  parameters.format(out);
}

bool content_type::is_application() const noexcept { return same_word(type, "application"); }
bool content_type::is_audio() const noexcept { return same_word(type, "audio"); }
bool content_type::is_image() const noexcept { return same_word(type, "image"); }
bool content_type::is_message() const noexcept { return same_word(type, "message"); }
bool content_type::is_multipart() const noexcept { return same_word(type, "multipart"); }
bool content_type::is_text() const noexcept { return same_word(type, "text"); }
bool content_type::is_video() const noexcept { return same_word(type, "video"); }

bool header_value::parse(string_ref text) {
  const int32_t semicolon = text.find(';');
  const string_ref v = str::trim_right(text.first(semicolon));
  if (!is_token(v)) return false;
  mime::parameters p;
  if (semicolon != npos) p.parse(str::trim_left_any(text.skip(semicolon), separators));
  value.assign(v);
  parameters.swap(p);
  return true;
}

void header_value::format(string& out) const {
  if (!is_token(value)) return;
  out.append(value.ref());
  parameters.format(out);
}

bool header_field::parse(string_ref line, char separator, bool allow_empty_value) {
  const int32_t at = line.find(separator);
  if (at == npos && !allow_empty_value) return false;
  const string_ref n = trim_left(str::trim_right(line.first(at)));
  const string_ref v = at == npos ? string_ref() : trim_left(str::trim_right(line.skip(at + 1)));
  if (n.empty() || (v.empty() && !allow_empty_value)) return false;
  name = intern(n);
  value = intern(v);
  return true;
}

bool parse_header_block(array<string_pair>& out, string_ref text) {
  int32_t pos = 0;
  while (pos < text.count()) {
    int32_t end = pos;
    while (end < text.count() && text[end] != '\r' && text[end] != '\n') ++end;
    if (end > pos) {
      // The rules of header_field::parse, without interning: the pairs
      // are plain texts, and a frame reader calls this for every frame.
      const string_ref line = text.sub(pos, end - pos);
      const int32_t at = line.find(':');
      if (at == npos) return false;
      const string_ref n = trim_left(str::trim_right(line.first(at)));
      const string_ref v = trim_left(str::trim_right(line.skip(at + 1)));
      if (n.empty() || v.empty()) return false;
      out.emplace_back(n, v);
    }
    pos = end + 1;
  }
  return true;
}

}  // namespace kivo::mime
