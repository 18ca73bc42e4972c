#pragma once
// The bottom of every communicator stack: socket adapters over a
// low-latency stream or datagram socket, with a connect time-out.
#include <cstdint>

#include "kivo_net_communicator2.h"

namespace kivo::network {

// A notification of the communicator's sockets: the owner's callback and id.
class communicator2::notify_message final : public socket::notify_msg {
 public:
  using socket::notify_msg::notify_msg;
  auto_ptr<notify_message> clone() const {
    return auto_ptr<notify_message>(new notify_message(where(), target(), id()));
  }
};

namespace hidden {

// What both adapters share; the stream and datagram variants differ in the
// low-latency handle, the readiness masks and the open call.
class adapter_base : public socket {
 public:
  ~adapter_base() override;

  create_result::type create(callback<void(int)> notify, int id) override;
  void set_local_address(const address& local) override;
  void notify_can_write(callback<void(int)> cb) override { request(std::move(cb), can_write_); }
  void notify_can_read(callback<void(int)> cb) override { request(std::move(cb), can_read_); }
  const shared_ptr<message::dispatcher>& dispatcher() const override { return notification_source_.route(); }
  state::type get_state() const override { return state_; }
  void errors(error_stack& out) const override { out.append(errors_); }
  int id() const override { return id_; }
  void set_callback(callback<void(int, int)> traffic) override { traffic_ = std::move(traffic); }
  void connect(const address& remote) override;
  int write(array_const_ref<uint8_t> bytes) override;
  int read(array_ref<uint8_t> buffer) override;
  bool local_address(address& out) const override;

  // The connect time-out.
  static constexpr uint32_t connect_timeout_ms = 15000;

 protected:
  adapter_base(low_latency::communicator& comm, const shared_ptr<message::dispatcher>& d);

  // The low-latency side of an adapter.
  virtual bool has_socket() const = 0;
  // Opens the low-latency socket; the call's text names a failure.
  virtual bool open_socket(const optional<address>& local, const address& remote) = 0;
  virtual const char* open_call() const = 0;
  virtual low_latency::simple_flags_changed::subscription subscribe(const shared_ptr<message::dispatcher>& d,
                                                                    callback<void()> cb) const = 0;
  virtual low_latency::transfer_result socket_write(array_const_ref<uint8_t> bytes) = 0;
  virtual low_latency::transfer_result socket_read(array_ref<uint8_t> buffer) = 0;
  virtual low_latency::endpoints_result socket_endpoints() const = 0;
  // Whether a read status of 3 means the peer finished sending.
  virtual bool is_stream() const = 0;
  virtual uint32_t flags() const = 0;
  virtual void socket_errors(error_stack& out) const = 0;
  virtual void drop_socket() = 0;
  virtual void socket_post_flags_changed() = 0;
  virtual uint32_t can_write_mask() const = 0;
  virtual uint32_t can_read_mask() const = 0;
  // Error entry for an error flag in the given state.
  virtual error_code flag_error(state::type s) const = 0;

  bool set_state(state::type next);
  void violation(const kivo::location& at);
  void fail(const error_code& code, const kivo::location& at, string note);
  void start_connecting();
  void opened(low_latency::simple_flags_changed::subscription sub);
  void flags_changed();
  void after_transfer(int written, int read, int32_t status, bool stream_read);
  // What the derived destructors run before dropping their socket.
  void teardown();

  struct connect_info {
    low_latency::communicator* comm = nullptr;
    address local;
    bool local_set = false;
    message::source timeout;
  };

  state::type state_ = state::invalid;
  int id_ = -1;
  error_stack errors_;
  callback<void(int, int)> traffic_;
  auto_ptr<communicator2::notify_message> template_;
  message::source notification_source_;
  message::source readiness_source_;
  auto_ptr<communicator2::notify_message> can_write_;
  auto_ptr<communicator2::notify_message> can_read_;
  auto_ptr<connect_info> connect_info_;
  low_latency::simple_flags_changed::subscription subscription_;

 private:
  void request(callback<void(int)> cb, auto_ptr<communicator2::notify_message>& slot);
};

// The handle-dependent half of an adapter.
template <class Handle>
class typed_adapter : public adapter_base {
 protected:
  using adapter_base::adapter_base;
  ~typed_adapter() override {
    teardown();
    socket_.reset();
  }
  low_latency::simple_flags_changed::subscription subscribe(const shared_ptr<message::dispatcher>& d,
                                                            callback<void()> cb) const override {
    return low_latency::simple_flags_changed::notify_flags_changed(socket_, d, std::move(cb));
  }
  bool has_socket() const override { return bool(socket_); }
  low_latency::transfer_result socket_write(array_const_ref<uint8_t> b) override { return socket_.write(b); }
  low_latency::transfer_result socket_read(array_ref<uint8_t> b) override { return socket_.read(b); }
  low_latency::endpoints_result socket_endpoints() const override { return socket_.endpoints(); }
  uint32_t flags() const override { return socket_.flags(); }
  void socket_errors(error_stack& out) const override { socket_.errors(out); }
  void drop_socket() override { socket_.reset(); }
  void socket_post_flags_changed() override { socket_.post_flags_changed(); }

  Handle socket_;
};

}  // namespace hidden

class communicator2::tcp_socket final : public hidden::typed_adapter<low_latency::stream_socket> {
 public:
  tcp_socket(low_latency::communicator& comm, const stream_socket_options& options,
             const shared_ptr<message::dispatcher>& d);

  void disconnect() override;

 private:
  bool open_socket(const optional<address>& local, const address& remote) override;
  bool is_stream() const override { return true; }
  const char* open_call() const override { return "_connect_info->comm.connect_stream()"; }
  uint32_t can_write_mask() const override { return 0x5A; }
  uint32_t can_read_mask() const override { return 0x45; }
  error_code flag_error(state::type s) const override;

  stream_socket_options options_;
};

class communicator2::udp_socket final : public hidden::typed_adapter<low_latency::datagram_socket> {
 public:
  udp_socket(low_latency::communicator& comm, const datagram_socket_options& options,
             const shared_ptr<message::dispatcher>& d);

  void disconnect() override;

 private:
  bool open_socket(const optional<address>& local, const address& remote) override;
  bool is_stream() const override { return false; }
  const char* open_call() const override { return "_connect_info->comm.connect_datagram()"; }
  uint32_t can_write_mask() const override { return 0x42; }
  uint32_t can_read_mask() const override { return 0x41; }
  error_code flag_error(state::type) const override;

  datagram_socket_options options_;
};

}  // namespace kivo::network
