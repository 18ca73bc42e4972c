#include "kivo_net_corvel.h"

#include <memory>

#include "kivo_base64.h"
#include "kivo_convert.h"
#include "kivo_log_text.h"
#include "kivo_random_fortuna.h"
#include "platform/clock.h"

namespace kivo::network::corvel {

namespace xs = protocol::xml_stream;

namespace {

constexpr char corvel_request_root[] = "Request";
constexpr char corvel_response_root[] = "Response";

string_ref corvel_phrase_of(int32_t code) noexcept {
  switch (code) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "";
  }
}

string_ref corvel_attribute_of(const xs::message& m, string_ref name) { return m.document.attributes[name].value.ref(); }

string corvel_log_form_of(const xs::message& m) {
  string out;
  xs::append_log_form(out, m);
  return out;
}

}  // namespace

string_ref client::state_text(int32_t s) noexcept {
  switch (s) {
    case stopped: return "Stopped";
    case connecting: return "Connecting";
    case registering: return "Registering";
    case registered: return "Registered";
    case error: return "Error";
    default: return "!!!";
  }
}

client::client(communicator2& comm, const settings& s, string_ref owner_log_name)
    : _comm(comm),
      state_changed(comm.dispatcher()),
      notifications_message_(comm.dispatcher()),
      processor_([&] {
        string name(owner_log_name);
        convert::object_tag(name, "Corvel", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
        return name;
      }().ref()),
      flush_message_(comm.dispatcher()),
      server_address_(s.server_address),
      device_uuid_(s.device_uuid),
      protocol_(s.protocol),
      ping_timer_(comm.dispatcher()) {
  log_name_.assign(owner_log_name);
  convert::object_tag(log_name_, "Corvel", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));

  // Request Ids come from a keyed stream: unpredictable to the server, and
  // never repeating within a connection.
  uint8_t secret[64];
  id_seed_.resize(64);
  random::fortuna::generate(array_ref<uint8_t>(secret, 64));
  random::fortuna::generate(array_ref<uint8_t>(id_seed_.data(), id_seed_.size()));
  id_stream_.emplace(2, protocol::tls::prf::byte_view(secret, 64),
                     protocol::tls::prf::byte_view(reinterpret_cast<const uint8_t*>(log_name_.data()), log_name_.length()),
                     id_seed_.ref());
  volatile uint8_t* wipe = secret;
  for (int i = 0; i < 64; ++i) wipe[i] = 0;

  incoming_.changed = [this] { drain_incoming(); };
  null_outgoing_.changed = [this] { null_outgoing_.data.clear(); };
  processor_.application_incoming = &incoming_;
  processor_.transport_outgoing = &null_outgoing_;
  // Received bytes go on to the processor; every completed read counts as
  // activity for the idle detection.
  endpoint_.input.changed = [this] {
    last_activity_ = platform::monotonic_ms();
    array<uint8_t>& in = endpoint_.input.data;
    if (!in.empty()) {
      processor_.transport_incoming.data.append(in.ref());
      in.clear();
    }
    processor_.transport_incoming.finished = endpoint_.input.finished;
    processor_.transport_incoming.changed();
  };
}

client::~client() {
  ping_timer_.cancel_all();
  ping_handle_ = request_handle();
  register_handle_ = request_handle();
  socket_.reset_flags_changed_message();
  socket_ = high_level::stream_socket();
  id_stream_.reset();
  for (auto& b : id_seed_) b = 0;
}

void client::add_endpoints(incident::report& r) const {
  r.add_field("State", state_text(state));
  r.add_field("Endpoints", endpoints_text().ref());
}

string client::endpoints_text() const {
  return format("%{} <L-R> %{}", local_address_.to_string().ref(), remote_address_.to_string().ref());
}

void client::set_state(int32_t s) {
  if (state == s) return;
  state = s;
  state_changed.post();
}

void client::set_state_error(int32_t code, const location& at, string text) {
  if (state == error) return;
  errors.push(code, generic_error::domain(), at, std::move(text));
  set_state(error);
}

stable_string client::new_request_id() {
  uint8_t raw[5];
  (*id_stream_)->generate(array_ref<uint8_t>(raw, 5));
  char text[8];
  base32::encode(array_ref<char>(text, 8), bytes_ref(raw, 5));
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return intern(string_ref(text, 8));
}

void client::start(stable_string token) {
  pending_sso_token = std::move(token);
  if (state == stopped) {
    flush_message_.set(make_fun_message(KIVO_HERE, [this] { flush(); }));
    stream_start();
    ping_timer_.post_repeating(make_fun_message(KIVO_HERE, [this] { ping_tick(); }), tick_ms);
  } else if (state == registered) {
    stream_application_outgoing_register();
  }
}

void client::stream_start() {
  if (auto r = incident::report::info(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_start");
    add_endpoints(r);
  }
  stream_socket_options o;
  o.protocol = protocol_;
  socket_ = _comm.connect_stream(optional<address>(server_address_), o, string(), log_name_.ref());
  if (socket_.is_null()) {
    if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::network::corvel::client::stream_start\nFailed to create socket.");
      add_endpoints(r);
    }
    set_state_error(generic_error::subcomponent_failure, KIVO_HERE, string("_comm.connect_stream()"));
    return;
  }
  set_state(connecting);
  arm_xml_state_changed();
  socket_.attach(endpoint_);
  processor_.transport_outgoing = endpoint_.output;
  stream_flags_changed();
}

void client::arm_flags_changed() {
  socket_.set_flags_changed_message(make_fun_message(KIVO_HERE, [this] { stream_flags_changed(); }));
}

void client::arm_xml_state_changed() {
  processor_.state_changed.set(make_fun_message(KIVO_HERE, [this] { xml_state_changed(); }));
}

void client::stream_flags_changed() {
  using f = high_level::stream_socket_flags;
  const f flags = socket_.flags();
  if (auto r = incident::report::debug(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_flags_changed");
    add_endpoints(r);
    string text;
    flags.append_to(text);
    r.add_field("Socket Flags", text.ref());
  }
  if (!socket_.is_null()) arm_flags_changed();
  if (state == connecting && !flags.has(f::error)) {
    if (!flags.has(f::connected)) return;
    stream_connected();
  }
  // The socket marks the end of the incoming stream in its flags only when
  // no bytes came with it; the processor must hear of it either way.
  if (flags.has(f::read_finished) && !processor_.transport_incoming.finished) {
    endpoint_.input.finished = true;
    endpoint_.input.changed();
  }
  if (state != error && flags.has(f::error))
    set_state_error(generic_error::subcomponent_failure, KIVO_HERE, string());
  if (state != error && flags.has(f::write_finished))
    set_state_error(generic_error::protocol_error, KIVO_HERE, string());
  if (state != error) {
    if (!flags.has(f::reading_at_least | f::reading_exact | f::reading_all)) {
      last_activity_ = platform::monotonic_ms();
      socket_.read_at_least(1);
    }
    return;
  }
  if (socket_.is_null()) return;  // closed already
  socket_.errors(errors);
  if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_flags_changed\nClosing stream.");
    add_endpoints(r);
    string text;
    flags.append_to(text);
    r.add_field("Socket Flags", text.ref());
    r.add_field("Error", errors.to_string().ref());
  }
  socket_.reset_flags_changed_message();
  socket_ = high_level::stream_socket();
  endpoint_.output = nullptr;
  processor_.transport_outgoing = &null_outgoing_;
}

void client::stream_connected() {
  const low_latency::endpoints_result e = socket_.endpoints();
  if (e.local) local_address_ = *e.local;
  if (e.remote) remote_address_ = *e.remote;
  if (auto r = incident::report::info(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_connected");
    add_endpoints(r);
  }
  last_activity_ = platform::monotonic_ms();
  set_state(registering);
  stream_application_outgoing_register();
}

void client::stream_application_outgoing_register() {
  if (register_handle_ || !(state == registering || !pending_sso_token.empty())) return;
  sso_token = pending_sso_token;
  pending_sso_token = stable_string();
  xs::message m;
  m.document.name = intern(string_ref(corvel_request_root));
  string uuid_text;
  device_uuid_.to_text(uuid_text);
  const stable_string id = new_request_id();
  m.document.attributes.append(intern(string_ref("Method")), intern(string_ref("Register")));
  m.document.attributes.append(intern(string_ref("DeviceUuid")), intern(uuid_text.ref()));
  m.document.attributes.append(intern(string_ref("Id")), id);
  if (!sso_token.empty()) m.document.attributes.append(intern(string_ref("SsoToken")), sso_token);
  if (auto r = incident::report::info(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_application_outgoing_register\nSending Register request.");
    add_endpoints(r);
    r.add_field("Device Uuid", uuid_text.ref());
    r.add_field("Request Id", id.ref());
    r.append_attachment(corvel_log_form_of(m).ref());
  }
  string id_text(id.ref());
  register_handle_ = send_request(
      std::move(m), [this, uuid_text, id_text](const request_info*, xs::message& response) {
        register_response(uuid_text, id_text, response);
      });
}

void client::register_response(const string& uuid_text, const string& id_text, xs::message& m) {
  const string_ref code = corvel_attribute_of(m, "Code");
  const string_ref token = corvel_attribute_of(m, "DeviceToken");
  const bool ok = !code.empty() && code[0] == '2' && !token.empty();
  if (auto r = incident::report::make(ok ? incident::info_severity : incident::warning_severity, KIVO_HERE,
                                      string(log_name_.ref()));
      r.entry) {
    r.append_message(ok ? "kivo::network::corvel::client::response_handler\nReceived Register response."
                        : "kivo::network::corvel::client::response_handler\n"
                          "Received non-2xx Register response or missing device token.");
    add_endpoints(r);
    r.add_field("Device Uuid", uuid_text.ref());
    // The device token is a credential: the log shows only that it came.
    r.add_field("Device Token", token.empty() ? string_ref() : string_ref(log_mask));
    r.add_field("Request Id", id_text.ref());
    r.append_attachment(corvel_log_form_of(m).ref());
  }
  register_handle_ = request_handle();
  if (!ok) {
    set_state_error(generic_error::protocol_error, KIVO_HERE, string());
    return;
  }
  device_token = intern(token);
  set_state(registered);
  stream_application_outgoing_register();
}

void client::ping_tick() { stream_application_outgoing_ping(platform::monotonic_ms()); }

void client::stream_application_outgoing_ping(int64_t now) {
  if (!(state == registering || state == registered) || now - last_activity_ < idle_ms) return;
  if (!ping_handle_) {
    xs::message m;
    m.document.name = intern(string_ref(corvel_request_root));
    const stable_string id = new_request_id();
    m.document.attributes.append(intern(string_ref("Method")), intern(string_ref("Ping")));
    m.document.attributes.append(intern(string_ref("Id")), id);
    ping_handle_ = send_request(std::move(m), [this](const request_info*, xs::message&) { ping_handle_ = request_handle(); });
    if (!ping_handle_) {
      if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
        r.append_message("kivo::network::corvel::client::stream_application_outgoing_ping\nDidn't send Ping request.");
        r.add_field("Reason", "Internal error.");
        r.add_field("Request Id", id.ref());
      }
      ping_handle_ = make_shared<request_info>(_comm.dispatcher());
    }
    ping_sent_ = now;
    return;
  }
  if (now - ping_sent_ <= ping_timeout_ms) return;
  if (auto r = incident::report::warning(KIVO_HERE, string(log_name_.ref())); r.entry)
    r.append_message("kivo::network::corvel::client::stream_application_outgoing_ping\nDidn't receive Ping response.");
  set_state_error(generic_error::protocol_error, KIVO_HERE, string("Didn't receive Ping response."));
  socket_.reset_flags_changed_message();
  stream_flags_changed();
}

client::request_handle client::send_request(xs::message m, callback<void(const request_info*, xs::message&)> handler) {
  if (outgoing_ended()) return request_handle();
  request_handle h;
  const stable_string id = m.document.attributes["Id"].value;
  if (!id.empty() && handler) {
    h = make_shared<request_info>(_comm.dispatcher());
    h->id = id;
    h->handler = std::move(handler);
    pending_requests_.push_back(weak_ptr<request_info>(h));
  }
  processor_.application_outgoing.push(std::move(m));
  flush_message_.post();
  return h;
}

void client::send_response(const xs::message& request, int32_t code) {
  if (outgoing_ended()) return;
  xs::message m;
  m.document.name = intern(string_ref(corvel_response_root));
  m.document.attributes.append(intern(string_ref("Code")), intern(convert::int_to_text(code).ref()));
  m.document.attributes.append(intern(string_ref("Phrase")), intern(corvel_phrase_of(code)));
  const stable_string& id = request.document.attributes["Id"].value;
  if (!id.empty()) m.document.attributes.append(intern(string_ref("Id")), id);
  processor_.application_outgoing.push(std::move(m));
  flush_message_.post();
}

void client::flush() {
  flush_message_.set(make_fun_message(KIVO_HERE, [this] { flush(); }));
  if (processor_.application_outgoing.changed) processor_.application_outgoing.changed();
}

void client::end_outgoing() {
  if (outgoing_ended()) return;
  processor_.application_outgoing.finished = true;
  flush_message_.post();
}

void client::drain_incoming() {
  while (!incoming_.empty()) {
    xs::message m = incoming_.take();
    if (!outgoing_ended()) stream_application_incoming(m);
  }
  if (incoming_.finished) end_outgoing();
}

void client::stream_application_incoming(xs::message& m) {
  const string_ref root = m.document.name.ref();
  if (root == string_ref(corvel_request_root)) {
    const string_ref method = corvel_attribute_of(m, "Method");
    if (method == string_ref("Notify"))
      stream_application_incoming_notify(m);
    else if (method == string_ref("Ping"))
      send_response(m, 200);
    else
      send_response(m, 501);
  } else if (root == string_ref(corvel_response_root)) {
    dispatch_response(m);
  } else {
    end_outgoing();
    if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::network::corvel::client::stream_application_incoming\nProtocol error.");
      add_endpoints(r);
      r.add_field("Reason", "Unexpected message.");
      r.append_attachment(corvel_log_form_of(m).ref());
    }
  }
}

void client::dispatch_response(xs::message& m) {
  const stable_string id = m.document.attributes["Id"].value;
  request_handle taken;
  int32_t kept = 0;
  for (int32_t i = 0; i < pending_requests_.size(); ++i) {
    request_handle r = pending_requests_[i].lock();
    if (!r) continue;
    if (r->id == id) {
      taken = r;  // the last match wins
      continue;
    }
    if (kept != i) pending_requests_[kept] = pending_requests_[i];
    ++kept;
  }
  pending_requests_.resize(kept);
  if (!taken) return;
  // Posted through the request's own source, so dropping the handle
  // withdraws a response not yet handled.
  request_info* info = taken.get();
  info->source.post(make_fun_message(KIVO_HERE, [info, response = std::make_shared<xs::message>(std::move(m))] {
    info->handler(info, *response);
  }));
}

void client::stream_application_incoming_notify(xs::message& m) {
  // An owner that stops reading must not let the server grow the queue
  // without bound: past the limit the connection is ended as faulty.
  if (notify_requests_.size() >= max_unread_notifications) {
    end_outgoing();
    if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::network::corvel::client::stream_application_incoming\nProtocol error.");
      add_endpoints(r);
      r.add_field("Reason", "Too many unread notifications.");
    }
    return;
  }
  if (auto r = incident::report::info(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::stream_application_incoming_notify\nReceived Notify request.");
    add_endpoints(r);
    r.add_field("Request Id", corvel_attribute_of(m, "Id"));
    r.append_attachment(corvel_log_form_of(m).ref());
  }
  notify_requests_.push_back(std::move(m));
  notifications_message_.post();
}

void client::set_notifications_message(auto_ptr<kivo::message> m) {
  notifications_message_.set(std::move(m));
  if (!notify_requests_.empty()) notifications_message_.post();
}

array<client::notification> client::read_notifications() {
  array<notification> out;
  for (xs::message& request : notify_requests_) {
    xs::message response;
    response.document.name = intern(string_ref(corvel_response_root));
    response.document.attributes.append(intern(string_ref("Code")), intern(string_ref("200")));
    response.document.attributes.append(intern(string_ref("Phrase")), intern(string_ref("OK")));
    const stable_string& id = request.document.attributes["Id"].value;
    if (!id.empty()) response.document.attributes.append(intern(string_ref("Id")), id);
    if (auto r = incident::report::info(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::network::corvel::client::read_notifications\nDispatched Notify request.");
      add_endpoints(r);
      r.add_field("Request Id", id.ref());
      r.add_field("Request", corvel_log_form_of(request).ref());
      r.add_field("Response", corvel_log_form_of(response).ref());
    }
    if (!outgoing_ended()) {
      processor_.application_outgoing.push(std::move(response));
      flush_message_.post();
    }
    notification n;
    n.content_type.parse(corvel_attribute_of(request, "ContentType"));
    n.content = std::move(request.content);
    out.push_back(std::move(n));
  }
  notify_requests_.clear();
  return out;
}

void client::xml_state_changed() {
  if (auto r = incident::report::debug(KIVO_HERE, string(log_name_.ref())); r.entry) {
    r.append_message("kivo::network::corvel::client::xml_state_changed");
    add_endpoints(r);
    r.add_field("Xml State", xs::processor::state_text(processor_.current_state()));
  }
  arm_xml_state_changed();
  if (state != error && processor_.current_state() == xs::processor::error) {
    if (auto r = incident::report::error(KIVO_HERE, string(log_name_.ref())); r.entry) {
      r.append_message("kivo::network::corvel::client::xml_state_changed\nProtocol error.");
      add_endpoints(r);
    }
    end_outgoing();
  }
}

}  // namespace kivo::network::corvel
