#pragma once
// kivo::network::tlsimpl2::tls_socket: the TLS client layer of the
// communicator's stacks. It owns the socket beneath, drives the first
// generation TLS client over it on the owner's loop and presents the
// decrypted stream through the socket interface. Server certificates go to
// the verification callback; without one every server is rejected.
#include <cstdint>

#include "kivo_net_certificate_async_operation.h"
#include "kivo_net_socket.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"

namespace kivo::network::tlsimpl2 {

class tls_socket final : public socket {
 public:
  // Decrypted bytes are pulled while at most this many wait unread, and
  // plaintext is taken up to this many in the last pending array.
  static constexpr int32_t slice = 2048;
  static constexpr int32_t read_time_budget_ms = 50;
  // One readiness notification reads up to this much of the network:
  // several whole records, decrypted by one pass of the client.
  static constexpr int32_t network_read_block = 65536;

  tls_socket(auto_ptr<socket> transport, const tls_options& options,
             callback<void(certificate_async_operation)> verify_certificate, bool start_inactive);
  ~tls_socket() override;

  create_result::type create(callback<void(int)> notify, int id) override;
  void set_local_address(const address& local) override { transport_->set_local_address(local); }
  void connect(const address& remote) override;
  void disconnect() override;
  void notify_can_write(callback<void(int)> cb) override;
  int write(array_const_ref<uint8_t> bytes) override;
  void notify_can_read(callback<void(int)> cb) override;
  int read(array_ref<uint8_t> buffer) override;
  const shared_ptr<message::dispatcher>& dispatcher() const override { return transport_->dispatcher(); }
  state::type get_state() const override { return state_; }
  void errors(error_stack& out) const override;
  int id() const override { return transport_->id(); }
  bool local_address(address& out) const override { return transport_->local_address(out); }
  void set_callback(callback<void(int, int)> traffic) override { transport_->set_callback(std::move(traffic)); }

  // Switches a plain ("sasl") stream to TLS.
  void start_tls();

 private:
  using engine = protocol::tls::handshake_engine;

  void set_state(state::type s);
  void fail(int32_t code, const error_domain& domain, const kivo::location& at, const char* text);
  void transport_state_changed(int);
  void client_state_changed();
  void post_client_state_changed();
  void certificate_operation_complete(shared_ptr<certificate_async_operation::info> info);
  void request_read();
  void transport_can_read(int);
  void transport_can_write(int);
  void application_data_arrived();
  void close_transport_if_done();
  void pass_input_end();
  void check_closed();
  bool input_may_take_more() const;
  int32_t client_state() const { return client_.engine().state_internal(); }

  auto_ptr<socket> transport_;
  protocol::tls::background_key_exchange runner_;
  mutable protocol::tls::client client_;
  address remote_address_;
  state::type state_ = state::invalid;
  error_stack error_entries_;
  callback<void(int)> state_callback_;
  message::holder state_notification_;
  message::holder write_notification_;
  message::holder read_notification_;
  message::source client_events_;
  callback<void(certificate_async_operation)> verify_certificate_;
  shared_ptr<certificate_async_operation::info> pending_verification_;
  protocol::tls::client_options client_options_;
  bool start_inactive_;
  bool read_requested_ = false;
  bool write_requested_ = false;
};

}  // namespace kivo::network::tlsimpl2
