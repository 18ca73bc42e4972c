// The portable half of the file layer: path parsing, validity, comparison
// and the texts of result codes.
#include <locale.h>
#include <wctype.h>

#include "kivo_filesystem2.h"
#include "kivo_win_platform.h"

namespace kivo::filesystem2 {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Wide classification by the Unicode tables (the "C" locale knows ASCII only).
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}
bool is_space(char16_t c) { return unicode_locale() ? iswspace_l(wint_t(c), unicode_locale()) : iswspace(wint_t(c)); }
bool is_control(char16_t c) { return unicode_locale() ? iswcntrl_l(wint_t(c), unicode_locale()) : iswcntrl(wint_t(c)); }
bool is_letter(char16_t c) { return unicode_locale() ? iswalpha_l(wint_t(c), unicode_locale()) : iswalpha(wint_t(c)); }

bool is_dot_or_dots(wstring_ref name) {
  return (name.size() == 1 && name[0] == u'.') || (name.size() == 2 && name[0] == u'.' && name[1] == u'.');
}

bool valid_text(wstring_ref text, wstring_ref forbidden) {
  if (text.empty()) return false;
  if (is_space(text[0]) || is_space(text.back())) return false;
  for (char16_t c : text)
    if (is_control(c) || forbidden.contains(c)) return false;
  return true;
}

// The server name of a UNC root ("\\server\"), or an empty view.
wstring_ref unc_server(const wstring& root) {
  if (root.size() < 4 || root[0] != u'\\' || root[1] != u'\\' || root.back() != u'\\') return wstring_ref();
  return root.ref().sub(2, root.size() - 3);
}

bool is_drive_root(const wstring& root) { return root.size() == 3 && root[1] == u':' && root[2] == u'\\'; }

}  // namespace

path::path(path&& o) noexcept : root(std::move(o.root)), components(std::move(o.components)) {}

path& path::operator=(path&& o) noexcept {
  if (this == &o) return *this;
  root = o.root;
  components.swap(o.components);
  o.components.clear();  // the components we held die with their storage wiped
  return *this;
}

path& path::assign(wstring_ref text) {
  wstring new_root;
  int32_t pos = 0;
  const int32_t n = text.size();
  if (n >= 2 && text[1] == u':' && (n == 2 || is_separator(text[2]))) {
    new_root.append(text[0]).append(u':').append(u'\\');
    pos = n == 2 ? 2 : 3;
  } else if (n >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2])) {
    int32_t end = 2;
    while (end < n && !is_separator(text[end])) ++end;
    new_root.append(u"\\\\").append(text.sub(2, end - 2)).append(u'\\');
    pos = end < n ? end + 1 : end;
  } else if (n > 0 && is_separator(text[0])) {
    new_root.append(u'\\');
    pos = 1;
  }
  array<wstring> parts;
  while (pos < n) {
    int32_t end = pos;
    while (end < n && !is_separator(text[end])) ++end;
    parts.push_back(wstring(text.sub(pos, end - pos)));
    pos = end < n ? end + 1 : end;
  }
  root = std::move(new_root);
  components = std::move(parts);
  return *this;
}

bool path::is_valid() const {
  if (root.empty()) {
    if (components.empty()) return false;
  } else if (root.size() == 1) {
    if (root[0] != u'\\') return false;
  } else if (root.size() == 3 && root[1] == u':') {
    if (!is_letter(root[0]) || root[2] != u'\\') return false;
  } else {
    wstring_ref server = unc_server(root);
    if (server.empty() || !is_valid_server_name(server)) return false;
  }
  for (const wstring& c : components)
    if (!is_dot_or_dots(c) && !is_valid_name(c)) return false;
  if (!root.empty()) {
    // Walking back from the last component, no ".." may climb above the root.
    int32_t depth = 0;
    for (int32_t i = components.size() - 1; i >= 0; --i) {
      const wstring& c = components[i];
      if (c.size() == 2 && c[0] == u'.' && c[1] == u'.')
        --depth;
      else if (!(c.size() == 1 && c[0] == u'.') && depth < 0)
        ++depth;
    }
    if (depth < 0) return false;
  }
  return true;
}

void path::append_native(wstring& out) const {
  out.append(root);
  for (int32_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.append(u'\\');
    out.append(components[i]);
  }
}

wstring path::native() const {
  wstring out;
  append_native(out);
  return out;
}

void path::append_narrow(string& out) const {
  win::wide_to_multibyte(out, root, win::code_page_ansi);
  for (int32_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.append('\\');
    win::wide_to_multibyte(out, components[i], win::code_page_ansi);
  }
}

bool path::root_equals(const path& other) const {
  if (root.empty() || other.root.empty()) return root.empty() && other.root.empty();
  if (root.size() == 1 || other.root.size() == 1) return root.size() == 1 && other.root.size() == 1 && root[0] == other.root[0];
  if (is_drive_root(root) || is_drive_root(other.root))
    return is_drive_root(root) && is_drive_root(other.root) && equals_ignore_case(root[0], other.root[0]);
  wstring_ref a = unc_server(root);
  wstring_ref b = unc_server(other.root);
  return is_valid_server_name(a) && is_valid_server_name(b) && equals_ignore_case(a, b);
}

bool path::components_start_with(const path& other) const {
  if (components.size() < other.components.size()) return false;
  for (int32_t i = 0; i < other.components.size(); ++i)
    if (!equals_ignore_case(components[i], other.components[i])) return false;
  return true;
}

path operator/(path p, wstring_ref name) {
  p.components.push_back(wstring(name));
  return p;
}

int32_t extension_position(wstring_ref name) {
  if (is_dot_or_dots(name)) return name.size();
  for (int32_t i = name.size() - 1; i >= 0; --i)
    if (name[i] == u'.') return i;
  return name.size();
}

void replace_extension(wstring& name, wstring_ref extension) {
  int32_t p = extension_position(name);
  if (!extension.empty() && extension[0] == u'.') {
    name.replace(p, npos, extension);
    return;
  }
  if (p == name.size()) name.append(u'.');
  name.replace(p + 1, npos, extension);
}

bool is_valid_name(wstring_ref name) {
  static const char16_t forbidden[] = {u'<', u'>', u':', u'"', u'/', u'\\', u'|', u'?', u'*'};
  return name.size() <= 259 && valid_text(name, wstring_ref(forbidden, 9));
}

bool is_valid_server_name(wstring_ref name) {
  static const char16_t forbidden[] = {u'"', u'/', u'\\', u'[', u']', u':', u'|',
                                       u'<', u'>', u'+', u'=', u';', u',', u'?'};
  return valid_text(name, wstring_ref(forbidden, 14));
}

string_ref path_type_text(int32_t type) {
  switch (type) {
    case type_error: return "Error";
    case type_not_found: return "Not Found";
    case type_file: return "File";
    case type_folder: return "Folder";
    default: return "!!!";
  }
}

namespace file {

string_ref open_result::_domain::name() const { return "FILE-OPEN"; }
void open_result::_domain::describe(int32_t code, string& out) const { out.append(open_result::text(code)); }

const open_result::_domain& open_result::domain() noexcept {
  static const _domain instance;
  return instance;
}

string_ref open_result::text(int32_t code) {
  switch (code) {
    case success: return "Success";
    case general_error: return "General Error";
    case invalid_mode: return "Invalid Mode";
    case not_found: return "Not Found";
    case already_exists: return "Already Exists";
    case access_denied: return "Access Denied";
    case sharing_violation: return "Sharing Violation";
    default: return "!!!";
  }
}

int64_t size_result::value() const {
  if (code != success) raise_general("Precondition violation", KIVO_HERE);
  return size;
}

string size_result::text() const {
  string out;
  switch (code) {
    case success: kivo::hidden::append_decimal(out, size); break;
    case general_error: out.append("General Error"); break;
    case not_file: out.append("Not File"); break;
    case not_found: out.append("Not Found"); break;
    case access_denied: out.append("Access Denied"); break;
    case sharing_violation: out.append("Sharing Violation"); break;
    default: out.append("!!!"); break;
  }
  return out;
}

}  // namespace file
}  // namespace kivo::filesystem2
