#pragma once
// kivo::network::socks4_socket: a layer of a communicator stack that reaches
// the remote host through a SOCKS4 proxy. It connects the socket beneath to
// the proxy, sends one CONNECT request for the real target (the 4a form
// with the host name when the target has no IPv4 address), waits for the
// 8-byte reply and from then on passes reads and writes through. A proxy
// known only by name is looked up through the communicator's A query first.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_fixed_array.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_socket.h"

namespace kivo::network {

class socks4_socket final : public socket {
 public:
  // The DNS A query the proxy's name goes through.
  using a_query = callback<handle2(auto_ptr<dns::request>, communicator2::a_completion)>;

  // How long the proxy may take to answer the request.
  static constexpr uint32_t reply_timeout_ms = 30000;
  static constexpr int32_t reply_size = 8;

  socks4_socket(communicator2& comm, auto_ptr<socket> beneath, const address& proxy, const string& user_id);
  // The same with the A query given directly (embedders and tests).
  socks4_socket(a_query query, auto_ptr<socket> beneath, const address& proxy, const string& user_id);
  ~socks4_socket() override;

  create_result::type create(callback<void(int)> notify, int id) override;
  void set_local_address(const address& local) override { _s->set_local_address(local); }
  void connect(const address& remote) override;
  void disconnect() override;
  void notify_can_write(callback<void(int)> cb) override;
  int write(array_const_ref<uint8_t> bytes) override;
  void notify_can_read(callback<void(int)> cb) override;
  int read(array_ref<uint8_t> buffer) override;
  const shared_ptr<message::dispatcher>& dispatcher() const override { return _s->dispatcher(); }
  state::type get_state() const override { return _state; }
  void errors(error_stack& out) const override;
  int id() const override { return _s->id(); }
  bool local_address(address& out) const override;
  void set_callback(callback<void(int, int)> traffic) override { _s->set_callback(std::move(traffic)); }

  // The CONNECT request for a target (empty for a target with neither an
  // IPv4 address nor a host name).
  static array<uint8_t> build_request(const address& target, string_ref user_id);

 private:
  bool set_state(state::type next);
  void fail(const error_code& code, const kivo::location& at, string text);
  void bad_state(const kivo::location& at);
  void lookup_done(auto_ptr<dns::request> request, auto_ptr<communicator2::a_records> answer);
  void beneath_changed(int id);
  void send_request();
  void read_reply(int id);
  void reply_timed_out();

  a_query _comm;
  handle2 _lookup;
  state::type _state = state::invalid;
  error_stack _last_error;
  auto_ptr<socket> _s;
  address _proxy;
  string _user_id;
  callback<void(int)> _notify;
  auto_ptr<notify_msg> _message;
  message::source _notification_source;
  address _target;
  fixed_array<uint8_t, reply_size> _reply;
  message::source _reply_timer;
  bool _request_sent = false;
};

}  // namespace kivo::network
