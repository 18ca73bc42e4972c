#pragma once
// URL texts: splitting into eight parts, composing, resolving a relative
// reference, percent coding, and the masked form that is the only form of a
// URL allowed into logs. The splitter is tolerant: every text yields a split.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo::network::http {

// A URL's parts as owned texts. An empty part counts as missing.
struct url_parts {
  string scheme;
  string user;
  string password;
  string host;  // keeps the brackets of an IPv6 literal
  string port;  // as text
  string path;  // keeps its leading "/"
  string query;     // without "?"
  string fragment;  // without "#"
};

}  // namespace kivo::network::http

namespace kivo::uri {

// The same parts as views into the text that was split (or into a url_parts).
struct url_view {
  string_ref scheme;
  string_ref user;
  string_ref password;
  string_ref host;
  string_ref port;
  string_ref path;
  string_ref query;
  string_ref fragment;

  url_view() = default;
  url_view(const network::http::url_parts& p)
      : scheme(p.scheme), user(p.user), password(p.password), host(p.host), port(p.port), path(p.path),
        query(p.query), fragment(p.fragment) {}
};

// Bytes that percent-encoding leaves as they are besides ASCII letters and
// digits, and whether a space travels as "+".
struct escape_options {
  string_ref safe_characters;
  bool plus_for_space = false;
};

// "-_.!~*'():@", spaces as "%20".
escape_options unreserved_characters();

url_view parse(string_ref text);
// Copies the split into `out`; always true.
bool parse_url(network::http::url_parts& out, string_ref text);

string& compose(string& out, const url_view& url);
// As compose, with the password and the values of secret-looking query
// parameters replaced by eight asterisks. A query that does not split into
// named parameters is left out entirely.
string& compose_masked(string& out, const url_view& url);

// Makes `reference` absolute against `base`, in place. Dot segments stay.
network::http::url_parts& resolve(network::http::url_parts& reference, const url_view& base);
// The same on texts: `reference` is replaced by the composed result; always true.
bool resolve_text(string& reference, string_ref base);

string& percent_encode_append(string& out, string_ref text, const escape_options& options);
// Only options.plus_for_space is used. A broken escape keeps its "%" (and its
// one hex digit) and drops the offending byte; one open at the end is dropped.
string& percent_decode_append(string& out, string_ref text, const escape_options& options);

}  // namespace kivo::uri
