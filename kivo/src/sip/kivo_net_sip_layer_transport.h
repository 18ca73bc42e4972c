#pragma once
// The SIP transport: its interface towards the transaction layer, the
// records that name a destination and report on it, the process-wide peer
// registry, and the transport object that owns the channels.
//
// The transport reaches the network through `transport_io`: the few
// operations of the communicator, its datagram sockets and its NAT64
// detector that the channels use. The networking core implements them; tests
// implement them with doubles.
#include <cstdint>
#include <map>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_tls_options.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo {
class ticker;
}

namespace kivo::network::sip::layer {

class resolution_dns;
class destination_resolver;
struct resolution_lookup;

// ---- what the transport needs of the networking core

namespace transport_io {

// Read statuses; writes add network_unreachable and host_unreachable.
enum io_status : int32_t {
  no_error = 0,
  general = 1,
  would_block = 2,
  message_too_long = 3,
  network_unreachable = 4,
  host_unreachable = 5,
};
string_ref io_status_name(int32_t status) noexcept;

struct transfer {
  int32_t bytes = 0;
  int32_t status = general;
};

struct socket_endpoints {
  network::address local;
  network::address remote;
  int32_t status = general;  // no_error or general
};

// Ends a registration when destroyed.
class subscription {
 public:
  virtual ~subscription();
};

// An unconnected UDP socket. Flag changes are delivered as messages on the
// loop of whoever subscribed.
class datagram_socket {
 public:
  enum flag : uint32_t {
    read_would_block = 0x01,
    write_would_block = 0x02,
    posted_flags_changed = 0x20,
    error_flag = 0x40,
  };
  // "0x%{08X}" and the names of the set flags.
  static void append_flags(string& out, uint32_t flags);

  virtual ~datagram_socket();
  virtual uint32_t flags() = 0;
  virtual transfer read(array_ref<uint8_t> buffer, network::address& sender) = 0;
  virtual transfer write(array_const_ref<uint8_t> payload, const network::address& destination) = 0;
  // Setting read_would_block re-arms the read notification.
  virtual void set_would_block(uint32_t bits) = 0;
  virtual socket_endpoints endpoints() = 0;
  virtual void errors(error_stack& out) = 0;
  virtual void post_flags_changed() = 0;
  // Null when the subscription cannot be made.
  virtual auto_ptr<subscription> subscribe(callback<void()> on_flags_changed) = 0;
};

struct datagram_options {
  int32_t traffic_class = 0;
  int32_t kind = 2;  // UDP datagram
  uint32_t size = 0;
  uint8_t flag = 0;
};

// RFC 7050 discovery of the NAT64 prefix.
class nat64_detector {
 public:
  enum state_type : int32_t { default_state = 0, detecting = 1, ready = 2 };
  virtual ~nat64_detector();
  virtual int32_t state() = 0;
  virtual void start() = 0;
  // Prefix back to 64:ff9b::/96, state default.
  virtual void reset() = 0;
  // "<prefix>/<length>".
  virtual string translation_rule() = 0;
  virtual ipv6_address synthesize(uint32_t ipv4) = 0;
  // The callback is posted on the subscriber's loop when the state changes.
  virtual auto_ptr<subscription> subscribe(callback<void()> on_change) = 0;
};

struct stream_options {
  int32_t traffic_class = 0;
  int32_t kind = 2;  // 2 TCP, 3 TLS
  shared_ptr<tls_options> tls;
  uint8_t flag = 0;
};

// A stream connection (TCP, or TLS whose peer certificate the connection
// checks). Each notification is delivered once, as a message on the owner's
// loop, and must be asked for again.
class connection {
 public:
  enum state_type : int32_t { not_connected = 0, connecting = 1, connected = 2, disconnecting = 3 };
  enum reason_type : int32_t { disconnected = 0, disconnected_by_peer = 1, error_reason = 2 };
  static string_ref state_name(int32_t state) noexcept;
  static string_ref reason_name(int32_t reason) noexcept;

  virtual ~connection();
  // Closes any previous socket, then connects; Connecting, later Connected
  // or Not Connected.
  virtual void connect(const network::address& local, const network::address& remote, const stream_options& options) = 0;
  // Withdraws pending notifications, closes, clears the errors: Not
  // Connected with reason Disconnected.
  virtual void close() = 0;
  virtual int32_t state() = 0;
  virtual int32_t reason() = 0;
  virtual void errors(error_stack& out) = 0;
  virtual network::address local_endpoint() = 0;
  // 0 unless Connected.
  virtual int32_t read(array_ref<uint8_t> buffer) = 0;
  // The bytes moved (possibly fewer than given); 0 unless Connected.
  virtual int32_t write(string_ref bytes) = 0;
  virtual void on_state_changed(callback<void()> cb) = 0;
  virtual void withdraw_state_notification() = 0;
  virtual void on_can_read(callback<void()> cb) = 0;
  virtual void notify_can_write(callback<void()> cb) = 0;
  virtual void set_traffic_callback(callback<void(int, int)> cb) = 0;
};

class communicator {
 public:
  virtual ~communicator();
  virtual shared_ptr<kivo::message::dispatcher> dispatcher() = 0;
  virtual bool communication_desired() = 0;
  virtual nat64_detector& nat64() = 0;
  // The callback is posted on the subscriber's loop whenever the
  // communication-desired state changes.
  virtual auto_ptr<subscription> subscribe_desired(callback<void()> on_change) = 0;
  // The local address from which the system reaches the remote one (IP
  // parts only); empty when it cannot be found.
  virtual network::address local_address_to(const network::address& remote) = 0;
  // A socket bound to the local address, or null.
  virtual auto_ptr<datagram_socket> listen_datagram(const network::address& local, const datagram_options& options) = 0;
  virtual auto_ptr<connection> create_connection() = 0;
  enum dns_type : int32_t { dns_a = 1, dns_aaaa = 28 };
  // Looks up the addresses of a name; the answer (empty when the query
  // failed or the name has none) is posted on the caller's loop. Dropping
  // the handle cancels the query. Null when the query cannot be started.
  virtual auto_ptr<subscription> query_dns(string_ref name, int32_t type,
                                           callback<void(array<network::address>)> done) = 0;
  // The SRV, A and AAAA queries with their records, for resolving host
  // names; null when there is no resolver (host names then fail with "Host
  // Name Not Found").
  virtual resolution_dns* resolution();
};

}  // namespace transport_io

// ---- records

// One (host-name, host, port) by which a destination was reached or named.
struct identical_destination {
  string host_name;  // a DNS name, empty when made from an address alone
  string host;       // IP text (IPv6 without brackets) or host text
  string port;       // decimal

  friend bool operator==(const identical_destination& a, const identical_destination& b) noexcept {
    return a.host_name == b.host_name && a.host == b.host && a.port == b.port;
  }
};

// The IP text used in SIP texts: dotted IPv4, or the compact IPv6 form,
// bracketed when asked; empty when the address has neither.
string sip_ip_text(const network::address& a, bool bracket_ipv6);
// True when the address has a host text, an IPv4 or an IPv6 address.
bool is_known(const network::address& a) noexcept;
// Both IPv4 equal and non-zero, or both IPv6 equal and non-zero.
using network::same_ip;

string_ref via_transport(string_ref transport) noexcept;
string_ref uri_transport(string_ref transport) noexcept;
bool is_tls_transport(string_ref transport) noexcept;

class abstract_transport {
 public:
  struct error_info {
    array<identical_destination> destinations;
    string transport;
    error_stack errors;
  };

  // The three addresses of a channel.
  struct channel_addresses {
    network::address local;
    network::address mapped;  // the public address, as the peer sees us
    network::address remote;
  };

  struct channel_addresses_info {
    array<identical_destination> destinations;
    string transport;
    channel_addresses addresses;

    channel_addresses_info(const error_info& info, const network::address& local, const network::address& mapped,
                           const network::address& remote);
  };

  struct settings {
    message::writer_options writer_options;
    string user_agent;
    network::address stun_server;
    uint8_t ignore_symmetric_nat = 0;
    network::address desired_local_address;
    shared_ptr<tls_options> tls;
    uint8_t connect_without_domain = 0;
    uint8_t enable_udp_messages_from_unknown_addresses = 0;
    uint8_t keep_alive_all_addresses = 0;
    uint8_t allow_ipv6 = 0;

    // Local address, TLS options and the four flags; the head plays no part.
    friend bool operator==(const settings& a, const settings& b) noexcept;
  };

  abstract_transport(const settings& s, string_ref name);
  abstract_transport(const abstract_transport&) = delete;
  abstract_transport& operator=(const abstract_transport&) = delete;
  virtual ~abstract_transport();

  virtual shared_ptr<kivo::message::dispatcher> dispatcher() = 0;
  virtual void do_send(auto_ptr<xml::tree> message) = 0;
  // Gives an owned object back to its owner untouched; a transport that
  // must see such objects on their way back overrides it.
  virtual auto_ptr<xml::tree> hand_back(auto_ptr<xml::tree> object);
  virtual void set_traffic_callback(callback<void(int, int)> cb);
  virtual void enable_keep_alive(bool on, uint32_t interval_ms);
  virtual void do_network_parameters_changed();

  const string& log_source_name() const noexcept { return log_source_name_; }

  callback<void(auto_ptr<xml::tree>)> response_callback;
  callback<void(auto_ptr<xml::tree>)> request_callback;
  callback<void(auto_ptr<error_info>)> error_callback;
  callback<void(xml::tree&)> pre_send_callback;
  callback<void(auto_ptr<channel_addresses_info>)> channel_addresses_callback;

  message::writer_options writer_options;
  string user_agent;
  network::address stun_server;
  uint8_t ignore_symmetric_nat = 0;

 protected:
  string log_source_name_;
};

using error_info = abstract_transport::error_info;

// Process-wide memory of failed addresses and known peers.
class peer_registry {
 public:
  struct peer {
    int64_t last_activity = 0;
    activity_counter received_requests;
    activity_counter sent_requests;
    uint8_t known = 0;
  };
  static constexpr int64_t peer_lifetime_ms = 86400000;

  failed_addresses failed;

  // The peer of an address (by IPv4 when its IPv6 is all zeros), created
  // with the flag clear when missing.
  peer& find_or_create(const network::address& a);
  // Null when there is no record.
  const peer* find(const network::address& a) const;
  int32_t size() const noexcept { return int32_t(ipv4_.size() + ipv6_.size()); }
  // Removes every peer whose last activity is more than a day before now.
  void purge(int64_t now_ms);

 private:
  struct ipv6_less {
    bool operator()(const ipv6_address& a, const ipv6_address& b) const noexcept {
      return ipv6_three_way_compare(a, b) < 0;
    }
  };
  std::map<uint32_t, peer> ipv4_;
  std::map<ipv6_address, peer, ipv6_less> ipv6_;
};

class transport2;

namespace transport2_records {

struct destination_entry {
  network::address address;
  uint16_t priority = 0;
  uint16_t weight = 0;
  int32_t ttl = 86400;
};

// Hands the info to the transport's error callback when delivered.
class message_with_info final : public kivo::message {
 public:
  message_with_info(const location& at, callback<void(auto_ptr<error_info>)> cb);
  void handle() override;

  callback<void(auto_ptr<error_info>)> on_error;
  auto_ptr<error_info> info;
};

struct destination {
  array<destination_entry> addresses;
  auto_ptr<error_info> info;
  auto_ptr<message_with_info> error_message;

  destination();
  ~destination();
};

}  // namespace transport2_records

using destination = transport2_records::destination;
using destination_entry = transport2_records::destination_entry;

int32_t lifetime_seconds(const destination& d);
bool find_host_name(const destination& d, network::address& address);
identical_destination make_identical_destination(const network::address& a);
bool add_destination(error_info& info, const identical_destination& d);
string identical_destinations_text(const error_info& info);
void identical_destinations_text(const error_info& info, string& out);
void add_identical_destinations_element(const destination& d, xml::tree& message);
// Host or host-name, port and transport all equal (searched from the end).
bool matches_target(const error_info& info, const identical_destination& target, string_ref transport);
void post_error_message(destination& d, kivo::message::source& source, auto_ptr<error_info> info);
void register_destination_addresses(peer_registry& registry, const destination& d, int64_t now_ms);


// The transport over its own UDP, TCP and TLS channels.
class transport2 : public abstract_transport {
 public:
  class channel;
  class udp_channel2;
  class stream_channel1;

  transport2(transport_io::communicator& c, peer_registry& registry, const settings& s, string_ref name);
  ~transport2() override;

  shared_ptr<kivo::message::dispatcher> dispatcher() override;
  // Sends on the channel that serves the message's destination, on a new
  // channel for an IP address, or queues the message in the resolution of a
  // host name; a REGISTER on a channel whose DNS answers expired also starts
  // a re-check of its destination.
  void do_send(auto_ptr<xml::tree> message) override;
  void set_traffic_callback(callback<void(int, int)> cb) override;
  void enable_keep_alive(bool on, uint32_t interval_ms) override;
  void do_network_parameters_changed() override;

  channel* create_channel(auto_ptr<destination> d);
  // The first channel (in creation order) serving the target over the transport.
  channel* find_channel(const identical_destination& target, string_ref transport) const;
  // One keep-alive period of 3000 ms (or several) passed.
  void tick_channels(int elapsed_periods);
  void communication_desired_changed();
  // Removes the channel and reports its destination's errors.
  void channel_failed(channel* c);

  transport_io::communicator& io() noexcept { return communicator_; }
  peer_registry& registry() noexcept { return registry_; }
  kivo::message::source& source() noexcept { return source_; }
  const settings& config() const noexcept { return settings_; }
  const array<auto_ptr<channel>>& channels() const noexcept { return channels_; }
  const destination_resolver& resolver() const noexcept { return *resolver_; }
  uint32_t keep_alive_interval() const noexcept { return keep_alive_interval_; }
  int32_t keep_alive_ticks() const noexcept { return keep_alive_ticks_; }

  static constexpr uint32_t keep_alive_period_ms = 3000;

 private:
  void arm_desired_notice();
  // A resolution ended with addresses: its channel is kept, re-used or made.
  void dns_finished(auto_ptr<resolution_lookup> l);
  void log_destination(string_ref text, const xml::tree& message, string_ref transport);

  transport_io::communicator& communicator_;
  peer_registry& registry_;
  settings settings_;
  array<auto_ptr<channel>> channels_;
  auto_ptr<transport_io::subscription> desired_notice_;
  ticker* ticker_use_;
  handle2 keep_alive_subscription_;
  uint32_t keep_alive_interval_ = 0;
  int32_t keep_alive_ticks_ = 0;
  callback<void(int, int)> traffic_callback_;
  kivo::message::source source_;
  auto_ptr<destination_resolver> resolver_;
};

}  // namespace kivo::network::sip::layer
