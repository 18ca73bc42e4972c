#pragma once
// kivo::network::corvel::client: one connection to a push server. It
// connects (TLS by default), registers the device, keeps the connection
// alive with pings, answers the server's requests and hands the
// notifications the server pushes to its owner. The client never
// reconnects: on Error its owner replaces it after a back-off of its own.
//
// Everything runs on the thread of the loop that owns the client.
#include <cstdint>
#include <optional>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_incident.h"
#include "kivo_message.h"
#include "kivo_mime_type.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_high_level_stream_socket.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_xml_stream.h"
#include "kivo_shared_ptr.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_uuid.h"

namespace kivo::network::corvel {

class client {
 public:
  enum state_type : int32_t { stopped = 0, connecting = 1, registering = 2, registered = 3, error = 4 };
  // "Stopped", ..., "Error"; "!!!" for any other value.
  static string_ref state_text(int32_t s) noexcept;

  // The tick period, the idle time before a Ping, and the Ping's time-out.
  static constexpr uint32_t tick_ms = 5000;
  static constexpr int64_t idle_ms = 30000;
  static constexpr int64_t ping_timeout_ms = 10000;
  // Notify requests the owner has not read yet; one more is a protocol error.
  static constexpr int32_t max_unread_notifications = 1024;

  struct settings {
    address server_address;
    uuid device_uuid{};
    // The connection's protocol; the service speaks TLS, tests may use TCP.
    int32_t protocol = stream_protocol::tls;
  };

  struct notification {
    mime::content_type content_type;
    array<uint8_t> content;
  };

  // Shared by a request's sender (the handle) and the pending list (weak).
  // Destroying it withdraws a response not yet handled.
  struct request_info {
    stable_string id;
    callback<void(const request_info*, protocol::xml_stream::message&)> handler;
    kivo::message::source source;
    explicit request_info(shared_ptr<kivo::message::dispatcher> route) : source(std::move(route)) {}
  };
  using request_handle = shared_ptr<request_info>;

  client(communicator2& comm, const settings& s, string_ref owner_log_name);
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  ~client();

  // Starts the connection with a single sign-on token (may be empty); when
  // already registered, registers again with the new token.
  void start(stable_string sso_token);
  // Posted when a Notify request waits (at once if one already does).
  void set_notifications_message(auto_ptr<kivo::message> m);
  // The waiting notifications in arrival order; each is acknowledged now.
  array<notification> read_notifications();

  const string& log_name() const noexcept { return log_name_; }
  const protocol::xml_stream::processor& processor() const noexcept { return processor_; }
  // Tests and fuzzing: bytes fed into `transport_incoming` reach the client
  // as if a server had sent them.
  protocol::xml_stream::processor& processor() noexcept { return processor_; }

  communicator2& _comm;
  int32_t state = stopped;
  kivo::message::holder state_changed;
  error_stack errors;
  stable_string device_token;
  stable_string sso_token;
  stable_string pending_sso_token;

 private:
  void stream_start();
  void stream_connected();
  void stream_flags_changed();
  void xml_state_changed();
  void stream_application_outgoing_register();
  void register_response(const string& uuid_text, const string& id_text, protocol::xml_stream::message& m);
  void stream_application_outgoing_ping(int64_t now);
  void stream_application_incoming(protocol::xml_stream::message& m);
  void stream_application_incoming_notify(protocol::xml_stream::message& m);
  request_handle send_request(protocol::xml_stream::message m,
                              callback<void(const request_info*, protocol::xml_stream::message&)> handler);
  void send_response(const protocol::xml_stream::message& request, int32_t code);
  void dispatch_response(protocol::xml_stream::message& m);
  void drain_incoming();
  void end_outgoing();
  void flush();
  void ping_tick();
  void set_state(int32_t s);
  void set_state_error(int32_t code, const location& at, string text);
  void arm_flags_changed();
  void arm_xml_state_changed();
  stable_string new_request_id();
  bool outgoing_ended() const noexcept { return processor_.application_outgoing.finished; }
  string endpoints_text() const;
  void add_endpoints(incident::report& r) const;

  string log_name_;
  array<protocol::xml_stream::message> notify_requests_;
  kivo::message::holder notifications_message_;
  high_level::stream_socket socket_;
  high_level::stream_endpoint endpoint_;
  protocol::byte_queue null_outgoing_;
  protocol::xml_stream::message_queue incoming_;
  protocol::xml_stream::processor processor_;
  int64_t last_activity_ = 0;
  request_handle ping_handle_;
  int64_t ping_sent_ = 0;
  request_handle register_handle_;
  array<weak_ptr<request_info>> pending_requests_;
  kivo::message::holder flush_message_;
  address local_address_;
  address remote_address_;
  array<uint8_t> id_seed_;
  std::optional<protocol::tls::prf::prf_holder> id_stream_;
  address server_address_;
  uuid device_uuid_;
  int32_t protocol_;
  kivo::message::source ping_timer_;
};

}  // namespace kivo::network::corvel
