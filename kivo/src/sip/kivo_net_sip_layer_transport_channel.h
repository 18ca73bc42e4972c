#pragma once
// The transport's channels: the base that queues, fixes up, annotates and
// watches for dead peers, and the UDP channel with its STUN discovery and
// keep-alives and NAT64 synthesis.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_incident.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_stun.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip::layer {

class transport2::channel {
 public:
  static constexpr uint32_t max_outstanding = 4294967295u;
  static constexpr int64_t dead_channel_ms = 41000;

  channel(transport2& transport, auto_ptr<destination> d);
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;
  virtual ~channel();

  void send(auto_ptr<xml::tree> message);
  void try_send();
  void tick(int elapsed_periods, int interval_periods);
  void set_traffic_callback(callback<void(int, int)> cb);

  // Fix-up of an outgoing message; returns its wire text.
  string write_outgoing_message(xml::tree message, const network::address& local);
  // Annotation of an incoming message, which is then posted to the owner.
  void receive(const network::address* public_address, const network::address& local, network::address remote,
               auto_ptr<xml::tree> message);

  void post_error(error_stack errors);
  void post_addresses();
  void add_identical_destination(const identical_destination& d);
  void add_identical_destinations(const array<identical_destination>& list);
  bool fail_current_and_select_alternative_address();
  bool has_ipv6_alternative() const;
  void record_current_address_failed();
  network::address adjust_desired_local_ip_address_if_necessary(network::address desired);
  void dead_channel_check();
  void clear_local_addresses();

  const string& log_source_name() const noexcept { return log_name_; }
  // "%{} [%{}]" of the first destination address and the identical destinations.
  string destination_text() const;

  const destination& dest() const noexcept { return *destination_; }
  destination& dest() noexcept { return *destination_; }
  int32_t queue_size() const noexcept { return queue_.size(); }
  int32_t remaining_alternatives() const noexcept { return remaining_alternatives_; }
  uint32_t outstanding_requests() const noexcept { return outstanding_requests_; }
  int64_t lifetime_ms() const noexcept { return lifetime_ms_; }
  // Uptime milliseconds at which the lifetime clock last (re)started.
  int64_t lifetime_start_ms() const noexcept { return lifetime_start_ms_; }
  // New DNS answers for the destination: a new lifetime from now on.
  void restart_lifetime(int64_t lifetime_ms, int64_t now_ms) noexcept {
    lifetime_ms_ = lifetime_ms;
    lifetime_start_ms_ = now_ms;
  }
  // Set while the transport re-checks the destination's DNS records.
  bool recheck() const noexcept { return recheck_; }
  void set_recheck(bool on) noexcept { recheck_ = on; }
  const network::address& local_address() const noexcept { return local_address_; }
  const network::address& public_address() const noexcept { return public_address_; }
  const network::address& remote_address() const noexcept { return remote_address_; }

 protected:
  // True: the message is done with and leaves the queue.
  virtual bool do_send(xml::tree& message) = 0;
  virtual void keep_alive(int ticks_since_send, int interval_ticks) = 0;
  virtual void traffic_callback_changed() {}

  transport2* transport_;
  auto_ptr<destination> destination_;
  array<auto_ptr<xml::tree>> queue_;  // newest at 0
  int64_t lifetime_ms_ = -1;
  int64_t lifetime_start_ms_ = 0;
  bool recheck_ = false;
  int32_t remaining_alternatives_ = -1;
  int32_t ticks_since_send_ = 0;
  callback<void(int, int)> traffic_callback_;
  int64_t creation_ms_ = 0;
  uint32_t outstanding_requests_ = 0;
  int64_t first_outstanding_offset_ms_ = 0;
  network::address local_address_;
  network::address public_address_;
  network::address remote_address_;
  kivo::message::source source_;
  string log_name_;
};

class transport2::udp_channel2 final : public transport2::channel {
 public:
  enum socket_state_type : int32_t { stopped = 0, starting = 1, running = 2, error = 3 };
  static constexpr int32_t initial_buffer = 2048;
  static constexpr int32_t max_buffer = 8192;
  static constexpr int32_t discovery_done = 5;
  static constexpr uint32_t discovery_period_ms = 200;
  static constexpr int64_t read_burst_ms = 50;
  // How many Binding rounds an answer may come back from.
  static constexpr int32_t stun_rounds_kept = 5;

  udp_channel2(transport2& transport, transport_io::communicator& c, auto_ptr<destination> d,
               const network::address& desired_local, bool enforce_local_port);
  ~udp_channel2() override;

  static string_ref state_name(int32_t state) noexcept;

  // Entry points from the loop.
  void socket_flags_changed();
  void nat64_detector_state_changed();
  // A datagram that decoded as STUN, from `sender`.
  void receive_stun(const network::address& sender, array_const_ref<uint8_t> payload);

  int32_t socket_state() const noexcept { return state_; }
  int32_t discovery_ticks() const noexcept { return stun_ticks_; }
  int32_t receive_buffer_size() const noexcept { return buffer_size_; }
  const network::address& stun_server() const noexcept { return stun_server_; }
  const network::address& stun_changed_address() const noexcept { return stun_changed_; }
  const network::address& stun_server_in_use() const noexcept { return server_in_use_; }

 protected:
  bool do_send(xml::tree& message) override;
  void keep_alive(int ticks_since_send, int interval_ticks) override;

 private:
  struct stun_round {
    uint8_t id[12] = {};
    array<network::address> targets;  // where this round's request went
  };

  void socket_start();
  void socket_flags_changed_in_starting();
  void socket_read();
  void receive_sip(const network::address& sender, array<uint8_t>& payload);
  bool socket_write(network::address destination, array_const_ref<uint8_t> payload);
  void handle_socket_error(const error_stack& errors);
  bool nat64_ready();
  void stop_socket();
  void start_discovery();
  void start_ticker();
  void stun_a_done(array<network::address> answers);
  void stun_aaaa_done(array<network::address> answers);
  void send_binding(const network::address& to, stun_round& round);
  void log_datagram(bool sent, const network::address& peer, array_const_ref<uint8_t> payload);
  void add_socket_fields(kivo::incident::report& r);

  transport_io::communicator* communicator_;
  uint16_t desired_local_port_;
  bool enforce_local_port_;
  network::address desired_local_;
  int32_t state_ = stopped;
  auto_ptr<transport_io::datagram_socket> socket_;
  auto_ptr<transport_io::subscription> flags_subscription_;
  message::parser parser_{message::framing::datagram};
  message::received_queue parsed_;
  auto_ptr<message::received_message> cache_;
  network::address cache_sender_;
  array<uint8_t> cache_payload_;
  bool cache_valid_ = false;
  array<uint8_t> buffer_;
  int32_t buffer_size_ = initial_buffer;
  auto_ptr<transport_io::subscription> nat64_subscription_;

  // STUN
  network::address stun_server_;
  uint8_t skip_changed_test_ = 0;
  network::address stun_changed_;
  int32_t stun_ticks_ = 0;
  network::address server_in_use_;
  array<stun_round> rounds_;  // newest last, at most stun_rounds_kept
  auto_ptr<transport_io::subscription> stun_lookup_;
  kivo::message::source ticker_source_;
};

class transport2::stream_channel1 final : public transport2::channel {
 public:
  static constexpr int32_t read_chunk = 256;

  stream_channel1(transport2& transport, transport_io::communicator& c, auto_ptr<destination> d, int32_t kind,
                  const network::address& desired_local, bool enforce_local_port);
  ~stream_channel1() override;

  void conn_state_changed();
  void conn_can_read();
  void nat64_detector_state_changed();

  int32_t kind() const noexcept { return kind_; }
  // Bytes of the message being written that the connection has not taken.
  int32_t unsent_bytes() const noexcept { return pending_.size(); }

 protected:
  bool do_send(xml::tree& message) override;
  void keep_alive(int ticks_since_send, int interval_ticks) override;
  void traffic_callback_changed() override;

 private:
  void connect();
  void reset_connection();
  bool nat64_ready();
  bool write_pending();
  string remote_text() const;

  transport_io::communicator* communicator_;
  int32_t kind_;
  uint16_t desired_local_port_;
  bool enforce_local_port_;
  network::address desired_local_;
  auto_ptr<transport_io::connection> connection_;
  message::parser parser_{message::framing::stream};
  message::received_queue parsed_;
  auto_ptr<transport_io::subscription> nat64_subscription_;
  string pending_;  // the rest of a message the connection took in part
};

}  // namespace kivo::network::sip::layer
