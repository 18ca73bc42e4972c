#include "kivo_net_tls_socket_impl2.h"

#include "kivo_byte_pipe.h"
#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_time.h"

namespace kivo::network::tlsimpl2 {

namespace tls = protocol::tls;

tls_socket::tls_socket(auto_ptr<socket> transport, const tls_options& options,
                       callback<void(certificate_async_operation)> verify_certificate, bool start_inactive)
    : transport_(std::move(transport)),
      client_(protocol::tls::handshake::transport_tls, transport_->dispatcher(), &runner_),
      state_notification_(transport_->dispatcher()),
      write_notification_(transport_->dispatcher()),
      read_notification_(transport_->dispatcher()),
      client_events_(transport_->dispatcher()),
      verify_certificate_(std::move(verify_certificate)),
      client_options_(make_client_options(options)),
      start_inactive_(start_inactive) {
  client_.engine().set_state_changed(callback<void()>(this, &tls_socket::post_client_state_changed));
  client_.engine().set_output_notifications(callback<void()>(this, &tls_socket::application_data_arrived),
                                            callback<void()>([this] { transport_can_write(0); }));
}

tls_socket::~tls_socket() {
  if (pending_verification_) {
    pending_verification_->waiter = nullptr;
    pending_verification_.reset();
  }
  client_events_.cancel_all();
  state_notification_.reset();
  write_notification_.reset();
  read_notification_.reset();
}

socket::create_result::type tls_socket::create(callback<void(int)> notify, int id) {
  if (state_ != state::invalid || !transport_ || transport_->get_state() != state::invalid)
    return create_result::refused;
  const create_result::type r =
      transport_->create(callback<void(int)>(this, &tls_socket::transport_state_changed), id);
  if (r != create_result::created) return r;
  state_ = state::not_connected;
  state_callback_ = std::move(notify);
  return r;
}

void tls_socket::set_state(state::type s) {
  if (state_ == s) return;
  state_ = s;
  // A socket that has ended needs no handshake time-out any more.
  if (s == state::disconnected || s == state::error) client_.engine().cancel_handshake_timer();
  state_notification_.reset();
  state_notification_.set(auto_ptr<message>(new notify_msg(KIVO_HERE, state_callback_, transport_->id())));
  state_notification_.post();
}

void tls_socket::fail(int32_t code, const error_domain& domain, const kivo::location& at, const char* text) {
  if (state_ == state::error) return;
  string note("Remote Address: ");
  append_formatted(note, "%{}", remote_address_);
  error_entries_.push(code, domain, at, std::move(note));
  if (text && *text) error_entries_.push(code, domain, at, string(text));
  set_state(state::error);
}

void tls_socket::errors(error_stack& out) const {
  out.append(error_entries_);
  client_.engine().get_errors(out);
  transport_->errors(out);
}

void tls_socket::connect(const address& remote) {
  if (state_ != state::not_connected) {
    fail(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state");
    return;
  }
  set_state(state::connecting);
  remote_address_ = remote;
  const string& name = !remote.server_name.empty() ? remote.server_name : remote.host;
  if (!name.empty()) {
    client_options_.server_names.clear();
    tls::server_name n;
    n.type = 0;
    n.name = array<uint8_t>(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    client_options_.server_names.push_back(std::move(n));
  }
  transport_->connect(remote);
}

void tls_socket::transport_state_changed(int) {
  if (state_ == state::disconnected || state_ == state::error) return;
  const state::type t = transport_->get_state();
  if (t == state::connected) {
    if (client_state() != engine::not_started) return;  // already running
    if (start_inactive_)
      client_.engine().start_inactive();
    else
      client_.start(client_options_);
    client_state_changed();
  } else if (t == state::disconnected || t == state::error) {
    check_closed();
    pass_input_end();
  }
}

void tls_socket::pass_input_end() {
  // The client learns where the stream ends, so that a handshake cut short
  // fails at once and a record cut short is an error, not an end.
  if (state_ == state::disconnected || state_ == state::error) return;
  const int32_t c = client_state();
  if (c < engine::waiting_for_server_hello_done || c > engine::connected) return;
  tls::client_pipe& in = client_.engine().network_input();
  if (in.finished) return;
  in.finished = true;
  client_.engine().post_network_input();
}

void tls_socket::post_client_state_changed() {
  // The client reports from inside its own work; the socket reacts on the
  // loop, as with any other notification.
  client_events_.post(make_fun_message(KIVO_HERE, callback<void()>(this, &tls_socket::client_state_changed)));
}

void tls_socket::client_state_changed() {
  switch (client_state()) {
    case engine::inactive:
    case engine::connected:
      if (state_ == state::connecting) set_state(state::connected);
      request_read();
      break;
    case engine::received_server_hello_done: {
      if (pending_verification_) break;  // asked already
      if (!verify_certificate_) {
        auto i = make_shared<certificate_async_operation::info>();
        i->accepted = false;
        certificate_operation_complete(i);
        break;
      }
      auto i = make_shared<certificate_async_operation::info>();
      i->remote_address = remote_address_;
      auto chain = make_shared<array<array<uint8_t>>>();
      if (const array<tls::handshake::bytes>* c = client_.engine().server_certificates())
        for (const tls::handshake::bytes& b : *c) chain->push_back(b);
      i->certificate_chain = chain;
      i->dispatcher = transport_->dispatcher();
      i->on_complete = callback<void(shared_ptr<certificate_async_operation::info>)>(
          this, &tls_socket::certificate_operation_complete);
      i->client_certificate_requested = client_.engine().certificate_request() != nullptr;
      pending_verification_ = i;
      i->waiter = &pending_verification_;
      verify_certificate_(certificate_async_operation(i));
      break;
    }
    case engine::disconnected:
    case engine::error:
      close_transport_if_done();
      check_closed();
      break;
    case engine::waiting_for_server_hello_done:
    case engine::connecting:
    case engine::disconnecting:
      request_read();
      break;
    default:
      break;
  }
}

void tls_socket::certificate_operation_complete(shared_ptr<certificate_async_operation::info> info) {
  if (client_state() != engine::received_server_hello_done) return;
  if (info->accepted) {
    // A certificate the verifier offers is used only when it comes with a
    // usable private key; otherwise the handshake goes on without one.
    if (info->client_certificate_requested && info->client_certificate) {
      auto offered = make_shared<tls::private_certificate>(array_const_ref<public_key_cryptography::pem::block>(
          info->client_certificate->data(), info->client_certificate->size()));
      if (offered->is_usable()) client_.engine().set_client_certificate(offered);
    }
    client_.engine().continue_handshake();
    return;
  }
  // Recorded first, so that the owner's retry rules see why the connect
  // failed before the entries of the closing transport.
  string note("Remote Address: ");
  append_formatted(note, "%{}", remote_address_);
  error_entries_.push(socket_error::code(socket_error::bad_server_certificate), KIVO_HERE, std::move(note));
  client_.engine().raise_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE, string_ref());
}

bool tls_socket::input_may_take_more() const {
  const ring<tls::handshake::bytes>& in = client_.engine().application_input().data;
  return in.empty() || in.front().size() < slice;
}

void tls_socket::request_read() {
  if (read_requested_) return;
  if (state_ != state::connecting && state_ != state::connected && state_ != state::disconnecting) return;
  if (transport_->get_state() != state::connected) return;
  switch (client_state()) {
    case engine::inactive:
    case engine::connected: {
      int64_t queued = 0;
      const ring<tls::handshake::bytes>& out = client_.engine().application_output_ring();
      for (int32_t i = 0; i < out.size(); ++i) queued += out[i].size();
      if (queued >= slice) return;
      break;
    }
    case engine::waiting_for_server_hello_done:
    case engine::connecting:
    case engine::disconnecting:
      break;
    default:
      return;
  }
  read_requested_ = true;
  transport_->notify_can_read(callback<void(int)>(this, &tls_socket::transport_can_read));
}

void tls_socket::transport_can_read(int) {
  read_requested_ = false;
  if (state_ == state::disconnected || state_ == state::error) return;
  ring<tls::handshake::bytes>& in = client_.engine().network_input().data;
  int32_t budget = network_read_block;
  bool added = false;
  time::stopwatch clock;
  clock.start();
  while (budget > 0 && clock.elapsed_ms() < read_time_budget_ms) {
    // Read straight into the array that goes to the client.
    tls::handshake::bytes chunk;
    const int n = transport_->read(array_ref<uint8_t>(chunk.extend_unfilled(budget), budget));
    if (n < 1) break;
    chunk.resize(n);
    in.push_back(std::move(chunk));
    added = true;
    budget -= n;
    if (transport_->get_state() != state::connected) break;
  }
  if (added) client_.engine().post_network_input();
  request_read();
  // A transport that ended during the read reports through its own
  // notification; what was read is decrypted first.
}

void tls_socket::application_data_arrived() {
  if (!client_.engine().application_output_ring().empty() && read_notification_.has_message())
    read_notification_.post();
  if (state_ == state::connecting || state_ == state::connected || state_ == state::disconnecting) check_closed();
}

int tls_socket::read(array_ref<uint8_t> buffer) {
  ring<tls::handshake::bytes>& out = client_.engine().application_output_ring();
  int copied = 0;
  while (copied < buffer.size() && !out.empty()) {
    tls::handshake::bytes& front = out.front();
    const int n = std::min(buffer.size() - copied, front.size());
    std::memcpy(buffer.data() + copied, front.data(), size_t(n));
    copied += n;
    if (n == front.size())
      out.pop_front();
    else
      consume_front(front, n);
  }
  if (state_ == state::connecting || state_ == state::connected || state_ == state::disconnecting) {
    request_read();
    check_closed();
  }
  return copied;
}

void tls_socket::notify_can_read(callback<void(int)> cb) {
  read_notification_.set(auto_ptr<message>(new notify_msg(KIVO_HERE, std::move(cb), transport_->id())));
  if (!client_.engine().application_output_ring().empty()) read_notification_.post();
  request_read();
}

int tls_socket::write(array_const_ref<uint8_t> bytes) {
  if (state_ != state::connected) return 0;
  ring<tls::handshake::bytes>& in = client_.engine().application_input().data;
  if (in.empty()) in.push_back(tls::handshake::bytes());
  tls::handshake::bytes& last = in.back();
  const int n = std::min(bytes.size(), slice - last.size());
  if (n <= 0) return 0;
  last.append(array_const_ref<uint8_t>(bytes.data(), n));
  client_.engine().post_application_input();
  return n;
}

void tls_socket::notify_can_write(callback<void(int)> cb) {
  if (state_ != state::connected) return;
  write_notification_.set(auto_ptr<message>(new notify_msg(KIVO_HERE, std::move(cb), transport_->id())));
  if (input_may_take_more()) write_notification_.post();
}

void tls_socket::transport_can_write(int) {
  if (state_ == state::disconnected || state_ == state::error) return;
  ring<tls::handshake::bytes>& out = client_.engine().network_output_ring();
  while (transport_->get_state() == state::connected && !out.empty()) {
    tls::handshake::bytes& front = out.front();
    const int n = transport_->write(array_const_ref<uint8_t>(front.data(), front.size()));
    if (n > 0 && n < front.size()) {
      front.erase(0, n);
      break;
    }
    if (n <= 0) break;
    out.pop_front();
  }
  if (transport_->get_state() != state::connected) out.clear();
  if (out.empty()) {
    const int32_t c = client_state();
    if (transport_->get_state() == state::connected && (c == engine::disconnected || c == engine::error))
      transport_->disconnect();
    if (state_ == state::connected && input_may_take_more() && write_notification_.has_message())
      write_notification_.post();
    return;
  }
  // One request at a time: the client's own output notification also runs
  // this step while the transport's answer is still due.
  if (write_requested_) return;
  write_requested_ = true;
  transport_->notify_can_write(callback<void(int)>([this](int) {
    write_requested_ = false;
    transport_can_write(0);
  }));
}

void tls_socket::close_transport_if_done() {
  const int32_t c = client_state();
  if (transport_->get_state() == state::connected && (c == engine::disconnected || c == engine::error) &&
      client_.engine().network_output_ring().empty())
    transport_->disconnect();
}

void tls_socket::check_closed() {
  if (state_ == state::disconnected || state_ == state::error) return;
  const state::type t = transport_->get_state();
  if (t != state::disconnected && t != state::error) return;
  if (!client_.engine().application_output_ring().empty()) return;
  const int32_t c = client_state();
  // Bytes read before the end may still be on their way through the client.
  if (c != engine::disconnected && c != engine::error && client_.is_processing_input()) return;
  if ((state_ == state::connected || state_ == state::disconnecting) &&
      (c == engine::inactive || c == engine::connected || c == engine::disconnecting || c == engine::disconnected) &&
      t == state::disconnected) {
    if (c == engine::connected) {
      // Peers often end without close_notify; the protocols above frame
      // their data, so this stays an orderly end.
      if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::tlsimpl2::tls_socket::check_closed");
        r.append_message("\nIncoming data finished without close notify alert.");
      }
    }
    set_state(state::disconnected);
  } else if (state_ == state::connecting) {
    fail(socket_error::cannot_connect, socket_error::domain(), KIVO_HERE, "");
  } else if (state_ != state::not_connected && state_ != state::invalid) {
    fail(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, "");
  }
}

void tls_socket::disconnect() {
  if (state_ != state::connected) return;
  read_notification_.reset();
  write_notification_.reset();
  switch (client_state()) {
    case engine::inactive: {
      const state::type t = transport_->get_state();
      set_state(state::disconnecting);
      if (t == state::connected)
        transport_->disconnect();
      else
        transport_state_changed(0);
      break;
    }
    case engine::connected:
      set_state(state::disconnecting);
      client_.engine().close();
      break;
    default:
      set_state(state::disconnecting);
      client_.engine().cancel_handshake_timer();
      client_state_changed();
      break;
  }
}

void tls_socket::start_tls() {
  if (state_ != state::connected || client_state() != engine::inactive) {
    fail(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, "Bad state");
    return;
  }
  start_inactive_ = false;
  client_.engine().cancel_handshake_timer();
  // Plain bytes written before the switch may still wait for the client's
  // pass-through; they belong before the ClientHello.
  ring<tls::handshake::bytes>& plain = client_.engine().application_input().data;
  ring<tls::handshake::bytes>& wire = client_.engine().network_output_ring();
  while (!plain.empty()) wire.push_back(plain.take_front());
  set_state(state::connecting);
  const state::type t = transport_->get_state();
  if (t == state::connected) {
    client_.start(client_options_);
    client_state_changed();
  } else if (t == state::disconnected || t == state::error) {
    check_closed();
    pass_input_end();
  }
}

}  // namespace kivo::network::tlsimpl2
