#include "MsrpMessage.h"

#include <string_view>

#include "kivo_convert.h"
#include "kivo_net_http_auth.h"
#include "kivo_random_fortuna.h"
#include "kivo_str.h"
#include "kivo_uri.h"

namespace Msrp {

namespace Error {

kivo::string_ref Domain::name() const { return "MSRP"; }

void Domain::describe(int32_t code, kivo::string& out) const {
  switch (code) {
    case General: out.append("General"); break;
    case ProtocolViolation: out.append("Protocol Violation"); break;
    default: out.append("!!!"); break;
  }
}

const Domain& Domain::instance() noexcept {
  static const Domain d;
  return d;
}

}  // namespace Error

namespace Core {

namespace {

using sv = std::string_view;

sv view(string_ref r) { return sv(r.data(), size_t(r.count())); }
string_ref ref(sv v) { return string_ref(v.data(), int32_t(v.size())); }

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

sv trim(sv v) {
  while (!v.empty() && isWhite(v.front())) v.remove_prefix(1);
  while (!v.empty() && isWhite(v.back())) v.remove_suffix(1);
  return v;
}

bool iequal(sv a, sv b) { return kivo::str::equal_ignoring_case(ref(a), ref(b)); }

bool allDigits(sv v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allUpper(sv v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// A whole decimal number from 0 to the largest signed 64-bit value.
bool parseDecimal(sv v, int64_t& out) {
  if (!allDigits(v)) return false;
  uint64_t n = 0;
  for (char c : v) {
    const uint64_t d = uint64_t(c - '0');
    if (n > (uint64_t(INT64_MAX) - d) / 10) return false;
    n = n * 10 + d;
  }
  out = int64_t(n);
  return true;
}

void appendDecimal(string& out, int64_t v) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) out.append('-');
  while (n) out.append(buf[--n]);
}

// A header name or value as one line: CR and LF become spaces.
void appendLineText(string& out, string_ref text) {
  for (char c : text) out.append(c == '\r' || c == '\n' ? ' ' : c);
}

void appendHeader(string& out, string_ref name, string_ref value) {
  appendLineText(out, name);
  out.append(": ");
  appendLineText(out, value);
  out.append("\r\n");
}

// The position of the next unquoted ';' at or after `from` (a backslash
// escapes a quote inside quotes), or npos.
size_t nextSemicolon(sv text, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ';') {
      return i;
    }
  }
  return sv::npos;
}

bool dottedQuad(sv v) {
  int dots = 0;
  for (char c : v) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

const char IdAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

string newId(int32_t length) {
  char drawn[64];
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(drawn, length),
                                            kivo::array_const_ref<char>(IdAlphabet, int32_t(sizeof IdAlphabet) - 1));
  return string(string_ref(drawn, length));
}

char continuationFlag(Continuation c) {
  switch (c) {
    case More: return '+';
    case Complete: return '$';
    case Aborted: return '#';
  }
  return 0;
}

}  // namespace

// ---- values

bool ByteRange::parse(string_ref text) {
  const sv t = view(text);
  const size_t dash = t.find('-');
  if (dash == sv::npos) return false;
  const sv rest = t.substr(dash + 1);
  const size_t slash = rest.find('/');
  if (slash == sv::npos) return false;
  const sv s = trim(t.substr(0, dash)), e = trim(rest.substr(0, slash)), n = trim(rest.substr(slash + 1));
  ByteRange r;
  if (!parseDecimal(s, r.start)) return false;
  if (e == "*") r.end = -1;
  else if (!parseDecimal(e, r.end)) return false;
  if (n == "*") r.total = -1;
  else if (!parseDecimal(n, r.total)) return false;
  if (r.start < 1) return false;
  if (r.end != -1 && r.end < r.start - 1) return false;
  if (r.end != -1 && r.total != -1 && r.end > r.total) return false;
  *this = r;
  return true;
}

void ByteRange::format(string& out) const {
  if (start <= 0) return;
  appendDecimal(out, start);
  out.append('-');
  if (end < 0) out.append('*');
  else appendDecimal(out, end);
  out.append('/');
  if (total < 0) out.append('*');
  else appendDecimal(out, total);
}

bool Uri::parse(string_ref text) {
  const sv t = view(text);
  const size_t semi = nextSemicolon(t, 0);
  const sv generic = t.substr(0, semi);
  const kivo::uri::url_view parts = kivo::uri::parse(ref(generic));
  Uri u;
  if (!iequal(view(parts.scheme), "msrp") && !iequal(view(parts.scheme), "msrps")) return false;
  u.scheme = parts.scheme;
  // The generic splitter never fails: the authority is checked here.
  if (!parts.query.empty() || !parts.fragment.empty()) return false;
  if (generic.find("://") == sv::npos) return false;
  u.userinfo = parts.user;
  if (!parts.password.empty()) {
    u.userinfo.append(':');
    u.userinfo.append(parts.password);
  }
  sv host = view(parts.host);
  if (host.empty()) return false;
  bool literal = false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    if (!kivo::network::address::parse_ip(ref(host.substr(1, host.size() - 2)), u.authority.ipv6)) return false;
    literal = true;
  } else if (dottedQuad(host)) {
    if (!kivo::network::address::parse_ipv4(ref(host), u.authority.ipv4)) return false;
    literal = true;
  } else {
    for (char c : host)
      if (c == '[' || c == ']' || c == ':' || isWhite(c)) return false;
    u.authority.host = ref(host);
  }
  const sv port = view(parts.port);
  if (!port.empty()) {
    int64_t p = 0;
    if (!parseDecimal(port, p) || p > 65535) return false;
    u.authority.port = uint16_t(p);
  } else {
    // "host:" with an empty port is not a port.
    const size_t from = generic.find("://") + 3;
    const size_t slash = generic.find('/', from);
    const sv authority = generic.substr(from, slash == sv::npos ? sv::npos : slash - from);
    if (!authority.empty() && authority.back() == ':') return false;
  }
  if (literal && u.authority.port == 0) return false;
  // An unspecified address (0.0.0.0, [::]) names no peer, and the authority
  // keeps no trace of it to write back.
  if (literal && u.authority.ipv4 == 0 && u.authority.ipv6.is_unspecified()) return false;
  const sv path = view(parts.path);
  if (!path.empty()) {
    if (path.front() != '/') return false;
    u.sessionId = ref(path.substr(1));
  }
  if (semi == sv::npos || semi + 1 >= t.size()) return false;
  size_t next = nextSemicolon(t, semi + 1);
  const sv transport = t.substr(semi + 1, next == sv::npos ? sv::npos : next - semi - 1);
  if (transport.empty()) return false;
  u.transport = ref(transport);
  while (next != sv::npos) {
    const size_t from = next + 1;
    next = nextSemicolon(t, from);
    const sv item = t.substr(from, next == sv::npos ? sv::npos : next - from);
    const size_t eq = item.find('=');
    const sv name = item.substr(0, eq);
    if (name.empty()) continue;
    const sv value = eq == sv::npos ? sv() : item.substr(eq + 1);
    u.parameters.insert_sorted_ignoring_case(ref(name)).value = kivo::stable_string(ref(value));
  }
  *this = std::move(u);
  return true;
}

void Uri::format(string& out) const {
  out.append(scheme);
  out.append("://");
  if (!userinfo.empty()) {
    out.append(userinfo);
    out.append('@');
  }
  const string host = authority.host_or_ip_text();
  if (host.find(':') != kivo::npos) {
    out.append('[');
    out.append(host);
    out.append(']');
  } else {
    out.append(host);
  }
  if (authority.port != 0) {
    out.append(':');
    appendDecimal(out, authority.port);
  }
  if (!sessionId.empty()) {
    out.append('/');
    out.append(sessionId);
  }
  if (!transport.empty()) {
    out.append(';');
    out.append(transport);
  }
  for (int32_t i = 0; i < parameters.size(); ++i) {
    const auto& p = parameters.at(i);
    out.append(';');
    out.append(p.name.ref());
    if (!p.value.empty()) {
      out.append('=');
      out.append(p.value.ref());
    }
  }
}

string Uri::toString() const {
  string out;
  format(out);
  return out;
}

bool Uri::equals(const Uri& o) const {
  if (!iequal(view(scheme), view(o.scheme))) return false;
  if (authority.ipv4 != 0 && o.authority.ipv4 != 0) {
    if (authority.ipv4 != o.authority.ipv4) return false;
  } else if (authority.ipv6.is_unspecified() || o.authority.ipv6.is_unspecified()) {
    if (!iequal(view(authority.host), view(o.authority.host)) || authority.ipv4 != o.authority.ipv4) return false;
  } else if (!(authority.ipv6 == o.authority.ipv6)) {
    return false;
  }
  return authority.port == o.authority.port && sessionId == o.sessionId &&
         iequal(view(transport), view(o.transport));
}

bool parsePath(string_ref text, Path& path) {
  Path parsed;
  sv t = view(text);
  while (true) {
    while (!t.empty() && isWhite(t.front())) t.remove_prefix(1);
    if (t.empty()) break;
    size_t end = 0;
    while (end < t.size() && !isWhite(t[end])) ++end;
    Uri u;
    if (!u.parse(ref(t.substr(0, end)))) return false;
    parsed.push_back(std::move(u));
    t.remove_prefix(end);
  }
  if (parsed.empty()) return false;
  path = std::move(parsed);
  return true;
}

void formatPath(const Path& path, string& out) {
  for (int32_t i = 0; i < path.size(); ++i) {
    if (i) out.append(' ');
    path[i].format(out);
  }
}

bool pathsEqual(const Path& a, const Path& b) {
  if (a.size() != b.size()) return false;
  for (int32_t i = 0; i < a.size(); ++i)
    if (!a[i].equals(b[i])) return false;
  return true;
}

// ---- messages

Message::~Message() = default;

kivo::auto_ptr<Request> Request::create() { return kivo::auto_ptr<Request>(new Request); }
kivo::auto_ptr<Response> Response::create() { return kivo::auto_ptr<Response>(new Response); }

int32_t findHeader(const HeaderList& list, string_ref name) {
  for (int32_t i = 0; i < list.size(); ++i)
    if (kivo::str::equal_ignoring_case(list[i].name, name)) return i;
  return list.size();
}

string headerValue(const HeaderList& list, string_ref name) {
  const int32_t i = findHeader(list, name);
  return i < list.size() ? list[i].value : string();
}

void setHeader(HeaderList& list, string_ref name, string_ref value) {
  const int32_t i = findHeader(list, name);
  if (i < list.size()) list[i].value = value;
  else list.emplace_back(name, value);
}

void removeHeader(HeaderList& list, string_ref name) {
  const int32_t i = findHeader(list, name);
  if (i < list.size()) list.erase(i);
}

bool parseReportMode(string_ref text, ReportMode& mode) {
  const sv t = view(text);
  if (iequal(t, "yes")) mode = Yes;
  else if (iequal(t, "no")) mode = No;
  else if (iequal(t, "partial")) mode = Partial;
  else return false;
  return true;
}

bool parseStatusCode(string_ref text, int32_t& code) {
  int32_t v = 0;
  if (!kivo::convert::parse_int32(v, text)) return false;
  switch (v) {
    case Ok: case BadRequest: case Unauthorized: case NotAllowed: case TimedOut: case Abort:
    case UnknownContentType: case ParameterOutOfRange: case SessionDoesNotExist: case UnknownMethod:
    case SessionBoundElsewhere:
      code = v;
      return true;
    default: return false;
  }
}

string_ref statusComment(int32_t code) {
  switch (code) {
    case Other: return "Other";
    case Ok: return "OK";
    case BadRequest: return "Bad Request";
    case Unauthorized: return "Unauthorized";
    case NotAllowed: return "Not Allowed";
    case TimedOut: return "Timed Out";
    case Abort: return "Abort";
    case UnknownContentType: return "Unknown Content Type";
    case ParameterOutOfRange: return "Parameter Out of Range";
    case SessionDoesNotExist: return "Session Does Not Exist";
    case UnknownMethod: return "Unknown Method";
    case SessionBoundElsewhere: return "Session Bound Elsewhere";
    default: return "!!!!";
  }
}

bool parseStatusHeader(const HeaderList& list, string& ns, string& code, string& comment) {
  const int32_t i = findHeader(list, "Status");
  if (i == list.size()) return false;
  sv t = trim(view(list[i].value));
  const size_t a = t.find(' ');
  const sv first = trim(t.substr(0, a));
  const sv rest = a == sv::npos ? sv() : trim(t.substr(a + 1));
  const size_t b = rest.find(' ');
  const sv second = trim(rest.substr(0, b));
  const sv third = b == sv::npos ? sv() : trim(rest.substr(b + 1));
  if (first.empty() || second.empty()) return false;
  ns = ref(first);
  code = ref(second);
  comment = ref(third);
  return true;
}

void setStatusHeader(HeaderList& list, int32_t code) {
  string v("000 ");
  appendDecimal(v, code);
  const string_ref c = statusComment(code);
  if (!c.empty()) {
    v.append(' ');
    v.append(c);
  }
  setHeader(list, "Status", v);
}

string newTransactionId() { return newId(IdLength); }
string newMessageId() { return newId(IdLength); }
string newSessionId() { return newId(IdLength); }

// ---- frames

namespace {

// Everything up to the body (the blank line included when there is one),
// and the end-line, around the body's place.
void formatHead(const Message& m, string& out, bool forLog) {
  auto header = [&out, forLog](string_ref name, string_ref value) {
    appendHeader(out, name, forLog ? kivo::network::http::auth::masked_field_value(name, value) : value);
  };
  out.append("MSRP ");
  appendLineText(out, m.transactionId);
  out.append(' ');
  if (const Request* r = m.asRequest()) {
    appendLineText(out, r->method);
  } else if (const Response* s = m.asResponse()) {
    appendLineText(out, s->statusCode);
    if (!s->comment.empty()) {
      out.append(' ');
      appendLineText(out, s->comment);
    }
  }
  out.append("\r\n");
  string v;
  formatPath(m.toPath, v);
  appendHeader(out, "To-Path", v);
  v.clear();
  formatPath(m.fromPath, v);
  appendHeader(out, "From-Path", v);
  if (!m.messageId.empty()) appendHeader(out, "Message-ID", m.messageId);
  if (m.successReport != No) appendHeader(out, "Success-Report", m.successReport == Yes ? "yes" : "");
  if (m.failureReport != Yes)
    appendHeader(out, "Failure-Report", m.failureReport == No ? "no" : m.failureReport == Partial ? "partial" : "");
  if (m.byteRange.start != 0 || m.byteRange.end != 0 || m.byteRange.total != 0) {
    v.clear();
    m.byteRange.format(v);
    // A range without a start has no text: an empty header would make
    // the whole frame ill-formed at the peer.
    if (!v.empty()) appendHeader(out, "Byte-Range", v);
  }
  for (const auto& h : m.headers) header(h.name, h.value);
  const Request* r = m.asRequest();
  if (r && !r->body.empty()) {
    if (!r->contentDisposition.value.empty()) {
      v.clear();
      r->contentDisposition.format(v);
      appendHeader(out, "Content-Disposition", v);
    }
    v.clear();
    r->contentType.format(v);
    appendHeader(out, "Content-Type", v);
    out.append("\r\n");
  }
}

void formatEnd(const Message& m, string& out) {
  out.append("-------");
  appendLineText(out, m.transactionId);
  if (const char f = continuationFlag(m.continuation)) out.append(f);
  out.append("\r\n");
}

}  // namespace

void formatFrame(const Message& m, string& out) {
  formatHead(m, out, false);
  const Request* r = m.asRequest();
  if (r && !r->body.empty()) {
    out.append(r->body);
    out.append("\r\n");
  }
  formatEnd(m, out);
}

void formatFrameForLog(const Message& m, string& out) {
  string text;
  formatHead(m, text, true);
  const Request* r = m.asRequest();
  if (r && !r->body.empty()) {
    text.append('[');
    appendDecimal(text, r->body.size());
    text.append(" octet body]\r\n");
  }
  formatEnd(m, text);
  for (int32_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.append(text[i]);
  }
}

void receivedFrameForLog(string_ref frame, string& out) {
  const sv f = view(frame);
  const size_t blank = f.find("\r\n\r\n");
  const size_t end = f.rfind("\r\n-------");
  sv head = f, tail;
  int64_t bodyLength = -1;
  if (blank != sv::npos && end != sv::npos && end >= blank + 4) {
    head = f.substr(0, blank + 4);
    tail = f.substr(end);
    bodyLength = int64_t(end - blank - 4);
  }
  // Line by line, header values masked where they carry secrets.
  auto copy = [&out](sv text) {
    while (!text.empty()) {
      const size_t eol = text.find("\r\n");
      const sv line = text.substr(0, eol);
      const size_t colon = line.find(':');
      if (colon != sv::npos && line.substr(0, 7) != "-------") {
        const sv name = trim(line.substr(0, colon));
        out.append(ref(line.substr(0, colon + 1)));
        out.append(' ');
        out.append(kivo::network::http::auth::masked_field_value(ref(name), ref(trim(line.substr(colon + 1)))));
      } else {
        out.append(ref(line));
      }
      if (eol == sv::npos) break;
      out.append('\n');
      text.remove_prefix(eol + 2);
    }
  };
  copy(head);
  if (bodyLength >= 0) {
    out.append('[');
    appendDecimal(out, bodyLength);
    out.append(" octet body]");
    copy(tail);
  }
}

int32_t findFrameEnd(string_ref bytes) {
  const sv b = view(bytes);
  if (b.size() < 5) return 0;
  const size_t lineEnd = b.find("\r\n");
  const size_t space = b.find(' ', 5);
  if (space == sv::npos || (lineEnd != sv::npos && space > lineEnd)) return 0;
  const sv tid = b.substr(5, space - 5);
  size_t from = 0;
  while (true) {
    const size_t dashes = b.find("\r\n-------", from);
    if (dashes == sv::npos) return 0;
    const size_t start = dashes + 9;
    const size_t crlf = b.find("\r\n", start);
    if (crlf == sv::npos) return 0;
    const sv candidate = b.substr(start, crlf - start);
    if (candidate.size() >= 2) {
      const char flag = candidate.back();
      if ((flag == '+' || flag == '$' || flag == '#') && candidate.substr(0, candidate.size() - 1) == tid)
        return int32_t(crlf + 2);
    }
    from = start;
  }
}

kivo::auto_ptr<Message> parseFrame(string_ref frame) {
  const sv f = view(frame);
  const size_t lineEnd = f.find("\r\n");
  if (lineEnd == sv::npos) return {};
  const sv line = f.substr(0, lineEnd);
  // At most four tokens split at spaces; the fourth takes the rest.
  sv tokens[4];
  int count = 0;
  size_t pos = 0;
  while (count < 4) {
    if (count == 3) {
      tokens[count++] = trim(line.substr(pos));
      break;
    }
    const size_t sp = line.find(' ', pos);
    tokens[count++] = trim(line.substr(pos, sp == sv::npos ? sv::npos : sp - pos));
    if (sp == sv::npos) break;
    pos = sp + 1;
  }
  if (count < 3 || tokens[0] != "MSRP" || tokens[1].empty() || tokens[2].empty()) return {};
  const bool digits = allDigits(tokens[2]);
  // A method is one or more upper-case letters.
  const bool isRequest = count == 3 && !digits && allUpper(tokens[2]);
  const bool isResponse = digits && (count == 3 || !tokens[3].empty());
  if (!isRequest && !isResponse) return {};
  // The frame must end with its own end-line.
  if (f.size() < lineEnd + 2 + 2 || f.substr(f.size() - 2) != "\r\n") return {};
  const char flag = f[f.size() - 3];
  Continuation continuation;
  if (flag == '$') continuation = Complete;
  else if (flag == '+') continuation = More;
  else if (flag == '#') continuation = Aborted;
  else return {};
  const size_t endLine = f.rfind("\r\n", f.size() - 3);
  if (endLine == sv::npos || endLine < lineEnd) return {};
  const sv endText = f.substr(endLine + 2, f.size() - 3 - endLine - 2);
  if (endText.size() != 7 + tokens[1].size() || endText.substr(0, 7) != "-------" || endText.substr(7) != tokens[1])
    return {};
  const sv content = endLine > lineEnd ? f.substr(lineEnd + 2, endLine - lineEnd - 2) : sv();

  kivo::auto_ptr<Message> message;
  sv headerBlock = content;
  sv body;
  bool hasBody = false;
  if (isRequest) {
    kivo::auto_ptr<Request> r = Request::create();
    r->method = ref(tokens[2]);
    const size_t blank = content.find("\r\n\r\n");
    if (blank != sv::npos) {
      headerBlock = content.substr(0, blank + 2);
      body = content.substr(blank + 4);
      hasBody = true;
    }
    message = std::move(r);
  } else {
    kivo::auto_ptr<Response> r = Response::create();
    r->statusCode = ref(tokens[2]);
    if (count == 4) r->comment = ref(tokens[3]);
    message = std::move(r);
  }
  message->transactionId = ref(tokens[1]);
  message->continuation = continuation;
  HeaderList& h = message->headers;
  if (!kivo::mime::parse_header_block(h, ref(headerBlock))) return {};

  // One pass: the headers this model takes leave the list, the first of
  // each name counts, every other header stays in order.
  enum { ToPath, FromPath, MessageId, SuccessReport, FailureReport, ByteRangeHeader, Known };
  static const char* const names[Known] = {"To-Path", "From-Path", "Message-ID", "Success-Report", "Failure-Report",
                                           "Byte-Range"};
  const string* values[Known] = {};
  HeaderList others;
  others.reserve(h.size());
  for (auto& pair : h) {
    int k = 0;
    while (k < Known && !kivo::str::equal_ignoring_case(pair.name, names[k])) ++k;
    if (k == Known) others.push_back(std::move(pair));
    else if (!values[k]) values[k] = &pair.value;
  }
  if (!values[ToPath] || !parsePath(*values[ToPath], message->toPath)) return {};
  if (!values[FromPath] || !parsePath(*values[FromPath], message->fromPath)) return {};
  if (values[SuccessReport]) {
    const sv v = view(*values[SuccessReport]);
    if (iequal(v, "yes")) message->successReport = Yes;
    else if (iequal(v, "no")) message->successReport = No;
    else return {};
  }
  if (values[FailureReport] && !parseReportMode(*values[FailureReport], message->failureReport)) return {};
  if (values[ByteRangeHeader] && !message->byteRange.parse(*values[ByteRangeHeader])) return {};
  if (values[MessageId]) message->messageId = *values[MessageId];
  h.swap(others);
  int32_t i = 0;

  if (Request* r = message->asRequest()) {
    if (hasBody && !body.empty()) {
      r->body = ref(body);
      i = findHeader(h, "Content-Type");
      if (i == h.size() || !r->contentType.parse(h[i].value) || !r->contentType.is_valid()) return {};
      h.erase(i);
      i = findHeader(h, "Content-Disposition");
      if (i < h.size() && r->contentDisposition.parse(h[i].value)) h.erase(i);
    }
  }
  return message;
}

FramingResult readFrames(string& input, const FrameSink& sink) {
  int32_t consumed = 0;
  FramingResult result = FramingResult::Ok;
  while (input.size() - consumed >= 5) {
    const string_ref rest = input.ref().skip(consumed);
    if (view(rest.first(5)) != "MSRP ") {
      result = FramingResult::NotMsrp;
      break;
    }
    const int32_t n = findFrameEnd(rest);
    if (n == 0) {
      if (rest.count() >= MaxFrameSize) result = FramingResult::TooLarge;
      break;
    }
    const string_ref frame = rest.first(n);
    consumed += n;
    if (!sink(frame, parseFrame(frame))) return FramingResult::Stopped;
  }
  if (result != FramingResult::Ok) return result;
  if (consumed) input.erase(0, consumed);
  return result;
}

string_ref framingErrorText(FramingResult r) {
  switch (r) {
    case FramingResult::NotMsrp: return "Framing error. Received packet doesn't start with MSRP.";
    case FramingResult::TooLarge: return "Framing error. Received packet is too large.";
    default: return "";
  }
}

}  // namespace Core
}  // namespace Msrp
