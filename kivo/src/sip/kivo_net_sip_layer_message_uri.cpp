// The URI and name-address half of the SIP codec: SIP, SIPS and tel URIs and
// name-address header values to tree nodes and back, with the escaping
// rules of URI text.
#include <optional>
#include <utility>
#include <vector>

#include "kivo_net_sip_grammar.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_message_names.h"
#include "kivo_str.h"

namespace kivo::network::sip::layer::message {

namespace gr = kivo::network::sip::grammar;
using hidden::append_single_line;
using hidden::name;

namespace {

struct sip_uri_kinds {
  uint32_t with_user, without_user, sip_scheme, userinfo, user, password, hostport, host, port, uri_parameters,
      uri_parameter, param_name, param_value, headers, header, header_name, header_value;
};
const sip_uri_kinds& sip_kinds() {
  static const sip_uri_kinds k = [] {
    const gr::table& t = gr::sip_uri_with_user_table();
    return sip_uri_kinds{gr::kind_of(t, "sip-uri-with-user"), gr::kind_of(t, "sip-uri-without-user"),
                         gr::kind_of(t, "sip-scheme"),        gr::kind_of(t, "userinfo"),
                         gr::kind_of(t, "user"),              gr::kind_of(t, "password"),
                         gr::kind_of(t, "hostport"),          gr::kind_of(t, "host"),
                         gr::kind_of(t, "port"),              gr::kind_of(t, "uri-parameters"),
                         gr::kind_of(t, "uri-parameter"),     gr::kind_of(t, "param-name"),
                         gr::kind_of(t, "param-value"),       gr::kind_of(t, "headers"),
                         gr::kind_of(t, "header"),            gr::kind_of(t, "header-name"),
                         gr::kind_of(t, "header-value")};
  }();
  return k;
}

struct tel_uri_kinds {
  uint32_t subscriber, parameters, parameter, param_name, param_value;
};
const tel_uri_kinds& tel_kinds() {
  static const tel_uri_kinds k = [] {
    const gr::table& t = gr::tel_uri_table();
    return tel_uri_kinds{gr::kind_of(t, "telephone-subscriber"), gr::kind_of(t, "tel-parameters"),
                         gr::kind_of(t, "tel-parameter"), gr::kind_of(t, "tel-param-name"),
                         gr::kind_of(t, "tel-param-value")};
  }();
  return k;
}

struct address_kinds {
  uint32_t star, address_list, address, name_addr, display_name, bracketed_uri, bare_uri, address_params,
      address_param, param_name, param_value;
};
const address_kinds& addr_kinds() {
  static const address_kinds k = [] {
    const gr::table& t = gr::address_table();
    return address_kinds{gr::kind_of(t, "star"),           gr::kind_of(t, "address-list"),
                         gr::kind_of(t, "address"),        gr::kind_of(t, "name-addr"),
                         gr::kind_of(t, "display-name"),   gr::kind_of(t, "bracketed-uri"),
                         gr::kind_of(t, "bare-uri"),       gr::kind_of(t, "address-params"),
                         gr::kind_of(t, "address-param"),  gr::kind_of(t, "param-name"),
                         gr::kind_of(t, "param-value")};
  }();
  return k;
}

bool uri_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
int uri_hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool starts_ignoring_case(string_ref text, const char* prefix, int32_t n) {
  if (text.length() < n) return false;
  for (int32_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

stable_string unescaped(string_ref text) {
  if (text.find('%') == npos) return intern(text);
  string s(text);
  unescape(s);
  return intern(s);
}

// Parameter names and ports repeat from address to address and message to
// message: the last few interned per thread spare them the pool's hash and
// lock. Values are not kept here.
stable_string intern_name(string_ref text) {
  if (text.empty() || text.length() > 16) return intern(text);
  thread_local stable_string recent[64];
  stable_string& e =
      recent[(uint32_t(text.length()) * 37u + uint8_t(text[0]) * 11u + uint8_t(text.back())) & 63u];
  if (!(e.ref() == text)) e = intern(text);
  return e;
}

stable_string unescaped_name(string_ref text) { return text.find('%') == npos ? intern_name(text) : unescaped(text); }

// The rule of URI parameters: a new name is appended with an empty value; a
// given value replaces the old one.
void store_param(hidden::attribute_index& index, const stable_string& pname, const stable_string* value) {
  xml::attribute& a = index[pname];
  if (value) a.value = *value;
}

// The node kinds of a right-recursive parameter chain: each link holds one
// parameter (a name and an optional value) and the rest of the chain.
struct param_chain_kinds {
  uint32_t link, parameter, name, value;
};

// Reads a parameter chain into a "Params" child of `owner`, made only when
// the chain holds a parameter; names and values are kept as written.
void read_param_chain(xml::tree& owner, const gr::node* chain, const param_chain_kinds& kinds, string_ref text) {
  xml::tree* params = nullptr;
  std::optional<hidden::attribute_index> index;
  while (chain) {
    const gr::node* p = gr::child_of_kind(*chain, kinds.parameter);
    if (!p) break;
    if (!params) {
      params = &owner.add(name().Params);
      index.emplace(params->attributes);
    }
    const gr::node* pn = gr::child_of_kind(*p, kinds.name);
    const gr::node* pv = gr::child_of_kind(*p, kinds.value);
    const stable_string v = pv ? intern(gr::text_of(text, *pv)) : stable_string();
    store_param(*index, intern_name(gr::text_of(text, *pn)), pv ? &v : nullptr);
    chain = gr::child_of_kind(*chain, kinds.link);
  }
}

bool parse_tel(xml::tree& uri, string_ref text) {
  thread_local gr::automaton a(gr::tel_uri_table());
  if (!a.parse(text)) return false;
  const tel_uri_kinds& k = tel_kinds();
  const gr::node& root = a.root();
  uri.attributes.append(name().scheme, name().tel);
  for (const gr::node* c = root.first_child; c; c = c->next_sibling) {
    if (c->kind == k.subscriber) {
      uri.attributes.append(name().user, unescaped(gr::text_of(text, *c)));
    } else if (c->kind == k.parameters) {
      read_param_chain(uri, c, {k.parameters, k.parameter, k.param_name, k.param_value}, text);
    }
  }
  return true;
}

// Where the parts of a SIP or SIPS URI lie in its text. Parameters and
// headers are kept as their whole runs: no name or value of either holds
// their separators (';' and '=', '&' and '='), so splitting a run is exact.
struct sip_uri_split {
  struct span {
    int32_t start = 0, end = 0;
  };
  bool sips = false, has_user = false, has_password = false, has_port = false, has_headers = false;
  span user, password, host, port;
  span params;   // from the first ';' to the end of the last parameter
  span headers;  // after the '?'
};

// Character classes of the direct scanners, one bit per class, each as the
// grammars define it.
enum char_class : uint16_t {
  cc_user = 1,             // user-char
  cc_password = 2,         // password-char
  cc_token = 4,            // TOKENCHAR (a host-name character)
  cc_digit = 8,            // DIGIT
  cc_uri_param = 16,       // param-char of URI parameters
  cc_uri_header = 32,      // header-char of URI headers
  cc_ipv6 = 64,            // HEXDIG / ":" / "."
  cc_hex = 128,            // HEXDIG
  cc_bracketed = 256,      // bracketed-uri-char except escapes and quoted strings
  cc_blank = 512,          // WSP
  cc_quoted = 1024,        // quoted-char except quoted pairs
  cc_alpha = 2048,         // ALPHA
  cc_scheme_tail = 4096,   // ALPHA / DIGIT / "+" / "-" / "."
  cc_colon = 8192,         // ":"
};

struct char_classes {
  uint16_t of[256] = {};
  char_classes() {
    auto mark = [&](const char* chars, uint16_t c) {
      for (; *chars; ++chars) of[static_cast<unsigned char>(*chars)] |= c;
    };
    auto range = [&](int a, int b, uint16_t c) {
      for (int i = a; i <= b; ++i) of[i] |= c;
    };
    const uint16_t alnum = cc_user | cc_password | cc_token | cc_uri_param | cc_uri_header | cc_bracketed | cc_scheme_tail;
    range('a', 'z', alnum | cc_alpha);
    range('A', 'Z', alnum | cc_alpha);
    range('0', '9', alnum | cc_digit | cc_ipv6 | cc_hex);
    range('a', 'f', cc_ipv6 | cc_hex);
    range('A', 'F', cc_ipv6 | cc_hex);
    mark(":.", cc_ipv6);
    mark("!'()*-._~", cc_user | cc_password | cc_uri_param | cc_uri_header | cc_bracketed);
    mark("#$%&+,/;=?", cc_user);
    mark("$%&+,=", cc_password);
    mark("!%'*+-._`~", cc_token);
    mark("$%&+/:[]", cc_uri_param);
    mark("$%+/:?[]", cc_uri_header);
    mark(" \t#[]$&+,/:;=?@", cc_bracketed);
    mark(" \t", cc_blank | cc_quoted);
    mark("!", cc_quoted);
    range(0x23, 0x5B, cc_quoted);
    range(0x5D, 0x7E, cc_quoted);
    range(0x80, 0xFF, cc_quoted);
    mark("+-.", cc_scheme_tail);
    mark(":", cc_colon);
  }
};
const uint16_t* classes() {
  static const char_classes c;
  return c.of;
}

// Index of the first byte from i on outside the class.
int32_t skip_class(string_ref t, int32_t i, uint16_t c) {
  const uint16_t* cls = classes();
  const int32_t n = t.length();
  while (i < n && (cls[static_cast<unsigned char>(t[i])] & c)) ++i;
  return i;
}

bool byte_is(string_ref t, int32_t i, char c) { return i < t.length() && t[i] == c; }

// The split of a SIP or SIPS URI read directly; false when the text is not of
// the forms read here, and the automata decide.
bool scan_sip_uri(string_ref t, sip_uri_split& s) {
  const int32_t n = t.length();
  int32_t i = t[3] == ':' ? 4 : 5;  // parse_uri saw "sip:" or "sips:"
  s.sips = i == 5;
  if (t.find('@') != npos) {
    const int32_t user = i;
    i = skip_class(t, i, cc_user);
    if (i == user) return false;
    s.has_user = true;
    s.user = {user, i};
    if (byte_is(t, i, ':')) {
      const int32_t password = ++i;
      i = skip_class(t, i, cc_password);
      s.has_password = true;
      s.password = {password, i};
    }
    if (!byte_is(t, i, '@')) return false;
    ++i;
  }
  const int32_t host = i;
  if (byte_is(t, i, '[')) {
    i = skip_class(t, i + 1, cc_ipv6);
    if (i == host + 1 || !byte_is(t, i, ']')) return false;
    ++i;
  } else {
    i = skip_class(t, i, cc_token);
    if (i == host) return false;
  }
  s.host = {host, i};
  if (byte_is(t, i, ':')) {
    const int32_t port = ++i;
    i = skip_class(t, i, cc_digit);
    if (i == port) return false;
    s.has_port = true;
    s.port = {port, i};
    if (byte_is(t, i, ':')) {  // a second port: allowed, not read
      const int32_t second = ++i;
      i = skip_class(t, i, cc_digit);
      if (i == second) return false;
    }
  }
  s.params.start = i;
  while (byte_is(t, i, ';')) {
    const int32_t pname = ++i;
    i = skip_class(t, i, cc_uri_param);
    if (i == pname) return false;
    if (byte_is(t, i, '=')) {
      const int32_t value = ++i;
      i = skip_class(t, i, cc_uri_param);
      if (i == value) return false;
    }
  }
  s.params.end = i;
  if (byte_is(t, i, '?')) {
    s.has_headers = true;
    s.headers.start = ++i;
    for (;;) {
      const int32_t hname = i;
      i = skip_class(t, i, cc_uri_header);
      if (i == hname || !byte_is(t, i, '=')) return false;
      i = skip_class(t, i + 1, cc_uri_header);
      if (!byte_is(t, i, '&')) break;
      ++i;
    }
    s.headers.end = i;
  }
  return i == n;
}

thread_local hidden::reading reading_mode = hidden::reading::scanners_then_automata;
bool scanners_on() { return reading_mode != hidden::reading::automata_only; }
bool automata_on() { return reading_mode != hidden::reading::scanners_only; }

// The split of a SIP or SIPS URI by the URI automata pair.
bool automata_split(string_ref text, sip_uri_split& s) {
  thread_local gr::sip_uri_pair pair;
  if (!pair.parse(text)) return false;
  const sip_uri_kinds& k = sip_kinds();
  for (const gr::node* c = pair.root().first_child; c; c = c->next_sibling) {
    if (c->kind == k.sip_scheme) {
      s.sips = c->end - c->start != 4;
    } else if (c->kind == k.userinfo) {
      const gr::node* u = gr::child_of_kind(*c, k.user);
      s.has_user = true;
      s.user = {u->start, u->end};
      if (const gr::node* pw = gr::child_of_kind(*c, k.password)) {
        s.has_password = true;
        s.password = {pw->start, pw->end};
      }
    } else if (c->kind == k.hostport) {
      const gr::node* h = gr::child_of_kind(*c, k.host);
      s.host = {h->start, h->end};
      if (const gr::node* p = gr::child_of_kind(*c, k.port)) {
        s.has_port = true;
        s.port = {p->start, p->end};
      }
    } else if (c->kind == k.uri_parameters) {
      s.params = {c->start, c->end};
    } else if (c->kind == k.headers) {
      s.has_headers = true;
      s.headers = {c->start, c->end};
    }
  }
  return true;
}

string_ref text_of(string_ref text, sip_uri_split::span s) { return text.sub(s.start, s.end - s.start); }

// Each "name[=value]" of a run separated by `separator`, into the index;
// with `always_value` a name without '=' has the empty value.
void store_run(hidden::attribute_index& index, string_ref run, char separator, bool always_value) {
  while (!run.empty()) {
    int32_t end = run.find(separator);
    if (end == npos) end = run.length();
    const string_ref item = run.first(end);
    const int32_t eq = item.find('=');
    const stable_string v = eq != npos ? unescaped(item.skip(eq + 1)) : stable_string();
    store_param(index, unescaped_name(eq != npos ? item.first(eq) : item), eq != npos || always_value ? &v : nullptr);
    run = end < run.length() ? run.skip(end + 1) : string_ref();
  }
}

bool parse_sip(xml::tree& uri, string_ref text) {
  sip_uri_split s;
  if (!(scanners_on() && scan_sip_uri(text, s))) {
    s = sip_uri_split();
    if (!automata_on() || !automata_split(text, s)) return false;
  }
  uri.attributes.append(name().scheme, s.sips ? name().sips : name().sip);
  if (s.has_user) {
    uri.attributes.append(name().user, unescaped(text_of(text, s.user)));
    if (s.has_password) uri.attributes.append(name().password, unescaped(text_of(text, s.password)));
  }
  uri.attributes.append(name().host, intern(text_of(text, s.host)));
  if (s.has_port) {
    if (!hidden::is_port_number(text_of(text, s.port))) return false;
    uri.attributes.append(name().port, intern_name(text_of(text, s.port)));
  }
  if (s.params.end > s.params.start) {
    hidden::attribute_index index(uri.add(name().Params).attributes);
    store_run(index, text_of(text, s.params).skip(1), ';', false);
  }
  if (s.has_headers) {
    hidden::attribute_index index(uri.add(name().Headers).attributes);
    store_run(index, text_of(text, s.headers), '&', true);
  }
  const bool has_user = s.has_user;
  // A telephone number in the user part: its parameters become UserParams.
  if (has_user) {
    const stable_string& user = uri.attributes[name().user.ref()].value;
    const string_ref u = user.ref();
    bool number_like = !u.empty();
    for (char ch : u) {
      if (ch == ';') break;
      if (!(uri_is_hex(ch) || ch == '+' || ch == '*' || ch == '#' || ch == '(' || ch == ')' || ch == '-' || ch == '.')) {
        number_like = false;
        break;
      }
    }
    if (number_like) {
      string tel_text("tel:");
      tel_text.append(u);
      xml::tree tel;
      if (parse_tel(tel, tel_text)) {
        uri.attributes.set(name().user.ref(), tel.attributes[name().user.ref()].value);
        const int32_t pi = tel.find_index(name().Params.ref());
        if (pi >= 0) {
          auto_ptr<xml::tree> p = tel.remove(pi);
          p->name = name().UserParams;
          uri.add(static_cast<auto_ptr<xml::tree>&&>(p));
        }
      }
    }
  }
  return true;
}

// ---- escaping

enum escape_rule : uint8_t { user_rule = 1, password_rule = 2, param_rule = 4, header_rule = 8, tel_param_rule = 16 };

struct escape_table {
  uint8_t safe[256] = {};
  escape_table() {
    auto mark = [&](const char* chars, uint8_t rules) {
      for (; *chars; ++chars) safe[static_cast<unsigned char>(*chars)] |= rules;
    };
    const uint8_t all = user_rule | password_rule | param_rule | header_rule | tel_param_rule;
    for (int c = 'a'; c <= 'z'; ++c) safe[c] |= all;
    for (int c = 'A'; c <= 'Z'; ++c) safe[c] |= all;
    for (int c = '0'; c <= '9'; ++c) safe[c] |= all;
    mark("-_.!~*'()", all);
    mark("$&+,/;=?", user_rule);
    mark("$&+,=", password_rule);
    mark("[]/:&+$", param_rule | tel_param_rule);
    mark("%", tel_param_rule);
    mark("[]/?:+$", header_rule);
  }
};
const escape_table& escapes() {
  static const escape_table t;
  return t;
}

void append_escaped(string& out, string_ref text, uint8_t rule, bool hash_ok) {
  const uint8_t* safe = escapes().safe;
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if ((safe[b] & rule) || (ch == '#' && hash_ok)) {
      out.append(ch);
    } else {
      out.append('%');
      out.append("0123456789ABCDEF"[b >> 4]);
      out.append("0123456789ABCDEF"[b & 15]);
    }
  }
}

bool is_quoted_value(string_ref v) { return v.length() > 1 && v[0] == '"' && v.back() == '"'; }

void append_list_value(string& out, string_ref v, uint8_t rule, bool hash_ok) {
  if (is_quoted_value(v))
    out.append(v);
  else
    append_escaped(out, v, rule, hash_ok);
}

// The display name and URI of one address into a name-address node: the
// display name as the grammar delimits it (blanks before '<' included), the
// URI text as written. False when the URI is not one the codec reads.
bool build_address_head(xml::tree& out, const string_ref* display, string_ref uri_text) {
  if (display) {
    string_ref d = *display;
    int32_t n = d.length();
    while (n > 0 && (d[n - 1] == ' ' || d[n - 1] == '\t' || d[n - 1] == '\r' || d[n - 1] == '\n' ||
                     d[n - 1] == '\v' || d[n - 1] == '\f'))
      --n;
    d = d.first(n);
    if (d.length() > 1 && d[0] == '"' && d.back() == '"') {
      string plain;
      const string_ref inner = d.sub(1, d.length() - 2);
      for (int32_t i = 0; i < inner.length(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.length()) ++i;
        plain.append(inner[i]);
      }
      out.attributes.append(name().display_name, intern(plain));
    } else {
      out.attributes.append(name().display_name, intern(d));
    }
  }
  // A bare URI runs up to the ";" of the first parameter, so it holds the
  // linear white space before that ";" (RFC 3261 SEMI): not part of the URI.
  int32_t uri_end = uri_text.length();
  while (uri_end > 0 && (uri_text[uri_end - 1] == ' ' || uri_text[uri_end - 1] == '\t')) --uri_end;
  uri_text = uri_text.first(uri_end);
  out.attributes.append(name().uri, intern(uri_text));
  xml::tree& uri = out.add(name().Uri);
  return parse_uri(uri, uri_text);
}

// One `address` node of the address automaton into a name-address node.
bool build_address(xml::tree& out, string_ref text, const gr::node& address) {
  const address_kinds& k = addr_kinds();
  const gr::node* first = address.first_child;
  const gr::node* params = first ? first->next_sibling : nullptr;
  const gr::node* uri_node = first;
  std::optional<string_ref> display;
  if (first->kind == k.name_addr) {
    if (const gr::node* dn = gr::child_of_kind(*first, k.display_name)) display = gr::text_of(text, *dn);
    uri_node = gr::child_of_kind(*first, k.bracketed_uri);
  }
  if (!build_address_head(out, display ? &*display : nullptr, gr::text_of(text, *uri_node))) return false;
  read_param_chain(out, params, {k.address_params, k.address_param, k.param_name, k.param_value}, text);
  return true;
}

// The name-address lists read directly: each address "<" URI ">", with or
// without a display name, then its parameters, whose values are tokens with
// colons or quoted strings. Bare URIs, quoted strings and IPv6 references
// inside the address, and anything unusual, are left to the automaton.
struct scanned_param {
  int32_t name_start, name_end, value_start, value_end;
  bool has_value;
};
struct scanned_address {
  bool has_display;
  int32_t display_start, display_end, uri_start, uri_end, first_param, param_count;
};
struct address_scan {
  std::vector<scanned_address> addresses;
  std::vector<scanned_param> params;
};

// From the opening quote: the index after the closing one, or -1.
int32_t skip_quoted(string_ref t, int32_t i) {
  const uint16_t* cls = classes();
  const int32_t n = t.length();
  for (++i; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    if (b == '"') return i + 1;
    if (b == '\\') {
      if (++i == n) return -1;  // a quoted pair takes any byte
    } else if (!(cls[b] & cc_quoted)) {
      return -1;
    }
  }
  return -1;
}

bool scan_address_list(string_ref t, address_scan& out) {
  const uint16_t* cls = classes();
  const int32_t n = t.length();
  out.addresses.clear();
  out.params.clear();
  auto is = [&](int32_t i, uint16_t c) { return i < n && (cls[static_cast<unsigned char>(t[i])] & c); };
  int32_t i = 0;
  for (;;) {
    scanned_address a{};
    a.display_start = i;
    if (byte_is(t, i, '"')) {
      i = skip_quoted(t, i);
      if (i < 0) return false;
      i = skip_class(t, i, cc_blank);
      a.has_display = true;
    } else if (is(i, cc_token)) {
      i = skip_class(t, i + 1, cc_token | cc_blank);
      a.has_display = true;
    }
    a.display_end = i;
    if (!byte_is(t, i, '<') || !is(i + 1, cc_alpha)) return false;
    a.uri_start = ++i;
    i = skip_class(t, i + 1, cc_scheme_tail);
    if (!byte_is(t, i, ':')) return false;
    const int32_t rest = ++i;
    for (;;) {
      i = skip_class(t, i, cc_bracketed);
      if (!(byte_is(t, i, '%') && is(i + 1, cc_hex) && is(i + 2, cc_hex))) break;
      i += 3;
    }
    if (i == rest || !byte_is(t, i, '>')) return false;
    a.uri_end = i;
    i = skip_class(t, i + 1, cc_blank);
    a.first_param = int32_t(out.params.size());
    while (byte_is(t, i, ';')) {
      scanned_param p{};
      p.name_start = i = skip_class(t, i + 1, cc_blank);
      p.name_end = i = skip_class(t, i, cc_token);
      if (p.name_end == p.name_start) return false;
      i = skip_class(t, i, cc_blank);
      if (byte_is(t, i, '=')) {
        p.has_value = true;
        p.value_start = i = skip_class(t, i + 1, cc_blank);
        i = byte_is(t, i, '"') ? skip_quoted(t, i) : skip_class(t, i, cc_token | cc_colon);
        if (i <= p.value_start) return false;
        p.value_end = i;
        i = skip_class(t, i, cc_blank);
      }
      out.params.push_back(p);
    }
    a.param_count = int32_t(out.params.size()) - a.first_param;
    out.addresses.push_back(a);
    if (i == n) return true;
    if (t[i] != ',') return false;
    i = skip_class(t, i + 1, cc_blank);
  }
}

// A scanned address into a name-address node, as build_address does for the
// automaton's tree.
bool build_scanned_address(xml::tree& out, string_ref text, const address_scan& scan, const scanned_address& a) {
  const string_ref display = text.sub(a.display_start, a.display_end - a.display_start);
  if (!build_address_head(out, a.has_display ? &display : nullptr, text.sub(a.uri_start, a.uri_end - a.uri_start)))
    return false;
  if (a.param_count == 0) return true;
  hidden::attribute_index index(out.add(name().Params).attributes);
  for (int32_t j = a.first_param; j < a.first_param + a.param_count; ++j) {
    const scanned_param& p = scan.params[size_t(j)];
    const stable_string v = p.has_value ? intern(text.sub(p.value_start, p.value_end - p.value_start)) : stable_string();
    store_param(index, intern_name(text.sub(p.name_start, p.name_end - p.name_start)), p.has_value ? &v : nullptr);
  }
  return true;
}

address_scan& scanned_addresses() {
  thread_local address_scan scan;
  return scan;
}

gr::automaton& address_automaton() {
  thread_local gr::automaton a(gr::address_table());
  return a;
}

}  // namespace

void hidden::set_reading(reading r) noexcept { reading_mode = r; }

string& unescape(string& text) {
  const int32_t n = text.length();
  if (n <= 2) return text;
  for (int32_t i = n - 3; i >= 0; --i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.length()) continue;
    const char a = text[i + 1], b = text[i + 2];
    if (!uri_is_hex(a) || !uri_is_hex(b)) continue;
    const char v = char(uri_hex(a) * 16 + uri_hex(b));
    text.replace(i, 3, 1, v);
  }
  return text;
}

bool parse_uri(xml::tree& target, string_ref text) {
  xml::tree scratch(name().Uri);
  bool ok;
  if (starts_ignoring_case(text, "sip:", 4) || starts_ignoring_case(text, "sips:", 5))
    ok = parse_sip(scratch, text);
  else if (starts_ignoring_case(text, "tel:", 4))
    ok = parse_tel(scratch, text);
  else
    return false;
  if (ok) target = static_cast<xml::tree&&>(scratch);
  return ok;
}

bool parse_name_address(xml::tree& parent, string_ref node_name, string& value) {
  address_scan& scan = scanned_addresses();
  if (scanners_on() && scan_address_list(value, scan)) {
    xml::tree built(intern(node_name));
    if (!build_scanned_address(built, value, scan, scan.addresses.front())) return false;
    hidden::child_named(parent, node_name) = static_cast<xml::tree&&>(built);
    return true;
  }
  if (!automata_on()) return false;
  gr::automaton& a = address_automaton();
  if (!a.parse(value)) {
    const int32_t lt = value.find('<');
    if (lt == npos) return false;
    value.erase(0, lt);
    if (!a.parse(value)) return false;
  }
  const address_kinds& k = addr_kinds();
  const gr::node& root = a.root();
  const gr::node* list = root.first_child;
  if (!list || list->kind == k.star) return false;
  const gr::node* address = gr::child_of_kind(*list, k.address);
  xml::tree built(intern(node_name));
  if (!build_address(built, value, *address)) return false;
  hidden::child_named(parent, node_name) = static_cast<xml::tree&&>(built);
  return true;
}

bool parse_name_address_list(xml::tree& parent, string_ref list_name, string_ref element_name, string_ref value) {
  address_scan& scan = scanned_addresses();
  if (scanners_on() && scan_address_list(value, scan)) {
    xml::tree& list_node = hidden::child_named(parent, list_name);
    const stable_string element = intern(element_name);
    for (const scanned_address& address : scan.addresses) {
      auto_ptr<xml::tree> e(new xml::tree(element));
      if (!build_scanned_address(*e, value, scan, address)) return false;
      list_node.add(static_cast<auto_ptr<xml::tree>&&>(e));
    }
    return true;
  }
  if (!automata_on()) return false;
  gr::automaton& a = address_automaton();
  if (!a.parse(value)) return false;
  const address_kinds& k = addr_kinds();
  const gr::node* list = a.root().first_child;
  if (!list || list->kind == k.star) return false;
  xml::tree& list_node = hidden::child_named(parent, list_name);
  const stable_string element = intern(element_name);
  for (; list; list = gr::child_of_kind(*list, k.address_list)) {
    const gr::node* address = gr::child_of_kind(*list, k.address);
    auto_ptr<xml::tree> e(new xml::tree(element));
    if (!build_address(*e, value, *address)) return false;
    list_node.add(static_cast<auto_ptr<xml::tree>&&>(e));
  }
  return true;
}

string& write_uri(string& out, const xml::tree& uri, const writer_options* options) {
  const bool hash_ok = options && options->unescaped_hash_in_user;
  const xml::attributes& a = uri.attributes;
  const stable_string& scheme = a[name().scheme.ref()].value;
  out.append(scheme.ref());
  out.append(':');
  const int32_t ui = a.find_index(name().user.ref());
  const bool has_user = ui < a.size();
  if (scheme == string_ref("tel")) {
    if (has_user) append_escaped(out, a.at(ui).value, user_rule, hash_ok);
  } else {
    if (has_user) append_escaped(out, a.at(ui).value, user_rule, hash_ok);
    const int32_t pi = a.find_index(name().password.ref());
    const bool has_password = pi < a.size();
    if (has_user || has_password) {
      if (const xml::tree* up = uri.find(name().UserParams.ref())) {
        for (const auto& e : up->attributes.list()) {
          out.append(';');
          append_list_value(out, e->name, user_rule, hash_ok);
          if (!e->value.empty()) {
            out.append('=');
            append_list_value(out, e->value, user_rule, hash_ok);
          }
        }
      }
      if (has_password) {
        out.append(':');
        append_escaped(out, a.at(pi).value, password_rule, false);
      }
      out.append('@');
    }
    out.append(a[name().host.ref()].value.ref());
    const stable_string& port = a[name().port.ref()].value;
    if (!port.empty()) {
      out.append(':');
      out.append(port.ref());
    }
  }
  if (const xml::tree* params = uri.find(name().Params.ref())) {
    // tel parameters are stored as written, escapes included: their '%'
    // stays, or every rewrite would escape it once more.
    const uint8_t rule = scheme == string_ref("tel") ? tel_param_rule : param_rule;
    for (const auto& e : params->attributes.list()) {
      out.append(';');
      append_list_value(out, e->name, rule, false);
      if (!e->value.empty()) {
        out.append('=');
        append_list_value(out, e->value, rule, false);
      }
    }
  }
  if (const xml::tree* headers = uri.find(name().Headers.ref())) {
    bool first = true;
    for (const auto& e : headers->attributes.list()) {
      out.append(first ? '?' : '&');
      first = false;
      append_list_value(out, e->name, header_rule, false);
      out.append('=');
      append_list_value(out, e->value, header_rule, false);
    }
  }
  return out;
}

string& write_quoted_string(string& out, string_ref text) {
  out.append('"');
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b == '\r' || b == '\n') {
      out.append(' ');
      continue;
    }
    const bool plain = b == '\t' || b == ' ' || b == '!' || (b >= 0x23 && b <= 0x5B) || (b >= 0x5D && b <= 0x7E) ||
                       (b >= 0x80 && b <= 0xFD);
    if (!plain) out.append('\\');
    out.append(ch);
  }
  out.append('"');
  return out;
}

string& write_name_address(string& out, const xml::tree& na, const writer_options* options) {
  const stable_string& display = na.attributes[name().display_name.ref()].value;
  if (!display.empty()) {
    write_quoted_string(out, display);
    out.append(' ');
  }
  out.append('<');
  write_uri(out, na[name().Uri.ref()], options);
  out.append('>');
  write_params(out, na, ";", ";", params_mode::names_only);
  return out;
}

bool hidden::is_port_number(string_ref digits) noexcept {
  if (digits.empty()) return false;
  int32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 65535) return false;
  }
  return true;
}

int32_t parameter_index(const xml::attributes& params, string_ref parameter_name) noexcept {
  const int32_t exact = params.find_index(parameter_name);
  if (exact < params.size()) return exact;
  for (int32_t i = 0; i < params.size(); ++i)
    if (str::equal_ignoring_case(params.at(i).name.ref(), parameter_name)) return i;
  return params.size();
}

string_ref parameter_value(const xml::tree& owner, string_ref parameter_name) noexcept {
  const xml::tree* params = owner.find(name().Params.ref());
  if (!params) return string_ref();
  const int32_t i = parameter_index(params->attributes, parameter_name);
  return i < params->attributes.size() ? params->attributes.at(i).value.ref() : string_ref();
}

xml::attribute* hidden::attribute_index::find(string_ref key) {
  if (index_.empty()) {
    if (attributes_.size() <= linear_limit) {
      const int32_t i = attributes_.find_index(key);
      return i < attributes_.size() ? &attributes_.at(i) : nullptr;
    }
    for (int32_t i = 0; i < attributes_.size(); ++i) index_.emplace(attributes_.at(i).name.view(), i);
  }
  const auto it = index_.find(key.view());
  return it != index_.end() ? &attributes_.at(it->second) : nullptr;
}

xml::attribute& hidden::attribute_index::append(stable_string key) {
  xml::attribute& a = attributes_.append(static_cast<stable_string&&>(key), stable_string());
  if (!index_.empty())
    index_.emplace(a.name.view(), attributes_.size() - 1);
  else if (attributes_.size() > linear_limit)
    for (int32_t i = 0; i < attributes_.size(); ++i) index_.emplace(attributes_.at(i).name.view(), i);
  return a;
}

xml::attribute& hidden::attribute_index::operator[](string_ref key) {
  if (xml::attribute* a = find(key)) return *a;
  return append(intern(key));
}

xml::attribute& hidden::attribute_index::operator[](const stable_string& key) {
  if (xml::attribute* a = find(key.ref())) return *a;
  return append(key);
}

void hidden::assign_parameter(attribute_index& index, string_ref text, char separator) {
  const int32_t at = text.find(separator);
  string_ref pname = at == npos ? text : text.first(at);
  string_ref value = at == npos ? string_ref() : text.skip(at + 1);
  pname = pname.trim();
  value = value.trim();
  if (value.length() > 1 && (value[0] == '"' || value[0] == '\'')) value = value.sub(1, value.length() - 2);
  index[pname].value = intern(value);
}

void assign_parameter(xml::attributes& attributes, string_ref text, char separator) {
  hidden::attribute_index index(attributes);
  hidden::assign_parameter(index, text, separator);
}

}  // namespace kivo::network::sip::layer::message
