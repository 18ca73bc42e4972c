#include "kivo_net_socks4_socket.h"

#include "kivo_location.h"
#include "kivo_stable_string.h"

namespace kivo::network {

namespace {
constexpr uint8_t version = 4;
constexpr uint8_t command_connect = 1;
constexpr uint8_t granted = 90;
}  // namespace

socks4_socket::socks4_socket(communicator2& comm, auto_ptr<socket> beneath, const address& proxy,
                             const string& user_id)
    : socks4_socket(a_query([&comm](auto_ptr<dns::request> request, communicator2::a_completion done) {
                      return comm.dns_query_a(std::move(request), std::move(done));
                    }),
                    std::move(beneath), proxy, user_id) {}

socks4_socket::socks4_socket(a_query query, auto_ptr<socket> beneath, const address& proxy, const string& user_id)
    : _comm(std::move(query)),
      _s(std::move(beneath)),
      _proxy(proxy),
      _user_id(user_id),
      _notification_source(_s->dispatcher()),
      _reply_timer(_s->dispatcher()) {}

socks4_socket::~socks4_socket() {
  _reply_timer.cancel_all();
  _notification_source.cancel_all();
  _message.reset();
  // The socket beneath goes before the lookup so that nothing it posts
  // finds this object half gone; dropping the handle cancels the query.
  _s.reset();
  _lookup = handle2();
}

array<uint8_t> socks4_socket::build_request(const address& target, string_ref user_id) {
  array<uint8_t> out;
  const bool by_name = target.ipv4 == 0;
  if (by_name && target.host.empty()) return out;
  const uint32_t ip = by_name ? 1u : target.ipv4;
  const uint8_t head[8] = {version,
                           command_connect,
                           uint8_t(target.port >> 8),
                           uint8_t(target.port),
                           uint8_t(ip >> 24),
                           uint8_t(ip >> 16),
                           uint8_t(ip >> 8),
                           uint8_t(ip)};
  out.append(array_const_ref<uint8_t>(head, 8));
  out.append(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(user_id.data()), int32_t(user_id.size())));
  out.push_back(0);
  if (by_name) {
    out.append(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(target.host.data()),
                                        int32_t(target.host.size())));
    out.push_back(0);
  }
  return out;
}

socket::create_result::type socks4_socket::create(callback<void(int)> notify, int id) {
  auto_ptr<notify_msg> m(new notify_msg(KIVO_HERE, notify, id));
  const create_result::type r = _s->create(callback<void(int)>(this, &socks4_socket::beneath_changed), id);
  if (r == create_result::created) {
    _state = state::not_connected;  // no notification for this step
    _notify = std::move(notify);
    _message = std::move(m);
  }
  return r;
}

bool socks4_socket::set_state(state::type next) {
  if (next == _state) return true;
  if (_state == state::error) return false;
  _notification_source.cancel_all();
  if (next != state::connecting) _reply_timer.cancel_all();
  const state::type previous = _state;
  _state = next;
  if (previous != state::invalid && next != state::error) {
    auto_ptr<notify_msg> fresh(new notify_msg(KIVO_HERE, _notify, _s->id()));
    if (_message) _notification_source.post(auto_ptr<message>(_message.release()));
    _message = std::move(fresh);
  } else if (_message) {
    // The notification of Error is the last one the owner receives.
    _notification_source.post(auto_ptr<message>(_message.release()));
  }
  return true;
}

void socks4_socket::fail(const error_code& code, const kivo::location& at, string text) {
  if (_state == state::error) return;
  _last_error = error_stack();
  _last_error.push(code, at, std::move(text));
  set_state(state::error);
}

void socks4_socket::bad_state(const kivo::location& at) {
  fail(error_code{generic_error::precondition_violation, &generic_error::domain()}, at, string("Bad state"));
}

void socks4_socket::errors(error_stack& out) const {
  out.append(_last_error);
  _s->errors(out);
}

void socks4_socket::connect(const address& remote) {
  if (_state != state::not_connected) {
    bad_state(KIVO_HERE);
    return;
  }
  if (remote.ipv4 == 0 && remote.host.empty()) {
    fail(socket_error::code(socket_error::general), KIVO_HERE, string("Unspecified IPv4 address"));
    return;
  }
  if (_proxy.ipv4 != 0) {
    _target = remote;
    set_state(state::connecting);
    _s->connect(_proxy);
    return;
  }
  _target = remote;
  set_state(state::looking_up);
  auto_ptr<dns::request> request(new dns::request);
  request->name = stable_string(string_ref(_proxy.host));
  _lookup = _comm(std::move(request), communicator2::a_completion(this, &socks4_socket::lookup_done));
  if (!_lookup)
    fail(error_code{generic_error::subcomponent_failure, &generic_error::domain()}, KIVO_HERE,
         string("_comm.dns_query_a()"));
}

void socks4_socket::lookup_done(auto_ptr<dns::request>, auto_ptr<communicator2::a_records> answer) {
  _lookup = handle2();
  if (_state != state::looking_up) return;
  if (!answer || answer->empty()) {
    fail(socket_error::code(socket_error::host_name_not_found), KIVO_HERE, string(_proxy.host));
    return;
  }
  if (!set_state(state::connecting)) return;
  _proxy.ipv4 = (*answer)[0].address;
  _s->connect(_proxy);
}

void socks4_socket::beneath_changed(int) {
  switch (_s->get_state()) {
    case state::connected:
      if (_state == state::connecting && !_request_sent) send_request();
      break;
    case state::disconnecting:
    case state::disconnected:
      // A proxy that hangs up before its reply is complete refused us.
      if (_state == state::connecting)
        fail(socket_error::code(socket_error::cannot_connect), KIVO_HERE, string());
      else
        set_state(_s->get_state());
      break;
    case state::error:
      fail(error_code{generic_error::subcomponent_failure, &generic_error::domain()}, KIVO_HERE, string());
      break;
    default:
      break;
  }
}

void socks4_socket::send_request() {
  _request_sent = true;
  array<uint8_t> request = build_request(_target, _user_id);
  const int written = _s->write(request.ref());
  if (written != request.size()) {
    fail(error_code{generic_error::subcomponent_failure, &generic_error::domain()}, KIVO_HERE,
         string("_s->write()"));
    return;
  }
  // A silent proxy would otherwise hold the connection open for ever.
  _reply_timer.post_delayed(make_fun_message(KIVO_HERE, [this] { reply_timed_out(); }), reply_timeout_ms);
  read_reply(_s->id());
}

void socks4_socket::read_reply(int) {
  if (_state != state::connecting) return;
  uint8_t piece[reply_size];
  // Never past the reply: what the target sends next belongs to the owner.
  const int n = _s->get_state() == state::connected ? _s->read(array_ref<uint8_t>(piece, reply_size - _reply.size())) : 0;
  for (int i = 0; i < n; ++i) _reply.push_back(piece[i]);
  if (_reply.full()) {
    _reply_timer.cancel_all();
    if (_reply[0] == 0 && _reply[1] == granted)
      set_state(state::connected);
    else
      fail(socket_error::code(socket_error::cannot_connect), KIVO_HERE, string());
    return;
  }
  if (_s->get_state() == state::connected)
    _s->notify_can_read(callback<void(int)>(this, &socks4_socket::read_reply));
  else
    fail(socket_error::code(socket_error::cannot_connect), KIVO_HERE, string());
}

void socks4_socket::reply_timed_out() {
  if (_state != state::connecting) return;
  fail(socket_error::code(socket_error::cannot_connect), KIVO_HERE,
       string("SOCKS4: The proxy didn't respond in a timely manner."));
}

void socks4_socket::notify_can_read(callback<void(int)> cb) {
  if (_state != state::connected) {
    bad_state(KIVO_HERE);
    return;
  }
  if (_s->get_state() == state::connected) _s->notify_can_read(std::move(cb));
}

void socks4_socket::notify_can_write(callback<void(int)> cb) {
  if (_state != state::connected) {
    bad_state(KIVO_HERE);
    return;
  }
  if (_s->get_state() == state::connected) _s->notify_can_write(std::move(cb));
}

int socks4_socket::read(array_ref<uint8_t> buffer) {
  if (_state != state::connected) {
    bad_state(KIVO_HERE);
    return 0;
  }
  return _s->read(buffer);
}

int socks4_socket::write(array_const_ref<uint8_t> bytes) {
  if (_state != state::connected) {
    bad_state(KIVO_HERE);
    return 0;
  }
  return _s->write(bytes);
}

bool socks4_socket::local_address(address& out) const {
  return _state == state::connected && _s->local_address(out);
}

void socks4_socket::disconnect() {
  if (_s->get_state() == state::connected) _s->disconnect();
  set_state(_s->get_state());
}

}  // namespace kivo::network
