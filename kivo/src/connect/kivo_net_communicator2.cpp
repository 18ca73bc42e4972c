#include "kivo_net_communicator2.h"

#include "kivo_incident.h"
#include "kivo_location.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2_legacy_socket.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_dns_transport.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_socks4_socket.h"
#include "kivo_net_tls_socket_impl2.h"
#include "kivo_public_key_cryptography_x509_validation.h"
#include "kivo_random_fortuna.h"
#include "kivo_time.h"
#include "platform/clock.h"

#include <cctype>

namespace kivo::network {

namespace dns {

preprocessor::~preprocessor() = default;
auto_ptr<array<a::record>> preprocessor::answer_a(string_ref) { return {}; }
auto_ptr<array<aaaa::record>> preprocessor::answer_aaaa(string_ref) { return {}; }
auto_ptr<array<srv::record>> preprocessor::answer_srv(string_ref) { return {}; }
auto_ptr<array<mx::record>> preprocessor::answer_mx(string_ref) { return {}; }
auto_ptr<array<naptr::record>> preprocessor::answer_naptr(string_ref) { return {}; }

query_observer::~query_observer() = default;

}  // namespace dns

// What the DNS client uses of this communicator: the dispatcher, the
// communication-desired switch with its listeners, and datagram sockets of
// the low-latency communicator.
struct communicator2::dns_host final : dns::client::host {
  explicit dns_host(communicator2& c) : comm(c) {}
  shared_ptr<message::dispatcher> dispatcher() override { return comm._dispatcher; }
  bool is_communication_desired() override { return comm._communication_desired; }
  void add_communication_listener(message::holder* l) override { listeners.push_back(l); }
  void remove_communication_listener(message::holder* l) override {
    for (int32_t i = 0; i < listeners.size(); ++i)
      if (listeners[i] == l) {
        listeners.erase(i);
        return;
      }
  }
  low_latency::datagram_socket create_datagram_socket(const datagram_socket_options& options) override {
    if (!comm._low_latency) return {};
    // Unbound: the platform then opens one dual-stack socket for both families.
    return comm._low_latency->listen_datagram(address(), options, string());
  }

  communicator2& comm;
  array<message::holder*> listeners;
};

// ---- socket records

struct communicator2::common_socket_info {
  explicit common_socket_info(const shared_ptr<message::dispatcher>& d)
      : _connect_notification(d), _write_notification(d), _read_notification(d) {}
  virtual ~common_socket_info() {
    // The stack first: its notifications target the communicator.
    _socket.reset();
    _first_failed_socket.reset();
  }
  virtual stream_socket_info* as_stream() { return nullptr; }
  virtual datagram_socket_info* as_datagram() { return nullptr; }

  int32_t id = -1;
  handle2 _lookup;
  handle2 _retired_lookup;  // a lookup whose completion may still be running
  auto_ptr<array<dns::a::record>> _a_records;
  auto_ptr<array<dns::aaaa::record>> _aaaa_records;
  bool _resolving = false;
  bool _aaaa_started = false;
  bool _constraint_unsatisfied = false;
  array<address> _feasible_local_addresses;
  address _desired_local_address;
  address _remote_address;
  auto_ptr<socket> _socket;
  auto_ptr<socket> _first_failed_socket;
  bool _closing = false;
  int64_t _last_event_time = platform::performance_counter();
  message::holder _connect_notification;
  message::holder _write_notification;
  message::holder _read_notification;
};

struct communicator2::stream_socket_info final : communicator2::common_socket_info {
  stream_socket_info(const shared_ptr<message::dispatcher>& d, const stream_socket_options& o)
      : common_socket_info(d), _options(o) {}
  stream_socket_info* as_stream() override { return this; }
  stream_socket_options _options;
  bool _via_socks4 = false;  // the proxy resolves the target's name
};

struct communicator2::datagram_socket_info final : communicator2::common_socket_info {
  datagram_socket_info(const shared_ptr<message::dispatcher>& d, const datagram_socket_options& o)
      : common_socket_info(d), _options(o) {}
  datagram_socket_info* as_datagram() override { return this; }
  datagram_socket_options _options;
};

namespace {

string log_form(const address& a) {
  string s;
  append_formatted(s, "%{}", a);
  return s;
}

bool is_retryable(const error_stack& e) {
  return e.contains(socket_error::code(socket_error::bad_server_certificate)) ||
         e.contains(socket_error::code(socket_error::cannot_connect)) ||
         e.contains(socket_error::code(socket_error::network_unreachable)) ||
         e.contains(socket_error::code(socket_error::host_unreachable));
}

}  // namespace

// ---- construction

communicator2::communicator2()
    : communicator2(shared_ptr<low_latency::communicator>(new low_latency::platform::communicator),
                    maybe_owned_ptr<interface_detector_base>::make_shared(
                        shared_ptr<interface_detector_base>(new interface_detector))) {}

communicator2::communicator2(shared_ptr<low_latency::communicator> low_latency,
                             maybe_owned_ptr<interface_detector_base> detector, shared_ptr<message::dispatcher> d)
    : _dispatcher(std::move(d)),
      _low_latency(std::move(low_latency)),
      _interface_detector(std::move(detector)),
      _resolver(new system::dns::resolver),
      _detector_route(_dispatcher) {
  _dns_host.reset(new dns_host(*this));
  _dns_client.reset(new dns::client(*_dns_host));
  _nat64_detector.reset(new network::nat64_detector(network::nat64_detector::query_function(
      [this](auto_ptr<dns::request> q, network::nat64_detector::completion done) {
        return dns_query_aaaa(std::move(q), std::move(done));
      })));
  arm_detector();
  hand_settings();
  default_hosts_file_path(_hosts_path);
  hosts_file_reader::reload_result loaded;
  _hosts_file_reader.reload(loaded, _hosts_entries, _hosts_path);
  give_dns_client(_settings.nameservers);
}

communicator2::~communicator2() {
  for (int32_t i = 0; i < _sockets.size(); ++i) {
    delete _sockets[i];
    _sockets[i] = nullptr;
  }
  // The detector's lookup goes before the client it waits on.
  _nat64_detector.reset();
  _dns_client.reset();
  if (_interface_detector) _interface_detector->do_clear_network_parameters_changed_message();
  _detector_route.cancel_all();
  // Observers outliving the communicator no longer reach it.
  _observers.clear();
}

void communicator2::arm_detector() {
  if (!_interface_detector) return;
  _interface_detector->do_enable_notify_network_parameters_changed(_communication_desired);
  if (_communication_desired)
    _interface_detector->do_set_network_parameters_changed_message(make_fun_message(
        KIVO_HERE, callback<void()>(this, &communicator2::network_parameters_changed)));
  else
    _interface_detector->do_clear_network_parameters_changed_message();
}

void communicator2::network_parameters_changed() {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry)
    r.append_message("kivo::network::communicator2::network_parameters_changed");
  arm_detector();
  for (observer* o : _observers) o->network_parameters_changed.post();
}

void communicator2::set_communication_desired(bool desired) {
  if (desired == _communication_desired) return;
  _communication_desired = desired;
  arm_detector();
  for (observer* o : _observers) o->communication_desired_changed.post();
  for (message::holder* l : _dns_host->listeners) l->post();
}

void communicator2::hand_settings() {
  if (!_low_latency) return;
  array<low_latency::communicator::type_of_service_entry> table;
  for (const type_of_service_pair& p : _settings.type_of_service_table)
    table.push_back(low_latency::communicator::type_of_service_entry{p.traffic_class, p.type_of_service});
  _low_latency->set_settings(_settings.nameservers, std::move(table), _settings.tls_options);
}

void communicator2::set_type_of_service_table(array<type_of_service_pair> table) {
  _settings.type_of_service_table = std::move(table);
  hand_settings();
}

void communicator2::set_tls_options(const network::tls_options& o) {
  tls_options& t = _settings.tls_options;
  t.min_version_default = o.min_version_default;
  t.min_version = o.min_version;
  t.max_version_default = o.max_version_default;
  t.max_version = o.max_version;
  t.cipher_suites = o.cipher_suites;
  t.elliptic_curves = o.elliptic_curves;
  t.min_rsa_modulus_size_in_bits_default = o.min_rsa_modulus_size_in_bits_default;
  t.min_rsa_modulus_size_in_bits = o.min_rsa_modulus_size_in_bits;
  t.min_dh_modulus_size_in_bits_default = o.min_dh_modulus_size_in_bits_default;
  t.min_dh_modulus_size_in_bits = o.min_dh_modulus_size_in_bits;
  t.dh_modulus_is_prime_test_iteration_count_default = o.dh_modulus_is_prime_test_iteration_count_default;
  t.dh_modulus_is_prime_test_iteration_count = o.dh_modulus_is_prime_test_iteration_count;
  hand_settings();
}

// ---- observers

communicator2::observer::observer(communicator2& c)
    : network_parameters_changed(c._dispatcher),
      interface_constraint_changed(c._dispatcher),
      communication_desired_changed(c._dispatcher),
      communicator_(&c) {
  c._observers.push_back(this);
}

communicator2::observer::~observer() {
  array<observer*>& list = communicator_->_observers;
  for (int32_t i = 0; i < list.size(); ++i)
    if (list[i] == this) {
      list.erase(i);
      break;
    }
}

// ---- certificates

bool communicator2::verify_server_certificate(const optional<address>& remote,
                                              const array<array_const_ref<uint8_t>>& views) {
  static const address no_address;
  const address& peer = remote ? *remote : no_address;
  if (!_certificate_store) return _certificate_decision ? _certificate_decision(peer, views) : false;
  bool valid = false;
  if (remote) {
    // Without a peer address there is no name to check the leaf against: the
    // chain check fails and only the owner's decision can accept it.
    array<array<uint8_t>> chain;
    for (const array_const_ref<uint8_t>& v : views) chain.push_back(array<uint8_t>(v));
    thread::guarded<public_key_cryptography::certificate_store>& g = *_certificate_store;
    critical_section_lock lock(g.section());
    public_key_cryptography::certificate_store& store = g.value();
    array<public_key_cryptography::certificate_set*> sets;
    for (int id : {0, 1})
      if (public_key_cryptography::certificate_set* s = store.find_set(id)) sets.push_back(s);
    valid = public_key_cryptography::x509::verify_server_chain(remote, chain, store, sets, time::now_parts());
  }
  if (valid) return true;
  return _certificate_decision ? _certificate_decision(peer, views) : false;
}

communicator2::certificate_verifier communicator2::make_certificate_async_callback(
    const stream_socket_options& options) {
  shared_ptr<const public_key_cryptography::pem::binary_data> own = options.client_certificate;
  return certificate_verifier([this, own](certificate_async_operation op) {
    if (_certificate_verifier) {
      _certificate_verifier(std::move(op));
      return;
    }
    certificate_async_operation::info& i = *op.get();
    i.certificate_views.clear();
    if (i.certificate_chain)
      for (const array<uint8_t>& c : *i.certificate_chain)
        i.certificate_views.push_back(array_const_ref<uint8_t>(c.data(), c.size()));
    const bool accepted = verify_server_certificate(i.remote_address, i.certificate_views);
    shared_ptr<const public_key_cryptography::pem::binary_data> chosen;
    if (accepted && i.client_certificate_requested) {
      if (own)
        chosen = own;
      else if (_client_certificate_provider)
        chosen = _client_certificate_provider(i.remote_address ? &*i.remote_address : nullptr);
    }
    op.complete(accepted, chosen);
  });
}

low_latency::tls::client_stream_socket::options communicator2::make_tls_client_socket_options(
    const stream_socket_options& options) {
  low_latency::tls::client_stream_socket::options o;
  o.verify_certificate = make_certificate_async_callback(options);
  o.verification_dispatcher = _dispatcher;
  if (!_dispatcher) {
    // No dispatcher of our own: the checks run on the loop of the thread
    // that asks here, reached through its cross-thread context.
    shared_ptr<message::dispatcher::multi_thread_context> loop = message_loop::get_multi_thread_context();
    o.verify_certificate = certificate_verifier([loop, verify = o.verify_certificate](certificate_async_operation op) {
      if (!loop) return;  // dropped: the operation completes as rejected
      loop->post(make_fun_message(
          KIVO_HERE, [verify](certificate_async_operation& pending) mutable { verify(std::move(pending)); },
          std::move(op)));
    });
  }
  return o;
}

// ---- sockets

communicator2::common_socket_info* communicator2::find(int id) const {
  if (id < 0) return nullptr;
  for (common_socket_info* r : _sockets)
    if (r && r->id == id && !r->_closing) return r;
  return nullptr;
}

int communicator2::slot_of(const common_socket_info* r) const {
  for (int32_t i = 0; i < _sockets.size(); ++i)
    if (_sockets[i] == r) return i;
  return -1;
}

bool communicator2::create_stack(common_socket_info& r, int slot) {
  r._socket.reset();
  auto_ptr<socket> top;
  if (stream_socket_info* s = r.as_stream()) {
    const stream_socket_options& o = s->_options;
    const bool tls = o.protocol == stream_protocol::tls || o.protocol == stream_protocol::sasl;
    if ((tls || o.protocol == stream_protocol::tcp) && _low_latency) {
      top.reset(new tcp_socket(*_low_latency, o, _dispatcher));
      s->_via_socks4 = _socks4_enabled && !o.no_proxy;
      if (s->_via_socks4) top.reset(new socks4_socket(*this, std::move(top), _socks4_proxy, _socks4_user_id));
      if (o.buffered && o.protocol == stream_protocol::sasl) top.reset(new buffered_socket(std::move(top)));
      if (tls)
        top.reset(new tlsimpl2::tls_socket(std::move(top), o.tls_options ? *o.tls_options : _settings.tls_options,
                                           make_certificate_async_callback(o), o.protocol == stream_protocol::sasl));
      if (o.buffered && o.protocol != stream_protocol::sasl) top.reset(new buffered_socket(std::move(top)));
    }
  } else if (datagram_socket_info* d = r.as_datagram()) {
    if (d->_options.protocol == datagram_protocol::udp && _low_latency)
      top.reset(new udp_socket(*_low_latency, d->_options, _dispatcher));
  }
  if (!top) return false;
  callback<void(int)> cb([this](int s) { socket_state_changed(s); });
  if (top->create(std::move(cb), slot) != socket::create_result::created) return false;
  r._socket = std::move(top);
  return true;
}

namespace {
template <class Record>
int take_slot(array<Record*>& slots) {
  for (int32_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) return i;
  slots.push_back(nullptr);
  return slots.size() - 1;
}
}  // namespace

int communicator2::create_socket(const stream_socket_options& options) {
  const int slot = take_slot(_sockets);
  auto_ptr<common_socket_info> r(new stream_socket_info(_dispatcher, options));
  if (!create_stack(*r, slot)) return -1;
  r->id = _next_id++;
  _sockets[slot] = r.release();
  return _sockets[slot]->id;
}

int communicator2::create_socket(const datagram_socket_options& options) {
  const int slot = take_slot(_sockets);
  auto_ptr<common_socket_info> r(new datagram_socket_info(_dispatcher, options));
  if (!create_stack(*r, slot)) return -1;
  r->id = _next_id++;
  _sockets[slot] = r.release();
  return _sockets[slot]->id;
}

void communicator2::set_local_address(int id, const address& local) {
  common_socket_info* r = find(id);
  if (r && r->_socket && r->_socket->get_state() == socket::state::not_connected) r->_desired_local_address = local;
}

bool communicator2::connect(int id, const address& remote, callback<void(int)> notify) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket || r->_socket->get_state() != socket::state::not_connected) return false;
  if (r->_connect_notification.has_message()) return false;  // a connect is already running
  r->_connect_notification.set(auto_ptr<message>(new notify_message(KIVO_HERE, std::move(notify), r->id)));
  r->_remote_address = remote;
  r->_resolving = false;
  r->_aaaa_started = false;
  r->_a_records.reset();
  r->_aaaa_records.reset();
  const bool via_socks4 = r->as_stream() && r->as_stream()->_via_socks4;
  if (remote.ipv4 == 0 && remote.ipv6.is_unspecified() && !remote.host.empty() && !via_socks4) {
    r->_resolving = true;
    auto_ptr<dns::request> q(new dns::request);
    q->name = stable_string(remote.host.ref());
    q->context = r->id;
    r->_retired_lookup = std::move(r->_lookup);
    r->_lookup = dns_query_a(std::move(q), this, &communicator2::dns_a_complete);
    if (!r->_lookup) {
      r->_connect_notification.reset();
      return false;
    }
    if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
      rep.append_message("kivo::network::communicator2::connect");
      rep.append_message("\nQuerying DNS A record.");
      rep.add_field("Socket Id", int32_t(r->id));
      rep.add_field("Host Name", remote.host.ref());
    }
    return true;
  }
  connect_socket_or_fail(slot_of(r));
  return true;
}

namespace {
string address_lines(const array<dns::a::record>* a, const array<dns::aaaa::record>* aaaa) {
  string out;
  const int32_t n = a ? a->size() : aaaa ? aaaa->size() : 0;
  for (int32_t i = 0; i < n; ++i) {
    if (i) out.append("\n");
    address x;
    if (a)
      x.ipv4 = (*a)[i].address;
    else
      x.ipv6 = (*aaaa)[i].address;
    out.append(x.ip_text().ref());
  }
  if (n == 0) out.append("-");
  return out;
}
}  // namespace

void communicator2::dns_a_complete(auto_ptr<dns::request> request, auto_ptr<a_records> answer) {
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::dns_a_complete");
    rep.add_field("Socket Id", request->context);
    rep.add_field("Host Name", request->name.ref());
    rep.add_field("IPv4 Addresses", address_lines(answer.get(), nullptr).ref());
  }
  common_socket_info* r = find(static_cast<int32_t>(request->context));
  if (!r || !r->_socket || r->_socket->get_state() != socket::state::not_connected) return;
  const int slot = slot_of(r);
  r->_a_records = std::move(answer);
  if (r->_a_records && !r->_a_records->empty()) {
    r->_remote_address.ipv4 = (*r->_a_records)[0].address;
    connect_socket_or_fail(slot);
    return;
  }
  if (!start_aaaa(*r, "kivo::network::communicator2::dns_a_complete")) connect_socket_or_fail(slot);
}

bool communicator2::start_aaaa(common_socket_info& r, const char* method) {
  r._aaaa_started = true;
  auto_ptr<dns::request> q(new dns::request);
  q->name = stable_string(r._remote_address.host.ref());
  q->context = r.id;
  r._retired_lookup = std::move(r._lookup);
  r._lookup = dns_query_aaaa(std::move(q), this, &communicator2::dns_aaaa_complete);
  if (!r._lookup) return false;
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message(method);
    rep.append_message("\nQuerying DNS AAAA record.");
    rep.add_field("Socket Id", int32_t(r.id));
    rep.add_field("Host Name", r._remote_address.host.ref());
  }
  return true;
}

void communicator2::dns_aaaa_complete(auto_ptr<dns::request> request, auto_ptr<aaaa_records> answer) {
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::dns_aaaa_complete");
    rep.add_field("Socket Id", request->context);
    rep.add_field("Host Name", request->name.ref());
    rep.add_field("IPv6 Addresses", address_lines(nullptr, answer.get()).ref());
  }
  common_socket_info* r = find(static_cast<int32_t>(request->context));
  if (!r || !r->_socket || r->_socket->get_state() != socket::state::not_connected) return;
  r->_aaaa_records = std::move(answer);
  r->_remote_address.ipv4 = 0;
  if (r->_aaaa_records && !r->_aaaa_records->empty()) r->_remote_address.ipv6 = (*r->_aaaa_records)[0].address;
  connect_socket_or_fail(slot_of(r));
}

void communicator2::connect_socket_or_fail(int slot) {
  common_socket_info& r = *_sockets[slot];
  if (connect_socket(slot)) return;
  if (r._first_failed_socket) r._socket = std::move(r._first_failed_socket);
  r._connect_notification.post();
  r._read_notification.reset();
  r._write_notification.reset();
}

bool communicator2::make_fresh(common_socket_info& r, int slot) {
  if (r._socket && r._socket->get_state() == socket::state::not_connected) return true;
  if (!r._first_failed_socket)
    r._first_failed_socket = std::move(r._socket);
  else
    r._socket.reset();
  if (!create_stack(r, slot)) return false;
  return r._socket->get_state() == socket::state::not_connected;
}

bool communicator2::connect_socket(int slot) {
  common_socket_info& r = *_sockets[slot];
  for (;;) {
    if (r._socket && r._socket->get_state() == socket::state::not_connected) {
      r._feasible_local_addresses.clear();
      bool ok;
      if (_interface_constraint.empty()) {
        r._feasible_local_addresses.push_back(r._desired_local_address);
        ok = true;
      } else {
        ok = _interface_detector && _interface_constraint.apply(r._feasible_local_addresses, r._desired_local_address,
                                                                r._remote_address, *_interface_detector);
      }
      r._constraint_unsatisfied = !ok;
      if (ok && !r._feasible_local_addresses.empty()) {
        connect_socket_without_constraint_check(r);
        return true;
      }
      r._constraint_unsatisfied = true;
    }
    if (!r._constraint_unsatisfied) {
      error_stack e;
      if (r._socket) r._socket->errors(e);
      if (!is_retryable(e)) return false;
    }
    if (!r._constraint_unsatisfied && r._feasible_local_addresses.size() > 1) {
      if (!make_fresh(r, slot)) return false;
      r._feasible_local_addresses.erase(0);
      connect_socket_without_constraint_check(r);
      return true;
    }
    // The next remote candidate: the remaining A records in answer order,
    // then (looked up only now) the AAAA records.
    bool have_v4 = false, have_v6 = false;
    uint32_t v4 = 0;
    ipv6_address v6;
    if (r._resolving && r._a_records && !r._a_records->empty()) {
      r._a_records->erase(0);
      if (!r._a_records->empty()) {
        have_v4 = true;
        v4 = (*r._a_records)[0].address;
      }
    }
    if (!have_v4 && r._aaaa_started && r._aaaa_records && !r._aaaa_records->empty()) {
      r._aaaa_records->erase(0);
      if (!r._aaaa_records->empty()) {
        have_v6 = true;
        v6 = (*r._aaaa_records)[0].address;
      }
    }
    if (!have_v4 && !have_v6) {
      if (r._resolving && !r._aaaa_started) {
        if (!make_fresh(r, slot)) return false;
        r._constraint_unsatisfied = false;
        return start_aaaa(r, "kivo::network::communicator2::connect_socket");
      }
      return false;
    }
    if (!make_fresh(r, slot)) return false;
    if (have_v4)
      r._remote_address.ipv4 = v4;
    else
      r._remote_address.ipv6 = v6;
    r._constraint_unsatisfied = false;
  }
}

void communicator2::connect_socket_without_constraint_check(common_socket_info& r) {
  const address& local = r._feasible_local_addresses[0];
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::connect_socket_without_constraint_check");
    rep.append_message("\nConnecting socket.");
    rep.add_field("Socket Id", int32_t(r.id));
    rep.add_field("Desired Local Address", log_form(r._desired_local_address).ref());
    rep.add_field("Feasible Local Address", log_form(local).ref());
    rep.add_field("Remote Address", log_form(r._remote_address).ref());
  }
  if (local.ipv4 != 0 || !local.ipv6.is_unspecified() || local.port != 0) r._socket->set_local_address(local);
  r._socket->connect(r._remote_address);
}

void communicator2::socket_state_changed(int slot) {
  if (slot < 0 || slot >= _sockets.size() || !_sockets[slot]) return;
  common_socket_info& r = *_sockets[slot];
  if (!r._socket) return;
  const socket::state::type s = r._socket->get_state();
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::socket_state_changed");
    rep.add_field("Socket Id", int32_t(r.id));
    rep.add_field("Socket State", socket_state::name(s));
    if (s == socket::state::error) {
      error_stack e;
      r._socket->errors(e);
      rep.add_field("Socket Error", e.to_string().ref());
    }
  }
  if (s == socket::state::connected) {
    r._first_failed_socket.reset();
    add_timing_event(r);
    r._connect_notification.post();
    if (!r._constraint_unsatisfied && !_interface_constraint.empty() && _interface_detector &&
        r._socket->get_state() == socket::state::connected)
      enforce_interface_constraint_core(r, _interface_detector->do_get_all_interfaces());
    return;
  }
  if (s == socket::state::disconnected || s == socket::state::error) {
    if (r._closing) {
      destroy_slot(slot);
      return;
    }
    if (r._connect_notification.has_message()) {
      connect_socket_or_fail(slot);
    } else if (r._read_notification.has_message()) {
      r._read_notification.post();
      r._write_notification.reset();
    } else if (r._write_notification.has_message()) {
      r._write_notification.post();
    }
  }
}

void communicator2::enforce_interface_constraint_core(common_socket_info& r, const interface_snapshot& snapshot) {
  const char* note = "!socket->get_local_host()";
  bool pass = false;
  address actual;
  array<address> feasible;
  if (r._socket->local_address(actual)) {
    note = "!_interface_constraint.apply()";
    if (_interface_constraint.apply(feasible, r._desired_local_address, r._remote_address, snapshot)) {
      note = "Actual local address not in feasible set.";
      for (const address& a : feasible)
        if (a.ipv4 == actual.ipv4 && a.ipv6 == actual.ipv6) pass = true;
    }
  }
  r._constraint_unsatisfied = !pass;
  if (pass) return;
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::enforce_interface_constaint_core");
    rep.append_message("\nDisconnecting socket because of unsatisfiable interface constraint.");
    rep.add_field("Socket Id", int32_t(r.id));
    rep.add_field("Actual Local Address", log_form(actual).ref());
    rep.add_field("Desired Local Address", log_form(r._desired_local_address).ref());
    string list;
    for (int32_t i = 0; i < feasible.size(); ++i) {
      if (i) list.append("\n");
      append_formatted(list, "%{}", feasible[i]);
    }
    rep.add_field("Feasible Local Addresses", list.ref());
    rep.add_field("Note", note);
  }
  r._socket->disconnect();
}

void communicator2::set_interface_constraint(const interface_constraints& kinds) {
  _interface_constraint = kinds;
  for (observer* o : _observers) o->interface_constraint_changed.post();
  if (_sockets.empty() || !_interface_detector) return;
  const interface_snapshot snapshot = _interface_detector->do_get_all_interfaces();
  for (int32_t i = _sockets.size() - 1; i >= 0; --i) {
    common_socket_info* r = _sockets[i];
    if (r && !r->_constraint_unsatisfied && !_interface_constraint.empty() && r->_socket &&
        r->_socket->get_state() == socket::state::connected)
      enforce_interface_constraint_core(*r, snapshot);
  }
}

socket::state::type communicator2::socket_state(int id) const {
  common_socket_info* r = find(id);
  if (!r || !r->_socket) return socket::state::invalid;
  if (r->_constraint_unsatisfied) return socket::state::error;
  const socket::state::type s = r->_socket->get_state();
  if (s == socket::state::not_connected && r->_lookup) return socket::state::looking_up;
  return s;
}

void communicator2::errors(int id, error_stack& out) const {
  common_socket_info* r = find(id);
  if (!r || !r->_socket) {
    out.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, string("Bad socket id."));
    return;
  }
  if (r->_constraint_unsatisfied) {
    out.push(socket_error::code(socket_error::unsatisfiable_interface_constraint), KIVO_HERE);
    return;
  }
  r->_socket->errors(out);
}

bool communicator2::local_address(int id, address& out) const {
  common_socket_info* r = find(id);
  return r && r->_socket && r->_socket->local_address(out);
}

bool communicator2::request_readiness(int id, callback<void(int)> cb, bool write) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket || r->_socket->get_state() != socket::state::connected) return false;
  message::holder& h = write ? r->_write_notification : r->_read_notification;
  h.set(auto_ptr<message>(new notify_message(KIVO_HERE, std::move(cb), r->id)));
  // The stack names the slot; the holder is found again when it answers.
  callback<void(int)> ready([this, write](int slot) {
    if (slot < 0 || slot >= _sockets.size() || !_sockets[slot]) return;
    (write ? _sockets[slot]->_write_notification : _sockets[slot]->_read_notification).post();
  });
  if (write)
    r->_socket->notify_can_write(std::move(ready));
  else
    r->_socket->notify_can_read(std::move(ready));
  return true;
}

int communicator2::read(int id, array_ref<uint8_t> buffer) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket) return -1;
  const int n = r->_socket->read(buffer);
  if (n > 0 && buffer.size() > 1) add_timing_event(*r);
  return n;
}

int communicator2::write(int id, array_const_ref<uint8_t> bytes) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket) return -1;
  const int n = r->_socket->write(bytes);
  if (n > 0) add_timing_event(*r);
  return n;
}

void communicator2::add_timing_event(common_socket_info& r) {
  // The low bytes of the time between a socket's events feed the process
  // random generator.
  const int64_t now = platform::performance_counter();
  const uint64_t ticks = uint64_t(now - r._last_event_time);
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(ticks >> (8 * i));
  _entropy_pool = random::fortuna::add_random_event(1, _entropy_pool, bytes_ref(le, 3));
  r._last_event_time = now;
}

bool communicator2::set_callback(int id, callback<void(int, int)> traffic) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket) return false;
  r->_socket->set_callback(std::move(traffic));
  return true;
}

bool communicator2::start_sasl_handshake(int id, callback<void(int)> notify) {
  common_socket_info* r = find(id);
  if (!r || !r->_socket || r->_socket->get_state() != socket::state::connected) return false;
  stream_socket_info* s = r->as_stream();
  if (!s || s->_options.protocol != stream_protocol::sasl) return false;
  auto* tls = dynamic_cast<tlsimpl2::tls_socket*>(r->_socket.get());
  if (!tls) return false;
  r->_connect_notification.set(auto_ptr<message>(new notify_message(KIVO_HERE, std::move(notify), r->id)));
  tls->start_tls();
  return true;
}

void communicator2::destroy_slot(int slot) {
  common_socket_info* r = _sockets[slot];
  _sockets[slot] = nullptr;
  delete r;
}

bool communicator2::close_socket(int id) {
  common_socket_info* r = find(id);
  if (!r) return false;
  const int slot = slot_of(r);
  if (r->_socket) {
    r->_socket->set_callback(callback<void(int, int)>());
    if (r->_socket->get_state() == socket::state::connected) r->_socket->disconnect();
    if (r->_socket->get_state() == socket::state::disconnecting) {
      r->_closing = true;
      r->_connect_notification.reset();
      r->_read_notification.reset();
      r->_write_notification.reset();
      return true;
    }
  }
  destroy_slot(slot);
  return true;
}

// ---- name resolution

namespace {

// An answer known at once, delivered later through its own source; the
// handle is the source, so dropping it withdraws the answer.
template <class Answer>
class immediate_answer final : public message {
 public:
  using completion = callback<void(auto_ptr<dns::request>, auto_ptr<Answer>)>;
  immediate_answer(completion done, auto_ptr<dns::request> q, auto_ptr<Answer> a)
      : message(KIVO_HERE), done_(std::move(done)), q_(std::move(q)), a_(std::move(a)) {}
  void handle() override {
    completion done = std::move(done_);
    done(std::move(q_), std::move(a_));
  }

 private:
  completion done_;
  auto_ptr<dns::request> q_;
  auto_ptr<Answer> a_;
};

template <class Answer>
handle2 deliver_now(const shared_ptr<message::dispatcher>& d, callback<void(auto_ptr<dns::request>, auto_ptr<Answer>)> done,
                    auto_ptr<dns::request> q, auto_ptr<Answer> a) {
  shared_ptr<message::source> route = make_shared<message::source>(d);
  route->post(auto_ptr<message>(new immediate_answer<Answer>(std::move(done), std::move(q), std::move(a))));
  return handle2(std::move(route));
}

}  // namespace

const address* communicator2::hosts_entry(string_ref name, bool ipv6) {
  hosts_file_reader::reload_result result;
  _hosts_file_reader.reload(result, _hosts_entries, _hosts_path);
  for (const address& e : _hosts_entries) {
    if (e.host.size() != name.size()) continue;
    bool same = true;
    for (int32_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(e.host.data()[i])) ==
             std::tolower(static_cast<unsigned char>(name.data()[i]));
    if (!same) continue;
    if (ipv6 ? !e.ipv6.is_unspecified() : e.ipv4 != 0) return &e;
  }
  return nullptr;
}

auto_ptr<communicator2::a_records> communicator2::dns_response_from_hosts_file_a(string_ref name) {
  const address* e = hosts_entry(name, false);
  if (!e) return auto_ptr<a_records>();
  auto_ptr<a_records> out(new a_records);
  dns::a::record rec;
  rec.ttl_ms = 300000;
  rec.received = platform::performance_counter();
  rec.address = e->ipv4;
  out->push_back(rec);
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::dns_response_from_hosts_file");
    rep.append_message("\nUsing hosts file to resolve DNS A query.");
    rep.add_field("Name", name);
    rep.add_field("IPv4", e->ip_text().ref());
  }
  return out;
}

auto_ptr<communicator2::aaaa_records> communicator2::dns_response_from_hosts_file_aaaa(string_ref name) {
  const address* e = hosts_entry(name, true);
  if (!e) return auto_ptr<aaaa_records>();
  auto_ptr<aaaa_records> out(new aaaa_records);
  dns::aaaa::record rec;
  rec.ttl_ms = 300000;
  rec.received = platform::performance_counter();
  rec.address = e->ipv6;
  out->push_back(rec);
  if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("kivo::network::communicator2::dns_response_from_hosts_file");
    rep.append_message("\nUsing hosts file to resolve DNS AAAA query.");
    rep.add_field("Name", name);
    rep.add_field("IPv6", e->ip_text().ref());
  }
  return out;
}

namespace {

template <class R>
struct record_kind;
template <>
struct record_kind<dns::a::record> {
  static constexpr int32_t type = 1;
  static auto_ptr<array<dns::a::record>> preprocess(dns::preprocessor& p, string_ref n) { return p.answer_a(n); }
};
template <>
struct record_kind<dns::aaaa::record> {
  static constexpr int32_t type = 28;
  static auto_ptr<array<dns::aaaa::record>> preprocess(dns::preprocessor& p, string_ref n) { return p.answer_aaaa(n); }
};
template <>
struct record_kind<dns::naptr::record> {
  static constexpr int32_t type = 35;
  static auto_ptr<array<dns::naptr::record>> preprocess(dns::preprocessor& p, string_ref n) {
    return p.answer_naptr(n);
  }
};
template <>
struct record_kind<dns::srv::record> {
  static constexpr int32_t type = 33;
  static auto_ptr<array<dns::srv::record>> preprocess(dns::preprocessor& p, string_ref n) { return p.answer_srv(n); }
};

}  // namespace

void communicator2::give_dns_client(const array<address>& servers) {
  _nameservers = servers;
  dns::client::options o = _dns_client->current_options();
  o.nameservers = _nameservers;
  // Normalises the list too (servers without an address are dropped).
  _dns_client->set_options(o);
}

template <class R>
handle2 communicator2::ask_dns_client(auto_ptr<dns::request> request, completion<R> done) {
  return handle2(_dns_client->query<R>(std::move(request), dns::client::completion<R>(std::move(done))));
}

template <class R>
handle2 communicator2::query(auto_ptr<dns::request> request, completion<R> done) {
  using kind = record_kind<R>;
  const string_ref name = request->name.ref();
  if (_dns_observer) _dns_observer->query_started(array_const_ref<char>(name.data(), name.size()), kind::type);
  if (_dns_preprocessor)
    if (auto_ptr<array<R>> answer = kind::preprocess(*_dns_preprocessor, name))
      return deliver_now<array<R>>(_dispatcher, std::move(done), std::move(request), std::move(answer));
  if constexpr (kind::type == 1) {
    if (auto_ptr<a_records> a = dns_response_from_hosts_file_a(name))
      return deliver_now<a_records>(_dispatcher, std::move(done), std::move(request), std::move(a));
  } else if constexpr (kind::type == 28) {
    if (auto_ptr<aaaa_records> a = dns_response_from_hosts_file_aaaa(name))
      return deliver_now<aaaa_records>(_dispatcher, std::move(done), std::move(request), std::move(a));
  }
  if (!_settings.nameservers.empty()) return ask_dns_client<R>(std::move(request), std::move(done));
  // The system resolver answers A and AAAA (its submission always gives a
  // handle); NAPTR and SRV go to the DNS client over the system's servers,
  // read again each time, then the root servers.
  if constexpr (kind::type == 1) {
    return handle2(_resolver->query_a(std::move(request), std::move(done)));
  } else if constexpr (kind::type == 28) {
    return handle2(_resolver->query_aaaa(std::move(request), std::move(done)));
  } else {
    array<address> servers;
    add_system_dns_servers(servers);
    if (!servers.empty())
      for (const address& root : _dns_client->root_hints()) servers.push_back(root);
    give_dns_client(servers);
    return ask_dns_client<R>(std::move(request), std::move(done));
  }
}

handle2 communicator2::dns_query_a(auto_ptr<dns::request> request, a_completion done) {
  return query<dns::a::record>(std::move(request), std::move(done));
}

handle2 communicator2::dns_query_aaaa(auto_ptr<dns::request> request, aaaa_completion done) {
  return query<dns::aaaa::record>(std::move(request), std::move(done));
}

handle2 communicator2::dns_query_naptr(auto_ptr<dns::request> request, naptr_completion done) {
  return query<dns::naptr::record>(std::move(request), std::move(done));
}

handle2 communicator2::dns_query_srv(auto_ptr<dns::request> request, srv_completion done) {
  return query<dns::srv::record>(std::move(request), std::move(done));
}

void communicator2::set_dns_servers(array<address> servers) {
  for (address& a : servers)
    if (a.port == 0) a.port = 53;
  _settings.nameservers = std::move(servers);
  give_dns_client(_settings.nameservers);
  hand_settings();
}

void communicator2::add_system_dns_servers(array<address>& out) {
  array<address> found = system::dns_servers();
  for (address& a : found) {
    if (a.port == 0) a.port = 53;
    out.push_back(a);
  }
}

}  // namespace kivo::network
