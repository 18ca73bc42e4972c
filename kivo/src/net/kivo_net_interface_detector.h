#pragma once
// Local network interfaces: what kind of network each address is on, which
// local address the system would use toward a peer, the choice of local
// addresses under an ordered list of allowed kinds, and one debounced
// message on the owner's thread when interfaces, addresses or routes change.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_optional.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace platform::ip_helper {
struct notification;
}

namespace kivo::network {

enum interface_kind : int32_t {
  interface_unspecified = 0,
  interface_loopback = 1,
  interface_wifi = 2,
  interface_access_point = 3,
  interface_cellular = 4,
  interface_cable = 5,
  interface_vpn = 6,
  interface_tunnel = 7,
};
// "Unspecified", "Loopback", "Wi-Fi", ...; "!!!" for any other value.
string_ref interface_kind_display_name(int32_t kind) noexcept;
// "unspecified", "loopback", "wifi", "ap", "cellular", "cable", "vpn",
// "tunnel"; "unspecified" for any other value.
string_ref interface_kind_name(int32_t kind) noexcept;
// A configuration name ignoring ASCII case; the out value is written only
// on success.
bool parse_interface_kind(string_ref text, int32_t& kind) noexcept;

enum interface_flags : uint32_t {
  interface_flag_up = 1,
  interface_flag_loopback = 2,
  interface_flag_point_to_point = 4,
  interface_flag_multicast = 8,
};
// "up,loopback,point-to-point,multicast" for the bits set, in that order.
void append_interface_flags(string& out, uint32_t flags);

// One local unicast address of an interface.
struct interface_description {
  string name;
  network::address address;  // IPv4 or IPv6 set; port 0
  int32_t prefix_length = 0;
  int32_t kind = interface_unspecified;
  int32_t underlying_kind = interface_unspecified;  // a tunnel's carrier
  uint32_t flags = 0;

  int32_t effective_kind() const noexcept { return underlying_kind != 0 ? underlying_kind : kind; }
  bool is_up() const noexcept { return (flags & interface_flag_up) != 0; }
  // "Ethernet (192.168.1.20/24 Cable Unspecified up,multicast)".
  void append_to(string& out) const;
  // "Ethernet [192.168.1.20]".
  string short_text() const;
  // Exchanges the records whole.
  void swap(interface_description& other) noexcept;
};
using interface_snapshot = array<interface_description>;

// Orders the interfaces in place by the position of their kind in the
// preference list (the first position where it stands; unlisted kinds after
// every listed one), most preferred first, and returns the view. A heap
// sort: interfaces of one kind do not keep their order. Allocates nothing.
array_ref<interface_description> sort_interfaces_by_type_preference(array_ref<interface_description> interfaces,
                                                                    const array<int32_t>& preference);

// The long form of every entry, each followed by "\n".
void append_interface_list(string& out, const interface_snapshot& snapshot);

class interface_detector_base;

// Allowed interface kinds in order of preference; empty: no constraint.
struct interface_constraints {
  array<int32_t> kinds;

  bool empty() const noexcept { return kinds.empty(); }
  // The local addresses to use toward the remote address: the given local
  // address when unconstrained or when its address is on an allowed
  // interface; for a wildcard, one copy per usable address of the allowed
  // kinds, in the list's order. False when none.
  bool apply(array<address>& out, const address& local, const address& remote, interface_detector_base& detector) const;
  bool apply(array<address>& out, const address& local, const address& remote, const interface_snapshot& snapshot) const;
  // Keeps the entries of allowed kinds that fit the reference's family and
  // orders them by the position of their kind in the list
  // (sort_interfaces_by_type_preference).
  void filter_and_order(interface_snapshot& snapshot, const address& reference) const;

 private:
  int32_t position_of(int32_t kind) const noexcept;
};

class interface_detector_base {
 public:
  virtual ~interface_detector_base();
  virtual interface_snapshot do_get_all_interfaces() = 0;
  // The entries that are up.
  virtual interface_snapshot do_get_up_interfaces();
  // The local address the system would use toward the remote address.
  virtual address do_get_local_address(const address& remote) = 0;
  // The up entry that carries that local address.
  virtual optional<interface_description> do_get_interface_for(const address& remote);
  virtual bool do_is_notify_network_parameters_changed_enabled() = 0;
  virtual void do_enable_notify_network_parameters_changed(bool enable) = 0;
  // The message posted on the owner's thread after changes.
  virtual void do_set_network_parameters_changed_message(auto_ptr<message> m) = 0;
  virtual void do_clear_network_parameters_changed_message() = 0;

  optional<int32_t> get_effective_kind_for(const address& remote);
};

// The detector over the system's interface list and change notifications.
// Made on the owner's thread, whose message loop receives the message.
class interface_detector : public interface_detector_base {
 public:
  // Quiet time after the last change before the owner is told.
  static constexpr uint32_t settle_ms = 250;

  interface_detector();
  ~interface_detector() override;
  interface_detector(const interface_detector&) = delete;
  interface_detector& operator=(const interface_detector&) = delete;

  interface_snapshot do_get_all_interfaces() override;
  address do_get_local_address(const address& remote) override;
  bool do_is_notify_network_parameters_changed_enabled() override;
  void do_enable_notify_network_parameters_changed(bool enable) override;
  void do_set_network_parameters_changed_message(auto_ptr<message> m) override;
  void do_clear_network_parameters_changed_message() override;

  // Connects a UDP socket toward the peer (port 0 becomes 5060; a peer
  // without an address becomes the probe address) and reads its local
  // name; the unspecified address on failure.
  address get_local_address_from_socket(const address& remote);

  // The public addresses probed when the peer has none (a setting).
  void set_probe_addresses(const address& ipv4, const address& ipv6);

  // Classification of one adapter row, exposed for tests.
  static int32_t classify(bool row_read, uint32_t if_type, uint32_t physical_medium, uint32_t access_type) noexcept;

 protected:
  // The local end point of the tunnel whose connection has this network
  // identifier; false when there is none. No dial-up connection manager
  // exists here, so the default finds none.
  virtual bool find_tunnel_local_end_point(const std::string& network_guid, address& end_point);

 private:
  struct state;
  void changed_on_owner_thread();

  message::holder owner_message_;
  message::source delayed_;
  shared_ptr<state> self_;
  platform::ip_helper::notification* registrations_[3] = {};
  address probe_ipv4_;
  address probe_ipv6_;
};

}  // namespace kivo::network
