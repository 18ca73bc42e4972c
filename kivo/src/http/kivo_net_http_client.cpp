#include "kivo_net_http_client.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "kivo_incident.h"
#include "kivo_net_http_auth.h"
#include "kivo_time.h"
#include "kivo_uri.h"

namespace kivo::network::http {

// ---------------------------------------------------------------- authentication

namespace {
constexpr int32_t sink_scratch_size = 65536;

void wipe_text(string& s) noexcept {
  if (!s.empty()) secure_wipe(s.data(), size_t(s.size()));
  s.clear();
}
}  // namespace

auth_settings& auth_settings::operator=(const auth_settings& o) {
  if (this != &o) {
    wipe_text(password);
    methods = o.methods;
    user = o.user;
    password = o.password;
  }
  return *this;
}

auth_settings& auth_settings::operator=(auth_settings&& o) noexcept {
  if (this != &o) {
    wipe_text(password);
    methods = o.methods;
    user = static_cast<string&&>(o.user);
    password = static_cast<string&&>(o.password);
  }
  return *this;
}

auth_settings::~auth_settings() { wipe_text(password); }

// The credentials in use and the scheme that answers challenges.
class client::authentication {
 public:
  class method {
   public:
    virtual ~method() = default;
    virtual void authorize(array<string_pair>& fields, string_ref verb, string_ref target, bytes_ref body) = 0;
    virtual bool challenge(const basic_request& r) = 0;
    virtual void accepted() = 0;
  };
  class method_basic;
  class method_digest;

  string user;
  string password;
  auto_ptr<method> current;

  ~authentication() { clear(); }
  void clear() {
    user.assign(user.size(), ' ');
    password.assign(password.size(), ' ');
    user.clear();
    password.clear();
    current.reset();
  }
  void set(string_ref u, string_ref p) {
    if (user.ref() == u && password.ref() == p) return;
    user.assign(u);
    password.assign(p);
    current.reset();
  }
  static auto_ptr<method> instantiate_method_basic(const authentication& a);
  static auto_ptr<method> instantiate_method_digest(const authentication& a);
};

namespace http_client_local {

// The value of the first WWW-Authenticate field of the response with this scheme, or null.
const string* first_challenge(const basic_request& r, string_ref scheme) {
  const array<string_pair>& f = r.fields();
  for (int32_t i = headers::find(f, "WWW-Authenticate"); i < f.size(); i = headers::find(f, "WWW-Authenticate", i + 1))
    if (auth::has_scheme(f[i].value.ref(), scheme)) return &f[i].value;
  return nullptr;
}

bool is_https(string_ref scheme) { return scheme.count() == 5 && equals_ignore_case(scheme, "https"); }

// Scheme, host and port with the scheme's default port filled in.
struct origin {
  string scheme, host, port;
  explicit origin(const url_parts& u) : scheme(u.scheme), host(u.host), port(u.port) {
    if (scheme.empty()) scheme = "http";
    if (port.empty()) port = is_https(scheme.ref()) ? "443" : "80";
  }
  bool operator==(const origin& o) const {
    return scheme.size() == o.scheme.size() && equals_ignore_case(scheme.ref(), o.scheme.ref()) &&
           host.size() == o.host.size() && equals_ignore_case(host.ref(), o.host.ref()) && port == o.port;
  }
};

void remove_fields(array<string_pair>& fields, string_ref name) {
  for (int32_t i = headers::find(fields, name); i < fields.size(); i = headers::find(fields, name, i)) fields.erase(i);
}

}  // namespace http_client_local

class client::authentication::method_basic final : public method {
 public:
  explicit method_basic(const authentication& a) : a_(auth::credentials("", a.user.ref(), a.password.ref())) {}
  void authorize(array<string_pair>& fields, string_ref, string_ref, bytes_ref) override {
    auth::basic::header::authorization_string h;
    a_.authorize(h);
    if (!h.value.empty()) headers::set(fields, "Authorization", h.value.ref());
  }
  bool challenge(const basic_request& r) override {
    const string* v = http_client_local::first_challenge(r, "Basic");
    return v && a_.take_challenge(v->ref());
  }
  void accepted() override { a_.accepted(); }

 private:
  auth::basic::authenticator a_;
};

class client::authentication::method_digest final : public method {
 public:
  explicit method_digest(const authentication& a) : a_(auth::credentials("", a.user.ref(), a.password.ref())) {}
  void authorize(array<string_pair>& fields, string_ref verb, string_ref target, bytes_ref body) override {
    auth::digest::header::authorization_string h;
    a_.authorize(h, verb, target, body);
    if (!h.value.empty()) headers::set(fields, "Authorization", h.value.ref());
  }
  bool challenge(const basic_request& r) override {
    const string* v = http_client_local::first_challenge(r, "Digest");
    return v && a_.take_challenge(v->ref());
  }
  void accepted() override { a_.accepted(); }

 private:
  auth::digest::authenticator a_;
};

auto_ptr<client::authentication::method> client::authentication::instantiate_method_basic(const authentication& a) {
  return auto_ptr<method>(new method_basic(a));
}

auto_ptr<client::authentication::method> client::authentication::instantiate_method_digest(const authentication& a) {
  return auto_ptr<method>(new method_digest(a));
}

// ---------------------------------------------------------------- request limiter

// A client's place in the process-wide limiter. The owner pointer is
// cleared (under the limiter's lock) when the client goes away, so that a
// place handed to it in the meantime is passed on.
struct client::limiter_ticket {
  enum : int32_t { outside = 0, waiting = 1, holding = 2 };
  client* owner = nullptr;
  int32_t place = outside;
  shared_ptr<message::dispatcher::multi_thread_context> route;
};

namespace http_client_limiter {

constexpr int32_t limit = 2147483647;
std::mutex lock;
int32_t running = 0;
std::deque<shared_ptr<client::limiter_ticket>> queue;

}  // namespace http_client_limiter

int32_t client::running_exchanges() {
  std::lock_guard<std::mutex> g(http_client_limiter::lock);
  return http_client_limiter::running;
}

void client::limiter_enter() {
  namespace L = http_client_limiter;
  {
    std::lock_guard<std::mutex> g(L::lock);
    if (L::running >= L::limit) {
      ticket_->place = limiter_ticket::waiting;
      ticket_->route = delayed_.get_multi_thread_context();
      L::queue.push_back(ticket_);
      return;
    }
    ++L::running;
    ticket_->place = limiter_ticket::holding;
  }
  send();
}

void client::limiter_leave() {
  namespace L = http_client_limiter;
  std::lock_guard<std::mutex> g(L::lock);
  if (ticket_->place == limiter_ticket::waiting) {
    for (auto it = L::queue.begin(); it != L::queue.end(); ++it)
      if (it->get() == ticket_.get()) {
        L::queue.erase(it);
        break;
      }
    ticket_->place = limiter_ticket::outside;
    return;
  }
  if (ticket_->place != limiter_ticket::holding) return;
  ticket_->place = limiter_ticket::outside;
  while (!L::queue.empty()) {
    shared_ptr<limiter_ticket> next = L::queue.front();
    L::queue.pop_front();
    if (!next->owner || !next->route) continue;
    next->place = limiter_ticket::holding;
    next->route->post(make_fun_message(KIVO_HERE, [next] {
      client* c = nullptr;
      {
        std::lock_guard<std::mutex> g2(L::lock);
        c = next->owner;
      }
      if (c) c->limiter_granted();
    }));
    return;
  }
  --L::running;
}

void client::limiter_granted() {
  if (state_ == state::busy)
    send();
  else
    limiter_leave();
}

// ---------------------------------------------------------------- life

string_ref client::state::name(int32_t v) noexcept {
  static const char* const names[] = {"Ready", "Busy", "Done", "Error"};
  return v >= 0 && v < 4 ? string_ref(names[v]) : string_ref("!!!");
}

client::client(communicator2& comm, const client_options& options, string_ref label)
    : client(comm, nullptr, options, label) {}

client::client(communicator2& comm, string_ref label) : client(comm, nullptr, client_options(), label) {}

client::client(communicator2& comm, cookies* jar, const client_options& options, string_ref label)
    : comm_(&comm),
      max_redirects_(options.max_redirects),
      post_to_get_on_302_(options.post_to_get_on_302),
      auth_(options.auth),
      expect_continue_(options.expect_continue),
      upload_progress_(options.upload_progress),
      request_(new basic_request(comm, jar, options, label)),
      done_(comm.dispatcher()),
      delayed_(comm.dispatcher()),
      redirect_limit_(options.max_redirects),
      authentication_(new authentication),
      ticket_(make_shared<limiter_ticket>()) {
  ticket_->owner = this;
}

client::~client() {
  limiter_leave();
  {
    std::lock_guard<std::mutex> g(http_client_limiter::lock);
    ticket_->owner = nullptr;
  }
  delayed_.cancel_all();
  done_.reset();
  request_.reset();
}

void client::assign_options(const client_options& options) {
  max_redirects_ = options.max_redirects;
  post_to_get_on_302_ = options.post_to_get_on_302;
  auth_ = options.auth;
  expect_continue_ = options.expect_continue;
  upload_progress_ = options.upload_progress;
  request_->reset(options);
  limiter_leave();
  state_ = state::ready;
  previous_state_ = state::ready;
  errors_.clear();
  method_.clear();
  url_ = url_parts();
  fields_.clear();
  drop_exchange_data();
  clear_counters();
  response_.clear();
  done_.reset();
  delayed_.cancel_all();
  redirect_count_ = 0;
  redirect_limit_ = max_redirects_;
  authentication_->clear();
  body_skipped_ = false;
}

error_stack client::errors() const {
  error_stack e = errors_;
  e.append(request_->errors());
  return e;
}

void client::set_state(state::type s) {
  if (s == state_) return;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::client::set_state");
    r.add_field("Old State", state::name(state_));
    r.add_field("New State", state::name(s));
  }
  if (state_ == state::busy) {
    drop_exchange_data();
    delayed_.cancel_all();
    limiter_leave();
  }
  state_ = s;
}

void client::drop_exchange_data() {
  body_.clear();
  source_.reset();
  source_length_ = 0;
  sink_.reset();
  ring_.clear();
  ring_capacity_ = ring_read_ = ring_fill_ = 0;
}

void client::clear_counters() {
  total_ = sent_ = taken_ = 0;
  ring_read_ = ring_fill_ = 0;
}

bool client::rewind_source() {
  if (!source_) return true;
  seekable* s = source_->as_seekable();
  if (!s) return false;
  s->seek_from_current(-taken_);
  return true;
}

void client::set_state_error(int32_t code, const error_domain& domain, const kivo::location& at, string_ref text) {
  if (state_ == state::error) return;
  errors_.push(code, domain, at, string(text));
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::client::set_state_error");
    string uri;
    uri::compose_masked(uri, url_);
    r.add_field("Uri", uri.ref());
    r.add_field("Method", method_.ref());
    r.add_field("Error", errors().to_string().ref());
  }
  set_state(state::error);
  done_.post();
}

// ---------------------------------------------------------------- starting

bool client::start(string_ref method, string_ref url, const array<string_pair>& fields, request_body body,
                   response_destination destination, auto_ptr<message> done) {
  if (state_ != state::ready && state_ != state::done) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state.");
    return false;
  }
  if (!done) {
    errors_.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, string("done.is_null()"));
    return false;
  }
  int64_t length = 0;
  if (body.source) {
    seekable* s = body.source->as_seekable();
    if (!s) {
      errors_.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
                   string("Seekable body source required."));
      return false;
    }
    const int64_t here = s->seek_from_current(0);
    length = s->seek_from_end(0) - here;
    s->seek_from_start(here);
  }
  url_parts parts;
  uri::parse_url(parts, url);

  done_.set(std::move(done));
  previous_state_ = state_;
  state_ = state::busy;
  errors_.clear();
  method_.assign(method);
  url_ = static_cast<url_parts&&>(parts);
  fields_ = fields;
  body_ = static_cast<array<uint8_t>&&>(body.bytes);
  source_ = std::move(body.source);
  source_length_ = length;
  response_ = static_cast<array<uint8_t>&&>(destination.buffer);
  sink_ = std::move(destination.sink);
  clear_counters();
  redirect_count_ = 0;
  redirect_limit_ = max_redirects_;
  body_skipped_ = false;
  authentication_->current.reset();
  if (!url_.user.empty() || !url_.password.empty())
    authentication_->set(url_.user.ref(), url_.password.ref());
  else
    authentication_->set(auth_.user.ref(), auth_.password.ref());
  limiter_enter();
  return true;
}

bool client::start_request(string_ref method, string_ref url, const array<string_pair>& fields, request_body body,
                           response_destination destination, callback<void(client&)> done) {
  return start(method, url, fields, std::move(body), std::move(destination),
               make_fun_message(KIVO_HERE, [this, done] { done(*this); }));
}

bool client::post(string_ref url, request_body body, callback<void(client&)> done, const array<string_pair>& fields) {
  return start_request("POST", url, fields, std::move(body), response_destination(), std::move(done));
}

bool client::get(string_ref url, response_destination destination, auto_ptr<message> done,
                 const array<string_pair>& fields) {
  return start("GET", url, fields, request_body(), std::move(destination), std::move(done));
}

// ---------------------------------------------------------------- sending

void client::send() {
  if (authentication_->current) {
    string target = url_.path.empty() ? string("/") : url_.path;
    if (!url_.query.empty()) target.append('?').append(url_.query.ref());
    authentication_->current->authorize(fields_, method_.ref(), target.ref(), body_.ref());
  }
  total_ = source_ ? source_length_ : body_.size();
  string length;
  ::kivo::hidden::append_decimal(length, total_);
  headers::set(fields_, "Content-Length", length.ref());
  if (total_ > 0) {
    if (expect_continue_) headers::set(fields_, "Expect", "100-continue");
    const int32_t cap = total_ < 4096 ? int32_t(total_) : 4096;
    if (ring_capacity_ < cap) {
      ring_capacity_ = cap;
      ring_.resize(cap);
    }
  }
  ring_read_ = ring_fill_ = 0;
  const basic_request::state::type rs = request_->current_state();
  if (rs != basic_request::state::not_connected && rs != basic_request::state::connected) {
    previous_state_ = state::ready;
    request_options o = request_->options();
    request_->reset(o);
  }
  if (!request_->write_header(method_.ref(), url_, fields_,
                              basic_request::notify_callback(this, &client::header_written))) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_rq.write_header()");
  }
}

bool client::retry_if_connection_lost() {
  if (request_->current_state() == basic_request::state::connected || state_ != state::busy ||
      previous_state_ != state::done)
    return false;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry)
    r.append_message("kivo::network::http::client\nThe kept connection was lost; sending once more.");
  clear_counters();
  if (!rewind_source()) return false;
  response_.clear();
  send();
  return true;
}

void client::header_written(basic_request&) {
  if (retry_if_connection_lost()) return;
  if (state_ != state::busy || request_->current_state() != basic_request::state::connected) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (total_ == 0) {
    if (!request_->read_header(basic_request::notify_callback(this, &client::header_read)))
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_rq.read_header()");
    return;
  }
  if (!expect_continue_) {
    write_body();
    return;
  }
  if (!request_->read_header(basic_request::notify_callback(this, &client::continue_read)))
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
}

void client::continue_read(basic_request&) {
  if (retry_if_connection_lost()) return;
  if (!request_->response().header_complete) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (request_->status_code() == "100") {
    write_body();
    return;
  }
  // Other interim answers (102, 103, ...) only say the server is at work.
  if (request_->is_interim()) {
    if (!request_->read_header(basic_request::notify_callback(this, &client::continue_read)))
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_rq.read_header()");
    return;
  }
  // A final answer instead of the interim one: the body is not sent, and the
  // connection cannot carry another request (the server may still wait for
  // the body), so it is closed once this exchange ends.
  body_skipped_ = true;
  header_read(*request_);
}

void client::write_body() {
  if (state_ != state::busy || request_->current_state() != basic_request::state::connected) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  for (;;) {
    while (taken_ < total_ && ring_fill_ < ring_capacity_) {
      const int32_t write_at = (ring_read_ + ring_fill_) % ring_capacity_;
      int32_t room = write_at >= ring_read_ ? ring_capacity_ - write_at : ring_read_ - write_at;
      if (int64_t(room) > total_ - taken_) room = int32_t(total_ - taken_);
      if (source_) {
        const int32_t n = source_->read(array_ref<uint8_t>(ring_.data() + write_at, room));
        if (n < 1) {
          set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE,
                          "_wbody.data_source.read()");
          return;
        }
        room = n;
      } else {
        std::memcpy(ring_.data() + write_at, body_.data() + taken_, size_t(room));
      }
      taken_ += room;
      ring_fill_ += room;
    }
    if (ring_fill_ == 0) break;
    const int32_t contiguous = ring_read_ + ring_fill_ <= ring_capacity_ ? ring_fill_ : ring_capacity_ - ring_read_;
    const int n = request_->write_body(bytes_ref(ring_.data() + ring_read_, contiguous));
    if (n < 0) {
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_rq.write_body()");
      return;
    }
    if (n == 0) break;
    ring_read_ = (ring_read_ + n) % ring_capacity_;
    ring_fill_ -= n;
    if (upload_progress_) upload_progress_(sent_, total_);
    sent_ += n;
  }
  const bool ok = sent_ >= total_ ? request_->end_body(basic_request::notify_callback(this, &client::body_written))
                                  : request_->notify_can_write(basic_request::notify_callback(this, &client::write_body_ready));
  if (!ok) set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
}

void client::body_written(basic_request&) {
  if (state_ != state::busy || request_->current_state() != basic_request::state::connected) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (!request_->read_header(basic_request::notify_callback(this, &client::header_read))) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (upload_progress_) upload_progress_(sent_, total_);
}

void client::header_read(basic_request&) {
  if (retry_if_connection_lost()) return;
  if (state_ != state::busy) return;
  if (!request_->response().header_complete) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (request_->is_interim()) {
    if (!request_->read_header(basic_request::notify_callback(this, &client::header_read)))
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "_rq.read_header()");
    return;
  }
  can_read(*request_);
}

// ---------------------------------------------------------------- the response body

void client::can_read(basic_request&) {
  if (state_ != state::busy) return;
  time::stopwatch watch;
  watch.start();
  const bool to_sink = sink_ && request_->status_code() == "200";
  bool out_of_time = false;
  int n = 0;
  for (;;) {
    if (to_sink) {
      // One read of up to 64 KiB per step: a system call per network
      // packet would cost more than the copy.
      if (sink_scratch_.empty()) sink_scratch_.resize(sink_scratch_size);
      n = request_->read(sink_scratch_.mut());
      if (n > 0 && sink_->write(bytes_ref(sink_scratch_.data(), n)) != n) {
        set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "data_sink->write()");
        return;
      }
    } else {
      const int32_t size = response_.size();
      if (response_.capacity() - size < 1500) {
        // Grown by half each time, but never past the bound and its one
        // byte of overflow: a body that passes it is refused, not kept.
        int64_t grown = int64_t(size) + size / 2 + 1500;
        if (grown > max_body_in_memory + 1) grown = max_body_in_memory + 1;
        response_.reserve(int32_t(grown));
      }
      // Reads go into the free room in steps of at most 64 KiB (not zeroed
      // first: the read fills what is kept, the cut below drops the rest).
      int64_t room = response_.capacity() - size;
      if (room > 65536) room = 65536;
      if (room > max_body_in_memory + 1 - size) room = max_body_in_memory + 1 - size;
      n = request_->read(array_ref<uint8_t>(response_.extend_unfilled(int32_t(room)), int32_t(room)));
      response_.resize(size + (n > 0 ? n : 0));
      if (response_.size() > max_body_in_memory) {
        set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE,
                        "Response body too large.");
        return;
      }
    }
    if (n <= 0) break;
    if (watch.elapsed_ms64() >= 50) {
      out_of_time = true;
      break;
    }
  }
  if (n < 0) {
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
    return;
  }
  if (request_->body_complete()) {
    handle_response();
    return;
  }
  if (out_of_time) {
    delayed_.post_delayed(make_fun_message(KIVO_HERE, callback<void()>(this, &client::resume_reading)), 50);
    return;
  }
  if (!request_->notify_can_read(basic_request::notify_callback(this, &client::can_read)))
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
}

void client::resume_reading() {
  if (state_ != state::busy) return;
  if (!request_->notify_can_read(basic_request::notify_callback(this, &client::can_read)))
    set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, string_ref());
}

void client::warn_basic_on_plain() {
  if (warned_basic_plain_) return;
  warned_basic_plain_ = true;
  if (auto r = incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::http::client\nSending Basic credentials over a plain connection.");
    string uri;
    uri::compose_masked(uri, url_);
    r.add_field("Uri", uri.ref());
  }
}

// ---------------------------------------------------------------- the final response

void client::handle_response() {
  using http_client_local::is_https;
  const string& status = request_->status_code();
  if (status == "401") {
    authentication& a = *authentication_;
    if (!a.current && (!a.user.empty() || !a.password.empty())) {
      const bool tls = is_https(request_->connection_scheme().ref()) && is_https(url_.scheme.ref());
      const array<string_pair>& f = request_->fields();
      for (int32_t i = headers::find(f, "WWW-Authenticate"); i < f.size() && !a.current;
           i = headers::find(f, "WWW-Authenticate", i + 1)) {
        const string_ref v = f[i].value.ref();
        if (auth::has_scheme(v, "Digest") && (auth_.methods & auth_settings::digest)) {
          a.current = authentication::instantiate_method_digest(a);
        } else if (auth::has_scheme(v, "Basic") &&
                   ((!tls && (auth_.methods & auth_settings::basic_plain)) ||
                    (tls && (auth_.methods & auth_settings::basic_tls)))) {
          a.current = authentication::instantiate_method_basic(a);
          if (!tls) warn_basic_on_plain();
        }
      }
    }
    if (a.current && a.current->challenge(*request_)) {
      clear_counters();
      if (rewind_source()) {
        response_.clear();
        previous_state_ = state::done;
        send();
        return;
      }
    }
    finish();
    return;
  }
  if (authentication_->current) authentication_->current->accepted();
  const int32_t location = headers::find(request_->fields(), "Location");
  const bool redirect = status == "301" || status == "302" || status == "303" || status == "307" || status == "308";
  if (redirect && redirect_count_ < redirect_limit_ && location < request_->fields().size()) {
    ++redirect_count_;
    url_parts next;
    uri::parse_url(next, request_->fields()[location].value.ref());
    const bool own_credentials = !next.user.empty() || !next.password.empty();
    const string own_user = next.user, own_password = next.password;
    uri::resolve(next, uri::url_view(url_));
    if (http_client_local::origin(next) == http_client_local::origin(url_)) {
      if (own_credentials) authentication_->set(own_user.ref(), own_password.ref());
    } else {
      // Credentials and cookies of one origin are not handed to another:
      // only those written in the Location itself go there.
      http_client_local::remove_fields(fields_, "Authorization");
      http_client_local::remove_fields(fields_, "Cookie");
      authentication_->clear();
      authentication_->set(own_user.ref(), own_password.ref());
      next.user = own_user;
      next.password = own_password;
    }
    url_ = static_cast<url_parts&&>(next);
    if ((method_ == "POST" || method_ == "PUT") && status != "301" && status != "307" && status != "308" &&
        !(status == "302" && !post_to_get_on_302_)) {
      method_ = "GET";
      body_.clear();
      source_.reset();
      source_length_ = 0;
      http_client_local::remove_fields(fields_, "Expect");
    } else if (!rewind_source()) {
      finish();
      return;
    }
    clear_counters();
    response_.clear();
    previous_state_ = state::done;
    send();
    return;
  }
  finish();
}

void client::finish() {
  if (body_skipped_) request_->drop_connection();
  set_state(state::done);
  done_.post();
}

}  // namespace kivo::network::http
