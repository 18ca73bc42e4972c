#include "kivo_protocol_tls_server2.h"

#include "kivo_incident.h"

namespace kivo::protocol::tls::server2 {

namespace {

uint8_t lower_ascii(char c) noexcept {
  const uint8_t u = static_cast<uint8_t>(c);
  return (u >= 'A' && u <= 'Z') ? uint8_t(u + 32) : u;
}

bool in_running_states(int32_t s) noexcept { return s >= server::waiting_for_client_hello && s <= server::connected; }

// The holder runs `run` and re-arms itself first, so a change during the run
// notifies again.
template <class Self>
void arm(message::holder& h, Self* self, void (Self::*run)()) {
  h.set(make_fun_message(KIVO_HERE, [&h, self, run] {
    arm(h, self, run);
    (self->*run)();
  }));
}

// What the owner has seen of plaintext_out: item count in DTLS, the last
// item's length in TLS.
int64_t output_mark(const record::byte_queue& q, int32_t mode) {
  if (mode == handshake::transport_dtls) return q.size();
  auto& mq = const_cast<record::byte_queue&>(q);
  return q.empty() ? -1 : (int64_t(mq.size()) << 32) | uint32_t(mq.back().size());
}

}  // namespace

bool host_name_less::operator()(const string& a, const string& b) const noexcept {
  const int32_t n = a.size() < b.size() ? a.size() : b.size();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t x = lower_ascii(a.data()[i]), y = lower_ascii(b.data()[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

handshake_state::handshake_state(const options& o, int32_t mode, shared_ptr<message::dispatcher> route)
    : settings(o), transcript(mode), timer(std::move(route)) {
  client_hello.transport_kind = mode;
  server_hello.transport_kind = mode;
}

handshake_state::~handshake_state() { abandon_jobs(); }

void handshake_state::abandon_jobs() noexcept {
  ephemeral_keys.cancel();
  certificate_verify.cancel();
  key_exchange.cancel();
}

server::server(int32_t mode, shared_ptr<message::dispatcher> route)
    : mode_(mode),
      route_(route),
      state_changed_(route),
      transport_(1, mode, route),
      record_layer_(1, mode, route) {
  record_layer_.received = &records_in_;
  record_layer_.output = &records_out_;
  transport_.flights_received = &flights_in_;
  transport_.records_to_send = &record_layer_.send;
  plaintext_in.changed = [this] { plaintext_in_changed(); };
  network_in.changed = [this] { network_in_changed(); };
  records_in_.changed = [this] { records_received(); };
  records_out_.changed = [this] { records_to_send(); };
  flights_in_.changed = [this] { flights_received(); };
}

server::~server() {
  // The handshake state first: its jobs are abandoned and keys wiped before
  // the layers go.
  handshake_.reset();
}

string_ref server::state_name(int32_t state) noexcept {
  static const char* const names[] = {"Not Started",      "Inactive",           "Waiting for Client Hello",
                                      "Waiting for Client Finished", "Received Client Finished", "Connected",
                                      "Disconnected",     "Error"};
  if (state < 0 || state > error) return "!!!";
  return names[state];
}

void server::start(const options& o) {
  if (state_ != not_started) return;
  const auto fail = [this](const char* note) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, note);
  };
  if (o.max_version < o.min_version) return fail("Bad version range");
  if (mode_ == handshake::transport_dtls && o.min_version < tls_1_1) return fail("Bad version range");
  if (o.cipher_suites.empty()) return fail("No cipher suites specified");
  bool any_ecdhe = false, any_rc4 = false;
  for (const cipher_suite s : o.cipher_suites) {
    const cipher_suite_info info = cipher_suite_info::lookup(s, o.max_version);
    any_ecdhe |= info.uses_ecdhe();
    any_rc4 |= info.bulk_cipher == bulk_rc4_128;
  }
  if (mode_ == handshake::transport_dtls && any_rc4) return fail("Forbidden cipher suite(s) specified");
  if (any_ecdhe && o.elliptic_curves.empty()) return fail("No elliptic curves specified");
  string unusable;
  bool any_usable = false;
  for (auto it = o.certificates.rbegin(); it != o.certificates.rend(); ++it) {
    if (it->second && it->second->is_usable()) {
      any_usable = true;
      continue;
    }
    if (!unusable.empty()) unusable.append("\n");
    unusable.append(it->first);
  }
  if (!any_usable) return fail("Bad certificate");
  if (!unusable.empty()) {
    if (auto r = incident::report::warning(KIVO_HERE); r.entry) {
      r.append_message("kivo::protocol::tls::server2::start");
      r.append_message("The supplied certificate for the following host(s) is unusable.");
      r.add_field("Hosts", string_ref(unusable));
    }
  }
  handshake::make_random(security_parameters_.server_random);
  handshake_.reset(new handshake_state(o, mode_, route_));
  set_state(waiting_for_client_hello);
}

const array<handshake::bytes>* server::client_certificate_chain() const noexcept {
  return handshake_ ? &handshake_->client_certificate_chain : nullptr;
}

const handshake::server_hello* server::server_hello() const noexcept {
  return handshake_ ? &handshake_->server_hello : nullptr;
}

void server::set_state(int32_t next) {
  if (next == state_) return;
  if ((state_ == waiting_for_client_hello || state_ == waiting_for_client_finished) && handshake_)
    handshake_->timer.cancel_all();
  state_ = next;
  state_changed_.post();
  switch (next) {
    case waiting_for_client_hello:
      handshake_->timer.post_delayed(make_fun_message(KIVO_HERE, [this] { handshake_timed_out(); }),
                                     static_cast<uint32_t>(handshake_->settings.handshake_timeout));
      transport_.start();
      record_layer_.start(handshake_->settings.min_version, handshake_->settings.max_version);
      record_layer_state_changed();
      break;
    case waiting_for_client_finished:
      handshake_->timer.post_delayed(make_fun_message(KIVO_HERE, [this] { handshake_timed_out(); }),
                                     static_cast<uint32_t>(handshake_->settings.handshake_timeout));
      break;
    case connected:
      handshake_.reset();
      if (plaintext_out)
        for (handshake::bytes& b : held_plaintext_) append_plaintext(std::move(b));
      held_plaintext_.clear();
      if (plaintext_out && ((!plaintext_out->empty() && !plaintext_out->back().empty()) || plaintext_out->ended())) {
        check_disconnected();
        plaintext_out->signal();
      }
      break;
    case disconnected:
    case error:
      held_plaintext_.clear();
      if (handshake_) handshake_->abandon_jobs();
      break;
    default:
      break;
  }
}

void server::handshake_timed_out() {
  const int32_t timeout = handshake_ ? handshake_->settings.handshake_timeout : 0;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::protocol::tls::server2::handshake_timed_out\nThe client took too long to respond.");
    r.add_field("Max Time to Wait for Client Response", timeout);
  }
  send_alert(alert{alert_warning, alert_description::user_canceled});
  send_alert(alert{alert_warning, alert_description::close_notify});
  set_state_error(alert_description::user_canceled, alert_description::domain(), KIVO_HERE,
                  "The client took too long to respond.");
  let_output_flow();
}

void server::send_alert(alert a) {
  if (record_layer_.send.ended()) return;
  record::plaintext p;
  p.epoch = record_layer_.write_epoch();
  p.content_type = ct_alert;
  p.fragment.push_back(a.level);
  p.fragment.push_back(a.description);
  record_layer_.send.push(std::move(p));
}

void server::set_state_error(alert a, const location& at, string_ref note) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::protocol::tls::server2::set_state_error");
    r.add_field("State", state_name(state_));
    r.add_field("Location", string_ref(at.to_string()));
    r.add_field("Alert", string_ref(alert_description_text(a.description).c_str()));
    r.add_field("Note", note);
  }
  if (state_ == error) return;
  errors_.push(a.description, alert_description::domain(), at, string(note));
  if (in_running_states(state_)) send_alert(a);
  set_state(error);
}

void server::set_state_error(int32_t code, const error_domain& domain, const location& at, string_ref note) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::protocol::tls::server2::set_state_error");
    r.add_field("State", state_name(state_));
    r.add_field("Location", string_ref(at.to_string()));
    r.add_field("Code", string_ref(domain.format(code)));
    r.add_field("Note", note);
  }
  if (state_ == error) return;
  errors_.push(code, domain, at, string(note));
  set_state(error);
}

void server::let_output_flow() {
  if (!record_layer_.send.empty()) record_layer_.send.signal();
  if (!records_out_.empty()) records_out_.signal();
}

void server::finish_handshake() {
  if (state_ != received_client_finished) return;
  handshake::flight f;
  const alert a = write_server_finished(f);
  if (!a.is_none()) {
    set_state_error(a, KIVO_HERE, "The server's Finished could not be written.");
    let_output_flow();
    return;
  }
  if (!f.empty()) {
    transport_.flights_to_send.push(std::move(f));
    transport_.flights_to_send.signal();
  }
  let_output_flow();
  set_state(connected);
}

void server::abort_handshake(alert a, const location& at, string_ref note) {
  if (record_layer_.state != record2::running) return;
  if (state_ != received_client_finished && state_ != connected) return;
  set_state_error(a, at, note);
  let_output_flow();
}

void server::network_in_changed() {
  if (!in_running_states(state_)) return;
  bool moved = false;
  while (!network_in.empty()) {
    record_layer_.input.push(network_in.take());
    moved = true;
  }
  if (network_in.ended()) record_layer_.input.set_ended(true);
  if (moved || network_in.ended()) record_layer_.input.signal();
}

void server::append_plaintext(handshake::bytes b) {
  if (mode_ == handshake::transport_dtls || plaintext_out->empty())
    plaintext_out->push(std::move(b));
  else
    plaintext_out->back().append(b.ref());
}

void server::records_received() {
  if (!in_running_states(state_)) return;
  bool to_transport = false;
  bool early_data = false;
  const int64_t mark = plaintext_out ? output_mark(*plaintext_out, mode_) : 0;
  while (received_alert_.is_none() && !records_in_.empty() && !early_data) {
    record::plaintext p = records_in_.take();
    switch (p.content_type) {
      case ct_change_cipher_spec:
      case ct_handshake:
        if (p.content_type == ct_handshake && p.epoch > 0) protected_handshake_received_ = true;
        transport_.records_received.push(std::move(p));
        to_transport = true;
        break;
      case ct_alert: {
        alert a;
        if (!handshake::read_alert(p.fragment.ref(), a)) {
          if (mode_ == handshake::transport_dtls) break;
          a = alert::fatal(alert_description::internal_error);
        }
        if (a.level == alert_warning && a.description != alert_description::close_notify) break;
        received_alert_ = a;
        break;
      }
      case ct_application_data:
        if (state_ != connected) {
          // A datagram may overtake the Finished; an unprotected one is
          // dropped like any other record that does not fit.
          if (mode_ == handshake::transport_dtls && p.epoch == 0) break;
          if (mode_ != handshake::transport_dtls && !protected_handshake_received_) {
            early_data = true;
            break;
          }
          held_plaintext_.push_back(std::move(p.fragment));
        } else if (plaintext_out) {
          append_plaintext(std::move(p.fragment));
        }
        transport_.stop_retransmission();
        break;
      default:
        break;
    }
  }
  if (early_data) {
    // Bytes nobody authenticated: whoever sits on the path could have put them there.
    records_in_.clear();
    set_state_error(alert::fatal(alert_description::unexpected_message), KIVO_HERE,
                    "Application data before the handshake finished.");
    let_output_flow();
    return;
  }
  if (received_alert_.is_none()) {
    if (records_in_.ended())
      set_state_error(alert::fatal(alert_description::decode_error), KIVO_HERE,
                      "Incoming data finished without close notify alert.");
  } else if (received_alert_.description == alert_description::close_notify) {
    if (!records_in_.empty()) {
      set_state_error(alert::fatal(alert_description::unexpected_message), KIVO_HERE,
                      "Unexpected incoming data after close notify alert.");
    } else if (records_in_.ended()) {
      transport_.records_received.set_ended(true);
      if (plaintext_out) plaintext_out->set_ended(true);
    }
  } else {
    set_state_error(received_alert_.description, alert_description::domain(), KIVO_HERE, string_ref());
  }
  if (to_transport || transport_.records_received.ended()) transport_.records_received.signal();
  if (state_ == connected && plaintext_out && (output_mark(*plaintext_out, mode_) != mark || plaintext_out->ended())) {
    check_disconnected();
    plaintext_out->signal();
  }
  // An alert raised above must leave now, not with the next output.
  let_output_flow();
}

void server::flights_received() {
  if (!in_running_states(state_)) return;
  while (!flights_in_.empty() && state_ != disconnected && state_ != error) {
    handshake::flight f = flights_in_.take();
    if (f.too_long) {
      set_state_error(alert::fatal(alert_description::decode_error), KIVO_HERE, "Handshake message too long.");
      continue;
    }
    const int32_t last = f.size() - 1;
    const uint8_t type = f.content_type(last);
    alert a = alert::fatal(alert_description::unexpected_message);
    if (state_ == waiting_for_client_hello && type == ct_handshake && f.handshake_type(last) == hs_client_hello)
      a = handshake_client_hello(f);
    else if (state_ == waiting_for_client_finished && type == ct_change_cipher_spec)
      a = handshake_client_key_exchange_flight(f);
    else if (state_ == waiting_for_client_finished && type == ct_handshake && f.handshake_type(last) == hs_finished)
      a = handshake_client_finished(f);
    // The steps record their own failures; what is left is a flight that
    // does not fit the state.
    if (!a.is_none() && state_ != error) set_state_error(a, KIVO_HERE, "Unexpected client flight.");
  }
  if (!record_layer_.send.empty()) record_layer_.send.signal();
  if (!records_out_.empty()) records_out_.signal();
}

void server::plaintext_in_changed() {
  if (state_ != connected) return;
  bool added = false;
  while (!plaintext_in.empty()) {
    handshake::bytes item = plaintext_in.take();
    int32_t at = 0;
    do {
      const int32_t n = item.size() - at < maximum_fragment ? item.size() - at : maximum_fragment;
      record::plaintext p;
      p.epoch = record_layer_.write_epoch();
      p.content_type = ct_application_data;
      p.fragment.append(item.ref().skip(at).first(n));
      record_layer_.send.push(std::move(p));
      at += n;
    } while (at < item.size());
    added = true;
  }
  if (plaintext_in.ended() && !record_layer_.send.ended()) {
    send_alert(alert{alert_warning, alert_description::close_notify});
    record_layer_.send.set_ended(true);
    added = true;
  }
  if (added) record_layer_.send.signal();
}

void server::records_to_send() {
  if (!network_out) return;
  bool moved = false;
  while (!records_out_.empty()) {
    network_out->push(records_out_.take());
    moved = true;
  }
  if (records_out_.ended()) network_out->set_ended(true);
  if (moved || records_out_.ended()) {
    check_disconnected();
    network_out->signal();
  }
}

void server::check_disconnected() {
  if (!plaintext_out || !network_out || !plaintext_out->ended() || !network_out->ended()) return;
  if (state_ == connected)
    set_state(disconnected);
  else if (state_ != error && state_ != disconnected)
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
                    "Disconnected condition in unexpected state.");
}

void server::arm_record_state() { arm(record_layer_.state_changed, this, &server::record_layer_state_changed); }

void server::record_layer_state_changed() {
  if (!record_layer_.state_changed.has_message()) arm_record_state();
  const int32_t before = record_layer_.send.size();
  switch (record_layer_.state) {
    case record2::stopped:
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "The record layer stopped.");
      break;
    case record2::running:
      if (state_ != waiting_for_client_hello)
        set_state_error(alert::fatal(alert_description::internal_error), KIVO_HERE, "The record layer restarted.");
      break;
    default:
      set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "The record layer failed.");
      break;
  }
  if (record_layer_.send.size() != before) record_layer_.send.signal();
}

}  // namespace kivo::protocol::tls::server2
