#include "kivo_uri.h"

#include <cctype>

namespace kivo::uri {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int32_t last_of(string_ref s, char c) {
  for (int32_t i = s.count() - 1; i >= 0; --i)
    if (s[i] == c) return i;
  return npos;
}

int32_t first_of_any(string_ref s, string_ref set) {
  for (int32_t i = 0; i < s.count(); ++i)
    if (set.contains(s[i])) return i;
  return npos;
}

constexpr const char* mask = "********";

// Parameter names whose values never reach a log. Besides passwords and
// tokens this covers client secrets, API keys, authorization codes,
// signatures, credentials, PINs, one-time codes and session and bearer
// tokens, which are just as sensitive.
constexpr const char* secret_names[] = {
    "password", "passwd", "paswd", "pswrd",   "pword",      "pwd",        "token",
    "secret",   "key",    "code",  "sig",     "auth",       "credential", "passphrase",
    "pin",      "otp",    "jwt",   "session", "bearer",
};

bool is_secret_name(string_ref name) {
  auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
  for (const char* secret : secret_names) {
    const string_ref s(secret);
    for (int32_t i = 0; i + s.count() <= name.count(); ++i) {
      int32_t k = 0;
      while (k < s.count() && lower(name[i + k]) == s[k]) ++k;
      if (k == s.count()) return true;
    }
  }
  return false;
}

string_ref trim_space(string_ref s) {
  int32_t b = 0, e = s.count();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.sub(b, e - b);
}

// Writes the masked query behind "?"; false (and nothing written) when a
// parameter has no name.
bool append_masked_query(string& out, string_ref query) {
  // First pass checks, second writes, so a failure leaves no partial output.
  for (int pass = 0; pass < 2; ++pass) {
    bool quoted = false, first = true;
    int32_t start = 0;
    for (int32_t i = 0; i <= query.count(); ++i) {
      if (i < query.count()) {
        const char c = query[i];
        if (c == '"' && !(quoted && i > 0 && query[i - 1] == '\\')) quoted = !quoted;
        if (c != '&' || quoted) continue;
      }
      const string_ref segment = query.sub(start, i - start);
      start = i + 1;
      const int32_t eq = segment.find('=');
      const string_ref name = trim_space(segment.first(eq));
      const string_ref value = eq == npos ? string_ref() : trim_space(segment.skip(eq + 1));
      if (name.empty()) return false;
      if (pass == 0) continue;
      if (!first) out.append('&');
      first = false;
      out.append(name);
      if (!value.empty()) {
        // A quoted value holding "&" may carry a whole parameter list: a
        // secret name anywhere in it masks the value.
        const bool secret = is_secret_name(name) || (value.contains('&') && is_secret_name(value));
        out.append('=');
        out.append(secret ? string_ref(mask) : value);
      }
    }
  }
  return true;
}

string& compose_impl(string& out, const url_view& url, bool masked) {
  if (!url.scheme.empty()) out.append(url.scheme).append(':');
  if (!url.host.empty()) {
    out.append("//");
    if (!url.user.empty()) {
      out.append(url.user);
      if (!url.password.empty()) out.append(':').append(masked ? string_ref(mask) : url.password);
      out.append('@');
    }
    out.append(url.host);
    if (!url.port.empty()) out.append(':').append(url.port);
  }
  out.append(url.path);
  if (!url.query.empty()) {
    out.append('?');
    if (!masked)
      out.append(url.query);
    else if (!append_masked_query(out, url.query))
      return out;
  }
  if (!url.fragment.empty()) {
    // Parameters in the fragment (an implicit grant's "#access_token=...")
    // are masked like those of the query; a fragment that is no parameter
    // list is left out.
    if (!masked || !url.fragment.contains('='))
      out.append('#').append(url.fragment);
    else {
      string fragment;
      if (append_masked_query(fragment, url.fragment)) out.append('#').append(fragment);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

escape_options unreserved_characters() { return escape_options{"-_.!~*'():@", false}; }

url_view parse(string_ref text) {
  url_view u;
  if (int32_t hash = text.find('#'); hash != npos) {
    u.fragment = text.skip(hash + 1);
    text = text.first(hash);
  }
  string_ref rest = text;
  if (int32_t colon = text.find(':'); colon != npos && colon > 0) {
    bool ok = true;
    for (int32_t i = 0; i < colon && ok; ++i) ok = is_scheme_char(text[i]);
    if (ok) {
      u.scheme = text.first(colon);
      rest = text.skip(colon + 1);
    }
  }
  string_ref authority;
  bool has_authority = false;
  if (rest.starts_with("//")) {
    has_authority = true;
    rest = rest.skip(2);
    const int32_t end = first_of_any(rest, "/?#");
    authority = rest.first(end);
    rest = rest.skip(authority.count());
  }
  if (int32_t q = rest.find('?'); q != npos) {
    u.query = rest.skip(q + 1);
    u.path = rest.first(q);
  } else {
    u.path = rest;
  }
  if (!has_authority) return u;

  string_ref host_port = authority;
  if (int32_t at = last_of(authority, '@'); at != npos) {
    const string_ref info = authority.first(at);
    host_port = authority.skip(at + 1);
    if (int32_t colon = info.find(':'); colon != npos) {
      u.user = info.first(colon);
      u.password = info.skip(colon + 1);
    } else {
      u.user = info;
    }
  }
  u.host = host_port;
  if (int32_t colon = last_of(host_port, ':'); colon != npos) {
    const bool bracketed = host_port.starts_with("[") && colon > 0 && host_port[colon - 1] == ']';
    if (bracketed || host_port.find(':') == colon) {
      u.host = host_port.first(colon);
      u.port = host_port.skip(colon + 1);
    }
  }
  return u;
}

bool parse_url(network::http::url_parts& out, string_ref text) {
  const url_view u = parse(text);
  out.scheme = u.scheme;
  out.user = u.user;
  out.password = u.password;
  out.host = u.host;
  out.port = u.port;
  out.path = u.path;
  out.query = u.query;
  out.fragment = u.fragment;
  return true;
}

string& compose(string& out, const url_view& url) { return compose_impl(out, url, false); }

string& compose_masked(string& out, const url_view& url) { return compose_impl(out, url, true); }

network::http::url_parts& resolve(network::http::url_parts& ref, const url_view& base) {
  if (!ref.scheme.empty()) return ref;
  ref.scheme = base.scheme;
  if (!ref.host.empty()) return ref;
  ref.user = base.user;
  ref.password = base.password;
  ref.host = base.host;
  ref.port = base.port;
  if (ref.path.empty()) {
    ref.path = base.path;
    if (ref.query.empty()) ref.query = base.query;
  } else if (ref.path[0] != '/') {
    if (!base.host.empty() && base.path.empty()) {
      ref.path.insert(0, "/");
    } else {
      const int32_t slash = last_of(base.path, '/');
      if (slash != npos) ref.path.insert(0, base.path.first(slash + 1));
    }
  }
  return ref;
}

bool resolve_text(string& reference, string_ref base) {
  network::http::url_parts parts;
  parse_url(parts, reference);
  resolve(parts, parse(base));
  string out;
  compose(out, parts);
  reference = static_cast<string&&>(out);
  return true;
}

string& percent_encode_append(string& out, string_ref text, const escape_options& options) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out.reserve(out.length() + text.count());
  for (const char c : text) {
    if (is_alnum(c)) {
      out.append(c);
    } else if (c == ' ' && options.plus_for_space) {
      out.append('+');
    } else if (options.safe_characters.contains(c)) {
      out.append(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      const char escaped[3] = {'%', digits[b >> 4], digits[b & 15]};
      out.append(string_ref(escaped, 3));
    }
  }
  return out;
}

string& percent_decode_append(string& out, string_ref text, const escape_options& options) {
  int state = 0;  // 0 normal, 1 after "%", 2 after "%" and one hex digit
  char first_digit = 0;
  for (const char c : text) {
    switch (state) {
      case 0:
        if (c == '%')
          state = 1;
        else
          out.append(c == '+' && options.plus_for_space ? ' ' : c);
        break;
      case 1:
        if (hex_value(c) >= 0) {
          first_digit = c;
          state = 2;
        } else {
          out.append('%');
          state = 0;
        }
        break;
      default:
        if (hex_value(c) >= 0) {
          out.append(char(hex_value(first_digit) << 4 | hex_value(c)));
        } else {
          out.append('%').append(first_digit);
        }
        state = 0;
        break;
    }
  }
  return out;
}

}  // namespace kivo::uri
