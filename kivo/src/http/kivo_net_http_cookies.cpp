#include "kivo_net_http_cookies.h"

#include <algorithm>

namespace kivo::network::http {

namespace {

inline bool is_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_letter(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// One Set-Cookie value taken apart.
struct parsed_cookie {
  string name, value, domain, path;
  bool secure = false;

  void apply(string_ref attribute, string_ref attribute_value) {
    if (equals_ignore_case(attribute, "path")) path.assign(attribute_value);
    else if (equals_ignore_case(attribute, "domain")) domain.assign(attribute_value);
    else if (equals_ignore_case(attribute, "secure")) secure = true;
  }
};

// The byte-by-byte reading of a Set-Cookie value; false for a malformed one.
bool parse(parsed_cookie& c, string_ref text) {
  enum { name_state, value_state, attribute_start, attribute_name, attribute_value } state = name_state;
  string attribute, attribute_text;
  for (int32_t i = 0; i <= text.count(); ++i) {
    // The value is followed by one NUL, which ends it.
    const unsigned char b = i < text.count() ? static_cast<unsigned char>(text[i]) : 0;
    switch (state) {
      case name_state:
        if (b == 0 || b == ',' || b == ';' || is_space(b)) return false;
        if (b == '=') state = value_state;
        else c.name.append(char(b));
        break;
      case value_state:
        if (b == ',' || is_space(b)) return false;
        if (b == ';') state = attribute_start;
        else if (b == 0) return true;
        else c.value.append(char(b));
        break;
      case attribute_start:
        if (b == 0) return true;
        if (is_space(b)) break;
        if (!is_letter(b)) return false;
        attribute.assign(string_ref(reinterpret_cast<const char*>(&b), 1));
        state = attribute_name;
        break;
      case attribute_name:
        if (b == ',' || is_space(b)) return false;
        if (b == '=') {
          attribute_text.clear();
          state = attribute_value;
        } else if (b == ';' || b == 0) {
          c.apply(attribute.ref(), string_ref());
          if (b == 0) return true;
          state = attribute_start;
        } else {
          attribute.append(char(b));
        }
        break;
      case attribute_value:
        if (b == ';' || b == 0) {
          c.apply(attribute.ref(), attribute_text.ref());
          if (b == 0) return true;
          state = attribute_start;
        } else {
          attribute_text.append(char(b));
        }
        break;
    }
  }
  return true;
}

int32_t count_dots(string_ref s) noexcept {
  int32_t n = 0;
  for (char ch : s) n += ch == '.';
  return n;
}

// The host belongs to the domain: the same name, a name under a domain that
// begins with '.', or a domain that is '.' and exactly the host.
bool domain_matches(string_ref domain, string_ref host) noexcept {
  if (equals_ignore_case(host, domain)) return true;
  if (domain.empty() || domain[0] != '.') return false;
  if (host.count() >= domain.count() && equals_ignore_case(host.last(domain.count()), domain)) return true;
  return equals_ignore_case(domain.skip(1), host);
}

bool path_matches(string_ref path, string_ref request_path) noexcept {
  return path.count() <= request_path.count() && equals_ignore_case(request_path.first(path.count()), path);
}

}  // namespace

void cookies::store(string_ref host, string_ref path, string_ref set_cookie) {
  parsed_cookie c;
  if (!parse(c, set_cookie)) return;
  const bool named_domain = !c.domain.empty();
  if (!named_domain) c.domain.assign(host);
  if (c.path.empty()) c.path.assign(path);
  if (count_dots(c.domain.ref()) < 2) return;
  if (named_domain && !domain_matches(c.domain.ref(), host)) return;

  domain_entry* d = nullptr;
  for (auto& e : domains_)
    if (equals_ignore_case(e.domain.ref(), c.domain.ref())) d = &e;
  if (!d) {
    d = &domains_.emplace_back();
    d->domain = static_cast<string&&>(c.domain);
  }
  path_entry* p = nullptr;
  for (auto& e : d->paths)
    if (equals_ignore_case(e.path.ref(), c.path.ref())) p = &e;
  if (!p) {
    p = &d->paths.emplace_back();
    p->path = static_cast<string&&>(c.path);
  }
  for (auto& pair : p->pairs) {
    if (!equals_ignore_case(pair.name.ref(), c.name.ref())) continue;
    pair.value = static_cast<string&&>(c.value);
    pair.secure = c.secure;
    return;
  }
  cookie& added = p->pairs.emplace_back();
  added.name = static_cast<string&&>(c.name);
  added.value = static_cast<string&&>(c.value);
  added.secure = c.secure;
}

string cookies::cookie_header(string_ref scheme, string_ref host, string_ref path) const {
  const bool secure_scheme = equals_ignore_case(scheme, "https");
  array<const path_entry*> applying;
  for (const auto& d : domains_) {
    if (!domain_matches(d.domain.ref(), host)) continue;
    for (const auto& p : d.paths)
      if (path_matches(p.path.ref(), path)) applying.push_back(&p);
  }
  // The most specific paths first; equal lengths keep the order of storage.
  std::stable_sort(applying.begin(), applying.end(),
                   [](const path_entry* a, const path_entry* b) { return a->path.length() > b->path.length(); });
  string out;
  for (const path_entry* p : applying) {
    for (const auto& pair : p->pairs) {
      if (equals_ignore_case(pair.value.ref(), "expired")) continue;
      if (pair.secure && !secure_scheme) continue;
      if (!out.empty()) out.append("; ");
      out.append(pair.name.ref()).append('=').append(pair.value.ref());
    }
  }
  return out;
}

}  // namespace kivo::network::http
