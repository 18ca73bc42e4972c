#include "kivo_protocol_tls_client.h"

#include <utility>

#include "kivo_incident.h"
#include "kivo_math_unbounded_unsigned_integer.h"

namespace kivo::protocol::tls {

client_ports::~client_ports() = default;

namespace {

const char* const state_texts[] = {"Not Started", "Inactive", "Waiting for Server Hello Done", "Received Server Hello Done",
                                   "Connecting", "Connected", "Disconnecting", "Disconnected", "Error"};

alert fatal(uint8_t d) { return alert::fatal(d); }


}  // namespace

string_ref client_state_text(int32_t state) noexcept { return state >= 0 && state <= 8 ? string_ref(state_texts[state]) : "!!!"; }

string_ref client2_state_text(int32_t state) noexcept {
  if (state < 0 || state > 7) return "!!!";
  return state_texts[state >= 6 ? state + 1 : state];
}

// Everything that lives from start until connected or not_started.
struct handshake_engine::context {
  protocol_version min_version, max_version;
  int32_t min_rsa_bits = 1024, min_dh_bits = 1024, dh_rounds = 0;
  uint32_t message_sequence = 0;
  array<uint16_t> offered_curves;
  handshake::client_hello hello;
  handshake::server_hello server_hello;
  bool has_server_hello = false;
  array<handshake::bytes> server_chain;
  server_key_info certificate_key;
  handshake::server_key_exchange server_key_exchange;
  bool has_server_key_exchange = false;
  handshake::certificate_request request;
  bool has_request = false;
  shared_ptr<private_certificate> client_certificate;
  handshake::flight client_flight;  // waiting for the CertificateVerify signature
  bool signature_started = false;
  bool key_exchange_started = false;
  bool key_exchange_attached = false;
  bool key_exchange_done = false;
  key_exchange_result finished_work;
};

handshake_engine::handshake_engine(int32_t generation, int32_t transport_kind, client_ports& ports,
                                   shared_ptr<message::dispatcher> route)
    : generation_(generation),
      transport_kind_(transport_kind),
      ports_(ports),
      timer_(route),
      application_input_holder_(route),
      network_input_holder_(route),
      application_data_holder_(route),
      network_data_holder_(route) {
  application_input_.changed = [this] { application_input_handler(); };
  network_input_.changed = [this] { network_input_handler(); };
}

handshake_engine::~handshake_engine() {
  timer_.cancel_all();
  if (context_ && context_->key_exchange_started && !context_->key_exchange_done) ports_.cancel_key_exchange();
  delete context_;
}

int32_t handshake_engine::state() const noexcept {
  if (generation_ == 2 && state_ >= disconnected) return state_ - 1;
  return state_;
}

void handshake_engine::get_errors(error_stack& out) const {
  out.append(errors_);
  ports_.append_record_errors(out);
}

void handshake_engine::set_state(state_type next) {
  if (next == state_) return;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(generation_ == 1 ? "kivo::protocol::tls::client::set_state" : "kivo::protocol::tls::client2::set_state");
    r.add_field("State", client_state_text(state_));
    r.add_field("Next State", client_state_text(next));
  }
  if (state_ == waiting_for_server_hello_done || state_ == connecting) timer_.cancel_all();
  if (state_ == inactive) {
    application_input_holder_.reset();
    network_input_holder_.reset();
  }
  state_ = next;
  if (state_changed_) state_changed_();
  switch (next) {
    case not_started:
      for (client_pipe* p : {&application_input_, &network_input_, &own_application_output_, &own_network_output_}) {
        p->data.clear();
        p->finished = false;
      }
      close_notify_queued_ = false;
      open_handled_ = false;
      protected_handshake_received_ = false;
      held_application_data_.clear();
      errors_.clear();
      parameters_ = security_parameters();
      ports_.transport_reset();
      ports_.record_reset();
      received_alert_ = alert::none();
      if (context_ && context_->key_exchange_started && !context_->key_exchange_done) ports_.cancel_key_exchange();
      delete context_;
      context_ = nullptr;
      break;
    case waiting_for_server_hello_done:
      timer_.post_delayed(make_fun_message(KIVO_HERE, [this] { timed_out(); }), handshake_timeout_ms);
      ports_.transport_start();
      ports_.record_open(context_->min_version, context_->max_version);
      record_state_changed();
      break;
    case connecting:
      timer_.post_delayed(make_fun_message(KIVO_HERE, [this] { timed_out(); }), handshake_timeout_ms);
      break;
    case connected:
      delete context_;
      context_ = nullptr;
      deliver_held_application_data();
      if (generation_ == 1) {
        if (!own_application_output_.data.empty()) output_changed(own_application_output_);
        application_input_handler();
      } else if (!application_output().data.empty() || application_output().finished) {
        output_changed(application_output());
        disconnection_check();
      }
      break;
    case disconnecting:
    case disconnected:
    case error:
      held_application_data_.clear();
      // Work still running gives no answer any more; its secrets go with it.
      if (context_ && context_->key_exchange_started && !context_->key_exchange_done) ports_.cancel_key_exchange();
      if (context_ && context_->signature_started) ports_.cancel_signature();
      if (context_) {
        context_->key_exchange_done = true;
        context_->signature_started = false;
      }
      break;
    default:
      break;
  }
}

void handshake_engine::start(const client_options& options, const array<string>* application_protocols) {
  if (state_ != not_started && state_ != inactive) return;
  string_ref message;
  if (!check_client_options(options, transport_kind_ == handshake::transport_dtls, message)) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, message);
    return;
  }
  delete context_;
  context_ = new context;
  context& c = *context_;
  c.min_version = options.min_version;
  c.max_version = options.max_version;
  c.min_rsa_bits = options.min_rsa_modulus_size_in_bits;
  c.min_dh_bits = options.min_dh_modulus_size_in_bits;
  c.dh_rounds = options.dh_modulus_is_prime_test_iteration_count;
  handshake::make_random(c.hello.random);
  std::memcpy(parameters_.client_random, c.hello.random, 32);
  c.hello.transport_kind = transport_kind_;
  c.hello.client_version = options.max_version;
  c.hello.cipher_suites = options.cipher_suites;
  c.hello.compression_methods.push_back(0);
  for (const server_name& n : options.server_names) c.hello.extensions.server_names.push_back(handshake::server_name{n.type, n.name});
  for (named_curve curve : options.elliptic_curves) c.offered_curves.push_back(static_cast<uint16_t>(curve));
  c.hello.extensions.supported_groups = c.offered_curves;
  if (!c.offered_curves.empty()) c.hello.extensions.ec_point_formats = handshake::bytes{ec_point_uncompressed, ec_point_ansiX962_compressed_prime};
  if (options.max_version >= tls_1_2) c.hello.extensions.signature_algorithms = array<signature_and_hash_algorithm>(supported_signature_algorithms());
  c.hello.extensions.srtp_profiles = options.srtp_protection_profiles;
  c.hello.extensions.srtp_mki = options.srtp_mki;
  if (generation_ == 2 && application_protocols)
    for (const string& p : *application_protocols)
      c.hello.extensions.application_protocols.push_back(handshake::bytes(handshake::byte_view(reinterpret_cast<const uint8_t*>(p.data()), p.size())));
  set_state(waiting_for_server_hello_done);
}

void handshake_engine::start_inactive() {
  if (generation_ == 1 && state_ == not_started) set_state(inactive);
}

void handshake_engine::record_state_changed() {
  const int32_t s = ports_.record_state();
  if (s == 1) {
    // Once per opening: the layer's own notification follows the direct run.
    if (open_handled_) return;
    open_handled_ = true;
    if (state_ == waiting_for_server_hello_done) {
      send_client_hello();
    } else if (state_ >= waiting_for_server_hello_done && state_ <= connected) {
      raise_alert(fatal(alert_description::internal_error), KIVO_HERE, "Record layer opened outside the handshake start.");
    }
    return;
  }
  if (state_ == not_started || state_ == inactive) return;
  set_state_error(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "");
}

void handshake_engine::send_client_hello() {
  context& c = *context_;
  handshake::flight f;
  handshake::flight_entry& e = f.emplace_back();
  e.message_sequence = c.message_sequence++;
  e.epoch = ports_.write_epoch();
  e.content_type = ct_handshake;
  const int32_t at = handshake::begin_message(e.payload, hs_client_hello);
  c.hello.write(e.payload);
  handshake::end_message(e.payload, at);
  ports_.transcript_append(e);
  ports_.transport_send(std::move(f));
}

void handshake_engine::flight_arrived(handshake::flight f) {
  if (state_ < waiting_for_server_hello_done || state_ > connected) return;
  if (f.too_long) {
    raise_alert(fatal(alert_description::decode_error), KIVO_HERE, "Handshake message too long.");
    return;
  }
  if (f.empty()) return;
  // A flight cut at five records is not the server's flight: whatever its
  // first records say, taking them would act on part of it.
  if (f.overflowed) {
    raise_alert(fatal(alert_description::unexpected_message), KIVO_HERE, "");
    return;
  }
  alert result = alert::none();
  const uint8_t first = f.handshake_type(0);
  if (first == hs_hello_request) {
    handshake::bytes body{alert_warning, alert_description::no_renegotiation};
    ports_.send_record(ct_alert, ports_.write_epoch(), std::move(body));
    return;
  }
  if (first == hs_server_hello && state_ == waiting_for_server_hello_done) {
    result = take_server_flight(f);
    if (result.is_none()) set_state(received_server_hello_done);
  } else if (first == hs_hello_verify_request && state_ == waiting_for_server_hello_done) {
    result = take_hello_verify_request(f);
  } else if (state_ == connecting && f.size() >= 2 && f.handshake_type(f.size() - 1) == hs_finished) {
    result = take_final_flight(f);
    if (result.is_none()) set_state(connected);
  } else {
    result = fatal(alert_description::unexpected_message);
  }
  if (!result.is_none()) raise_alert(result, KIVO_HERE, "");
}

alert handshake_engine::take_hello_verify_request(const handshake::flight& f) {
  if (f.size() != 1) return fatal(alert_description::internal_error);
  uint8_t type;
  handshake::byte_view body;
  handshake::hello_verify_request hvr;
  if (!handshake::split_message(f[0].payload, type, body) || !hvr.read(body)) return fatal(alert_description::decode_error);
  context_->hello.cookie = std::move(hvr.cookie);
  ports_.transcript_clear();
  send_client_hello();
  return alert::none();
}

alert handshake_engine::take_server_flight(const handshake::flight& f) {
  context& c = *context_;
  int32_t i = 0;
  uint8_t type;
  handshake::byte_view body;
  auto next_is = [&](uint8_t want) {
    return i < f.size() && f.content_type(i) == ct_handshake && f.handshake_type(i) == want;
  };
  auto split = [&] { return handshake::split_message(f[i].payload, type, body); };

  // ServerHello.
  {
    handshake::server_hello sh;
    sh.transport_kind = transport_kind_;
    if (!split() || !sh.read(body)) return fatal(alert_description::decode_error);
    if (sh.server_version != ports_.connection_version() || sh.server_version < c.min_version)
      return fatal(alert_description::protocol_version);
    bool offered = false;
    for (cipher_suite s : c.hello.cipher_suites) offered |= s == sh.suite;
    if (!offered) return fatal(alert_description::illegal_parameter);
    // The server may only answer the protocols offered, with one of them.
    const array<handshake::bytes>& chosen = sh.extensions.application_protocols;
    if (!chosen.empty()) {
      const array<handshake::bytes>& asked = c.hello.extensions.application_protocols;
      if (asked.empty()) return fatal(alert_description::unsupported_extension);
      bool known = false;
      for (const handshake::bytes& p : asked) known |= chosen.size() == 1 && p == chosen[0];
      if (!known) return fatal(alert_description::illegal_parameter);
    }
    std::memcpy(parameters_.server_random, sh.random, 32);
    parameters_.set_cipher_suite(sh.suite, sh.server_version);
    parameters_.compression_method = sh.compression_method;
    c.server_hello = std::move(sh);
    c.has_server_hello = true;
    ports_.transcript_append(f[i]);
    ++i;
  }
  const protocol_version version = c.server_hello.server_version;
  const int32_t kx = parameters_.key_exchange;

  // Certificate (optional).
  if (next_is(hs_certificate)) {
    handshake::certificate_list list;
    if (!split()) return fatal(alert_description::decode_error);
    handshake::byte_view rest = body;
    if (!list.read(rest) || !rest.empty()) return fatal(alert_description::decode_error);
    if (list.certificates.empty()) return fatal(alert_description::bad_certificate);
    server_key_info key;
    const handshake::bytes& leaf = list.certificates[0];
    if (leaf[0] != 0x30 || !ports_.inspect_server_certificate(leaf, key)) return fatal(alert_description::bad_certificate);
    if (key.kind == server_key_info::rsa) {
      if (key.rsa_modulus_bits < c.min_rsa_bits) return fatal(alert_description::insufficient_security);
    } else if (key.kind == server_key_info::ec) {
      if (key.named_curve == 0 || !c.offered_curves.ref().contains(key.named_curve)) return fatal(alert_description::bad_certificate);
    } else {
      return fatal(alert_description::internal_error);
    }
    c.certificate_key = key;
    c.server_chain = std::move(list.certificates);
    ports_.transcript_append(f[i]);
    ++i;
  }

  // ServerKeyExchange: exactly for the ephemeral key exchanges.
  const bool ephemeral = kx == kx_dhe_rsa || kx == kx_ecdhe_rsa || kx == kx_ecdhe_ecdsa;
  if (next_is(hs_server_key_exchange) != ephemeral) return fatal(alert_description::unexpected_message);
  if (ephemeral) {
    handshake::server_key_exchange ske;
    if (!split()) return fatal(alert_description::decode_error);
    if (kx == kx_dhe_rsa) {
      if (!ske.read_dhe(body, version)) return fatal(alert_description::decode_error);
      if (math::unbounded_unsigned_integer::bit_length_of_bytes(ske.dh.p) < c.min_dh_bits) return fatal(alert_description::insufficient_security);
    } else {
      if (!ske.read_ecdhe(body, version)) return fatal(alert_description::decode_error);
      if (ske.ecdh.parameters.curve_type != ec_named_curve ||
          !c.offered_curves.ref().contains(ske.ecdh.parameters.named_curve))
        return fatal(alert_description::illegal_parameter);
    }
    c.server_key_exchange = std::move(ske);
    c.has_server_key_exchange = true;
    ports_.transcript_append(f[i]);
    ++i;
  }

  // CertificateRequest (optional).
  if (next_is(hs_certificate_request)) {
    handshake::certificate_request cr;
    cr.version = version;
    if (!split() || !cr.read(body)) return fatal(alert_description::decode_error);
    c.request = std::move(cr);
    c.has_request = true;
    ports_.transcript_append(f[i]);
    ++i;
  }

  // ServerHelloDone: required and last.
  if (!next_is(hs_server_hello_done) || i != f.size() - 1) return fatal(alert_description::internal_error);
  if (!split() || !body.empty()) return fatal(alert_description::decode_error);
  ports_.transcript_append(f[i]);

  // The key-exchange work and what it needs.
  if (kx == kx_null) return alert::none();
  const bool has_key = c.certificate_key.kind == server_key_info::rsa || c.certificate_key.kind == server_key_info::ec;
  bool ready = false;
  switch (kx) {
    case kx_rsa:
      ready = c.certificate_key.kind == server_key_info::rsa;
      break;
    case kx_dhe_rsa:
    case kx_ecdhe_rsa:
    case kx_ecdhe_ecdsa:
      ready = has_key && c.has_server_key_exchange;
      break;
    default:
      break;
  }
  if (!ready) return fatal(alert_description::handshake_failure);
  key_exchange_request request;
  request.parameters = parameters_;
  request.transport_kind = transport_kind_;
  request.client_version = c.max_version;
  request.dh_prime_test_rounds = c.dh_rounds;
  request.certificate_key = c.certificate_key;
  request.server_certificate = c.server_chain[0];
  request.server_key_exchange = std::move(c.server_key_exchange);
  request.has_server_key_exchange = c.has_server_key_exchange;
  c.key_exchange_started = true;
  ports_.start_key_exchange(std::move(request));
  return alert::none();
}

void handshake_engine::continue_handshake() {
  if (state_ != received_server_hello_done) return;
  set_state(connecting);
  if (!context_ || !context_->key_exchange_started) return;  // the timeout of connecting ends it
  context_->key_exchange_attached = true;
  if (context_->key_exchange_done) {
    key_exchange_result r = std::move(context_->finished_work);
    key_exchange_complete(std::move(r));
  }
}

bool handshake_engine::set_client_certificate_allowed() const noexcept {
  return state_ == received_server_hello_done && context_ && context_->has_request;
}

void handshake_engine::set_client_certificate(shared_ptr<private_certificate> certificate) {
  if (set_client_certificate_allowed() && certificate && certificate->is_usable())
    context_->client_certificate = std::move(certificate);
}

void handshake_engine::key_exchange_complete(key_exchange_result result) {
  if (!context_ || (state_ != received_server_hello_done && state_ != connecting)) return;
  context& c = *context_;
  if (!c.key_exchange_attached) {
    // Finished before the owner continued: kept until continue_handshake.
    c.key_exchange_done = true;
    c.finished_work = std::move(result);
    return;
  }
  c.key_exchange_attached = false;
  c.key_exchange_done = true;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(generation_ == 1 ? "kivo::protocol::tls::client::generate_final_security_parameters_complete"
                                      : "kivo::protocol::tls::client2::generate_final_security_parameters_complete");
    r.add_field("State", client_state_text(state_));
  }
  if (state_ != connecting) return;
  if (!result.failure.is_none()) {
    raise_alert(result.failure, KIVO_HERE, "");
    return;
  }
  parameters_ = result.parameters;
  ports_.set_pending_security_parameters(parameters_);

  handshake::flight& f = c.client_flight;
  f.clear();
  const uint32_t epoch = ports_.write_epoch();
  auto add = [&](uint8_t content_type, bool numbered) -> handshake::flight_entry& {
    handshake::flight_entry& e = f.emplace_back();
    e.message_sequence = numbered ? c.message_sequence++ : 0;
    e.epoch = epoch;
    e.content_type = content_type;
    return e;
  };
  if (c.has_request) {
    handshake::flight_entry& e = add(ct_handshake, true);
    const int32_t at = handshake::begin_message(e.payload, hs_certificate);
    handshake::certificate_list list;
    if (c.client_certificate) list.certificates = c.client_certificate->chain;
    list.write(e.payload);
    handshake::end_message(e.payload, at);
    ports_.transcript_append(e);
  }
  {
    handshake::flight_entry& e = add(ct_handshake, true);
    e.payload = std::move(result.client_key_exchange);
    ports_.transcript_append(e);
  }
  if (c.has_request && c.client_certificate) {
    // The rest of the flight follows the signature.
    c.signature_started = true;
    ports_.start_signature(c.client_certificate, c.server_hello.server_version, c.request.supported_signature_algorithms);
    return;
  }
  finish_client_flight(nullptr);
}

void handshake_engine::signature_complete(signature result) {
  if (!context_ || !context_->signature_started || state_ != connecting) return;
  context_->signature_started = false;
  if (result.signature.empty()) {
    raise_alert(fatal(alert_description::internal_error), KIVO_HERE, "No signature for the client certificate.");
    return;
  }
  finish_client_flight(&result);
}

void handshake_engine::finish_client_flight(const signature* certificate_verify) {
  context& c = *context_;
  handshake::flight& f = c.client_flight;
  const uint32_t epoch = ports_.write_epoch();
  auto add = [&](uint8_t content_type, uint32_t at_epoch, bool numbered) -> handshake::flight_entry& {
    handshake::flight_entry& e = f.emplace_back();
    e.message_sequence = numbered ? c.message_sequence++ : 0;
    e.epoch = at_epoch;
    e.content_type = content_type;
    return e;
  };
  if (certificate_verify) {
    handshake::flight_entry& e = add(ct_handshake, epoch, true);
    const int32_t at = handshake::begin_message(e.payload, hs_certificate_verify);
    certificate_verify->write(e.payload);
    handshake::end_message(e.payload, at);
    ports_.transcript_append(e);
  }
  add(ct_change_cipher_spec, epoch, false).payload.push_back(1);
  {
    handshake::flight_entry& e = add(ct_handshake, epoch + 1, true);
    uint8_t verify[12];
    ports_.client_verify_data(parameters_, verify);
    const int32_t at = handshake::begin_message(e.payload, hs_finished);
    e.payload.append(handshake::byte_view(verify, 12));
    handshake::end_message(e.payload, at);
    secure_wipe(verify, sizeof verify);
    ports_.transcript_append(e);
  }
  handshake::flight out = std::move(f);
  f.clear();
  ports_.transport_send(std::move(out));
}

alert handshake_engine::take_final_flight(const handshake::flight& f) {
  if (f.size() != 2 || f.content_type(0) != ct_change_cipher_spec || f.handshake_type(1) != hs_finished)
    return fatal(alert_description::internal_error);
  const handshake::bytes& fin = f[1].payload;
  if (fin.size() != 16 || fin[1] != 0 || fin[2] != 0 || fin[3] != 12) return fatal(alert_description::decode_error);
  if (!ports_.verify_server_finished(parameters_, handshake::byte_view(fin.data() + 4, 12)))
    return fatal(alert_description::decode_error);
  return alert::none();
}

void handshake_engine::timed_out() {
  set_state_error(generic_error::protocol_error, generic_error::domain(), KIVO_HERE, "TLS handshake timed out.");
}

void handshake_engine::set_state_error(int32_t code, const error_domain& domain, const location& at, string_ref note) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(generation_ == 1 ? "kivo::protocol::tls::client::set_state_error"
                                      : "kivo::protocol::tls::client2::set_state_error");
    r.add_field("State", client_state_text(state_));
    r.add_field("Location", at.to_string());
    r.add_field("Code", domain.format(code));
    r.add_field("Note", note);
  }
  if (state_ == error) return;
  errors_.push(code, domain, at, string(note));
  set_state(error);
}

void handshake_engine::raise_alert(alert a, const location& at, string_ref note) {
  if (generation_ == 1) {
    if (ports_.record_state() != 1 || state_ < waiting_for_server_hello_done || state_ > connected) return;
    if (!(a.level == alert_warning && a.description == alert_description::close_notify))
      errors_.push(a.description, alert_description::domain(), at, string(note));
    set_state(disconnecting);
    ports_.send_record(ct_alert, ports_.write_epoch(), handshake::bytes{a.level, a.description});
    return;
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::protocol::tls::client2::set_state_error");
    r.add_field("State", client_state_text(state_));
    r.add_field("Location", at.to_string());
    r.add_field("Alert", string_ref(alert_description_text(a.description).c_str()));
    r.add_field("Note", note);
  }
  if (state_ == error) return;
  errors_.push(a.description, alert_description::domain(), at, string(note));
  if (state_ >= waiting_for_server_hello_done && state_ <= connected && !ports_.record_output_ended())
    ports_.send_record(ct_alert, ports_.write_epoch(), handshake::bytes{a.level, a.description});
  set_state(error);
}

void handshake_engine::abort_with_alert(alert a, const location& at, string_ref note) {
  if (ports_.record_state() != 1 || (state_ != received_server_hello_done && state_ != connected)) return;
  raise_alert(a, at, note);
}

void handshake_engine::record_output_drained() {
  if (state_ == disconnecting) set_state(errors_.empty() ? disconnected : error);
}

const handshake::certificate_request* handshake_engine::certificate_request() const noexcept {
  return context_ && context_->has_request ? &context_->request : nullptr;
}
const array<handshake::bytes>* handshake_engine::server_certificates() const noexcept {
  return context_ ? &context_->server_chain : nullptr;
}
const handshake::server_hello* handshake_engine::server_hello() const noexcept {
  return context_ && context_->has_server_hello && generation_ == 2 ? &context_->server_hello : nullptr;
}
const handshake::client_hello* handshake_engine::sent_client_hello() const noexcept { return context_ ? &context_->hello : nullptr; }

// ---- data path ----------------------------------------------------------

void handshake_engine::connect_pipes(client_pipe* application_output, client_pipe* network_output) {
  application_output_ = application_output;
  network_output_ = network_output;
}

void handshake_engine::set_output_notifications(callback<void()> application_data, callback<void()> network_data) {
  application_data_notification_ = std::move(application_data);
  network_data_notification_ = std::move(network_data);
}

void handshake_engine::post_application_input() {
  application_input_holder_.set(make_fun_message(KIVO_HERE, [this] { application_input_handler(); }));
  application_input_holder_.post();
}

void handshake_engine::post_network_input() {
  network_input_holder_.set(make_fun_message(KIVO_HERE, [this] { network_input_handler(); }));
  network_input_holder_.post();
}

void handshake_engine::close() {
  if (generation_ == 1) raise_alert(alert{alert_warning, alert_description::close_notify}, KIVO_HERE, "");
}

void handshake_engine::output_changed(client_pipe& p) {
  if (generation_ == 2) {
    if (p.changed) p.changed();
    return;
  }
  const bool application = &p == &own_application_output_;
  message::holder& h = application ? application_data_holder_ : network_data_holder_;
  const callback<void()>& notify = application ? application_data_notification_ : network_data_notification_;
  if (!notify) return;
  h.reset();
  h.set(make_fun_message(KIVO_HERE, notify));
  h.post();
}

void handshake_engine::send_application_data(handshake::bytes buffer) {
  constexpr int32_t max_fragment = 16384;
  const uint32_t epoch = ports_.write_epoch();
  while (buffer.size() > max_fragment) {
    ports_.send_record(ct_application_data, epoch, handshake::bytes(buffer.ref().first(max_fragment)));
    buffer.erase(0, max_fragment);
  }
  ports_.send_record(ct_application_data, epoch, std::move(buffer));
}

void handshake_engine::application_input_handler() {
  ring<handshake::bytes>& in = application_input_.data;
  if (generation_ == 1) {
    if (state_ == inactive) {
      bool moved = false;
      while (!in.empty()) {
        own_network_output_.data.push_back(in.take_front());
        moved = true;
      }
      if (moved) output_changed(own_network_output_);
    } else if (state_ == connected) {
      while (!in.empty()) send_application_data(in.take_front());
    } else if (state_ >= disconnecting) {
      in.clear();
    }
    return;
  }
  if (state_ != connected) return;
  while (!in.empty()) send_application_data(in.take_front());
  if (application_input_.finished && !close_notify_queued_) {
    close_notify_queued_ = true;
    ports_.send_record(ct_alert, ports_.write_epoch(), handshake::bytes{alert_warning, alert_description::close_notify});
    ports_.record_end_plaintext_input();
  }
}

void handshake_engine::network_input_handler() {
  ring<handshake::bytes>& in = network_input_.data;
  if (generation_ == 1 && state_ == inactive) {
    bool moved = false;
    while (!in.empty()) {
      own_application_output_.data.push_back(in.take_front());
      moved = true;
    }
    if (moved) output_changed(own_application_output_);
    return;
  }
  if (state_ >= waiting_for_server_hello_done && state_ <= connected) {
    while (!in.empty()) ports_.record_input(in.take_front(), false);
    if (network_input_.finished) {
      network_input_.finished = false;  // handed over once
      ports_.record_input(handshake::bytes(), true);
    }
    return;
  }
  if (generation_ == 1 && state_ >= disconnecting) in.clear();
}

void handshake_engine::records_received(ring<received_record>& records, bool input_ended) {
  if (generation_ == 2 && (state_ < waiting_for_server_hello_done || state_ > connected)) return;
  if (generation_ == 1 && state_ >= disconnecting) {
    records.clear();
    return;
  }
  client_pipe& out = application_output();
  bool application_changed = false;
  bool early_data = false;
  while (!records.empty() && received_alert_.is_none() && !early_data) {
    received_record r = records.take_front();
    switch (r.content_type) {
      case ct_change_cipher_spec:
      case ct_handshake:
        if (r.content_type == ct_handshake && r.epoch > 0) protected_handshake_received_ = true;
        ports_.transport_receive(r.content_type, r.epoch, std::move(r.payload));
        break;
      case ct_alert: {
        alert a;
        if (handshake::read_alert(r.payload, a)) {
          if (a.level == alert_warning && a.description != alert_description::close_notify) break;
          received_alert_ = a;
        } else if (transport_kind_ != handshake::transport_dtls) {
          received_alert_ = alert::fatal(alert_description::internal_error);
        }
        break;
      }
      case ct_application_data:
        // A datagram may overtake the Finished; an unprotected one is dropped
        // like any other record that does not fit.
        if (transport_kind_ == handshake::transport_dtls && state_ != connected && r.epoch == 0) break;
        if (!take_application_data(r, out)) {
          early_data = true;
          break;
        }
        application_changed |= state_ == connected;
        ports_.transport_application_data_arrived();
        break;
      default:
        break;
    }
  }
  if (early_data) {
    // Bytes nobody authenticated: whoever sits on the path could have put them there.
    records.clear();
    raise_alert(alert::fatal(alert_description::unexpected_message), KIVO_HERE,
                "Application data before the handshake finished.");
    return;
  }
  if (application_changed) {
    output_changed(out);
    if (generation_ == 2 && state_ == connected) disconnection_check();
  }
  if (received_alert_.is_none()) {
    if (generation_ == 2 && input_ended)
      raise_alert(alert::fatal(alert_description::decode_error), KIVO_HERE, "Incoming data finished without close notify alert.");
    if (generation_ == 1 && input_ended && !own_application_output_.finished) {
      // The connection ended and everything before its end went through:
      // a handshake cannot complete any more; a connected stream tells its
      // owner through the data notification, which then sees the end.
      own_application_output_.finished = true;
      if (state_ != connected)
        set_state_error(alert_description::decode_error, alert_description::domain(), KIVO_HERE,
                        "Incoming data finished during the handshake.");
      else
        output_changed(own_application_output_);
    }
    return;
  }
  if (received_alert_.description != alert_description::close_notify) {
    set_state_error(received_alert_.description, alert_description::domain(), KIVO_HERE, "");
    return;
  }
  if (generation_ == 1) {
    raise_alert(alert{alert_warning, alert_description::close_notify}, KIVO_HERE, "");
    return;
  }
  if (!records.empty()) {
    raise_alert(alert::fatal(alert_description::unexpected_message), KIVO_HERE, "Unexpected incoming data after close notify alert.");
    return;
  }
  if (input_ended && !out.finished) {
    out.finished = true;
    output_changed(out);
    disconnection_check();
  }
}

bool handshake_engine::take_application_data(received_record& r, client_pipe& out) {
  const bool dtls = transport_kind_ == handshake::transport_dtls;
  ring<handshake::bytes>* to = &out.data;
  if (state_ != connected) {
    if (!dtls && !protected_handshake_received_) return false;
    to = &held_application_data_;
  }
  if (dtls || to->empty())
    to->push_back(std::move(r.payload));
  else
    to->back().append(r.payload);
  return true;
}

void handshake_engine::deliver_held_application_data() {
  client_pipe& out = application_output();
  while (!held_application_data_.empty()) {
    handshake::bytes b = held_application_data_.take_front();
    if (transport_kind_ == handshake::transport_dtls || out.data.empty())
      out.data.push_back(std::move(b));
    else
      out.data.back().append(b);
  }
}

void handshake_engine::encoded_output(handshake::bytes data, bool finished) {
  client_pipe& out = network_output();
  const bool had_data = !data.empty();
  if (had_data) out.data.push_back(std::move(data));
  const bool ended = finished && !out.finished;
  if (ended) out.finished = true;
  if (had_data || ended) output_changed(out);
  if (generation_ == 2) disconnection_check();
}

void handshake_engine::disconnection_check() {
  if (generation_ != 2 || !application_output().finished || !network_output().finished) return;
  if (state_ == inactive || state_ == connected) {
    set_state(disconnected);
  } else if (state_ != error && state_ != disconnected) {
    set_state_error(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE,
                    "Disconnected condition in unexpected state.");
  }
}

}  // namespace kivo::protocol::tls
