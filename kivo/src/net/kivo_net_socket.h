#pragma once
// kivo::network::socket: the non-blocking, message-driven socket of the
// communicator's stacks. The owner creates it with a notification callback
// and an id, connects it and is told of every state change and of read or
// write readiness through messages posted on its own loop; it then reads
// the state (and the errors in Error) itself. A call in a state where it is
// not valid appends GENERIC(2) and moves the socket to Error.
//
// buffered_socket accepts every write while connected and drains it into
// the socket beneath; its disconnect sends what it holds first.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_platform.h"
#include "kivo_shared_ptr.h"

namespace kivo::network {

class socket {
 public:
  using state = socket_state;
  struct create_result {
    enum type : int32_t { created = 0, refused = 2 };
  };

  // One notification: calls the callback with the id.
  class notify_msg : public message {
   public:
    notify_msg(const kivo::location& at, callback<void(int)> cb, int id) : message(at), cb_(std::move(cb)), id_(id) {}
    void handle() override {
      if (cb_) cb_(id_);
    }
    const callback<void(int)>& target() const noexcept { return cb_; }
    int id() const noexcept { return id_; }

   private:
    callback<void(int)> cb_;
    int id_;
  };

  socket() = default;
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  virtual ~socket();

  virtual create_result::type create(callback<void(int)> notify, int id) = 0;
  virtual void set_local_address(const address& local) = 0;
  virtual void connect(const address& remote) = 0;
  virtual void disconnect() = 0;
  virtual void notify_can_write(callback<void(int)> cb) = 0;
  virtual int write(array_const_ref<uint8_t> bytes) = 0;
  virtual void notify_can_read(callback<void(int)> cb) = 0;
  virtual int read(array_ref<uint8_t> buffer) = 0;
  virtual const shared_ptr<message::dispatcher>& dispatcher() const = 0;
  virtual state::type get_state() const = 0;
  virtual void errors(error_stack& out) const = 0;
  virtual int id() const = 0;
  virtual bool local_address(address& out) const = 0;
  virtual void set_callback(callback<void(int, int)> traffic) = 0;
};

// Takes every write while the socket beneath is connected and drains it.
class buffered_socket final : public socket {
 public:
  // How long a disconnect may wait for the buffer to drain.
  static constexpr uint32_t drain_timeout_ms = 15000;
  // Storage above this is released once the buffer is empty.
  static constexpr int32_t kept_capacity = 2048;

  explicit buffered_socket(auto_ptr<socket> beneath);
  ~buffered_socket() override;

  create_result::type create(callback<void(int)> notify, int id) override { return beneath_->create(std::move(notify), id); }
  void set_local_address(const address& local) override { beneath_->set_local_address(local); }
  void connect(const address& remote) override { beneath_->connect(remote); }
  // Drains what is buffered first: the state reads Disconnecting until the
  // buffer is empty (or the drain time-out drops the rest), then the socket
  // beneath disconnects and its notifications follow.
  void disconnect() override;
  void notify_can_write(callback<void(int)> cb) override;
  int write(array_const_ref<uint8_t> bytes) override;
  void notify_can_read(callback<void(int)> cb) override { beneath_->notify_can_read(std::move(cb)); }
  int read(array_ref<uint8_t> buffer) override { return beneath_->read(buffer); }
  const shared_ptr<message::dispatcher>& dispatcher() const override { return beneath_->dispatcher(); }
  state::type get_state() const override;
  void errors(error_stack& out) const override { beneath_->errors(out); }
  int id() const override { return beneath_->id(); }
  bool local_address(address& out) const override { return beneath_->local_address(out); }
  void set_callback(callback<void(int, int)> traffic) override { beneath_->set_callback(std::move(traffic)); }

  // Tests: bytes waiting and the storage kept for them.
  int32_t buffered() const noexcept { return buffer_.size(); }
  int32_t buffer_capacity() const noexcept { return buffer_.capacity(); }

 private:
  void drain();
  void can_write_step(int);
  void finish_disconnect();
  void drain_timed_out();

  auto_ptr<socket> beneath_;
  array<uint8_t> buffer_;
  bool outstanding_ = false;
  bool draining_ = false;
  message::holder write_notification_;
  message::source drain_timer_;
};

}  // namespace kivo::network
