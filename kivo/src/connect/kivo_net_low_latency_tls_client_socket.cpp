#include "kivo_net_low_latency_tls_client_socket.h"

#include <cstring>
#include <new>

#include "kivo_byte_pipe.h"
#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "kivo_public_key_cryptography_x509_validation.h"
#include "kivo_time.h"

namespace kivo::network::low_latency::tls {

namespace ptls = kivo::protocol::tls;
using sf = stream_socket_flags;
using bytes = ptls::handshake::bytes;

const uint8_t client_stream_socket::interface_id[16] = {0xBC, 0x24, 0x2B, 0x19, 0xEB, 0x12, 0x9A, 0x40,
                                                        0xB5, 0x0F, 0xCD, 0x87, 0x97, 0x05, 0x0C, 0xDA};

namespace {

int64_t lltls_queued(const ring<bytes>& r) {
  int64_t n = 0;
  for (int32_t i = 0; i < r.size(); ++i) n += r[i].size();
  return n;
}

// No array, or one empty array.
bool lltls_pipe_empty(const ptls::client_pipe& p) {
  return p.data.empty() || (p.data.size() == 1 && p.data.front().empty());
}

// Everything queued into the first array.
void lltls_coalesce(ring<bytes>& r) {
  if (r.size() < 2) return;
  bytes first = r.take_front();
  while (!r.empty()) first.append(r.take_front());
  r.push_back(std::move(first));
}

// The server's name: the address's second text when set, else its host.
const string* lltls_server_name(const optional<address>& remote) {
  if (!remote) return nullptr;
  const string& name = !remote->server_name.empty() ? remote->server_name : remote->host;
  return name.empty() ? nullptr : &name;
}

string lltls_log_form(const optional<address>& a) {
  string s;
  if (a) append_formatted(s, "%{}", *a);
  return s;
}

}  // namespace

class client_stream_socket::background {
 public:
  background(stream_socket s, const tls_options& tls, const options& o, const shared_ptr<message::dispatcher>& worker);
  ~background();
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  uint32_t get_flags();
  transfer_result read(array_ref<uint8_t> buffer);
  transfer_result write(array_const_ref<uint8_t> data);
  uint32_t finish_write();
  uint32_t set_flags_changed_callback(flags_changed_callback cb);
  void set_would_block(uint32_t bits);
  void post_flags_changed();
  shared_ptr<const array<array<uint8_t>>> peer();
  bool parameters(ptls::security_parameters& out);

  // Guards flags, the two buffers, the peer's chain and the parameters.
  critical_section lock;
  uint32_t flags = sf::read_would_block | sf::write_would_block;
  array<uint8_t> read_buffer;
  array<uint8_t> write_buffer;
  shared_ptr<const array<array<uint8_t>>> peer_certificates;
  ptls::security_parameters security_parameters;
  bool connected_once = false;
  // Decrypted bytes wait in application_output (set by the pump): a read
  // that finds read_buffer empty must then run the pump itself.
  bool output_waiting = false;
  ptls::client_pipe application_output;
  ptls::client_pipe network_output;
  // Key exchange and signatures go to the pool and answer on the worker.
  ptls::background_key_exchange key_exchange;
  ptls::client2 tls_client;
  message::holder state_message;
  stream_socket socket;
  flags_changed_callback owner_callback;
  shared_ptr<ptls::private_certificate> client_certificate;
  shared_ptr<thread::guarded<public_key_cryptography::certificate_store>> certificate_store;
  callback<void(certificate_async_operation)> verify_certificate;
  shared_ptr<message::dispatcher> verification_dispatcher;
  optional<address> named_remote;
  shared_ptr<certificate_async_operation::info> pending_verification;
  bool certificate_rejected = false;
  // The socket beneath reported the end of its input. The client clears its
  // network-input pipe's flag once it has taken the end, so the pump keeps
  // its own.
  bool network_finished = false;
  bool errors_handed = false;
  string log_domain;

 private:
  void wake();
  void socket_flags_changed(const flags_changed_parameters& p);
  void write_to_socket();
  void read_from_socket();
  bool update_flags(uint32_t underlying);
  void pass_write_buffer();
  void tls_state_changed();
  void tls_verify_certificate(shared_ptr<const array<array<uint8_t>>> chain);
  shared_ptr<const public_key_cryptography::pem::binary_data> find_client_certificate(const optional<address>& remote);
  void tls_certificate_async_operation_complete(shared_ptr<certificate_async_operation::info> info);
  // The server's address: the one named in the options, else the endpoint.
  optional<address> remote() { return named_remote ? named_remote : socket.endpoints().remote; }
  int32_t client_state() const { return const_cast<ptls::client2&>(tls_client).engine().state_internal(); }
};

// ---- construction and destruction (worker thread)

client_stream_socket::background::background(stream_socket s, const tls_options& tls, const options& o,
                                             const shared_ptr<message::dispatcher>& worker)
    : key_exchange(worker),
      tls_client(ptls::handshake::transport_tls, worker, &key_exchange),
      state_message(worker),
      socket(std::move(s)),
      client_certificate(o.client_certificate),
      certificate_store(o.certificate_store),
      verify_certificate(o.verify_certificate),
      verification_dispatcher(o.verification_dispatcher),
      named_remote(o.remote_address) {
  append_formatted(log_domain, "TlsClientSocket[%{X}]", uint64_t(reinterpret_cast<uintptr_t>(this)));
  application_output.changed = [this] { wake(); };
  network_output.changed = [this] { wake(); };
  tls_client.connect_pipes(&application_output, &network_output);
  tls_client.engine().set_state_changed(callback<void()>([this] { state_message.post(); }));

  ptls::client2_options client_options = make_client2_options(tls);
  const uint32_t underlying =
      socket ? socket.set_flags_changed_callback(flags_changed_callback(this, &background::socket_flags_changed))
             : sf::error;
  const optional<address> server = remote();
  if (const string* name = lltls_server_name(server)) {
    client_options.server_names.clear();
    ptls::server_name n;
    n.type = 0;
    n.name = array<uint8_t>(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(name->data()), name->size()));
    client_options.server_names.push_back(std::move(n));
  }
  if (underlying & sf::error) {
    critical_section_lock g(lock);
    flags |= sf::error;
    return;
  }
  tls_client.start(client_options);
  tls_state_changed();
}

client_stream_socket::background::~background() {
  if (auto r = incident::report::debug(KIVO_HERE, log_domain); r.entry)
    r.append_message("kivo::network::low_latency::tls::client_stream_socket::background::~background");
  log_domain = string();
  if (pending_verification) {
    pending_verification->waiter = nullptr;  // a late verdict is dropped
    pending_verification.reset();
  }
  state_message.reset();
  // The rest goes in reverse declaration order: the options, the owner's
  // callback, the socket (no close notification: the socket is gone before
  // the client), the client, the pipes and the buffers.
}

void client_stream_socket::background::wake() {
  if (socket) socket.post_flags_changed();
}

// ---- the pump (worker thread)

void client_stream_socket::background::socket_flags_changed(const flags_changed_parameters& p) {
  lltls_coalesce(network_output.data);
  write_to_socket();
  read_from_socket();
  lltls_coalesce(application_output.data);
  ptls::client_pipe& input = tls_client.engine().application_input();
  const bool input_was_finished = input.finished;
  const uint32_t underlying = socket ? socket.flags() : sf::error;
  bool tell;
  {
    critical_section_lock g(lock);
    tell = update_flags(underlying);
  }
  if (!input_was_finished && (!lltls_pipe_empty(input) || input.finished) && input.changed) input.changed();

  uint32_t want = 0;
  if (lltls_queued(network_output.data) > 0) want |= 0x02;
  if (!network_finished && lltls_queued(application_output.data) <= slice - 1)
    want |= 0x01;
  if (want && socket) socket.set_would_block(want);
  if (tell && owner_callback) owner_callback(p);
}

void client_stream_socket::background::write_to_socket() {
  if (!socket) return;
  if (socket.flags() & (sf::write_would_block | sf::write_finished | sf::finishing_write)) return;
  ring<bytes>& out = network_output.data;
  while (!out.empty() && !out.front().empty()) {
    bytes& front = out.front();
    const transfer_result r = socket.write(front.ref());
    if (r.count == 0) break;
    if (int32_t(r.count) < front.size()) {
      consume_front(front, int32_t(r.count));
      continue;
    }
    if (out.size() > 1)
      out.pop_front();
    else
      front.clear();
  }
  if (lltls_queued(out) == 0 && network_output.finished) socket.finish_write();
}

void client_stream_socket::background::read_from_socket() {
  if (!socket) return;
  if (socket.flags() & sf::read_would_block) return;
  ptls::client_pipe& in = tls_client.engine().network_input();
  while (!network_finished && lltls_queued(application_output.data) < slice) {
    if (in.data.empty()) in.data.push_back(bytes());
    bytes& b = in.data.back();
    const int32_t held = b.size();
    if (b.capacity() - held < network_read_block) b.reserve(held + network_read_block);
    const int32_t space = b.capacity() - held;
    // The room is not zeroed: the read fills what is kept.
    uint8_t* room = b.extend_unfilled(space);
    const transfer_result r = socket.read(array_ref<uint8_t>(room, space));
    b.resize(held + int32_t(r.count));
    const bool ended = r.status == stream_error::finished;
    if (ended) {
      network_finished = true;
      in.finished = true;
    }
    if ((r.count > 0 || ended) && in.changed) in.changed();  // the client decrypts
    if (r.status != stream_error::no_error) break;
  }
}

bool client_stream_socket::background::update_flags(uint32_t underlying) {
  const uint32_t before = flags;
  flags &= ~sf::posted_flags_changed;
  if (underlying & sf::error) {
    flags |= sf::error;
  } else {
    if (client_state() == ptls::handshake_engine::connected) pass_write_buffer();
    if (!(flags & (sf::read_finished | end_of_stream_pending))) {
      if (read_buffer.empty() && !lltls_pipe_empty(application_output)) read_buffer.swap(application_output.data.front());
      if (application_output.finished && lltls_pipe_empty(application_output)) flags |= end_of_stream_pending;
    }
    if (!read_buffer.empty() || (flags & (sf::read_finished | end_of_stream_pending))) flags &= ~sf::read_would_block;
    if ((underlying & sf::write_finished) && (flags & sf::finishing_write) && network_output.finished &&
        lltls_queued(network_output.data) == 0) {
      flags &= ~sf::finishing_write;
      flags |= sf::write_finished;
    }
  }
  output_waiting = !lltls_pipe_empty(application_output);
  return bool(owner_callback) && ((flags ^ before) & 0x7F) != 0;
}

void client_stream_socket::background::pass_write_buffer() {
  ptls::client_pipe& input = tls_client.engine().application_input();
  if (input.finished) return;
  if (lltls_pipe_empty(input) && !write_buffer.empty()) {
    if (input.data.empty()) input.data.push_back(bytes());
    write_buffer.swap(input.data.front());
  }
  if ((flags & sf::finishing_write) && write_buffer.empty()) input.finished = true;
  if (write_buffer.capacity() - write_buffer.size() > 0 || write_buffer.capacity() < slice)
    flags &= ~sf::write_would_block;
}

// ---- the owner's side (any thread)

uint32_t client_stream_socket::background::get_flags() {
  critical_section_lock g(lock);
  return flags;
}

transfer_result client_stream_socket::background::read(array_ref<uint8_t> buffer) {
  bool run_pump;
  {
    critical_section_lock g(lock);
    if (!read_buffer.empty()) {
      const int32_t n = std::min(buffer.size(), read_buffer.size());
      std::memcpy(buffer.data(), read_buffer.data(), size_t(n));
      consume_front(read_buffer, n);
      return {uint32_t(n), stream_error::no_error};
    }
    if (flags & (sf::read_finished | end_of_stream_pending)) {
      flags &= ~end_of_stream_pending;
      flags |= sf::read_finished;
      return {0, stream_error::finished};
    }
    flags |= sf::read_would_block;
    run_pump = output_waiting;
  }
  socket.set_would_block(0x01);
  // Bytes decrypted while the buffer was still full wait in the client's
  // output; the socket beneath may have nothing new to report for them.
  if (run_pump) socket.post_flags_changed();
  return {0, stream_error::would_block};
}

transfer_result client_stream_socket::background::write(array_const_ref<uint8_t> data) {
  bool was_empty;
  uint32_t n;
  {
    critical_section_lock g(lock);
    if (flags & (sf::write_finished | sf::finishing_write)) return {0, stream_error::finished};
    if (flags & sf::write_would_block) return {0, stream_error::would_block};
    if (write_buffer.capacity() < slice) write_buffer.reserve(slice);
    const int32_t spare = write_buffer.capacity() - write_buffer.size();
    if (spare <= 0) {
      flags |= sf::write_would_block;
      return {0, stream_error::would_block};
    }
    was_empty = write_buffer.empty();
    n = uint32_t(std::min(spare, data.size()));
    write_buffer.append(array_const_ref<uint8_t>(data.data(), int32_t(n)));
  }
  if (was_empty) socket.post_flags_changed();
  return {n, stream_error::no_error};
}

uint32_t client_stream_socket::background::finish_write() {
  uint32_t f;
  {
    critical_section_lock g(lock);
    if (flags & (sf::write_finished | sf::finishing_write)) return flags;
    flags |= sf::finishing_write;
    f = flags;
  }
  socket.post_flags_changed();
  return f;
}

uint32_t client_stream_socket::background::set_flags_changed_callback(flags_changed_callback cb) {
  critical_section_lock g(lock);
  owner_callback = std::move(cb);
  return flags;
}

void client_stream_socket::background::set_would_block(uint32_t bits) {
  {
    critical_section_lock g(lock);
    if (bits & 0x01) flags |= sf::read_would_block;
    if (bits & 0x02) flags |= sf::write_would_block;
  }
  socket.post_flags_changed();
}

void client_stream_socket::background::post_flags_changed() {
  {
    critical_section_lock g(lock);
    flags |= sf::posted_flags_changed;
  }
  socket.post_flags_changed();
}

shared_ptr<const array<array<uint8_t>>> client_stream_socket::background::peer() {
  critical_section_lock g(lock);
  return peer_certificates;
}

bool client_stream_socket::background::parameters(ptls::security_parameters& out) {
  critical_section_lock g(lock);
  if (!connected_once) return false;
  out = security_parameters;
  return true;
}

// ---- the TLS client's states (worker thread)

void client_stream_socket::background::tls_state_changed() {
  const int32_t state = tls_client.engine().state();
  if (auto r = incident::report::debug(KIVO_HERE, log_domain); r.entry) {
    r.append_message("kivo::network::low_latency::tls::client_stream_socket::background::tls_state_changed");
    r.add_field("TLS State", ptls::client2_state_text(state));
  }
  state_message.set(make_fun_message(KIVO_HERE, callback<void()>(this, &background::tls_state_changed)));
  switch (client_state()) {
    case ptls::handshake_engine::received_server_hello_done: {
      if (pending_verification) break;  // asked already
      auto chain = make_shared<array<array<uint8_t>>>();
      if (const array<bytes>* c = tls_client.engine().server_certificates())
        for (const bytes& b : *c) chain->push_back(b);
      shared_ptr<const array<array<uint8_t>>> shared_chain(chain);
      {
        critical_section_lock g(lock);
        peer_certificates = shared_chain;
      }
      tls_verify_certificate(shared_chain);
      break;
    }
    case ptls::handshake_engine::connected:
      {
        critical_section_lock g(lock);
        security_parameters = tls_client.engine().parameters();
        connected_once = true;
      }
      if (socket) socket.post_flags_changed();
      break;
    case ptls::handshake_engine::error: {
      if (errors_handed) break;
      errors_handed = true;
      error_stack e;
      if (certificate_rejected) {
        // First, so that an owner's retry rules see why the connect failed.
        string note("Remote Address: ");
        note.append(lltls_log_form(remote()));
        e.push(socket_error::code(socket_error::bad_server_certificate), KIVO_HERE, std::move(note));
      }
      tls_client.engine().get_errors(e);
      socket.set_errors(std::move(e));
      break;
    }
    default:
      break;
  }
}

void client_stream_socket::background::tls_verify_certificate(shared_ptr<const array<array<uint8_t>>> chain) {
  auto info = make_shared<certificate_async_operation::info>();
  const endpoints_result ends = socket.endpoints();
  info->local_address = ends.local;
  info->remote_address = named_remote ? named_remote : ends.remote;
  info->endpoint_status = ends.status;
  info->certificate_chain = chain;
  info->client_certificate_requested = tls_client.engine().certificate_request() != nullptr;
  if (verify_certificate) {
    info->dispatcher = state_message.source().route();
    info->on_complete = callback<void(shared_ptr<certificate_async_operation::info>)>(
        this, &background::tls_certificate_async_operation_complete);
    pending_verification = info;
    info->waiter = &pending_verification;
    shared_ptr<message::dispatcher::multi_thread_context> context =
        verification_dispatcher ? verification_dispatcher->get_multi_thread_context()
                                : shared_ptr<message::dispatcher::multi_thread_context>();
    if (context) {
      // The message holds a copy of the verifier and not this object: it may
      // run after the socket is gone, and its verdict is then dropped.
      context->post(make_fun_message(
          KIVO_HERE,
          [verify = verify_certificate](certificate_async_operation& op) mutable { verify(std::move(op)); },
          certificate_async_operation(info)));
    } else {
      verify_certificate(certificate_async_operation(info));
    }
    return;
  }
  bool accepted = false;
  if (certificate_store && info->remote_address) {
    // Without a remote address there is no name to check the leaf against.
    thread::guarded<public_key_cryptography::certificate_store>& g = *certificate_store;
    critical_section_lock held(g.section());
    public_key_cryptography::certificate_store& store = g.value();
    array<public_key_cryptography::certificate_set*> sets;
    for (int id : {0, 1})
      if (public_key_cryptography::certificate_set* s = store.find_set(id)) sets.push_back(s);
    accepted = public_key_cryptography::x509::verify_server_chain(info->remote_address,
                                                                  chain ? chain->ref() : array_const_ref<array<uint8_t>>(),
                                                                  store, sets, time::now_parts());
  }
  if (accepted && info->client_certificate_requested && !client_certificate)
    info->client_certificate = find_client_certificate(info->remote_address);
  info->accepted = accepted;
  tls_certificate_async_operation_complete(info);
}

shared_ptr<const public_key_cryptography::pem::binary_data> client_stream_socket::background::find_client_certificate(
    const optional<address>& remote) {
  const string* name = lltls_server_name(remote);
  if (!name || !certificate_store) return {};
  thread::guarded<public_key_cryptography::certificate_store>& g = *certificate_store;
  critical_section_lock held(g.section());
  public_key_cryptography::pem::binary_data found = g.value().client_certificate(*name);
  if (found.empty()) return {};
  return make_shared<public_key_cryptography::pem::binary_data>(std::move(found));
}

void client_stream_socket::background::tls_certificate_async_operation_complete(
    shared_ptr<certificate_async_operation::info> info) {
  ptls::handshake_engine& engine = tls_client.engine();
  if (engine.state_internal() != ptls::handshake_engine::received_server_hello_done) return;
  if (info->accepted) {
    if (engine.certificate_request()) {
      shared_ptr<ptls::private_certificate> chosen;
      if (info->client_certificate) {
        auto offered = make_shared<ptls::private_certificate>(
            array_const_ref<public_key_cryptography::pem::block>(info->client_certificate->data(),
                                                                 info->client_certificate->size()));
        if (offered->is_usable()) chosen = offered;
      }
      if (!chosen) chosen = client_certificate;
      if (chosen && chosen->is_usable()) {
        engine.set_client_certificate(chosen);
      } else if (auto r = incident::report::debug(KIVO_HERE, log_domain); r.entry) {
        r.append_message(
            "kivo::network::low_latency::tls::client_stream_socket::background::tls_certificate_async_operation_complete");
        r.append_message("\nA TLS server did ask for a client certificate, but no appropriate one was found.");
        r.add_field("Local Address", lltls_log_form(info->local_address));
        r.add_field("Remote Address", lltls_log_form(info->remote_address));
        const string* name = lltls_server_name(info->remote_address);
        r.add_field("TLS Server Name", name ? string_ref(*name) : string_ref());
      }
    }
    engine.continue_handshake();
    return;
  }
  certificate_rejected = true;
  engine.abort_with_alert(ptls::alert::fatal(ptls::alert_description::bad_certificate), KIVO_HERE, string_ref());
}

// ---- the handle

client_stream_socket::client_stream_socket(stream_socket socket, const tls_options& tls_options,
                                           const options& options) {
  const bool has_socket = bool(socket);
  auto ask = [&](background_object::holder& h) {
    if (has_socket)
      socket.construct_background_object(h);
    else
      h.construct(shared_ptr<message::dispatcher>());  // no worker: built here, and failed at once
  };
  _background.construct(ask, background_object::typed_holder<background>::factory(
                                 [&](void* storage, const shared_ptr<message::dispatcher>& worker) -> background* {
                                   return new (storage) background(std::move(socket), tls_options, options, worker);
                                 }));
  if (!_background.get()) raise_general("_background.is_null()", KIVO_HERE);
}

client_stream_socket::~client_stream_socket() {
  if (!_background.get()) return;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry)
    r.append_message("kivo::network::low_latency::tls::client_stream_socket::~client_stream_socket");
  _background.reset();
}

void* client_stream_socket::query_interface(const uint8_t (&id)[16]) {
  if (std::memcmp(id, interface_id, sizeof interface_id) == 0) return this;
  background* b = _background.get();
  return b ? b->socket.query_interface(id) : nullptr;
}

uint32_t client_stream_socket::flags() { return _background->get_flags(); }
transfer_result client_stream_socket::read(array_ref<uint8_t> buffer) { return _background->read(buffer); }
transfer_result client_stream_socket::write(array_const_ref<uint8_t> data) { return _background->write(data); }
uint32_t client_stream_socket::finish_write() { return _background->finish_write(); }
uint32_t client_stream_socket::set_flags_changed_callback(flags_changed_callback cb) {
  return _background->set_flags_changed_callback(std::move(cb));
}
void client_stream_socket::set_would_block(uint32_t bits) { _background->set_would_block(bits); }
endpoints_result client_stream_socket::endpoints() { return _background->socket.endpoints(); }
void client_stream_socket::errors(error_stack& out) { _background->socket.errors(out); }
void client_stream_socket::set_errors(error_stack e) { _background->socket.set_errors(std::move(e)); }
void client_stream_socket::post_flags_changed() { _background->post_flags_changed(); }
void client_stream_socket::construct_background_object(background_object::holder& h) {
  _background->socket.construct_background_object(h);
}
void client_stream_socket::add_traffic_counter(const shared_ptr<traffic_counter>& c) {
  _background->socket.add_traffic_counter(c);
}
void client_stream_socket::remove_traffic_counter(const shared_ptr<traffic_counter>& c) {
  _background->socket.remove_traffic_counter(c);
}
shared_ptr<const array<array<uint8_t>>> client_stream_socket::peer_certificates() { return _background->peer(); }
bool client_stream_socket::security_parameters(ptls::security_parameters& out) { return _background->parameters(out); }

}  // namespace kivo::network::low_latency::tls
