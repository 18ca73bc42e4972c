#pragma once
// Stand-in for the IP helper: the adapter enumeration (GetAdaptersAddresses),
// interface rows (GetIfEntry2) and change notifications
// (NotifyIpInterfaceChange, NotifyRouteChange2, NotifyUnicastIpAddressChange
// and CancelMibChangeNotify2).
//
// Interfaces come from getifaddrs. Linux keeps the DNS servers per system,
// not per interface: they are read from resolv.conf's "nameserver" lines and
// reported on one extra adapter named "resolv.conf" that is up. Tests may
// point the reader at another file or install their own adapter list.
//
// Interface rows are read from sysfs (/sys/class/net/<name>: "type",
// "wireless" or "phy80211", "uevent"); tests may name another root.
// Change notifications come from one NETLINK_ROUTE socket read by one
// thread, shared by all registrations.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::ip_helper {

// Flags of the enumeration.
constexpr uint32_t skip_unicast = 0x1;
constexpr uint32_t skip_anycast = 0x2;
constexpr uint32_t skip_multicast = 0x4;
constexpr uint32_t skip_dns_server = 0x8;
constexpr uint32_t skip_friendly_name = 0x20;

constexpr int oper_status_up = 1;
constexpr int oper_status_down = 2;

struct adapter {
  std::string name;
  int oper_status = oper_status_down;         // up: IFF_UP and IFF_RUNNING
  std::vector<sockaddr_storage> unicast;      // family AF_INET or AF_INET6
  std::vector<sockaddr_storage> dns_servers;  // in the configured order
  uint32_t if_index = 0;
  bool no_multicast = false;                  // the adapter cannot multicast
  std::vector<uint8_t> prefix_lengths;        // on-link prefix of each unicast address
  std::string network_guid;                   // empty on Linux
};

// --- interface rows ----------------------------------------------------------

// Interface types, physical media and access types of a row.
constexpr uint32_t if_type_other = 1;
constexpr uint32_t if_type_ethernet = 6;
constexpr uint32_t if_type_ppp = 23;
constexpr uint32_t if_type_software_loopback = 24;
constexpr uint32_t if_type_tunnel = 131;
constexpr uint32_t medium_unspecified = 0;
constexpr uint32_t medium_wireless_wan = 8;
constexpr uint32_t medium_native_802_11 = 9;
constexpr uint32_t medium_802_3 = 14;
constexpr uint32_t access_loopback = 1;
constexpr uint32_t access_broadcast = 2;
constexpr uint32_t access_point_to_point = 3;
constexpr uint32_t access_nbma = 5;

struct interface_row {
  uint32_t if_type = if_type_other;
  uint32_t physical_medium = medium_unspecified;
  uint32_t access_type = access_broadcast;
};

// The row of an interface by its adapter name: from the link type, a
// wireless or phy80211 entry (native 802.11), DEVTYPE=wwan (wireless WAN);
// other Ethernet links are 802.3; loopback, PPP and tunnel links (none,
// IPIP, IP6IP6, SIT, GRE) get their interface types. False when the
// interface has no readable entry.
bool get_interface_row(const std::string& name, interface_row& out);
// Tests: another sysfs class folder (empty: /sys/class/net).
void set_sysfs_net_root(std::string path);

// --- change notifications ----------------------------------------------------

enum change_kind : int { ip_interface_change = 0, route_change = 1, unicast_address_change = 2 };
// Notification types.
constexpr int notification_parameter_change = 0;
constexpr int notification_addition = 1;
constexpr int notification_deletion = 2;

struct change {
  int kind = ip_interface_change;
  int type = notification_parameter_change;  // RTM_NEW*: addition, RTM_DEL*: deletion
  int family = AF_UNSPEC;
  uint32_t if_index = 0;
  uint64_t luid = 0;             // the interface index on Linux
  sockaddr_storage address{};    // unicast address; route destination
  uint8_t prefix_length = 0;     // route destination prefix
  sockaddr_storage next_hop{};   // route gateway (zero when none)
};
// Called on the notification thread; must not cancel registrations.
using change_callback = std::function<void(const change&)>;

struct notification;  // a registration
// Registers for changes of one kind (both families). Returns 0 or a Windows
// error number (the socket or thread could not be made).
uint32_t notify_change(change_kind kind, change_callback callback, notification*& handle);
// Ends a registration; once it returns the callback is not running and
// will not run again. The last registration stops the thread.
uint32_t cancel_change_notify(notification* handle);
// Tests: make the next registrations of a kind fail with the code (0: no
// failure).
void fail_notify_change_for_tests(change_kind kind, uint32_t code);
// Tests: delivers a change to the registrations of its kind on the calling
// thread, as the notification thread would.
void deliver_change_for_tests(const change& c);

// family: AF_UNSPEC, AF_INET or AF_INET6. Returns 0 or a Windows error number.
uint32_t get_adapters_addresses(int family, uint32_t flags, std::vector<adapter>& out);

// Tests: another resolv.conf (empty: /etc/resolv.conf).
void set_resolv_conf_path(std::string path);
// Tests: a source that replaces the whole enumeration (empty: the system's).
using adapter_source = std::function<uint32_t(int family, uint32_t flags, std::vector<adapter>& out)>;
void install_adapter_source(adapter_source source);

// Parses resolv.conf text; nameservers of the given family (AF_UNSPEC: all).
std::vector<sockaddr_storage> parse_resolv_conf(const std::string& text, int family);

}  // namespace platform::ip_helper
