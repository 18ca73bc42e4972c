#pragma once
// kivo::network::communicator2: numbered sockets over the low-latency
// layer. Owners hold socket ids, never socket objects; every state change
// reaches them as a posted message carrying the id. The communicator also
// keeps the network settings, the observers of network changes and the
// decisions on TLS server certificates. Single-threaded: everything runs on
// the thread that owns its dispatcher.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_maybe_owned_ptr.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_handle.h"
#include "kivo_net_certificate_async_operation.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_hosts_file_reader.h"
#include "kivo_net_system_dns.h"
#include "kivo_net_interface_detector.h"
#include "kivo_net_low_latency_socket.h"
#include "kivo_net_dns_hooks.h"
#include "kivo_net_nat64_detector.h"
#include "kivo_net_platform.h"
#include "kivo_net_low_latency_tls_client_socket.h"
#include "kivo_net_socket.h"
#include "kivo_net_tls_options.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_shared_ptr.h"
#include "kivo_thread_guarded.h"

namespace kivo::network {

namespace high_level {
class stream_socket;
namespace hidden {
class stream_socket;
}  // namespace hidden
}  // namespace high_level

class communicator2 {
 public:
  class tcp_socket;
  class udp_socket;
  class notify_message;
  class observer;

  struct type_of_service_pair {
    uint32_t traffic_class = 0;
    uint32_t type_of_service = 0;
  };
  struct settings {
    array<address> nameservers;
    array<type_of_service_pair> type_of_service_table;
    network::tls_options tls_options;
  };

  using certificate_decision = callback<bool(const address&, const array<array_const_ref<uint8_t>>&)>;
  using client_certificate_provider =
      callback<shared_ptr<const public_key_cryptography::pem::binary_data>(const address*)>;
  using certificate_verifier = callback<void(certificate_async_operation)>;
  using store_ptr = shared_ptr<thread::guarded<public_key_cryptography::certificate_store>>;

  // The system's low-latency communicator and interface detector.
  communicator2();
  // Tests and embedders: given parts (the detector may be empty: no
  // interface constraint can then be satisfied and no change is watched).
  communicator2(shared_ptr<low_latency::communicator> low_latency, maybe_owned_ptr<interface_detector_base> detector,
                shared_ptr<message::dispatcher> dispatcher = shared_ptr<message::dispatcher>());
  communicator2(const communicator2&) = delete;
  communicator2& operator=(const communicator2&) = delete;
  ~communicator2();

  const shared_ptr<message::dispatcher>& dispatcher() const noexcept { return _dispatcher; }
  const settings& current_settings() const noexcept { return _settings; }
  // The parts it was built with (the detector may be null).
  const shared_ptr<low_latency::communicator>& low_latency_communicator() const noexcept { return _low_latency; }
  interface_detector_base* detector() const noexcept { return _interface_detector.get(); }

  // Settings handed on to the low-latency communicator.
  void set_type_of_service_table(array<type_of_service_pair> table);
  void set_tls_options(const network::tls_options& options);
  void set_certificate_store(store_ptr store) { _certificate_store = std::move(store); }
  void set_interface_constraint(const interface_constraints& kinds);
  const interface_constraints& interface_constraint() const noexcept { return _interface_constraint; }
  // Whether network-parameter changes are watched (true from construction).
  void set_communication_desired(bool desired);
  bool communication_desired() const noexcept { return _communication_desired; }

  // Certificate hooks; the owner sets them directly.
  certificate_decision _certificate_decision;
  client_certificate_provider _client_certificate_provider;
  certificate_verifier _certificate_verifier;

  // The SOCKS4 proxy that streams created while it is enabled go through
  // (unless their options ask for none); the owner sets these directly.
  address _socks4_proxy;
  string _socks4_user_id;
  bool _socks4_enabled = false;

  // The certificate callback for a TLS layer of a stream.
  certificate_verifier make_certificate_async_callback(const stream_socket_options& options);
  // The options of a low-latency TLS layer over a stream of these options:
  // its server certificates get this communicator's checks, on this
  // communicator's thread.
  low_latency::tls::client_stream_socket::options make_tls_client_socket_options(const stream_socket_options& options);
  // The chain check against the store, falling back to the decision hook.
  bool verify_server_certificate(const optional<address>& remote, const array<array_const_ref<uint8_t>>& views);

  // Sockets.
  int create_socket(const stream_socket_options& options);
  int create_socket(const datagram_socket_options& options);
  void set_local_address(int id, const address& local);
  bool connect(int id, const address& remote, callback<void(int)> notify);
  socket::state::type socket_state(int id) const;
  void errors(int id, error_stack& out) const;
  bool local_address(int id, address& out) const;
  bool notify_can_read(int id, callback<void(int)> cb) { return request_readiness(id, std::move(cb), false); }
  bool want_read(int id, callback<void(int)> cb) { return notify_can_read(id, std::move(cb)); }
  bool notify_can_write(int id, callback<void(int)> cb) { return request_readiness(id, std::move(cb), true); }
  bool want_write(int id, callback<void(int)> cb) { return notify_can_write(id, std::move(cb)); }
  int read(int id, array_ref<uint8_t> buffer);
  int write(int id, array_const_ref<uint8_t> bytes);
  bool set_callback(int id, callback<void(int, int)> traffic);
  // Starts TLS on a connected "sasl" stream; false for any other socket.
  bool start_sasl_handshake(int id, callback<void(int)> notify);
  bool close_socket(int id);

  // Name resolution. The answer always arrives later on the owner thread
  // (an empty answer when there is none); dropping the handle cancels it.
  using a_records = array<dns::a::record>;
  using aaaa_records = array<dns::aaaa::record>;
  using naptr_records = array<dns::naptr::record>;
  using srv_records = array<dns::srv::record>;
  template <class R>
  using completion = callback<void(auto_ptr<dns::request>, auto_ptr<array<R>>)>;
  using a_completion = completion<dns::a::record>;
  using aaaa_completion = completion<dns::aaaa::record>;
  using naptr_completion = completion<dns::naptr::record>;
  using srv_completion = completion<dns::srv::record>;
  handle2 dns_query_a(auto_ptr<dns::request> request, a_completion done);
  handle2 dns_query_aaaa(auto_ptr<dns::request> request, aaaa_completion done);
  handle2 dns_query_naptr(auto_ptr<dns::request> request, naptr_completion done);
  handle2 dns_query_srv(auto_ptr<dns::request> request, srv_completion done);
  template <class T>
  handle2 dns_query_a(auto_ptr<dns::request> request, T* object,
                      void (T::*method)(auto_ptr<dns::request>, auto_ptr<a_records>)) {
    return dns_query_a(std::move(request), a_completion(object, method));
  }
  template <class T>
  handle2 dns_query_aaaa(auto_ptr<dns::request> request, T* object,
                         void (T::*method)(auto_ptr<dns::request>, auto_ptr<aaaa_records>)) {
    return dns_query_aaaa(std::move(request), aaaa_completion(object, method));
  }
  template <class T>
  handle2 dns_query_naptr(auto_ptr<dns::request> request, T* object,
                          void (T::*method)(auto_ptr<dns::request>, auto_ptr<naptr_records>)) {
    return dns_query_naptr(std::move(request), naptr_completion(object, method));
  }
  template <class T>
  handle2 dns_query_srv(auto_ptr<dns::request> request, T* object,
                        void (T::*method)(auto_ptr<dns::request>, auto_ptr<srv_records>)) {
    return dns_query_srv(std::move(request), srv_completion(object, method));
  }
  // The first hosts-file line for the name with an address of the family.
  auto_ptr<a_records> dns_response_from_hosts_file_a(string_ref name);
  auto_ptr<aaaa_records> dns_response_from_hosts_file_aaaa(string_ref name);
  // The owner's hooks in front of every query; empty at construction.
  void set_dns_preprocessor(maybe_owned_ptr<dns::preprocessor> p) { _dns_preprocessor = std::move(p); }
  void set_dns_observer(maybe_owned_ptr<dns::query_observer> o) { _dns_observer = std::move(o); }
  // The DNS client that answers when DNS servers are configured (and as
  // the fallback of the system resolver).
  dns::client& dns_client() noexcept { return *_dns_client; }

  // The NAT64 detector of this communicator's network; it resolves through
  // the communicator.
  network::nat64_detector& nat64() noexcept { return *_nat64_detector; }

  // Configured DNS servers (port 53 when none is given).
  void set_dns_servers(array<address> servers);
  // Appends the system's DNS servers (port 53 when none is given).
  static void add_system_dns_servers(array<address>& out);

  // A client byte stream (plain or TLS) that resolves, connects and pumps by
  // itself; see kivo_net_high_level_stream_socket.h. The handle is never
  // empty: failures show in its flags and errors.
  high_level::stream_socket connect_stream(const optional<address>& local, const optional<address>& remote,
                                           const stream_socket_options& options, string group, string_ref log_domain);
  high_level::stream_socket connect_stream(const optional<address>& remote, const stream_socket_options& options,
                                           string group, string_ref log_domain);

  // The live high-level stream sockets, and the name resolution they use
  // (empty: this communicator's dns_query_a/aaaa; embedders and tests may
  // route it elsewhere).
  struct stream_socket_registry {
    explicit stream_socket_registry(communicator2* o) noexcept : owner(o) {}
    communicator2* owner;
    array<high_level::hidden::stream_socket*> sockets;
    callback<handle2(auto_ptr<dns::request>, a_completion)> query_a;
    callback<handle2(auto_ptr<dns::request>, aaaa_completion)> query_aaaa;
  };
  stream_socket_registry _stream_socket_registry{this};

  // Tests: the pool the next timing event goes to.
  int32_t entropy_pool() const noexcept { return _entropy_pool; }
  // Tests: the number of socket slots (empty ones included).
  int32_t slot_count() const noexcept { return _sockets.size(); }

  // Called through the detector's message.
  void network_parameters_changed();

 private:
  struct common_socket_info;
  struct stream_socket_info;
  struct datagram_socket_info;
  friend class observer;
  friend class high_level::hidden::stream_socket;

  common_socket_info* find(int id) const;
  bool request_readiness(int id, callback<void(int)> cb, bool write);
  int slot_of(const common_socket_info* r) const;
  bool create_stack(common_socket_info& r, int slot);
  void socket_state_changed(int slot);
  void connect_socket_or_fail(int slot);
  bool connect_socket(int slot);
  bool make_fresh(common_socket_info& r, int slot);
  void connect_socket_without_constraint_check(common_socket_info& r);
  void enforce_interface_constraint_core(common_socket_info& r, const interface_snapshot& snapshot);
  void destroy_slot(int slot);
  void add_timing_event(common_socket_info& r);
  void dns_a_complete(auto_ptr<dns::request> request, auto_ptr<a_records> answer);
  void dns_aaaa_complete(auto_ptr<dns::request> request, auto_ptr<aaaa_records> answer);
  bool start_aaaa(common_socket_info& r, const char* method);
  const address* hosts_entry(string_ref name, bool ipv6);
  template <class R>
  handle2 query(auto_ptr<dns::request> request, completion<R> done);
  void give_dns_client(const array<address>& servers);
  template <class R>
  handle2 ask_dns_client(auto_ptr<dns::request> request, completion<R> done);
  void arm_detector();
  void hand_settings();

  system::winsock _winsock_started;
  shared_ptr<message::dispatcher> _dispatcher;
  shared_ptr<low_latency::communicator> _low_latency;
  array<observer*> _observers;
  settings _settings;
  store_ptr _certificate_store;
  array<common_socket_info*> _sockets;
  int32_t _next_id = 0;
  int32_t _entropy_pool = 0;
  maybe_owned_ptr<interface_detector_base> _interface_detector;
  interface_constraints _interface_constraint;
  bool _communication_desired = true;
  shared_ptr<system::dns::resolver> _resolver;
  array<address> _hosts_entries;
  hosts_file_reader _hosts_file_reader;
  wstring _hosts_path;
  message::source _detector_route;
  maybe_owned_ptr<dns::preprocessor> _dns_preprocessor;
  maybe_owned_ptr<dns::query_observer> _dns_observer;
  array<address> _nameservers;
  // The DNS client's view of this communicator, then the client over it;
  // the NAT64 detector resolves through both and goes first.
  struct dns_host;
  auto_ptr<dns_host> _dns_host;
  auto_ptr<dns::client> _dns_client;
  auto_ptr<network::nat64_detector> _nat64_detector;
};

// A registration for the communicator's notices: the first holder is posted
// on network-parameter changes, the second on interface-constraint changes,
// the third when the communication-desired switch changes. Each posting
// empties the holder; the owner re-arms it.
class communicator2::observer {
 public:
  explicit observer(communicator2& c);
  ~observer();
  observer(const observer&) = delete;
  observer& operator=(const observer&) = delete;

  communicator2& owner() const noexcept { return *communicator_; }
  message::holder network_parameters_changed;
  message::holder interface_constraint_changed;
  message::holder communication_desired_changed;

 private:
  communicator2* communicator_;
};

}  // namespace kivo::network
