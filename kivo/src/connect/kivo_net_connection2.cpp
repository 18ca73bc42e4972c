#include "kivo_net_connection2.h"

#include "kivo_location.h"

namespace kivo::network {

string_ref connection2::state::name(int32_t v) noexcept {
  switch (v) {
    case not_connected: return "Not Connected";
    case connecting: return "Connecting";
    case connected: return "Connected";
    case disconnecting: return "Disconnecting";
    default: return "!!!";
  }
}

string_ref connection2::reason::name(int32_t v) noexcept {
  switch (v) {
    case disconnected: return "Disconnected";
    case disconnected_by_peer: return "Disconnected by Peer";
    case error: return "Error";
    default: return "!!!";
  }
}

connection2::connection2(communicator2& comm, int id)
    : comm_(comm), id_(id), state_holder_(comm.dispatcher()), read_holder_(comm.dispatcher()),
      write_holder_(comm.dispatcher()) {}

connection2::~connection2() { close(); }

void connection2::set_state_callback(callback<void(int)> cb) {
  state_holder_.set(auto_ptr<message>(new socket::notify_msg(KIVO_HERE, std::move(cb), id_)));
}

void connection2::set_state(state::type s) {
  state_ = s;
  state_holder_.post();
}

void connection2::drop_readiness() {
  read_holder_.reset();
  write_holder_.reset();
}

void connection2::close_socket() {
  if (socket_id_ < 0) return;
  comm_.close_socket(socket_id_);
  socket_id_ = -1;
  read_outstanding_ = write_outstanding_ = false;
}

void connection2::fail(const kivo::location& at, const char* text) {
  if (state_ == state::not_connected) return;
  errors_.push(generic_error::subcomponent_failure, generic_error::domain(), at, string(text));
  if (socket_id_ >= 0) comm_.errors(socket_id_, errors_);
  drop_readiness();
  if (reason_ == reason::disconnected) reason_ = reason::error;
  set_state(state::not_connected);
}

void connection2::peer_closed() {
  if (state_ == state::not_connected) return;
  drop_readiness();
  if (reason_ == reason::disconnected) reason_ = reason::disconnected_by_peer;
  set_state(state::not_connected);
}

void connection2::connect(const address& local, const address& remote, const stream_socket_options& options) {
  reason_ = reason::disconnected;
  errors_.clear();
  close_socket();
  if (state_ != state::connecting) set_state(state::connecting);
  socket_id_ = comm_.create_socket(options);
  if (socket_id_ < 0) {
    fail(KIVO_HERE, "_comm.create_socket()");
    return;
  }
  try {
    comm_.set_callback(socket_id_, traffic_);
    if (local.ipv4 != 0 || !local.ipv6.is_unspecified() || local.port != 0) comm_.set_local_address(socket_id_, local);
    if (!comm_.connect(socket_id_, remote, callback<void(int)>(this, &connection2::socket_state_changed))) {
      fail(KIVO_HERE, "_comm.connect()");
      close_socket();
      return;
    }
    switch (comm_.socket_state(socket_id_)) {
      case socket_state::looking_up:
      case socket_state::connecting:
        return;
      case socket_state::connected:
        if (state_ != state::connected) set_state(state::connected);
        return;
      default:
        fail(KIVO_HERE, "Unexpected socket state.");
        close_socket();
    }
  } catch (...) {
    close_socket();
    throw;
  }
}

bool connection2::request(bool write) {
  bool& outstanding = write ? write_outstanding_ : read_outstanding_;
  outstanding = write ? comm_.notify_can_write(socket_id_, callback<void(int)>(this, &connection2::can_write_ready))
                      : comm_.notify_can_read(socket_id_, callback<void(int)>(this, &connection2::can_read_ready));
  return outstanding;
}

void connection2::socket_state_changed(int) {
  if (comm_.socket_state(socket_id_) != socket_state::connected) {
    fail(KIVO_HERE, "");
    return;
  }
  bool ok = true;
  if (read_holder_.has_message() && !read_outstanding_) ok = request(false);
  if (ok && write_holder_.has_message() && !write_outstanding_) ok = request(true);
  if (!ok) {
    fail(KIVO_HERE, "_comm.want_read() or _comm.want_write()");
    return;
  }
  if (state_ != state::connected) set_state(state::connected);
}

void connection2::notify_can_read(callback<void(int)> cb) {
  read_holder_.set(auto_ptr<message>(new socket::notify_msg(KIVO_HERE, std::move(cb), id_)));
  if (socket_id_ >= 0 && comm_.socket_state(socket_id_) == socket_state::connected && !read_outstanding_ &&
      !request(false))
    fail(KIVO_HERE, "_comm.notify_can_read()");
}

void connection2::notify_can_write(callback<void(int)> cb) {
  write_holder_.set(auto_ptr<message>(new socket::notify_msg(KIVO_HERE, std::move(cb), id_)));
  if (socket_id_ >= 0 && comm_.socket_state(socket_id_) == socket_state::connected && !write_outstanding_ &&
      !request(true))
    fail(KIVO_HERE, "_comm.notify_can_write()");
}

void connection2::readiness_answered(bool write) {
  (write ? write_outstanding_ : read_outstanding_) = false;
  const socket_state::type s = comm_.socket_state(socket_id_);
  if (s == socket_state::connected)
    (write ? write_holder_ : read_holder_).post();
  else if (s == socket_state::disconnected)
    peer_closed();
  else
    fail(KIVO_HERE, "");
}

void connection2::can_read_ready(int) { readiness_answered(false); }
void connection2::can_write_ready(int) { readiness_answered(true); }

int connection2::transfer(int n, const kivo::location& at, const char* call) {
  if (n < 0) {
    fail(at, call);
    return 0;
  }
  const socket_state::type s = comm_.socket_state(socket_id_);
  if (s == socket_state::disconnected)
    peer_closed();
  else if (s != socket_state::connected)
    fail(at, "Unexpected socket state.");
  return n;
}

int connection2::read(array_ref<uint8_t> buffer) {
  if (state_ != state::connected) return 0;
  return transfer(comm_.read(socket_id_, buffer), KIVO_HERE, "_comm.read()");
}

int connection2::write(array_const_ref<uint8_t> bytes) {
  if (state_ != state::connected) return 0;
  return transfer(comm_.write(socket_id_, bytes), KIVO_HERE, "_comm.write()");
}

void connection2::start_sasl_handshake() {
  if (!comm_.start_sasl_handshake(socket_id_, callback<void(int)>(this, &connection2::socket_state_changed))) {
    fail(KIVO_HERE, "_comm.start_sasl_handshake()");
    return;
  }
  if (state_ != state::connecting) set_state(state::connecting);
}

void connection2::disconnect() {
  if (state_ == state::not_connected || state_ == state::disconnecting) return;
  drop_readiness();
  set_state(state::not_connected);
}

void connection2::close() {
  traffic_ = callback<void(int, int)>();
  state_holder_.reset();
  drop_readiness();
  close_socket();
  errors_.clear();
  state_ = state::not_connected;
  reason_ = reason::disconnected;
}

bool connection2::local_address(address& out) const {
  return socket_id_ >= 0 && comm_.local_address(socket_id_, out);
}

void connection2::set_callback(callback<void(int, int)> traffic) {
  traffic_ = std::move(traffic);
  if (socket_id_ >= 0) comm_.set_callback(socket_id_, traffic_);
}

}  // namespace kivo::network
