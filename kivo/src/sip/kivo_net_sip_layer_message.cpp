// The SIP domains, the activity counter and failed-address memory, and the
// whole-message half of the SIP codec: the incremental parser, the writer and
// the builders of responses and ACKs.
#include "kivo_net_sip_layer_message.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_convert.h"
#include "kivo_location.h"
#include "kivo_net_sip_layer_message_names.h"
#include "kivo_str.h"

namespace kivo::network::sip {

// ---------------------------------------------------------------- domains

string_ref error::_domain::name() const { return "SIP"; }

void error::_domain::describe(int32_t code, string& out) const {
  static const char* const texts[] = {"General",
                                      "Protocol Violation",
                                      "Transport Dead Channel",
                                      "Transport Disconnected",
                                      "Transaction Timed Out",
                                      "Redirection Failure"};
  out.append(code >= 0 && code < 6 ? texts[code] : "!!!");
}

const error::_domain& error::domain() noexcept {
  static const _domain instance;
  return instance;
}

string_ref incident::_domain::name() const { return "SIP"; }

void incident::_domain::describe(int32_t code, string& out) const {
  const char* kind = code == unspecified ? "Unspecified" : code == message ? "Message" : "!!!";
  append_formatted(out, "%{}: %{}", name(), string_ref(kind));
}

const incident::_domain& incident::domain() noexcept {
  static const _domain instance;
  return instance;
}

bool incident::code_of(const kivo::incident::code& c, int32_t& kind) noexcept {
  if (c.domain != &domain()) return false;
  kind = c.value;
  return true;
}

// ---------------------------------------------------------------- layer records

namespace layer {

void activity_counter::count(int64_t now_ms, string_ref method) {
  const int64_t m = now_ms / 60000;
  if (m != minute_) {
    const int64_t gap = m - minute_;
    minute_ = m;
    const int32_t d = gap >= bucket_count || gap < 0 ? bucket_count : int32_t(gap);
    for (int32_t i = 0; i < bucket_count; ++i) {
      if (i + d < bucket_count)
        buckets_[i].swap(buckets_[i + d]);
      else
        buckets_[i].clear();
    }
  }
  array<entry>& b = buckets_[bucket_count - 1];
  int32_t lo = 0, hi = b.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (str::compare_ignoring_case(b[mid].method, method) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < b.size() && str::equal_ignoring_case(b[lo].method, method)) {
    ++b[lo].count;
    return;
  }
  b.insert(lo, entry{intern(method), 1});
}

void failed_addresses::remember(const network::address& a, int64_t now_ms) {
  int32_t slot = -1, expired = -1;
  for (int32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].address == a) {
      slot = i;
      break;
    }
    if (now_ms - entries_[i].time >= memory_ms) expired = i;
  }
  if (slot < 0) slot = expired;
  if (slot < 0) {
    entries_.push_back(entry{a, now_ms});
    return;
  }
  entries_[slot].address = a;
  entries_[slot].time = now_ms;
}

bool failed_addresses::find(const network::address& a, int64_t now_ms, int64_t* elapsed_ms) const {
  for (int32_t i = entries_.size() - 1; i >= 0; --i) {
    const entry& e = entries_[i];
    if (now_ms - e.time >= memory_ms) continue;
    if (e.address == a) {
      if (elapsed_ms) *elapsed_ms = now_ms - e.time;
      return true;
    }
  }
  return false;
}

namespace message {

const hidden::names& hidden::name() noexcept {
  static const names n = [] {
    names x;
    x.Uri = intern("Uri");
    x.Params = intern("Params");
    x.UserParams = intern("UserParams");
    x.Headers = intern("Headers");
    x.Body = intern("Body");
    x.Request = intern("Request");
    x.Response = intern("Response");
    x.scheme = intern("scheme");
    x.user = intern("user");
    x.password = intern("password");
    x.host = intern("host");
    x.port = intern("port");
    x.uri = intern("uri");
    x.display_name = intern("display-name");
    x.method = intern("method");
    x.version = intern("version");
    x.code = intern("code");
    x.phrase = intern("phrase");
    x.type = intern("type");
    x.protocol = intern("protocol");
    x.transport = intern("transport");
    x.Via = intern("Via");
    x.Via_List = intern("Via-List");
    x.Call_ID = intern("Call-ID");
    x.CSeq = intern("CSeq");
    x.From = intern("From");
    x.To = intern("To");
    x.Contact = intern("Contact");
    x.Contact_List = intern("Contact-List");
    x.Content_Length = intern("Content-Length");
    x.sip = intern("sip");
    x.sips = intern("sips");
    x.tel = intern("tel");
    return x;
  }();
  return n;
}

using hidden::append_single_line;
using hidden::name;

namespace {

// The index of one Headers node: the names of children [0, covered) map to
// the index of their first child. Children are only appended while a header
// block is parsed and keep their names, so the index extends itself from
// `covered` on each miss. A usual header block has a few dozen names: they
// are scanned in a flat list, and a hash index takes over beyond that.
struct child_index {
  static constexpr size_t flat_limit = 32;
  xml::tree* parent = nullptr;
  int32_t covered = 0;
  std::vector<std::pair<std::string_view, int32_t>> flat;
  std::unordered_map<std::string_view, int32_t> first;

  void reset(xml::tree* p) {
    parent = p;
    covered = 0;
    flat.clear();
    first.clear();
  }
  int32_t find(std::string_view n) const {
    if (!first.empty()) {
      const auto it = first.find(n);
      return it == first.end() ? -1 : it->second;
    }
    for (const auto& [name, at] : flat)
      if (name == n) return at;
    return -1;
  }
  // Keeps the first index of a name.
  void add(std::string_view n, int32_t at) {
    if (first.empty() && flat.size() < flat_limit) {
      for (const auto& e : flat)
        if (e.first == n) return;
      flat.emplace_back(n, at);
      return;
    }
    if (first.empty())
      for (const auto& e : flat) first.emplace(e.first, e.second);
    first.emplace(n, at);
  }
};
thread_local child_index* active_index = nullptr;
// One index kept per thread between header blocks, so that parsing one
// allocates nothing for it.
thread_local std::unique_ptr<child_index> spare_index;

}  // namespace

hidden::child_index_scope::child_index_scope(xml::tree& headers) : previous_(active_index) {
  child_index* ix = spare_index ? spare_index.release() : new child_index;
  ix->reset(&headers);
  active_index = ix;
}

hidden::child_index_scope::~child_index_scope() {
  if (spare_index)
    delete active_index;
  else
    spare_index.reset(active_index);
  active_index = static_cast<child_index*>(previous_);
}

xml::tree& hidden::child_named(xml::tree& parent, string_ref child) {
  child_index* ix = active_index;
  if (!ix || ix->parent != &parent) return parent[child];
  const int32_t found = ix->find(child.view());
  if (found >= 0) return parent.child(found);
  for (; ix->covered < parent.child_count(); ++ix->covered) {
    ix->add(parent.child(ix->covered).name.view(), ix->covered);
    if (parent.child(ix->covered).name == child) {
      const int32_t at = ix->covered++;
      return parent.child(at);
    }
  }
  xml::tree& added = parent.add(intern(child));
  ix->add(added.name.view(), parent.child_count() - 1);
  ix->covered = parent.child_count();
  return added;
}

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

constexpr const char* kParseHeader = "kivo::network::sip::layer::message::parser::parse_header\n";

void log_failure(const char* what, const char* parameter, string_ref line) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(kParseHeader);
    r.append_message(what);
    r.add_field(parameter, mask_secrets(line).ref());
  }
}

bool read_status_line(xml::tree& root, string_ref line) {
  const int32_t s1 = line.find(' ');
  if (s1 == npos) return false;
  const int32_t s2 = line.find(' ', s1 + 1);
  if (s2 == npos) return false;
  const string_ref version = line.first(s1);
  if (version.length() < 4 || !version.starts_with("SIP/")) return false;
  const string_ref code = line.sub(s1 + 1, s2 - s1 - 1);
  if (code.length() != 3) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  const string_ref phrase = line.skip(s2 + 1);
  string decoded;
  for (int32_t i = 0; i < phrase.length(); ++i) {
    if (phrase[i] == '%' && i + 2 < phrase.length() + 0 && is_hex(phrase[i + 1]) && is_hex(phrase[i + 2])) {
      decoded.append(char(hex(phrase[i + 1]) * 16 + hex(phrase[i + 2])));
      i += 2;
    } else {
      decoded.append(phrase[i]);
    }
  }
  root.attributes.append(name().version, intern(version));
  root.attributes.append(name().code, intern(code));
  root.attributes.append(name().phrase, intern(decoded));
  return true;
}

bool read_request_line(xml::tree& root, string_ref line) {
  const int32_t s1 = line.find(' ');
  if (s1 == npos) return false;
  const int32_t s2 = line.find(' ', s1 + 1);
  if (s2 == npos) return false;
  root.attributes.append(name().method, intern(line.first(s1)));
  root.attributes.append(name().uri, intern(line.sub(s1 + 1, s2 - s1 - 1)));
  root.attributes.append(name().version, intern(line.skip(s2 + 1)));
  return true;
}

// An IPv6 "received" value is stored without its brackets.
void fix_received(xml::tree& root) {
  xml::tree* list = root.find(name().Headers.ref(), name().Via_List.ref());
  if (!list) return;
  xml::tree* via = list->find(name().Via.ref());
  if (!via) return;
  xml::tree& params = (*via)[name().Params.ref()];
  const int32_t i = parameter_index(params.attributes, "received");
  if (i >= params.attributes.size()) return;
  const stable_string& v = params.attributes.at(i).value;
  if (v.length() >= 2 && v[0] == '[' && v[v.length() - 1] == ']')
    params.attributes.at(i).value = intern(v.ref().sub(1, v.length() - 2));
}

}  // namespace

// ---- queue

void received_queue::push(auto_ptr<received_message> m) {
  if (count_ == ring_.size()) {
    ring_.insert(head_, static_cast<auto_ptr<received_message>&&>(m));
    if (count_ > 0) ++head_;
    ++count_;
    return;
  }
  ring_[(head_ + count_) % ring_.size()] = static_cast<auto_ptr<received_message>&&>(m);
  ++count_;
}

auto_ptr<received_message> received_queue::pop() {
  if (count_ == 0) return auto_ptr<received_message>();
  auto_ptr<received_message> m = static_cast<auto_ptr<received_message>&&>(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return m;
}

// ---- parser

void parser::reset() {
  state_ = header_lines;
  current_.reset();
  body_length_ = 0;
  errors_.clear();
}

void parser::fail(received_queue& out, string_ref rest) {
  errors_.push(error::protocol_violation, error::domain(), KIVO_HERE, string("Received ill-formed message."));
  state_ = failed;
  current_->body.assign(rest);
  current_->tree.reset();
  out.push(static_cast<auto_ptr<received_message>&&>(current_));
}

void parser::complete(received_queue& out) {
  xml::tree& root = *current_->tree;
  root[name().Body.ref()].data = intern(current_->body);
  fix_received(root);
  out.push(static_cast<auto_ptr<received_message>&&>(current_));
  state_ = header_lines;
  body_length_ = 0;
  errors_.clear();
}

void parser::end_of_header_block(received_queue& out, string_ref rest) {
  current_->tree = parse_header(*current_);
  if (!current_->tree) return fail(out, rest);
  const xml::tree* cl = current_->tree->find(name().Headers.ref(), name().Content_Length.ref());
  if (!cl) {
    body_length_ = mode_ == framing::datagram ? rest.length() : 0;
  } else {
    int64_t v = 0;
    string_ref left;
    if (!convert::parse_int(v, 0, 2147483647, cl->data.ref(), &left) || !left.empty() || v > max_content_length)
      return fail(out, rest);
    body_length_ = int32_t(v);
  }
  state_ = body;
}

bool parser::feed(received_queue& out, string_ref data) {
  if (state_ == failed) return false;
  const char* p = data.data();
  const char* const e = p + data.length();
  while (p < e || (state_ == body && current_ && current_->body.length() >= body_length_)) {
    if (!current_) {
      current_.reset(new received_message);
      current_->lines.push_back(string());
    }
    if (state_ == body) {
      const int32_t want = body_length_ - current_->body.length();
      const int32_t take = want < int32_t(e - p) ? want : int32_t(e - p);
      current_->body.append(string_ref(p, take));
      p += take;
      if (current_->body.length() >= body_length_) complete(out);
      continue;
    }
    // Header lines: up to and including the next LF at once.
    const char* nl = p;
    while (nl < e && *nl != '\n') ++nl;
    const char* stop = nl < e ? nl + 1 : e;
    const int32_t chunk = int32_t(stop - p);
    current_->header_bytes += chunk;
    if (current_->header_bytes > max_header_block_bytes) {
      fail(out, string_ref(p, int32_t(e - p)));
      break;
    }
    string& last = current_->lines.back();
    last.append(string_ref(p, chunk));
    p = stop;
    if (last.length() < 2 || last[last.length() - 1] != '\n' || last[last.length() - 2] != '\r') continue;
    last.resize(last.length() - 2);
    array<string>& lines = current_->lines;
    if (!last.empty() && (last[0] == ' ' || last[0] == '\t')) {
      if (lines.size() == 1) {
        int32_t k = 0;
        while (k < last.length() && is_space(last[k])) ++k;
        last.erase(0, k);
      } else {
        lines[lines.size() - 2].append(last.ref());
        lines.pop_back();
      }
    }
    if (!lines.back().empty()) {
      lines.push_back(string());
    } else if (lines.size() == 1) {
      // CR LF before any start line (stream keep-alives): not part of a
      // header block, so not counted against its cap.
      current_->header_bytes = 0;
    } else {
      end_of_header_block(out, string_ref(p, int32_t(e - p)));
      if (state_ == failed) break;
    }
  }
  return state_ != failed;
}

auto_ptr<xml::tree> parser::parse_header(received_message& m) {
  const string_ref first = m.lines.empty() ? string_ref() : m.lines[0].ref();
  const bool response = first.length() >= 3 && first.starts_with("SIP");
  auto_ptr<xml::tree> t(new xml::tree(response ? name().Response : name().Request));
  if (response) {
    if (!read_status_line(*t, first)) {
      log_failure("Failed to parse status line.", "Status Line", first);
      return auto_ptr<xml::tree>();
    }
  } else if (!read_request_line(*t, first)) {
    log_failure("Failed to parse request line.", "Request Line", first);
    return auto_ptr<xml::tree>();
  }
  xml::tree& headers = t->add(name().Headers);
  hidden::child_index_scope index(headers);
  string value;
  const header_parser content_length = find_header_parser(name().Content_Length.ref());
  const xml::tree* length_seen = nullptr;
  for (int32_t i = 1; i < m.lines.size(); ++i) {
    const string_ref line = m.lines[i];
    if (line.empty()) continue;
    const int32_t colon = line.find(':');
    if (colon == npos) continue;
    const string_ref header_name = line.first(colon).trim();
    value.assign(line.skip(colon + 1).trim());
    const header_parser parse = find_header_parser(header_name);
    if (parse == content_length && length_seen && length_seen->data.ref() != strip_leading_zeros(value.ref())) {
      // A peer that frames by the other value would fall out of step with us.
      log_failure("Conflicting Content-Length values.", "Header", line);
      return auto_ptr<xml::tree>();
    }
    if (!parse(headers, header_name, value)) log_failure("Failed to parse header.", "Header", line);
    if (parse == content_length) length_seen = headers.find(name().Content_Length.ref());
  }
  return t;
}

// ---- writer and builders

string& write_message(string& out, const xml::tree& message, const writer_options* options) {
  out.clear();
  const xml::attributes& a = message.attributes;
  if (message.name == name().Request) {
    append_single_line(out, a[name().method.ref()].value);
    out.append(' ');
    append_single_line(out, a[name().uri.ref()].value);
    out.append(" SIP/2.0\r\n");
  } else {
    out.append("SIP/2.0 ");
    append_single_line(out, a[name().code.ref()].value);
    out.append(' ');
    append_single_line(out, a[name().phrase.ref()].value);
    out.append("\r\n");
  }
  if (const xml::tree* headers = message.find(name().Headers.ref())) {
    for (const auto& h : headers->children) {
      // The Content-Length line is computed below from the body.
      if (h->name == name().Content_Length) continue;
      const int32_t before = out.length();
      find_header_writer(h->name)(out, *h, options);
      if (out.length() != before) out.append("\r\n");
    }
  }
  const xml::tree* body = message.find(name().Body.ref());
  out.append("Content-Length: ");
  out.append(convert::int_to_text(body ? body->data.length() : 0).ref());
  out.append("\r\n\r\n");
  if (body) out.append(body->data.ref());
  return out;
}

namespace {

const xml::tree* top_via(const xml::tree& m) {
  const xml::tree* list = m.find(name().Headers.ref(), name().Via_List.ref());
  return list ? list->find(name().Via.ref()) : nullptr;
}

void copy_header(xml::tree& to, const xml::tree& from, const stable_string& header) {
  if (const xml::tree* h = from.find(name().Headers.ref(), header.ref())) to.add(*h);
}

void copy_attribute(xml::tree& to, const xml::tree& from, string_ref a) {
  const int32_t i = from.attributes.find_index(a);
  if (i < from.attributes.size()) to.attributes.set(a, from.attributes.at(i).value);
}

}  // namespace

auto_ptr<xml::tree> create_response(string_ref code, string_ref phrase, const xml::tree& request) {
  auto_ptr<xml::tree> r(new xml::tree(name().Response));
  r->attributes.append(name().code, intern(code));
  r->attributes.append(name().phrase, intern(phrase));
  const xml::tree* via = top_via(request);
  if (request.attributes[name().transport.ref()].value == string_ref("udp") && via) {
    const xml::tree& params = (*via)[name().Params.ref()];
    const int32_t maddr = parameter_index(params.attributes, "maddr");
    const int32_t received = parameter_index(params.attributes, "received");
    if (maddr < params.attributes.size())
      r->attributes.set(name().host.ref(), params.attributes.at(maddr).value);
    else if (received < params.attributes.size())
      r->attributes.set(name().host.ref(), params.attributes.at(received).value);
    else
      r->attributes.set(name().host.ref(), via->attributes[name().host.ref()].value);
    const int32_t rport = parameter_index(params.attributes, "rport");
    const int32_t port = via->attributes.find_index(name().port.ref());
    if (rport < params.attributes.size())
      r->attributes.set(name().port.ref(), params.attributes.at(rport).value);
    else if (port < via->attributes.size())
      r->attributes.set(name().port.ref(), via->attributes.at(port).value);
    else
      r->attributes.set(name().port.ref(), string_ref("5060"));
  } else {
    copy_attribute(*r, request, "host-name");
    copy_attribute(*r, request, name().host.ref());
    copy_attribute(*r, request, name().port.ref());
  }
  copy_attribute(*r, request, name().transport.ref());
  xml::tree& headers = r->add(name().Headers);
  copy_header(headers, request, name().From);
  copy_header(headers, request, name().Call_ID);
  copy_header(headers, request, name().CSeq);
  copy_header(headers, request, name().Via_List);
  copy_header(headers, request, name().To);
  return r;
}

auto_ptr<xml::tree> create_trying(const xml::tree& request) {
  auto_ptr<xml::tree> r = create_response("100", "Trying", request);
  if (const xml::tree* ts = request.find(name().Headers.ref(), "Timestamp")) (*r)[name().Headers.ref()].add(*ts);
  return r;
}

auto_ptr<xml::tree> create_ack(const xml::tree& invite, const xml::tree& response) {
  auto_ptr<xml::tree> ack(new xml::tree(name().Request));
  ack->attributes.append(name().method, intern("ACK"));
  ack->attributes.append(name().version, intern("SIP/2.0"));
  copy_attribute(*ack, invite, name().host.ref());
  copy_attribute(*ack, invite, name().port.ref());
  const stable_string& transport = invite.attributes[name().transport.ref()].value;
  if (!transport.empty())
    ack->attributes.set(name().transport.ref(), transport);
  else
    copy_attribute(*ack, response, name().transport.ref());
  copy_attribute(*ack, invite, name().uri.ref());
  xml::tree& headers = ack->add(name().Headers);
  headers.add(string_ref("Max-Forwards"), string_ref("70"));
  copy_header(headers, invite, name().Call_ID);
  copy_header(headers, invite, name().From);
  copy_header(headers, response, name().To);
  xml::tree& vias = headers.add(name().Via_List);
  if (const xml::tree* via = top_via(invite)) vias.add(*via);
  if (const xml::tree* cseq = invite.find(name().Headers.ref(), name().CSeq.ref())) {
    xml::tree& c = headers.add(*cseq);
    c.attributes.set(name().method.ref(), string_ref("ACK"));
  }
  copy_header(headers, invite, intern("Route-List"));
  return ack;
}

// ---- log masking

string mask_secrets(string_ref text) {
  string out;
  out.reserve(text.length());
  int32_t i = 0;
  const int32_t n = text.length();
  while (i < n) {
    int32_t end = i;
    while (end < n && text[end] != '\n') ++end;
    string_ref line = text.sub(i, end - i);
    int32_t content = line.length();
    if (content > 0 && line[content - 1] == '\r') --content;
    const string_ref body = line.first(content);
    const int32_t colon = body.find(':');
    const string_ref header = colon == npos ? string_ref() : body.first(colon).trim();
    if (str::equal_ignoring_case(header, "Authorization") || str::equal_ignoring_case(header, "Proxy-Authorization")) {
      // Keep the name and the scheme word; mask the credentials after it.
      int32_t k = colon + 1;
      while (k < content && (body[k] == ' ' || body[k] == '\t')) ++k;
      while (k < content && body[k] != ' ' && body[k] != '\t') ++k;
      out.append(body.first(k));
      if (k < content) out.append(" ***");
      out.append(line.skip(content));
    } else if (body.starts_with("a=crypto:")) {
      int32_t k = 0;
      for (;;) {
        const int32_t at = body.find(string_ref("inline:"), k);
        if (at == npos) break;
        out.append(body.sub(k, at + 7 - k));
        k = at + 7;
        while (k < content && body[k] != ' ' && body[k] != '\t' && body[k] != ';') ++k;
        out.append("***");
      }
      out.append(line.skip(k));
    } else if (body.starts_with("a=ice-pwd:")) {
      out.append("a=ice-pwd:***");
      out.append(line.skip(content));
    } else {
      out.append(line);
    }
    if (end < n) out.append('\n');
    i = end + 1;
  }
  return out;
}

void mask_secrets(xml::tree& message) {
  if (xml::tree* headers = message.find("Headers")) {
    for (const char* list : {"Authorization-List", "Proxy-Authorization-List"}) {
      xml::tree* credentials = headers->find(list);
      if (!credentials) continue;
      for (auto& c : credentials->children) {
        xml::tree* params = c->find("Params");
        if (!params) continue;
        for (const char* secret : {"response", "nonce"})
          if (params->attributes.find_index(secret) != params->attributes.size()) params->attributes.set(secret, "***");
      }
    }
  }
  if (xml::tree* body = message.find(name().Body.ref())) body->data = intern(mask_secrets(body->data.ref()).ref());
}

}  // namespace message
}  // namespace layer
}  // namespace kivo::network::sip
