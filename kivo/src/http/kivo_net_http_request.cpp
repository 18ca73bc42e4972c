#include "kivo_net_http_request.h"

#include <cstdint>
#include <cstring>

#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_http_auth.h"
#include "kivo_net_http_cookies.h"
#include "kivo_net_http_transfer_decoder.h"

namespace kivo::network::http {

// ---------------------------------------------------------------- errors

string_ref error::_domain::name() const { return "HTTP"; }

void error::_domain::describe(int32_t code, string& out) const {
  static const char* const texts[] = {"Protocol Violation", "Ill-Formed URL", "Unsupported Transfer Encoding",
                                      "Request Timed Out"};
  out.append(code >= 0 && code < 4 ? texts[code] : "!!!");
}

const error::_domain& error::domain() noexcept {
  static const _domain d;
  return d;
}

// ---------------------------------------------------------------- header fields

namespace headers {

int32_t find(const array<string_pair>& fields, string_ref name, int32_t start) noexcept {
  for (int32_t i = start < 0 ? 0 : start; i < fields.size(); ++i)
    if (fields[i].name.size() == name.count() && equals_ignore_case(fields[i].name.ref(), name)) return i;
  return fields.size();
}

void set(array<string_pair>& fields, string_ref name, string_ref value) {
  const int32_t i = find(fields, name);
  if (i < fields.size())
    fields[i].value.assign(value);
  else
    fields.push_back(string_pair(name, value));
}

void merge(array<string_pair>& fields, const array<string_pair>& other) {
  for (const string_pair& f : other) set(fields, f.name.ref(), f.value.ref());
}

void write(const array<string_pair>& fields, string& text, string_ref separator) {
  for (const string_pair& f : fields) text.append(f.name.ref()).append(": ").append(f.value.ref()).append(separator);
}

void write_masked(const array<string_pair>& fields, string& text, string_ref separator) {
  for (const string_pair& f : fields)
    text.append(f.name.ref()).append(": ").append(auth::masked_field_value(f.name.ref(), f.value.ref())).append(separator);
}

bool valid(const array<string_pair>& fields) noexcept {
  for (const string_pair& f : fields)
    for (const string* s : {&f.name, &f.value})
      for (char c : *s)
        if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace headers

// ---------------------------------------------------------------- response parser

namespace http_request_parse {

inline bool is_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_version_char(unsigned char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '/';
}

void trim(string& s) {
  int32_t end = s.size();
  while (end > 0 && is_space(static_cast<unsigned char>(s[end - 1]))) --end;
  int32_t start = 0;
  while (start < end && is_space(static_cast<unsigned char>(s[start]))) ++start;
  if (end < s.size()) s.resize(end);
  if (start > 0) s.erase(0, start);
}

// A URL part that may go into the request line: no blank, control byte or DEL.
bool clean_url_part(string_ref s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

// The framing rules checked once the header is complete.
bool framing_valid(const array<string_pair>& fields) {
  const int32_t te = headers::find(fields, "Transfer-Encoding");
  if (te < fields.size() && !equals_ignore_case(fields[te].value.ref(), "identity"))
    return fields[te].value.size() == 7 && equals_ignore_case(fields[te].value.ref(), "chunked");
  // Every Content-Length must be a number, and repeated ones the same
  // number: two lengths leave the end of the body to whoever picks one.
  bool seen = false;
  uint64_t length = 0;
  for (int32_t cl = headers::find(fields, "Content-Length"); cl < fields.size();
       cl = headers::find(fields, "Content-Length", cl + 1)) {
    uint64_t v;
    string_ref rest;
    if (!convert::parse_uint(v, 0, 4294967295u, fields[cl].value.ref(), &rest) || !rest.empty()) return false;
    if (seen && v != length) return false;
    seen = true;
    length = v;
  }
  return true;
}

}  // namespace http_request_parse


void response::reset() {
  parser_state = 2;
  name.clear();
  value.clear();
  version.clear();
  status_code.clear();
  reason.clear();
  fields.clear();
  body.clear();
  remaining = -1;
  chunk_size.clear();
  header_complete = false;
  header_bytes = 0;
}

int32_t response::feed(bytes_ref bytes) {
  int32_t taken = 0;
  for (uint8_t b : bytes) {
    if (parser_state <= 1) break;
    ++taken;
    if (++header_bytes > max_header_bytes) {
      parser_state = 0;
      break;
    }
    const auto line_end = [this] {
      http_request_parse::trim(name);
      http_request_parse::trim(value);
      if (name.size() == 16 && equals_ignore_case(name.ref(), "WWW-Authenticate"))
        auth::split_challenges(fields, name.ref(), value.ref());
      else
        fields.push_back(string_pair(name.ref(), value.ref()));
      parser_state = 6;
    };
    const auto complete = [this] {
      header_complete = true;
      parser_state = http_request_parse::framing_valid(fields) ? 1 : 0;
    };
    switch (parser_state) {
      case 2:
        if (http_request_parse::is_version_char(b)) version.append(char(b));
        else if (b == ' ') parser_state = 3;
        else parser_state = 0;
        break;
      case 3:
        if (http_request_parse::is_digit(b)) status_code.append(char(b));
        else if (b == ' ') parser_state = 4;
        else if (b == '\r') parser_state = 5;
        else if (b == '\n') parser_state = 6;
        else parser_state = 0;
        break;
      case 4:
        if (b == '\r') parser_state = 5;
        else if (b == '\n') parser_state = 6;
        else reason.append(char(b));
        break;
      case 5:
        parser_state = b == '\n' ? 6 : 0;
        break;
      case 6:
        if (b == '\r') {
          parser_state = 10;
          break;
        }
        if (b == '\n') {
          complete();
          break;
        }
        name.clear();
        value.clear();
        parser_state = 7;
        [[fallthrough]];
      case 7:
        if (b == ':') parser_state = 8;
        else name.append(char(b));
        break;
      case 8:
        if (b == '\r') parser_state = 9;
        else if (b == '\n') line_end();
        else value.append(char(b));
        break;
      case 9:
        if (b == '\n') line_end();
        else parser_state = 0;
        break;
      case 10:
        if (b == '\n') complete();
        else parser_state = 0;
        break;
      default:
        parser_state = 0;
        break;
    }
  }
  // A header that completed and then failed its framing check is rejected too.
  return parser_state == 0 ? -1 : taken;
}

void response::append_to(string& out, string_ref line_end) const {
  out.append(version.ref()).append(' ').append(status_code.ref()).append(' ').append(reason.ref()).append(line_end);
  headers::write(fields, out, line_end);
  out.append(line_end);
  out.append(string_ref(reinterpret_cast<const char*>(body.data()), body.size()));
}

// ---------------------------------------------------------------- the request

body_source::~body_source() = default;

class basic_request::notify_msg final : public message {
 public:
  notify_msg(const kivo::location& at, notify_callback cb, basic_request& r) : message(at), cb_(std::move(cb)), r_(r) {}
  void handle() override {
    if (cb_) cb_(r_);
  }

 private:
  notify_callback cb_;
  basic_request& r_;
};

// The request's socket as the decoders see it. The header is read in
// blocks; what follows the header in a block is put back here and handed
// out before anything new is read from the socket.
class basic_request::socket_source final : public body_source {
 public:
  explicit socket_source(basic_request& r) : r_(r), route_(r.comm_->dispatcher()) {}
  int read(array_ref<uint8_t> buffer) override {
    if (pending_.empty()) return r_.comm_->read(r_.socket_id_, buffer);
    const int32_t n = pending_.size() < buffer.count() ? pending_.size() : buffer.count();
    std::memcpy(buffer.data(), pending_.data(), size_t(n));
    pending_.erase(0, n);
    return n;
  }
  socket_state::type state() const override {
    return pending_.empty() ? r_.comm_->socket_state(r_.socket_id_) : socket_state::connected;
  }
  bool notify_can_read(callback<void(int)> cb) override {
    if (pending_.empty()) return r_.comm_->notify_can_read(r_.socket_id_, std::move(cb));
    route_.post(make_fun_message(KIVO_HERE, [cb] { cb(0); }));
    return true;
  }
  // True when bytes wait beyond what was read so far, already taken from
  // the socket or ready in it (those are kept for the next read).
  bool has_more() {
    if (!pending_.empty()) return true;
    uint8_t probe[1];
    const int n = r_.comm_->read(r_.socket_id_, array_ref<uint8_t>(probe, 1));
    if (n > 0) pending_.assign(bytes_ref(probe, n));
    return n > 0;
  }
  void put_back(bytes_ref bytes) override {
    array<uint8_t> rest = static_cast<array<uint8_t>&&>(pending_);
    pending_.assign(bytes);
    pending_.append(rest.ref());
  }
  void clear() {
    pending_.clear();
    route_.cancel_all();
  }

 private:
  basic_request& r_;
  array<uint8_t> pending_;
  message::source route_;
};

string_ref basic_request::state::name(int32_t v) noexcept {
  static const char* const names[] = {"Not Connected", "Connecting", "Connected", "Disconnected", "Error"};
  return v >= 0 && v < 5 ? string_ref(names[v]) : string_ref("!!!");
}

basic_request::basic_request(communicator2& comm, const request_options& options, string_ref label)
    : basic_request(comm, nullptr, options, label) {}

basic_request::basic_request(communicator2& comm, cookies* jar, const request_options& options, string_ref label)
    : comm_(&comm),
      cookies_(jar),
      label_(label),
      options_(options),
      source_(new socket_source(*this)),
      write_slot_(comm.dispatcher()),
      read_slot_(comm.dispatcher()),
      timer_(comm.dispatcher()) {
  convert::format_number(label_, "Http", reinterpret_cast<uintptr_t>(this));
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) r.append_message("kivo::network::http::basic_request::basic_request");
}

basic_request::~basic_request() {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) r.append_message("kivo::network::http::basic_request::~basic_request");
  cancel_timer();
  decoder_.reset();
  close_socket();
}

void basic_request::close_socket() {
  if (source_) source_->clear();
  if (socket_id_ < 0) return;
  comm_->close_socket(socket_id_);
  socket_id_ = -1;
}

bool basic_request::socket_connected() const {
  return socket_id_ >= 0 && comm_->socket_state(socket_id_) == socket_state::connected;
}

void basic_request::set_state(state::type s) {
  state_ = s;
  if (s != state::connecting) cancel_timer();
  if (s == state::not_connected) close_socket();
}

void basic_request::set_state_error(int32_t code, const error_domain& domain, const kivo::location& at,
                                    string_ref text) {
  if (state_ == state::error) return;
  errors_.push(code, domain, at, string(text));
  if (decoder_) {
    errors_.append(decoder_->errors());
    decoder_->append_errors(errors_);
  }
  if (socket_id_ >= 0) comm_->errors(socket_id_, errors_);
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::basic_request::set_state_error");
    r.add_field("State", state::name(state_));
    string uri;
    uri::compose_masked(uri, url_);
    r.add_field("Uri", uri.ref());
    r.add_field("Error", errors_.to_string().ref());
  }
  set_state(state::error);
}

bool basic_request::arm(message::holder& slot, notify_callback& cb) {
  if (slot.has_message()) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
                    "Callback already armed.");
    return false;
  }
  slot.set(auto_ptr<message>(new notify_msg(KIVO_HERE, std::move(cb), *this)));
  return true;
}

// ---------------------------------------------------------------- timer

void basic_request::arm_timer() {
  if (options_.timeout == 0) return;
  timer_.cancel_all();
  timer_.post_delayed(make_fun_message(KIVO_HERE, callback<void()>(this, &basic_request::timed_out)), options_.timeout);
  timer_armed_ = true;
}

void basic_request::restart_timer_if_armed() {
  if (timer_armed_) arm_timer();
}

void basic_request::cancel_timer() {
  if (!timer_armed_) return;
  timer_.cancel_all();
  timer_armed_ = false;
}

void basic_request::timed_out() {
  timer_armed_ = false;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry)
    r.append_message("kivo::network::http::basic_request::timeout_scheduler::timeout\nReporting request timeout.");
  set_state_error(error::request_timed_out, error::domain(), KIVO_HERE, string_ref());
  if (write_slot_.has_message())
    write_slot_.post();
  else
    read_slot_.post();
}

// ---------------------------------------------------------------- starting an exchange

bool basic_request::write_header(string_ref method, string_ref url, const array<string_pair>& fields, notify_callback cb) {
  url_parts parts;
  uri::parse_url(parts, url);
  return write_header(method, parts, fields, std::move(cb));
}

bool basic_request::write_header(string_ref method, const url_parts& url, const array<string_pair>& fields,
                                 notify_callback cb) {
  if (state_ != state::not_connected && state_ != state::connected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!arm(write_slot_, cb)) return false;
  if (url.host.empty()) {
    set_state_error(error::ill_formed_url, error::domain(), KIVO_HERE, "Missing host part.");
    return false;
  }
  url_parts u = url;
  if (u.scheme.empty()) u.scheme = "http";
  if (equals_ignore_case(u.scheme.ref(), "http") && u.scheme.size() == 4) {
    if (u.port.empty()) u.port = "80";
  } else if (equals_ignore_case(u.scheme.ref(), "https") && u.scheme.size() == 5) {
    if (u.port.empty()) u.port = "443";
  } else {
    set_state_error(error::ill_formed_url, error::domain(), KIVO_HERE, "Unsupported scheme.");
    return false;
  }
  if (u.path.empty()) u.path = "/";
  // Bytes that would end the request line or a field early never reach the wire.
  if (!http_request_parse::clean_url_part(u.host) || !http_request_parse::clean_url_part(u.port) || !http_request_parse::clean_url_part(u.path) || !http_request_parse::clean_url_part(u.query)) {
    set_state_error(error::ill_formed_url, error::domain(), KIVO_HERE, "Invalid characters in URL.");
    return false;
  }
  array<string_pair> all = options_.headers;
  headers::merge(all, fields);
  if (method.empty() || !http_request_parse::clean_url_part(method) || !headers::valid(all)) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
                    "Invalid header field.");
    return false;
  }

  if (state_ == state::connected) {
    const bool proxied = !options_.proxy_address.is_unspecified();
    const bool same_scheme = equals_ignore_case(u.scheme.ref(), record_.scheme.ref()) && u.scheme.size() == record_.scheme.size();
    const bool same_origin = same_scheme && (proxied || ((u.host.size() == record_.host.size() &&
                                                          equals_ignore_case(u.host.ref(), record_.host.ref())) &&
                                                         u.port == url_.port));
    if (!same_origin) set_state(state::not_connected);
  }

  record_.method.assign(method);
  record_.fields = static_cast<array<string_pair>&&>(all);
  if (options_.accept_encoding) headers::set(record_.fields, "Accept-Encoding", "gzip, deflate");
  url_ = u;

  if (state_ == state::connected) {
    build_target_and_fields();
    write_request_header();
    return true;
  }
  if (!options_.use_proxy) options_.proxy_address.reset();
  if (!connect()) {
    write_slot_.reset();
    return false;
  }
  arm_timer();
  return true;
}

void basic_request::build_target_and_fields() {
  record_.host = url_.host;
  record_.path = url_.path;
  record_.scheme = url_.scheme;
  const bool https = equals_ignore_case(url_.scheme.ref(), "https");
  if (https) options_.proxy_address.reset();
  record_.target.clear();
  record_.log_target.clear();
  if (options_.proxy_address.is_unspecified()) {
    record_.connect_host = url_.host;
    record_.connect_port = url_.port;
    record_.target.append(url_.path.ref());
    if (!url_.query.empty()) record_.target.append('?').append(url_.query.ref());
    uri::url_view v;
    v.path = url_.path.ref();
    v.query = url_.query.ref();
    uri::compose_masked(record_.log_target, v);
  } else {
    record_.connect_host.clear();
    if (!options_.proxy_address.host.empty())
      record_.connect_host = options_.proxy_address.host;
    else
      options_.proxy_address.append_host(record_.connect_host);
    record_.connect_port.clear();
    ::kivo::hidden::append_decimal(record_.connect_port, options_.proxy_address.port);
    record_.target.append(url_.scheme.ref()).append("://").append(url_.host.ref());
    if (!url_.port.empty()) record_.target.append(':').append(url_.port.ref());
    record_.target.append(url_.path.ref());
    if (!url_.query.empty()) record_.target.append('?').append(url_.query.ref());
    url_parts shown = url_;
    shown.fragment.clear();
    uri::compose_masked(record_.log_target, shown);
  }
  string host = url_.host;
  if ((https && url_.port != "443") || (!https && url_.port != "80")) host.append(':').append(url_.port.ref());
  headers::set(record_.fields, "Host", host.ref());
  if (cookies_) {
    const string value = cookies_->cookie_header(url_.scheme.ref(), url_.host.ref(), url_.path.ref());
    if (!value.empty()) headers::set(record_.fields, "Cookie", value.ref());
  }
}

bool basic_request::connect() {
  build_target_and_fields();
  stream_socket_options o = options_.socket_options;
  o.traffic_class = 2;
  o.protocol = equals_ignore_case(record_.scheme.ref(), "https") ? stream_protocol::tls : stream_protocol::tcp;
  close_socket();
  socket_id_ = comm_->create_socket(o);
  if (socket_id_ < 0) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.create_socket()");
    return false;
  }
  comm_->set_local_address(socket_id_, options_.local_address);
  if (options_.socket_callback) comm_->set_callback(socket_id_, options_.socket_callback);
  uint16_t port = 0;
  if (!parse_port(record_.connect_port.ref(), port)) {
    set_state_error(error::ill_formed_url, error::domain(), KIVO_HERE, "Invalid port number.");
    return false;
  }
  address remote;
  if (!options_.proxy_address.is_unspecified()) {
    remote = options_.proxy_address;
  } else {
    remote = address::from_string(record_.connect_host.ref());
  }
  remote.port = port;
  if (!comm_->connect(socket_id_, remote, callback<void(int)>(this, &basic_request::connected))) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.connect()");
    return false;
  }
  set_state(state::connecting);
  if (options_.connecting_callback) options_.connecting_callback(record_.connect_host.ref(), port);
  return true;
}

void basic_request::connected(int) {
  if (state_ != state::connecting) return;
  if (socket_connected()) {
    set_state(state::connected);
    write_request_header();
    return;
  }
  if (!options_.proxy_address.is_unspecified() && options_.proxy_fallback) {
    close_socket();
    options_.proxy_address.reset();
    if (connect())
      arm_timer();
    else
      write_slot_.post();
    return;
  }
  set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
  write_slot_.post();
}

// ---------------------------------------------------------------- writing the header

void basic_request::write_request_header() {
  string text;
  text.append(record_.method.ref()).append(' ').append(record_.target.ref()).append(" HTTP/1.1\r\n");
  headers::write(record_.fields, text, "\r\n");
  text.append("\r\n");
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::basic_request::write_header\nSending HTTP request header.");
    string shown;
    shown.append(record_.method.ref()).append(' ').append(record_.log_target.ref()).append(" HTTP/1.1\r\n");
    headers::write_masked(record_.fields, shown, "\r\n");
    shown.append("\r\n");
    r.append_attachment(shown.ref());
  }
  output_.append(bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (options_.upload_progress) options_.upload_progress(0, -1);
  do_write_header();
}

void basic_request::do_write_header(int) {
  if (state_ != state::connected) return;
  if (!socket_connected()) {
    output_.clear();
    if (socket_id_ >= 0 && comm_->socket_state(socket_id_) == socket_state::disconnected)
      set_state(state::disconnected);
    else
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    write_slot_.post();
    return;
  }
  while (!output_.empty()) {
    const int n = comm_->write(socket_id_, output_.ref());
    if (n > 0) {
      output_.erase(0, n);
      cancel_timer();
      continue;
    }
    if (n == 0) {
      if (!comm_->want_write(socket_id_, callback<void(int)>(this, &basic_request::do_write_header))) {
        set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.want_write()");
        write_slot_.post();
        return;
      }
      if (!timer_armed_) arm_timer();
      return;
    }
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.write()");
    write_slot_.post();
    return;
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry)
    r.append_message("kivo::network::http::basic_request::do_write_header\nHTTP request header sent.");
  write_slot_.post();
}

// ---------------------------------------------------------------- body and response

int basic_request::write_body(bytes_ref bytes) {
  if (state_ != state::connected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return -1;
  }
  const int n = comm_->write(socket_id_, bytes);
  if (n < 0) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.write()");
    return n;
  }
  if (n > 0) {
    interim_holds_timer_ = false;
    restart_timer_if_armed();
  }
  return n;
}

bool basic_request::notify_can_write(notify_callback cb) {
  if (state_ != state::connected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!arm(write_slot_, cb)) return false;
  if (!comm_->notify_can_write(socket_id_, callback<void(int)>([this](int) { write_slot_.post(); }))) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE,
                    "_comm.notify_can_write()");
    write_slot_.reset();
    return false;
  }
  arm_timer();
  return true;
}

bool basic_request::end_body(notify_callback cb) {
  if (state_ != state::connected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!arm(write_slot_, cb)) return false;
  write_slot_.post();
  return true;
}

bool basic_request::read_header(notify_callback cb) {
  if (state_ != state::connected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!arm(read_slot_, cb)) return false;
  response_.reset();
  decoder_.reset();
  received_ = 0;
  if (options_.download_progress) options_.download_progress(0, -1);
  do_read_header();
  return true;
}

void basic_request::do_read_header(int) {
  if (state_ != state::connected) return;
  if (source_->state() != socket_state::connected) {
    if (socket_id_ >= 0 && comm_->socket_state(socket_id_) == socket_state::disconnected)
      set_state(state::disconnected);
    else
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    read_slot_.post();
    return;
  }
  for (;;) {
    uint8_t block[1024];
    const int n = source_->read(array_ref<uint8_t>(block, int32_t(sizeof block)));
    if (n > 0) {
      const int32_t taken = response_.feed(bytes_ref(block, n));
      if (taken < 0) {
        set_state_error(error::protocol_violation, error::domain(), KIVO_HERE, "Ill-formed server response.");
        read_slot_.post();
        return;
      }
      if (response_.header_complete) {
        // The bytes after the header belong to the body: the decoder reads them first.
        source_->put_back(bytes_ref(block + taken, n - taken));
        interim_holds_timer_ = is_interim();
        if (!interim_holds_timer_) cancel_timer();
        interpret_header();
        return;
      }
      continue;
    }
    const socket_state::type st = n == 0 ? source_->state() : socket_state::error;
    if (st == socket_state::connected) {
      if (!comm_->want_read(socket_id_, callback<void(int)>(this, &basic_request::do_read_header))) {
        set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.want_read()");
        read_slot_.post();
        return;
      }
      if (!(interim_holds_timer_ && timer_armed_)) arm_timer();
      return;
    }
    if (st == socket_state::disconnected)
      set_state(state::disconnected);
    else
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_comm.read()");
    read_slot_.post();
    return;
  }
}

void basic_request::interpret_header() {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::basic_request::interpret_header\nReceived HTTP response header.");
    string shown;
    shown.append(response_.version.ref()).append(' ').append(response_.status_code.ref()).append(' ');
    shown.append(response_.reason.ref()).append('\n');
    headers::write_masked(response_.fields, shown, "\n");
    r.append_attachment(shown.ref());
  }
  if (cookies_)
    for (const string_pair& f : response_.fields)
      if (f.name.size() == 10 && equals_ignore_case(f.name.ref(), "Set-Cookie"))
        cookies_->store(record_.host.ref(), record_.path.ref(), f.value.ref());
  string unsupported;
  decoder_ = transfer_decoder::choose(*source_, comm_->dispatcher(), record_.method.ref(), response_, label_.ref(),
                                      unsupported);
  if (!decoder_)
    set_state_error(error::unsupported_transfer_encoding, error::domain(), KIVO_HERE, unsupported.ref());
  read_slot_.post();
}

bool basic_request::notify_can_read(notify_callback cb) {
  if (state_ != state::connected || !decoder_) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!arm(read_slot_, cb)) return false;
  if (!decoder_->notify_can_read(make_fun_message(KIVO_HERE, callback<void()>([this] { read_slot_.post(); })))) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    read_slot_.reset();
    return false;
  }
  arm_timer();
  if (options_.download_progress) options_.download_progress(received_, decoder_->content_length());
  return true;
}

int basic_request::read(array_ref<uint8_t> buffer) {
  if (state_ == state::error) return -1;
  if (state_ == state::disconnected) return 0;
  if (state_ != state::connected || !decoder_) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return -1;
  }
  if (decoder_->is_eof()) {
    cancel_timer();
    return 0;
  }
  const int n = decoder_->read(buffer);
  if (n < 0) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    decoder_.reset();
    return n;
  }
  received_ += n;
  const socket_state::type st = source_->state();
  if (st == socket_state::connected) {
    if (decoder_->is_eof())
      cancel_timer();
    else if (n > 0)
      restart_timer_if_armed();
  } else if (st == socket_state::disconnected) {
    if (n == 0) set_state(state::disconnected);
  } else {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    decoder_.reset();
    return -1;
  }
  return n;
}

bool basic_request::body_complete() {
  if (!decoder_ || !decoder_->is_eof()) return false;
  // Bytes after the end of the body are no answer to the next request: a
  // kept connection carrying them is not used again.
  if (state_ == state::connected && socket_id_ >= 0 && source_->has_more()) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry)
      r.append_message("kivo::network::http::basic_request::body_complete\nBytes follow the response; the connection is not kept.");
    drop_connection();
  }
  if (options_.download_progress) options_.download_progress(received_, decoder_->content_length());
  return true;
}

void basic_request::drop_connection() {
  if (state_ == state::connected) set_state(state::not_connected);
}

bool basic_request::is_interim() const noexcept {
  const string& s = response_.status_code;
  return s.size() == 3 && s[0] == '1' && s != "101";
}

int64_t basic_request::content_length() const { return decoder_ ? decoder_->content_length() : -1; }

void basic_request::reset(const request_options& options) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) r.append_message("kivo::network::http::basic_request::reset");
  decoder_.reset();
  close_socket();
  options_ = options;
  errors_.clear();
  url_ = url_parts();
  record_ = request_record();
  output_.clear();
  response_.reset();
  received_ = 0;
  interim_holds_timer_ = false;
  state_ = state::not_connected;
  write_slot_.reset();
  read_slot_.reset();
  cancel_timer();
}

}  // namespace kivo::network::http
