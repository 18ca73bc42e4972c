#include "kivo_net_communicator2_legacy_socket.h"

#include "kivo_location.h"

namespace kivo::network {
namespace hidden {

using ll_flags = low_latency::stream_socket_flags;

adapter_base::adapter_base(low_latency::communicator& comm, const shared_ptr<message::dispatcher>& d)
    : notification_source_(d), readiness_source_(d), connect_info_(new connect_info) {
  connect_info_->comm = &comm;
}

adapter_base::~adapter_base() = default;

socket::create_result::type adapter_base::create(callback<void(int)> notify, int id) {
  if (state_ != state::invalid || id < 0) {
    violation(KIVO_HERE);
    return create_result::refused;
  }
  id_ = id;
  template_.reset(new communicator2::notify_message(KIVO_HERE, std::move(notify), id));
  state_ = state::not_connected;  // no notification for this step
  return create_result::created;
}

void adapter_base::set_local_address(const address& local) {
  if (state_ != state::not_connected || !connect_info_) {
    violation(KIVO_HERE);
    return;
  }
  connect_info_->local = local;
  connect_info_->local_set = true;
}

void adapter_base::violation(const kivo::location& at) {
  if (state_ == state::error) return;
  errors_.push(generic_error::precondition_violation, generic_error::domain(), at);
  set_state(state::error);
}

void adapter_base::fail(const error_code& code, const kivo::location& at, string note) {
  if (state_ == state::error) return;
  errors_.push(code, at, std::move(note));
  if (has_socket()) socket_errors(errors_);
  set_state(state::error);
}

bool adapter_base::set_state(state::type next) {
  if (next == state_) return true;
  if (state_ == state::error) return false;
  notification_source_.cancel_all();
  if (state_ == state::connecting) connect_info_.reset();
  if (state_ == state::connected || (state_ == state::connecting && next != state::connected)) {
    readiness_source_.cancel_all();
    can_read_.reset();
    can_write_.reset();
    subscription_.reset();
    drop_socket();
  }
  const state::type previous = state_;
  state_ = next;
  if (previous != state::invalid && next != state::error) {
    if (template_) notification_source_.post(auto_ptr<message>(template_->clone().release()));
  } else if (template_) {
    // The notification of Error is the last one the owner receives.
    notification_source_.post(auto_ptr<message>(template_.release()));
  }
  return true;
}

void adapter_base::start_connecting() { set_state(state::connecting); }

void adapter_base::opened(low_latency::simple_flags_changed::subscription sub) {
  subscription_ = std::move(sub);
  if (connect_info_)
    connect_info_->timeout.post_delayed(make_fun_message(KIVO_HERE,
                                                         [this] {
                                                           if (state_ != state::connecting) return;
                                                           fail(socket_error::code(socket_error::cannot_connect),
                                                                KIVO_HERE, string("Timed out."));
                                                         }),
                                        connect_timeout_ms);
}

void adapter_base::flags_changed() {
  if (state_ == state::error || !has_socket()) return;
  const uint32_t f = flags();
  if (f & ll_flags::error) {
    fail(flag_error(state_), KIVO_HERE, string());
    return;
  }
  if (state_ == state::connecting) {
    if (f & ll_flags::write_would_block) return;
    set_state(state::connected);
    return;
  }
  if (state_ != state::connected) return;
  if ((f & can_write_mask()) == 0 && can_write_) readiness_source_.post(auto_ptr<message>(can_write_.release()));
  if (state_ == state::connected && (f & can_read_mask()) == 0 && can_read_)
    readiness_source_.post(auto_ptr<message>(can_read_.release()));
}

void adapter_base::request(callback<void(int)> cb, auto_ptr<communicator2::notify_message>& slot) {
  if (state_ != state::connected || slot) {
    violation(KIVO_HERE);
    return;
  }
  slot.reset(new communicator2::notify_message(KIVO_HERE, std::move(cb), id_));
  const uint32_t mask = &slot == &can_write_ ? can_write_mask() : can_read_mask();
  if (has_socket() && (flags() & mask) == 0) readiness_source_.post(auto_ptr<message>(slot.release()));
}

void adapter_base::after_transfer(int written, int read_count, int32_t status, bool stream_read) {
  if (traffic_) traffic_(written, read_count);
  if (stream_read && status == low_latency::stream_error::finished) {
    set_state(state::disconnected);
    return;
  }
  if (status != 0 && status != 2 && has_socket()) {
    // Reported by the flags-changed handling, not inside this call.
    socket_post_flags_changed();
  }
}

void adapter_base::connect(const address& remote) {
  if (state_ != state::not_connected || !connect_info_) {
    violation(KIVO_HERE);
    return;
  }
  start_connecting();
  optional<address> local;
  if (connect_info_->local_set) local = connect_info_->local;
  if (!open_socket(local, remote)) {
    fail(socket_error::code(socket_error::general), KIVO_HERE, string(open_call()));
    return;
  }
  opened(subscribe(readiness_source_.route(), callback<void()>([this] { flags_changed(); })));
}

void adapter_base::teardown() {
  connect_info_.reset();
  readiness_source_.cancel_all();
  notification_source_.cancel_all();
  subscription_.reset();
}

int adapter_base::write(array_const_ref<uint8_t> bytes) {
  if (state_ != state::connected) {
    violation(KIVO_HERE);
    return 0;
  }
  low_latency::transfer_result r = has_socket() ? socket_write(bytes) : low_latency::transfer_result{0, 1};
  after_transfer(int(r.count), 0, r.status, false);
  return int(r.count);
}

int adapter_base::read(array_ref<uint8_t> buffer) {
  if (state_ != state::connected) {
    violation(KIVO_HERE);
    return 0;
  }
  low_latency::transfer_result r = has_socket() ? socket_read(buffer) : low_latency::transfer_result{0, 1};
  after_transfer(0, int(r.count), r.status, is_stream());
  return int(r.count);
}

bool adapter_base::local_address(address& out) const {
  if (!has_socket()) return false;
  low_latency::endpoints_result e = socket_endpoints();
  if (e.status != low_latency::endpoints_error::no_error || !e.local) return false;
  out = *e.local;
  return true;
}

}  // namespace hidden

// ---- tcp_socket

communicator2::tcp_socket::tcp_socket(low_latency::communicator& comm, const stream_socket_options& options,
                                      const shared_ptr<message::dispatcher>& d)
    : typed_adapter(comm, d), options_(options) {
  options_.protocol = stream_protocol::tcp;
  options_.buffered = false;
}

bool communicator2::tcp_socket::open_socket(const optional<address>& local, const address& remote) {
  socket_ = connect_info_->comm->connect_stream(local, remote, options_, string());
  return bool(socket_);
}

error_code communicator2::tcp_socket::flag_error(state::type s) const {
  if (s == state::connecting) return socket_error::code(socket_error::cannot_connect);
  return error_code{generic_error::subcomponent_failure, &generic_error::domain()};
}

void communicator2::tcp_socket::disconnect() {
  if (state_ != state::connected) {
    violation(KIVO_HERE);
    return;
  }
  socket_.finish_write();
  set_state(state::disconnected);
}

// ---- udp_socket

communicator2::udp_socket::udp_socket(low_latency::communicator& comm, const datagram_socket_options& options,
                                      const shared_ptr<message::dispatcher>& d)
    : typed_adapter(comm, d), options_(options) {}

bool communicator2::udp_socket::open_socket(const optional<address>& local, const address& remote) {
  socket_ = connect_info_->comm->connect_datagram(local, optional<address>(remote), options_, string());
  return bool(socket_);
}

error_code communicator2::udp_socket::flag_error(state::type) const {
  return error_code{generic_error::subcomponent_failure, &generic_error::domain()};
}

void communicator2::udp_socket::disconnect() {
  if (state_ != state::connected) {
    violation(KIVO_HERE);
    return;
  }
  set_state(state::disconnected);
}

}  // namespace kivo::network
