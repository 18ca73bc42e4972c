#pragma once
// kivo::network::connection2: a client stream connection over one socket of
// a communicator2, known by its socket id. Four states, a disconnect
// reason, one error list and one-shot notifications (state, can read, can
// write) that carry the connection's own id; the owner re-arms each one.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_communicator2.h"

namespace kivo::network {

class connection2 {
 public:
  struct state {
    enum type : int32_t { not_connected = 0, connecting = 1, connected = 2, disconnecting = 3 };
    // "Not Connected" ... "Disconnecting"; "!!!" for any other value.
    static string_ref name(int32_t v) noexcept;
  };
  struct reason {
    enum type : int32_t { disconnected = 0, disconnected_by_peer = 1, error = 2 };
    // "Disconnected", "Disconnected by Peer", "Error"; "!!!" otherwise.
    static string_ref name(int32_t v) noexcept;
  };

  connection2(communicator2& comm, int id);
  ~connection2();
  connection2(const connection2&) = delete;
  connection2& operator=(const connection2&) = delete;

  void set_state_callback(callback<void(int)> cb);
  void connect(const address& local, const address& remote, const stream_socket_options& options);
  void notify_can_read(callback<void(int)> cb);
  void notify_can_write(callback<void(int)> cb);
  int read(array_ref<uint8_t> buffer);
  int write(array_const_ref<uint8_t> bytes);
  void start_sasl_handshake();
  void disconnect();
  // Drops everything at once; nothing is posted.
  void close();
  void errors(error_stack& out) const { out.append(errors_); }
  bool local_address(address& out) const;
  void set_callback(callback<void(int, int)> traffic);

  state::type current_state() const noexcept { return state_; }
  reason::type current_reason() const noexcept { return reason_; }
  int id() const noexcept { return id_; }
  int socket_id() const noexcept { return socket_id_; }

 private:
  void fail(const kivo::location& at, const char* text);
  void peer_closed();
  void set_state(state::type s);
  void drop_readiness();
  void close_socket();
  void socket_state_changed(int);
  void can_read_ready(int);
  void can_write_ready(int);
  bool request(bool write);
  void readiness_answered(bool write);
  // The steps after a read or write of n bytes (negative: the call failed).
  int transfer(int n, const kivo::location& at, const char* call);

  communicator2& comm_;
  int id_;
  state::type state_ = state::not_connected;
  reason::type reason_ = reason::disconnected;
  error_stack errors_;
  int socket_id_ = -1;
  message::holder state_holder_;
  message::holder read_holder_;
  bool read_outstanding_ = false;
  message::holder write_holder_;
  bool write_outstanding_ = false;
  callback<void(int, int)> traffic_;
};

}  // namespace kivo::network
