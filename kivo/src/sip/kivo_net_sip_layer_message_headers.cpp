// The header codecs of the SIP codec: one parser per header of the header
// table, turning a header value into its node under `Headers`, and one
// writer per node name, turning the node back into header lines.
#include <cstring>
#include <iterator>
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

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_list_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }
bool is_param_separator(char c) { return c == ';' || c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

string_ref trim_right_blanks(string_ref t) {
  int32_t n = t.length();
  while (n > 0 && is_blank(t[n - 1])) --n;
  return t.first(n);
}

// Index of the first unquoted c, or the text's length.
int32_t find_unquoted(string_ref t, char c) {
  bool quoted = false;
  for (int32_t i = 0; i < t.length(); ++i) {
    const char ch = t[i];
    if (ch == '"') {
      if (!quoted)
        quoted = true;
      else if (!(i > 0 && t[i - 1] == '\\'))
        quoted = false;
      continue;
    }
    if (ch == c && !quoted) return i;
  }
  return t.length();
}

xml::tree& node_of(xml::tree& headers, string_ref node_name) { return hidden::child_named(headers, node_name); }

// Parameters separated by c, each through assign_parameter.
void read_params(xml::tree& params, string_ref text, char c) {
  auto skip = c == ',' ? is_list_separator : is_param_separator;
  int32_t i = 0;
  const int32_t n = text.length();
  hidden::attribute_index index(params.attributes);
  while (i < n) {
    while (i < n && skip(text[i])) ++i;
    if (i >= n) break;
    const string_ref rest = text.skip(i);
    const int32_t len = find_unquoted(rest, c);
    hidden::assign_parameter(index, rest.first(len), '=');
    i += len;
  }
}

// The table's form of a header name (the full name of a compact form), or
// the name itself when the table does not know it.
string_ref table_form(string_ref received) {
  for (int32_t i = 0; header_table[i].name; ++i) {
    const string_ref n(header_table[i].name);
    if (str::equal_ignoring_case(n, received)) return n.length() == 1 ? string_ref(header_table[i - 1].name) : n;
  }
  return received;
}

template <const char* Name>
bool parse_text_as(xml::tree& headers, string_ref, string& value) {
  node_of(headers, Name).data = intern(value);
  return true;
}

template <const char* Name>
bool parse_number(xml::tree& headers, string_ref, string& value) {
  node_of(headers, Name).data = intern(strip_leading_zeros(value.ref()));
  return true;
}

enum class token_case { as_written, upper, lower };

template <const char* Name, token_case Case>
bool parse_token_list(xml::tree& headers, string_ref, string& value) {
  string list_name(Name);
  list_name.append("-List");
  xml::tree& list = node_of(headers, list_name);
  const string_ref t = value;
  int32_t i = 0;
  const int32_t n = t.length();
  string element;
  while (i < n) {
    int32_t j = i;
    while (j < n && t[j] != ',') ++j;
    element.assign(t.sub(i, j - i));
    if (Case == token_case::upper)
      for (char& ch : element) ch = upper(ch);
    else if (Case == token_case::lower)
      for (char& ch : element) ch = lower(ch);
    list.add(intern(element));
    i = j;
    while (i < n && is_list_separator(t[i])) ++i;
  }
  return true;
}

template <const char* Name>
bool parse_credentials(xml::tree& headers, string_ref, string& value) {
  string list_name(Name);
  list_name.append("-List");
  xml::tree& e = node_of(headers, list_name).add(string_ref(Name));
  const string_ref t = value;
  int32_t i = 0;
  while (i < t.length() && !is_blank(t[i])) ++i;
  e.attributes.append(name().method, intern(t.first(i)));
  while (i < t.length() && is_blank(t[i])) ++i;
  read_params(e.add(name().Params), t.skip(i), ',');
  return true;
}

bool parse_authentication_info(xml::tree& headers, string_ref, string& value) {
  xml::tree& node = node_of(headers, "Authentication-Info");
  const string_ref t = value;
  int32_t blank = 0;
  while (blank < t.length() && !is_blank(t[blank])) ++blank;
  const int32_t eq = t.find('=');
  int32_t i = 0;
  if (blank < t.length() && (eq == npos || blank < eq)) {
    node.attributes.set(name().method.ref(), t.first(blank));
    i = blank;
    while (i < t.length() && is_blank(t[i])) ++i;
  }
  read_params(node[name().Params.ref()], t.skip(i), ',');
  return true;
}

enum class main_value { to_semicolon, to_semicolon_lower, to_separator, retry_after };

template <const char* Name, const char* Attribute, main_value Rule, bool Replace>
bool parse_value_with_params(xml::tree& headers, string_ref, string& value) {
  const string_ref t = value;
  int32_t end = 0;
  string main;
  int32_t rest = 0;
  switch (Rule) {
    case main_value::to_semicolon:
    case main_value::to_semicolon_lower:
      end = t.find(';');
      if (end == npos) end = t.length();
      main.assign(trim_right_blanks(t.first(end)));
      if (Rule == main_value::to_semicolon_lower)
        for (char& ch : main) ch = lower(ch);
      rest = end;
      break;
    case main_value::to_separator:
      while (end < t.length() && !is_param_separator(t[end])) ++end;
      main.assign(t.first(end));
      rest = end;
      break;
    case main_value::retry_after:
      while (end < t.length() && !(is_param_separator(t[end]) || t[end] == '(')) ++end;
      main.assign(strip_leading_zeros(t.first(end)));
      rest = end;
      while (rest < t.length() && (is_param_separator(t[rest]) || t[rest] == ')')) ++rest;
      break;
  }
  if (Replace) {
    xml::tree built{intern(string_ref(Name))};
    built.attributes.append(intern(string_ref(Attribute)), intern(main));
    read_params(built.add(name().Params), t.skip(rest), ';');
    node_of(headers, Name) = static_cast<xml::tree&&>(built);
  } else {
    xml::tree& node = node_of(headers, Name);
    node.attributes.set(string_ref(Attribute), main);
    read_params(node[name().Params.ref()], t.skip(rest), ';');
  }
  return true;
}

bool parse_cseq(xml::tree& headers, string_ref, string& value) {
  const string_ref t = value;
  int32_t b = 0;
  while (b < t.length() && !is_blank(t[b])) ++b;
  if (b >= t.length()) return false;
  xml::tree& node = node_of(headers, "CSeq");
  node.data = intern(strip_leading_zeros(t.first(b)));
  node.attributes.set(name().method.ref(), t.skip(b + 1).trim());
  return true;
}

bool parse_rack(xml::tree& headers, string_ref, string& value) {
  const string_ref t = value;
  int32_t i = 0;
  const int32_t n = t.length();
  auto field = [&]() {
    const int32_t s = i;
    while (i < n && !is_blank(t[i])) ++i;
    const string_ref f = t.sub(s, i - s);
    while (i < n && is_blank(t[i])) ++i;
    return f;
  };
  const string_ref rseq = field();
  const string_ref cseq = field();
  const string_ref method = t.skip(i);
  if (rseq.empty() || cseq.empty() || method.empty()) return false;
  xml::tree& node = node_of(headers, "RAck");
  node.attributes.set("rseq", strip_leading_zeros(rseq));
  node.attributes.set("cseq", strip_leading_zeros(cseq));
  node.attributes.set(name().method.ref(), method);
  return true;
}

bool parse_reason(xml::tree& headers, string_ref, string& value) {
  xml::tree& list = node_of(headers, "Reason-List");
  const string_ref t = value;
  int32_t i = 0;
  const int32_t n = t.length();
  while (i < n) {
    const string_ref element = t.skip(i).first(find_unquoted(t.skip(i), ','));
    xml::tree& e = list.add(string_ref("Reason"));
    int32_t p = 0;
    while (p < element.length() && !is_param_separator(element[p])) ++p;
    e.attributes.append(name().protocol, intern(element.first(p)));
    while (p < element.length() && is_param_separator(element[p])) ++p;
    read_params(e.add(name().Params), element.skip(p), ';');
    i += element.length();
    while (i < n && is_list_separator(t[i])) ++i;
  }
  return true;
}

bool parse_call_info(xml::tree& headers, string_ref, string& value) {
  xml::tree& list = node_of(headers, "Call-Info-List");
  string_ref t = value;
  for (;;) {
    const int32_t lt = t.find('<');
    if (lt == npos) break;
    const string_ref from = t.skip(lt + 1);
    const int32_t gt = find_unquoted(from, '>');
    if (gt >= from.length()) break;
    const string_ref after = from.skip(gt + 1);
    const int32_t comma = find_unquoted(after, ',');
    xml::tree& e = list.add(string_ref("Call-Info"));
    e.attributes.append(name().uri, intern(from.first(gt).trim()));
    read_params(e.add(name().Params), after.first(comma), ';');
    t = after.skip(comma);
  }
  return true;
}

template <const char* Name>
bool parse_address(xml::tree& headers, string_ref, string& value) {
  return parse_name_address(headers, Name, value);
}

template <const char* Name>
bool parse_address_list(xml::tree& headers, string_ref, string& value) {
  string list_name(Name);
  list_name.append("-List");
  return parse_name_address_list(headers, list_name, Name, value);
}

struct via_kinds {
  uint32_t via_list, via_parm, sent_protocol, sent_by, via_params, via_param, via_port;
};
const via_kinds& vkinds() {
  static const via_kinds k = [] {
    const gr::table& t = gr::via_table();
    return via_kinds{gr::kind_of(t, "via-list"), gr::kind_of(t, "via-parm"),   gr::kind_of(t, "sent-protocol"),
                     gr::kind_of(t, "sent-by"),  gr::kind_of(t, "via-params"), gr::kind_of(t, "via-param"),
                     gr::kind_of(t, "via-port")};
  }();
  return k;
}

bool parse_via(xml::tree& headers, string_ref, string& value) {
  thread_local gr::automaton a(gr::via_table());
  const string_ref text = value;
  if (!a.parse(text)) return false;
  const via_kinds& k = vkinds();
  // A port beyond 65535 makes the whole value ill-formed.
  for (const gr::node* chain = &a.root(); chain; chain = gr::child_of_kind(*chain, k.via_list)) {
    const gr::node* parm = gr::child_of_kind(*chain, k.via_parm);
    if (!parm) break;
    for (const gr::node* c = gr::child_of_kind(*parm, k.sent_by)->first_child; c; c = c->next_sibling)
      if (c->kind == k.via_port && !hidden::is_port_number(gr::text_of(text, *c))) return false;
  }
  xml::tree& list = node_of(headers, "Via-List");
  for (const gr::node* chain = &a.root(); chain; chain = gr::child_of_kind(*chain, k.via_list)) {
    const gr::node* parm = gr::child_of_kind(*chain, k.via_parm);
    if (!parm) break;
    xml::tree& via = list.add(name().Via);
    const gr::node* sp = gr::child_of_kind(*parm, k.sent_protocol);
    via.attributes.append(name().protocol, intern(gr::text_of(text, *gr::nth_child(*sp, 0))));
    via.attributes.append(name().version, intern(gr::text_of(text, *gr::nth_child(*sp, 3))));
    via.attributes.append(name().transport, intern(gr::text_of(text, *gr::nth_child(*sp, 6))));
    const gr::node* sb = gr::child_of_kind(*parm, k.sent_by);
    via.attributes.append(name().host, intern(gr::text_of(text, *gr::nth_child(*sb, 0))));
    if (const gr::node* port = gr::nth_child(*sb, 3)) via.attributes.append(name().port, intern(gr::text_of(text, *port)));
    xml::tree* params = nullptr;
    std::optional<hidden::attribute_index> index;
    for (const gr::node* pc = gr::child_of_kind(*parm, k.via_params); pc; pc = gr::child_of_kind(*pc, k.via_params)) {
      const gr::node* p = gr::child_of_kind(*pc, k.via_param);
      if (!p) break;
      if (!params) {
        params = &via.add(name().Params);
        index.emplace(params->attributes);
      }
      const string_ref pname = gr::text_of(text, *gr::nth_child(*p, 0));
      const gr::node* pv = gr::nth_child(*p, 3);
      xml::attribute& at = (*index)[pname];
      if (pv && pv->end > pv->start) at.value = intern(gr::text_of(text, *pv));
    }
  }
  return true;
}

// ---- writers

const stable_string& attr(const xml::tree& n, const stable_string& a) { return n.attributes[a.ref()].value; }
string_ref attr(const xml::tree& n, const char* a) { return n.attributes[string_ref(a)].value.ref(); }

void write_default(string& out, const xml::tree& node, const writer_options*) {
  out.append(node.name.ref());
  out.append(": ");
  append_single_line(out, node.data);
}

template <const char* Name>
void write_tokens(string& out, const xml::tree& node, const writer_options*) {
  write_token_list(out, Name, node);
}

template <const char* Name>
void write_credentials_node(string& out, const xml::tree& node, const writer_options*) {
  write_credentials(out, Name, node);
}

template <const char* Name>
void write_credentials_list(string& out, const xml::tree& node, const writer_options*) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append("\r\n");
    write_credentials(out, Name, node.child(i));
  }
}

template <const char* Name>
void write_address(string& out, const xml::tree& node, const writer_options* o) {
  out.append(Name);
  out.append(": ");
  write_name_address(out, node, o);
}

template <const char* Name>
void write_address_lines(string& out, const xml::tree& node, const writer_options* o) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append("\r\n");
    out.append(Name);
    out.append(": ");
    write_name_address(out, node.child(i), o);
  }
}

void write_endpoints(string& out, const xml::tree& node, const writer_options* o) {
  if (node.children.empty()) return;
  out.append("EndPoints: ");
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append(", ");
    write_name_address(out, node.child(i), o);
  }
}

template <const char* Name, const char* Attribute, params_mode Mode>
void write_value_with_params(string& out, const xml::tree& node, const writer_options*) {
  out.append(Name);
  out.append(": ");
  append_single_line(out, attr(node, Attribute));
  write_params(out, node, ";", ";", Mode);
}

void write_call_info(string& out, const xml::tree& node, const writer_options*) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append("\r\n");
    out.append("Call-Info: <");
    append_single_line(out, attr(node.child(i), name().uri));
    out.append('>');
    write_params(out, node.child(i), ";", ";", params_mode::names_only);
  }
}

void write_reason(string& out, const xml::tree& node, const writer_options*) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append("\r\n");
    out.append("Reason: ");
    append_single_line(out, attr(node.child(i), name().protocol));
    write_params(out, node.child(i), ";", ";", params_mode::names_only);
  }
}

void write_cseq(string& out, const xml::tree& node, const writer_options*) {
  out.append("CSeq: ");
  append_single_line(out, node.data);
  out.append(' ');
  append_single_line(out, attr(node, name().method));
}

void write_rack(string& out, const xml::tree& node, const writer_options*) {
  out.append("RAck: ");
  append_single_line(out, attr(node, "rseq"));
  out.append(' ');
  append_single_line(out, attr(node, "cseq"));
  out.append(' ');
  append_single_line(out, attr(node, name().method));
}

void write_rseq(string& out, const xml::tree& node, const writer_options*) {
  out.append("RSeq: ");
  append_single_line(out, node.data);
}

void write_warning(string& out, const xml::tree& node, const writer_options*) {
  out.append("Warning: ");
  append_single_line(out, node.data);
}

void write_warning_list(string& out, const xml::tree& node, const writer_options*) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    const xml::tree& w = node.child(i);
    if (i) out.append("\r\n");
    out.append("Warning: ");
    append_single_line(out, attr(w, name().code));
    out.append(' ');
    const int32_t h = w.attributes.find_index(name().host.ref());
    if (h < w.attributes.size())
      append_single_line(out, w.attributes.at(h).value);
    else
      out.append("oops");
    out.append(' ');
    write_quoted_string(out, attr(w, name().phrase));
  }
}

void write_via_text(string& out, const xml::tree& via) {
  append_single_line(out, attr(via, name().protocol));
  out.append('/');
  append_single_line(out, attr(via, name().version));
  out.append('/');
  append_single_line(out, attr(via, name().transport));
  out.append(' ');
  append_single_line(out, attr(via, name().host));
  const stable_string& port = attr(via, name().port);
  if (!port.empty()) {
    out.append(':');
    append_single_line(out, port);
  }
  write_params(out, via, ";", ";", params_mode::names_only);
}

void write_via_list(string& out, const xml::tree& node, const writer_options*) {
  for (int32_t i = 0; i < node.child_count(); ++i) {
    if (i) out.append("\r\n");
    out.append("Via: ");
    write_via_text(out, node.child(i));
  }
}

void write_roster_manager(string& out, const xml::tree& node, const writer_options* o) {
  const xml::tree& uri = node[name().Uri.ref()];
  xml::tree reduced(name().Uri);
  reduced.attributes.append(name().scheme, attr(uri, name().scheme));
  reduced.attributes.append(name().user, attr(uri, name().user));
  reduced.attributes.append(name().host, attr(uri, name().host));
  out.append("Roster-Manager: ");
  // scheme ':' user '@' host: the URI writer without port, parameters or headers.
  write_uri(out, reduced, o);
}

// Header names, as constants with linkage for the templates above.
constexpr char kAccept[] = "Accept", kAcceptEncoding[] = "Accept-Encoding", kAcceptLanguage[] = "Accept-Language",
               kAlertInfo[] = "Alert-Info", kAllow[] = "Allow", kAllowEvents[] = "Allow-Events",
               kAuthorization[] = "Authorization", kCallId[] = "Call-ID", kContact[] = "Contact",
               kContentDisposition[] = "Content-Disposition", kContentEncoding[] = "Content-Encoding",
               kContentLanguage[] = "Content-Language", kContentLength[] = "Content-Length",
               kContentType[] = "Content-Type", kDate[] = "Date", kEndPoint[] = "EndPoint", kErrorInfo[] = "Error-Info",
               kEvent[] = "Event", kExpires[] = "Expires", kFrom[] = "From", kInReplyTo[] = "In-Reply-To",
               kMaxForwards[] = "Max-Forwards", kMinExpires[] = "Min-Expires", kMimeVersion[] = "MIME-Version",
               kMsTextFormat[] = "Ms-Text-Format", kOrganization[] = "Organization",
               kPAssertedIdentity[] = "P-Asserted-Identity", kPPreferredIdentity[] = "P-Preferred-Identity",
               kPriority[] = "Priority", kProxyAuthenticate[] = "Proxy-Authenticate",
               kProxyAuthorization[] = "Proxy-Authorization", kProxyRequire[] = "Proxy-Require",
               kRecordRoute[] = "Record-Route", kReferTo[] = "Refer-To", kReferredBy[] = "Referred-By",
               kRemotePartyId[] = "Remote-Party-ID", kReplaces[] = "Replaces", kReplyTo[] = "Reply-To",
               kRequire[] = "Require", kRetryAfter[] = "Retry-After", kRosterManager[] = "Roster-Manager",
               kRoute[] = "Route", kRSeq[] = "RSeq", kServer[] = "Server", kSipETag[] = "SIP-ETag",
               kSubject[] = "Subject", kSubscriptionState[] = "Subscription-State", kSupported[] = "Supported",
               kTimestamp[] = "Timestamp", kTo[] = "To", kUnsupported[] = "Unsupported", kUserAgent[] = "User-Agent",
               kWarning[] = "Warning", kWwwAuthenticate[] = "WWW-Authenticate",
               kAuthenticationInfo[] = "Authentication-Info";
constexpr char aType[] = "type", aPackage[] = "package", aState[] = "state", aSeconds[] = "seconds",
               aCallId[] = "call-id";

bool parse_endpoints(xml::tree& headers, string_ref, string& value) {
  return parse_name_address_list(headers, "EndPoint-List", "EndPoint", value);
}

struct writer_entry {
  const char* name;
  header_writer write;
};

const writer_entry writer_table[] = {
    {"Allow-List", write_tokens<kAllow>},
    {"Allow-Events-List", write_tokens<kAllowEvents>},
    {"Authentication-Info", write_credentials_node<kAuthenticationInfo>},
    {"Authorization-List", write_credentials_list<kAuthorization>},
    {"Call-Info-List", write_call_info},
    {"Contact-List", write_address_lines<kContact>},
    {"Content-Type", write_value_with_params<kContentType, aType, params_mode::always_value>},
    {"CSeq", write_cseq},
    {"EndPoint-List", write_endpoints},
    {"Event", write_value_with_params<kEvent, aPackage, params_mode::names_only>},
    {"From", write_address<kFrom>},
    {"Ms-Text-Format", write_value_with_params<kMsTextFormat, aType, params_mode::always_value>},
    {"P-Asserted-Identity", write_address<kPAssertedIdentity>},
    {"P-Preferred-Identity", write_address<kPPreferredIdentity>},
    {"Proxy-Authenticate", write_credentials_node<kProxyAuthenticate>},
    {"Proxy-Authenticate-List", write_credentials_list<kProxyAuthenticate>},
    {"Proxy-Authorization-List", write_credentials_list<kProxyAuthorization>},
    {"RAck", write_rack},
    {"Reason-List", write_reason},
    {"Record-Route-List", write_address_lines<kRecordRoute>},
    {"Refer-To", write_address<kReferTo>},
    {"Referred-By", write_address<kReferredBy>},
    {"Remote-Party-ID", write_address<kRemotePartyId>},
    {"Reply-To", write_address<kReplyTo>},
    {"Require-List", write_tokens<kRequire>},
    {"Retry-After", write_value_with_params<kRetryAfter, aSeconds, params_mode::names_only>},
    {"Roster-Manager", write_roster_manager},
    {"Route-List", write_address_lines<kRoute>},
    {"RSeq", write_rseq},
    {"Subscription-State", write_value_with_params<kSubscriptionState, aState, params_mode::names_only>},
    {"Supported-List", write_tokens<kSupported>},
    {"Unsupported-List", write_tokens<kUnsupported>},
    {"To", write_address<kTo>},
    {"Via-List", write_via_list},
    {"Warning", write_warning},
    {"Warning-List", write_warning_list},
    {"WWW-Authenticate", write_credentials_node<kWwwAuthenticate>},
    {"WWW-Authenticate-List", write_credentials_list<kWwwAuthenticate>},
};

}  // namespace

void hidden::append_single_line(string& out, string_ref text) {
  const char* p = text.data();
  const char* e = p + text.length();
  while (p < e) {
    const char* q = p;
    while (q < e && *q != '\r' && *q != '\n') ++q;
    out.append(string_ref(p, int32_t(q - p)));
    if (q < e) {
      out.append(' ');
      ++q;
    }
    p = q;
  }
}


const header_table_entry header_table[75] = {
    {kAccept, parse_text_as<kAccept>},
    {kAcceptEncoding, parse_text_as<kAcceptEncoding>},
    {kAcceptLanguage, parse_text_as<kAcceptLanguage>},
    {kAlertInfo, parse_text_as<kAlertInfo>},
    {kAllow, parse_token_list<kAllow, token_case::upper>},
    {kAllowEvents, parse_token_list<kAllowEvents, token_case::lower>},
    {"u", parse_token_list<kAllowEvents, token_case::lower>},
    {kAuthenticationInfo, parse_authentication_info},
    {kAuthorization, parse_credentials<kAuthorization>},
    {kCallId, parse_text_as<kCallId>},
    {"i", parse_text_as<kCallId>},
    {"Call-Info", parse_call_info},
    {kContact, parse_address_list<kContact>},
    {"m", parse_address_list<kContact>},
    {kContentDisposition, parse_text_as<kContentDisposition>},
    {kContentEncoding, parse_text_as<kContentEncoding>},
    {"e", parse_text_as<kContentEncoding>},
    {kContentLanguage, parse_text_as<kContentLanguage>},
    {kContentLength, parse_number<kContentLength>},
    {"l", parse_number<kContentLength>},
    {kContentType, parse_value_with_params<kContentType, aType, main_value::to_semicolon_lower, false>},
    {"c", parse_value_with_params<kContentType, aType, main_value::to_semicolon_lower, false>},
    {"CSeq", parse_cseq},
    {kDate, parse_text_as<kDate>},
    {"EndPoints", parse_endpoints},
    {kErrorInfo, parse_text_as<kErrorInfo>},
    {kEvent, parse_value_with_params<kEvent, aPackage, main_value::to_semicolon, true>},
    {"o", parse_value_with_params<kEvent, aPackage, main_value::to_semicolon, true>},
    {kExpires, parse_number<kExpires>},
    {kFrom, parse_address<kFrom>},
    {"f", parse_address<kFrom>},
    {kInReplyTo, parse_text_as<kInReplyTo>},
    {kMaxForwards, parse_number<kMaxForwards>},
    {kMinExpires, parse_number<kMinExpires>},
    {kMimeVersion, parse_text_as<kMimeVersion>},
    {kMsTextFormat, parse_value_with_params<kMsTextFormat, aType, main_value::to_semicolon, false>},
    {kOrganization, parse_text_as<kOrganization>},
    {kPAssertedIdentity, parse_address<kPAssertedIdentity>},
    {kPPreferredIdentity, parse_address<kPPreferredIdentity>},
    {kPriority, parse_text_as<kPriority>},
    {kProxyAuthenticate, parse_credentials<kProxyAuthenticate>},
    {kProxyAuthorization, parse_credentials<kProxyAuthorization>},
    {kProxyRequire, parse_text_as<kProxyRequire>},
    {"RAck", parse_rack},
    {"Reason", parse_reason},
    {kRecordRoute, parse_address_list<kRecordRoute>},
    {kReferTo, parse_address<kReferTo>},
    {"r", parse_address<kReferTo>},
    {kReferredBy, parse_address<kReferredBy>},
    {"b", parse_address<kReferredBy>},
    {kRemotePartyId, parse_address<kRemotePartyId>},
    {kReplaces, parse_value_with_params<kReplaces, aCallId, main_value::to_separator, false>},
    {kReplyTo, parse_address<kReplyTo>},
    {kRequire, parse_token_list<kRequire, token_case::as_written>},
    {kRetryAfter, parse_value_with_params<kRetryAfter, aSeconds, main_value::retry_after, false>},
    {kRosterManager, parse_address<kRosterManager>},
    {kRoute, parse_address_list<kRoute>},
    {kRSeq, parse_number<kRSeq>},
    {kServer, parse_text_as<kServer>},
    {kSipETag, parse_text_as<kSipETag>},
    {kSubject, parse_text_as<kSubject>},
    {"s", parse_text_as<kSubject>},
    {kSubscriptionState, parse_value_with_params<kSubscriptionState, aState, main_value::to_semicolon, true>},
    {kSupported, parse_token_list<kSupported, token_case::as_written>},
    {"k", parse_token_list<kSupported, token_case::as_written>},
    {kTimestamp, parse_text_as<kTimestamp>},
    {kTo, parse_address<kTo>},
    {"t", parse_address<kTo>},
    {kUnsupported, parse_token_list<kUnsupported, token_case::as_written>},
    {kUserAgent, parse_text_as<kUserAgent>},
    {"Via", parse_via},
    {"v", parse_via},
    {kWarning, parse_text_as<kWarning>},
    {kWwwAuthenticate, parse_credentials<kWwwAuthenticate>},
    {nullptr, parse_text_header},
};

namespace {

// The header table's entries by the lower-case first letter of their names,
// each entry with its name's length, in table order.
struct header_lookup {
  struct entry {
    int32_t length;
    int32_t index;
  };
  std::vector<entry> by_letter[26];
  header_lookup() {
    for (int32_t i = 0; header_table[i].name; ++i) {
      const char c = lower(header_table[i].name[0]);
      if (c >= 'a' && c <= 'z') by_letter[c - 'a'].push_back(entry{int32_t(std::strlen(header_table[i].name)), i});
    }
  }
};

}  // namespace

header_parser find_header_parser(string_ref header_name) noexcept {
  static const header_lookup lookup;
  const string_ref n = header_name.trim();
  const char c = n.empty() ? '\0' : lower(n[0]);
  if (c >= 'a' && c <= 'z') {
    for (const header_lookup::entry& e : lookup.by_letter[c - 'a'])
      if (e.length == n.length() && str::equal_ignoring_case(string_ref(header_table[e.index].name), n))
        return header_table[e.index].parse;
  }
  return header_table[std::size(header_table) - 1].parse;  // the end entry: the text parser
}

bool parse_text_header(xml::tree& headers, string_ref header_name, string& value) {
  node_of(headers, table_form(header_name)).data = intern(value);
  return true;
}

header_writer find_header_writer(string_ref node_name) noexcept {
  for (const writer_entry& w : writer_table)
    if (string_ref(w.name) == node_name) return w.write;
  return write_default;
}

void write_params(string& out, const xml::tree& node, string_ref first_separator, string_ref next_separator,
                  params_mode mode) {
  const xml::tree* params = node.find(name().Params.ref());
  if (!params) return;
  bool first = true;
  for (const auto& a : params->attributes.list()) {
    out.append(first ? first_separator : next_separator);
    first = false;
    append_single_line(out, a->name);
    if (mode == params_mode::always_value || !a->value.empty()) {
      out.append('=');
      append_single_line(out, a->value);
    }
  }
}

void write_token_list(string& out, string_ref header_name, const xml::tree& list) {
  out.append(header_name);
  out.append(": ");
  for (int32_t i = 0; i < list.child_count(); ++i) {
    if (i) out.append(", ");
    append_single_line(out, list.child(i).name);
  }
}

void write_credentials(string& out, string_ref header_name, const xml::tree& node) {
  out.append(header_name);
  out.append(':');
  const int32_t m = node.attributes.find_index(name().method.ref());
  if (m < node.attributes.size()) {
    out.append(' ');
    append_single_line(out, node.attributes.at(m).value);
  }
  write_params(out, node, " ", ",", params_mode::always_value);
}

string_ref strip_leading_zeros(string_ref text) noexcept {
  int32_t i = 0;
  while (i + 1 < text.length() && text[i] == '0') ++i;
  return text.skip(i);
}

void strip_leading_zeros(string& text) {
  const int32_t n = text.length() - strip_leading_zeros(text.ref()).length();
  if (n) text.erase(0, n);
}

}  // namespace kivo::network::sip::layer::message
