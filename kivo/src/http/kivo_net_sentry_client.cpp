#include "kivo_net_sentry_client.h"

#include <cstdio>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_json_text.h"
#include "kivo_time.h"

namespace kivo::network {

namespace sentry_client_local {

bool is_scheme(string_ref s, const char* name) {
  return s.count() == int32_t(std::char_traits<char>::length(name)) && equals_ignore_case(s, name);
}

// The store address of the DSN parts, or "" when they cannot give one.
string store_url_of(const sentry_client::options& o) {
  string url;
  if (o.host.empty() || o.project_id.empty()) return url;
  if (is_scheme(o.scheme.ref(), "https"))
    url = "https://";
  else if (is_scheme(o.scheme.ref(), "http"))
    url = "http://";
  else
    return url;
  url.append(o.host.ref()).append('/').append(o.path.ref()).append("api/").append(o.project_id.ref()).append("/store/");
  return url;
}

string code_text(const incident::code& c) {
  string out;
  if (c.domain) c.domain->describe(c.value, out);
  return out;
}

string_ref level_of(int32_t severity) {
  switch (severity) {
    case incident::debug_severity: return "debug";
    case incident::info_severity: return "info";
    case incident::warning_severity: return "warning";
    case incident::error_severity: return "error";
    default: return "fatal";
  }
}

}  // namespace sentry_client_local

bool sentry_client::options::parse_dsn(options& o, string_ref dsn) {
  const int32_t sep = dsn.find(string_ref("://"));
  if (sep == npos) return false;
  const string_ref scheme = dsn.first(sep);
  string_ref rest = dsn.skip(sep + 3);
  const int32_t colon = rest.find(':');
  if (colon == npos) return false;
  const string_ref public_key = rest.first(colon);
  rest = rest.skip(colon + 1);
  const int32_t at = rest.find('@');
  if (at == npos) return false;
  const string_ref secret_key = rest.first(at);
  rest = rest.skip(at + 1);
  const int32_t slash = rest.find('/');
  if (slash == npos) return false;
  const string_ref host = rest.first(slash);
  rest = rest.skip(slash + 1);
  int32_t last = npos;
  for (int32_t i = 0; i < rest.count(); ++i)
    if (rest[i] == '/') last = i;
  const string_ref path = last == npos ? string_ref() : rest.first(last + 1);
  const string_ref project = last == npos ? rest : rest.skip(last + 1);
  if (public_key.empty() || secret_key.empty() || scheme.empty() || host.empty() || project.empty()) return false;
  o.scheme.assign(scheme);
  o.public_key.assign(public_key);
  o.secret_key.assign(secret_key);
  o.host.assign(host);
  o.path.assign(path);
  o.project_id.assign(project);
  return true;
}

sentry_client::sentry_client(communicator2& comm, const options& o, string name, shared_ptr<const incident::filter> filter)
    : incident::consumer(std::move(name), std::move(filter)),
      options_(o),
      store_url_(sentry_client_local::store_url_of(o)),
      client_(comm, http_options_, "Sentry"),
      timers_(comm.dispatcher()),
      retry_(comm.dispatcher()),
      allowance_(o.events_per_minute) {
  if (!store_url_.empty() && sentry_client_local::is_scheme(o.scheme.ref(), "http"))
    if (auto r = incident::report::warning(KIVO_HERE); r.entry)
      r.append_message("kivo::network::sentry_client::sentry_client\nThe collector is reached over plain http: its key travels in clear.");
  timers_.post_repeating(make_fun_message(KIVO_HERE, callback<void()>(this, &sentry_client::on_minute)), minute_ms);
}

sentry_client::~sentry_client() {
  timers_.cancel_all();
  retry_.cancel_all();
  queue_.clear();
  body_.clear();
  missed_.clear();
}

void sentry_client::consume(const shared_ptr<const incident::entry>& e) {
  if (store_url_.empty() || !e) return;
  if (queue_.size() >= options_.queue_capacity) {
    string key = format("%{}:%{}@%{}", incident::severity_name(e->severity), sentry_client_local::code_text(e->code),
                        e->origin);
    for (missed_count& m : missed_)
      if (m.key == key) {
        ++m.count;
        return;
      }
    missed_.push_back(missed_count{static_cast<string&&>(key), 1});
    return;
  }
  const bool was_empty = queue_.empty();
  queue_.insert(0, e);
  if (was_empty && allowance_ > 0 && request_state_ != http::client::state::busy) {
    build_event();
    send();
  }
}

void sentry_client::notify() {
  if (queue_.empty()) {
    flush_requested_ = false;
    holder_.post();
    return;
  }
  flush_requested_ = true;
}

void sentry_client::build_event() {
  const incident::entry& e = *queue_.back();
  json::object root;
  json::dict& d = root.as_dict();
  uint8_t id[16];
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = generator_.next();
    for (int k = 0; k < 4; ++k) id[i * 4 + k] = uint8_t(w >> (8 * k));
  }
  id[7] = uint8_t((id[7] & 0x0B) | 0x04);
  id[8] = uint8_t((id[8] & 0x02) | 0x01);
  string id_text;
  static constexpr char digits[] = "0123456789ABCDEF";
  for (uint8_t b : id) id_text.append(digits[b >> 4]).append(digits[b & 15]);
  d.set("event_id", json::object::from(id_text.ref()));
  d.set("message", json::object::from(e.message.ref()));
  const time::parts p = time::parts_from_unix_us(e.time);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02u:%02u:%02u.%03u", int(p.year), unsigned(p.month), unsigned(p.day),
                unsigned(p.hour), unsigned(p.minute), unsigned(p.second), unsigned(p.millisecond));
  d.set("timestamp", json::object::from(stamp));
  d.set("level", json::object::from(sentry_client_local::level_of(e.severity)));
  d.set("logger", json::object::from(options_.client_name.ref()));
  d.set("culprit", json::object::from(e.origin.ref()));
  if (!options_.platform.empty()) d.set("platform", json::object::from(options_.platform.ref()));
  if (!options_.server_name.empty()) d.set("server_name", json::object::from(options_.server_name.ref()));
  if (!options_.release.empty()) d.set("release", json::object::from(options_.release.ref()));
  if (!options_.tags.empty()) {
    json::object tags;
    for (const string_pair& t : options_.tags) tags.as_dict().set(t.name.ref(), json::object::from(t.value.ref()));
    d.set("tags", static_cast<json::object&&>(tags));
  }
  json::object extra;
  extra.as_dict().set("Incident Code", json::object::from(sentry_client_local::code_text(e.code).ref()));
  for (const incident::field& f : e.fields)
    extra.as_dict().set(f.name.ref(), json::object::from(f.value.ref()));
  d.set("extra", static_cast<json::object&&>(extra));
  const string text = json::write(root, "   ");
  body_.assign(bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void sentry_client::send() {
  if (client_.current_state() == http::client::state::busy || client_.current_state() == http::client::state::error)
    client_.assign_options(http_options_);
  const string auth = format("Sentry sentry_version=4, sentry_client=%{}/1.0, sentry_timestamp=%{d}, sentry_key=%{}, sentry_secret=%{}",
                             options_.client_name, int64_t(time::now_unix()), options_.public_key, options_.secret_key);
  array<string_pair> fields;
  fields.push_back(string_pair("X-Sentry-Auth", auth.ref()));
  if (client_.post(store_url_.ref(), http::request_body(body_), callback<void(http::client&)>(this, &sentry_client::on_response),
                   fields)) {
    request_state_ = http::client::state::busy;
    --allowance_;
    return;
  }
  request_state_ = client_.current_state();
  on_failure();
}

void sentry_client::on_response(http::client&) {
  request_state_ = client_.current_state();
  if (request_state_ != http::client::state::done || client_.status_code().starts_with("5")) {
    on_failure();
    return;
  }
  retry_delay_ = initial_retry_delay_ms;
  on_sent();
  if (queue_.empty()) {
    if (flush_requested_) {
      flush_requested_ = false;
      holder_.post();
    }
    return;
  }
  if (allowance_ > 0) {
    build_event();
    send();
  }
}

void sentry_client::on_sent() {
  if (!queue_.empty()) queue_.pop_back();
  if (missed_.empty()) return;
  shared_ptr<incident::entry> summary = make_shared<incident::entry>();
  summary->severity = incident::warning_severity;
  summary->time = time::now_utc();
  incident::append_origin(summary->origin, KIVO_HERE);
  summary->message = "Missed incident counts.";
  for (const missed_count& m : missed_) {
    string count;
    ::kivo::hidden::append_decimal(count, m.count);
    summary->set_field(m.key.ref(), count.ref());
  }
  missed_.clear();
  queue_.insert(0, shared_ptr<const incident::entry>(summary));
}

void sentry_client::on_failure() {
  if (allowance_ <= 0) {
    retry_delay_ = initial_retry_delay_ms;
    return;
  }
  retry_.post_delayed(make_fun_message(KIVO_HERE, callback<void()>(this, &sentry_client::send)), retry_delay_);
  retry_delay_ = retry_delay_ * 2 < max_retry_delay_ms ? retry_delay_ * 2 : max_retry_delay_ms;
}

void sentry_client::on_minute() {
  const int32_t before = allowance_;
  allowance_ = options_.events_per_minute;
  if (!queue_.empty() && before <= 0 && request_state_ != http::client::state::busy) {
    build_event();
    send();
  }
}

}  // namespace kivo::network
