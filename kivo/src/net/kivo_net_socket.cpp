#include "kivo_net_socket.h"

#include "kivo_incident.h"
#include "kivo_location.h"

namespace kivo::network {

socket::~socket() = default;

buffered_socket::buffered_socket(auto_ptr<socket> beneath)
    : beneath_(std::move(beneath)),
      write_notification_(beneath_->dispatcher()),
      drain_timer_(beneath_->dispatcher()) {}

buffered_socket::~buffered_socket() {
  drain_timer_.cancel_all();
  write_notification_.reset();
}

socket::state::type buffered_socket::get_state() const {
  const state::type s = beneath_->get_state();
  if (draining_ && s == state::connected) return state::disconnecting;
  return s;
}

int buffered_socket::write(array_const_ref<uint8_t> bytes) {
  if (draining_ || beneath_->get_state() != state::connected) return 0;
  const int n = bytes.size();
  buffer_.append(bytes);
  if (outstanding_)
    drain();
  else
    can_write_step(0);
  return n;
}

void buffered_socket::drain() {
  if (buffer_.empty() || beneath_->get_state() != state::connected) return;
  const int taken = beneath_->write(array_const_ref<uint8_t>(buffer_.data(), buffer_.size()));
  if (taken > 0) buffer_.erase(0, taken);
  if (buffer_.empty() && buffer_.capacity() > kept_capacity) buffer_ = array<uint8_t>();  // zero-filled on release
}

void buffered_socket::can_write_step(int) {
  outstanding_ = false;
  if (!buffer_.empty()) {
    drain();
    if (!buffer_.empty() && beneath_->get_state() == state::connected) {
      beneath_->notify_can_write(callback<void(int)>(this, &buffered_socket::can_write_step));
      outstanding_ = true;
      return;
    }
  }
  if (draining_ && buffer_.empty()) finish_disconnect();
}

void buffered_socket::notify_can_write(callback<void(int)> cb) {
  if (draining_ || beneath_->get_state() != state::connected) return;
  write_notification_.set(auto_ptr<message>(new notify_msg(KIVO_HERE, std::move(cb), beneath_->id())));
  write_notification_.post();
}

void buffered_socket::disconnect() {
  write_notification_.reset();
  if (draining_) return;
  if (buffer_.empty() || beneath_->get_state() != state::connected) {
    buffer_ = array<uint8_t>();
    beneath_->disconnect();
    return;
  }
  // Send what was accepted before closing; the owner sees Disconnecting
  // until then.
  draining_ = true;
  drain_timer_.post_delayed(make_fun_message(KIVO_HERE, callback<void()>(this, &buffered_socket::drain_timed_out)),
                            drain_timeout_ms);
  if (!outstanding_) can_write_step(0);
}

void buffered_socket::finish_disconnect() {
  drain_timer_.cancel_all();
  draining_ = false;
  buffer_ = array<uint8_t>();
  if (beneath_->get_state() == state::connected) beneath_->disconnect();
}

void buffered_socket::drain_timed_out() {
  if (!draining_) return;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::buffered_socket::drain_timed_out");
    r.append_message("\nDropping unsent bytes on disconnect.");
    r.add_field("Socket Id", int32_t(beneath_->id()));
    r.add_field("Byte Count", int32_t(buffer_.size()));
  }
  finish_disconnect();
}

}  // namespace kivo::network
