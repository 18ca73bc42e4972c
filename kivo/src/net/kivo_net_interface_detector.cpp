#include "kivo_net_interface_detector.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "kivo_net_platform.h"
#include "kivo_win_platform.h"
#include "platform/ip_helper.h"
#include "platform/system_error.h"

namespace kivo::network {
namespace {

namespace ip = platform::ip_helper;

const char* const display_names[] = {"Unspecified", "Loopback", "Wi-Fi", "Access Point",
                                     "Cellular",    "Cable",    "VPN",   "Tunnel"};
const char* const config_names[] = {"unspecified", "loopback", "wifi", "ap", "cellular", "cable", "vpn", "tunnel"};

bool is_link_local(const address& a) noexcept {
  if (a.ipv4 != 0) return (a.ipv4 >> 16) == 0xA9FE;
  const uint16_t* g = a.ipv6.groups;
  return g[0] == 0xFE80 && g[1] == 0 && g[2] == 0 && g[3] == 0;
}

bool is_loopback(const address& a) noexcept {
  if (a.ipv4 != 0) return (a.ipv4 >> 24) == 127;
  const uint16_t* g = a.ipv6.groups;
  for (int i = 0; i < 7; ++i)
    if (g[i] != 0) return false;
  return g[7] == 1;
}

bool has_address(const address& a) noexcept { return !a.host.empty() || a.ipv4 != 0 || !a.ipv6.is_unspecified(); }

// A remote without an address fits every entry; one with IPv4 (IPv6) fits
// entries with IPv4 (IPv6).
bool family_fits(const address& entry, const address& remote) noexcept {
  if (remote.ipv4 == 0 && remote.ipv6.is_unspecified()) return true;
  return (remote.ipv4 != 0 && entry.ipv4 != 0) || (!remote.ipv6.is_unspecified() && !entry.ipv6.is_unspecified());
}

const interface_description* find_by_ip(const interface_snapshot& snapshot, const address& a) noexcept {
  for (const auto& e : snapshot) {
    if (a.ipv4 != 0 && e.address.ipv4 == a.ipv4) return &e;
    if (a.ipv4 == 0 && !a.ipv6.is_unspecified() && e.address.ipv6 == a.ipv6) return &e;
  }
  return nullptr;
}

string_ref notification_type_text(int type) noexcept {
  switch (type) {
    case 0: return "Parameter Change";
    case 1: return "Addition";
    case 2: return "Deletion";
    case 3: return "Initial Notification";
    default: return "!!!";
  }
}

string address_log_text(const sockaddr_storage& s) {
  address a;
  system::storage_to_address(s, a);
  return a.to_string();
}

// Logged on the notification thread; nothing else happens there.
void log_change(const ip::change& c) {
  static const char* const locations[] = {"kivo::network::interface_detector::ip_interface_changed",
                                          "kivo::network::interface_detector::route_changed",
                                          "kivo::network::interface_detector::unicast_ip_address_changed"};
  auto r = incident::report::debug(KIVO_HERE);
  if (!r.entry) return;
  r.append_message(locations[c.kind]);
  r.add_field("Notification Type", notification_type_text(c.type));
  string luid;
  append_formatted(luid, "0x%{016X}", c.luid);
  if (c.kind == ip::ip_interface_change) {
    r.add_field("Address Family", int32_t(c.family));
  } else if (c.kind == ip::route_change) {
    string prefix = address_log_text(c.address);
    append_formatted(prefix, "/%{}", int32_t(c.prefix_length));
    r.add_field("Destination Prefix", prefix.ref());
    r.add_field("Next Hop", address_log_text(c.next_hop).ref());
  } else {
    r.add_field("Address", address_log_text(c.address).ref());
  }
  r.add_field("Interface Index", int64_t(c.if_index));
  r.add_field("Interface Luid", luid.ref());
}

}  // namespace

string_ref interface_kind_display_name(int32_t kind) noexcept {
  return uint32_t(kind) < 8 ? string_ref(display_names[kind]) : string_ref("!!!");
}

string_ref interface_kind_name(int32_t kind) noexcept {
  return uint32_t(kind) < 8 ? string_ref(config_names[kind]) : string_ref("unspecified");
}

bool parse_interface_kind(string_ref text, int32_t& kind) noexcept {
  for (int32_t k = 0; k < 8; ++k)
    if (equals_ignore_case(text, string_ref(config_names[k]))) {
      kind = k;
      return true;
    }
  return false;
}

void append_interface_flags(string& out, uint32_t flags) {
  static const char* const names[] = {"up", "loopback", "point-to-point", "multicast"};
  bool first = true;
  for (int bit = 0; bit < 4; ++bit)
    if (flags & (1u << bit)) {
      if (!first) out.append(',');
      out.append(names[bit]);
      first = false;
    }
}

void interface_description::append_to(string& out) const {
  string flag_text;
  append_interface_flags(flag_text, flags);
  append_formatted(out, "%{} (%{}/%{d} %{} %{} %{})", name.ref(), address.ip_text().ref(), prefix_length,
                   interface_kind_display_name(kind), interface_kind_display_name(underlying_kind), flag_text.ref());
}

string interface_description::short_text() const {
  string out;
  append_formatted(out, "%{} [%{}]", name.ref(), address.ip_text().ref());
  return out;
}

void append_interface_list(string& out, const interface_snapshot& snapshot) {
  for (const auto& e : snapshot) {
    e.append_to(out);
    out.append('\n');
  }
}

// --- constraints ---------------------------------------------------------------

int32_t interface_constraints::position_of(int32_t kind) const noexcept {
  for (int32_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == kind) return i;
  return kinds.size();
}

bool interface_constraints::apply(array<address>& out, const address& local, const address& remote,
                                  interface_detector_base& detector) const {
  if (kinds.empty()) {
    out.clear();
    out.push_back(local);
    return true;
  }
  return apply(out, local, remote, detector.do_get_all_interfaces());
}

bool interface_constraints::apply(array<address>& out, const address& local, const address& remote,
                                  const interface_snapshot& snapshot) const {
  out.clear();
  if (kinds.empty()) {
    out.push_back(local);
    return true;
  }
  if (local.ipv4 != 0 || !local.ipv6.is_unspecified()) {
    // A given local address must be on an interface of an allowed kind.
    const interface_description* e = find_by_ip(snapshot, local);
    if (e == nullptr || position_of(e->kind) == kinds.size()) return false;
    out.push_back(local);
    return true;
  }
  for (int32_t allowed : kinds)
    for (const auto& e : snapshot) {
      if (!e.is_up() || e.kind != allowed || !has_address(e.address)) continue;
      if (is_link_local(e.address) || is_loopback(e.address) || !family_fits(e.address, remote)) continue;
      address& a = out.push_back(local);
      a.ipv4 = e.address.ipv4;
      a.ipv6 = e.address.ipv6;
    }
  return !out.empty();
}

void interface_constraints::filter_and_order(interface_snapshot& snapshot, const address& reference) const {
  // The one physical kind all other interfaces share (0 when they differ):
  // a VPN or tunnel is allowed only when its carrier's kind is.
  int32_t common = -1;
  for (const auto& e : snapshot) {
    if (!e.is_up() || (e.flags & interface_flag_loopback) || e.kind == interface_vpn || e.kind == interface_tunnel) continue;
    if (common == -1) common = e.kind;
    else if (common != e.kind) common = 0;
  }
  if (common == -1) common = 0;
  interface_snapshot kept;
  for (auto& e : snapshot) {
    if (position_of(e.kind) == kinds.size()) continue;
    if ((e.kind == interface_vpn || e.kind == interface_tunnel) && common != 0 && position_of(common) == kinds.size()) continue;
    if (reference.ipv4 != 0 && e.address.ipv4 == 0) continue;
    if (!reference.ipv6.is_unspecified() && e.address.ipv6.is_unspecified()) continue;
    kept.push_back(std::move(e));
  }
  sort_interfaces_by_type_preference(kept.mut(), kinds);
  snapshot.swap(kept);
}

void interface_description::swap(interface_description& other) noexcept {
  name.swap(other.name);
  std::swap(address, other.address);
  std::swap(prefix_length, other.prefix_length);
  std::swap(kind, other.kind);
  std::swap(underlying_kind, other.underlying_kind);
  std::swap(flags, other.flags);
}

namespace {

// The first position of the kind in the list; its length when absent.
int32_t preference_key(const array<int32_t>& preference, int32_t kind) noexcept {
  for (int32_t i = 0; i < preference.count(); ++i)
    if (preference[i] == kind) return i;
  return preference.count();
}

// Moves position i down the max-heap of the first `size` entries.
void sift_down(interface_description* v, int32_t i, int32_t size, const array<int32_t>& preference) noexcept {
  while (i < size / 2) {
    int32_t candidate = i;
    const int32_t first = 2 * i + 1, second = 2 * i + 2;
    if (preference_key(preference, v[first].kind) > preference_key(preference, v[candidate].kind)) candidate = first;
    if (second < size &&
        preference_key(preference, v[second].kind) > preference_key(preference, v[candidate].kind))
      candidate = second;
    if (candidate == i) return;
    v[i].swap(v[candidate]);
    i = candidate;
  }
}

}  // namespace

array_ref<interface_description> sort_interfaces_by_type_preference(array_ref<interface_description> interfaces,
                                                                    const array<int32_t>& preference) {
  const int32_t n = interfaces.count();
  if (n < 2) return interfaces;
  interface_description* v = interfaces.data();
  for (int32_t i = n / 2 - 1; i >= 0; --i) sift_down(v, i, n, preference);
  for (int32_t h = n - 1; h >= 1; --h) {
    v[0].swap(v[h]);
    sift_down(v, 0, h, preference);
  }
  return interfaces;
}

// --- the base ------------------------------------------------------------------

interface_detector_base::~interface_detector_base() = default;

interface_snapshot interface_detector_base::do_get_up_interfaces() {
  interface_snapshot all = do_get_all_interfaces();
  interface_snapshot up;
  for (auto& e : all)
    if (e.is_up()) up.push_back(std::move(e));
  return up;
}

optional<interface_description> interface_detector_base::do_get_interface_for(const address& remote) {
  const interface_snapshot up = do_get_up_interfaces();
  if (up.empty()) return optional<interface_description>();
  const address local = do_get_local_address(remote);
  for (const auto& e : up)
    if ((local.ipv4 != 0 && e.address.ipv4 == local.ipv4) ||
        (!local.ipv6.is_unspecified() && e.address.ipv6 == local.ipv6))
      return optional<interface_description>(e);
  return optional<interface_description>();
}

optional<int32_t> interface_detector_base::get_effective_kind_for(const address& remote) {
  const optional<interface_description> e = do_get_interface_for(remote);
  if (!e.has_value()) return optional<int32_t>();
  return optional<int32_t>(e.value().effective_kind());
}

// --- the system's detector -----------------------------------------------------

// What background notifications reach: the detector while it lives (and
// has not disabled the notifications since) and its thread's loop.
struct interface_detector::state {
  interface_detector* owner;
  shared_ptr<message::dispatcher::multi_thread_context> context;
};

interface_detector::interface_detector()
    : self_(make_shared<state>(state{this, message_loop::get_multi_thread_context()})),
      probe_ipv4_(address::from_string("9.9.9.9", 5060)),
      probe_ipv6_(address::from_string("2620:fe::fe", 5060)) {}

interface_detector::~interface_detector() {
  for (int i = 2; i >= 0; --i)
    if (registrations_[i] != nullptr) ip::cancel_change_notify(registrations_[i]);
  self_.reset();
  delayed_.cancel_all();
  owner_message_.reset();
}

int32_t interface_detector::classify(bool row_read, uint32_t if_type, uint32_t medium, uint32_t access_type) noexcept {
  if (!row_read) return interface_unspecified;
  if (access_type == 1 || if_type == 24) return interface_loopback;
  switch (medium) {
    case 1:
    case 9:
      return interface_wifi;
    case 8:
      return interface_cellular;
    case 2: case 3: case 4: case 5: case 6: case 7: case 11: case 14: case 15: case 17: case 18:
      return interface_cable;
    default:
      break;
  }
  if (access_type == 3 || if_type == 23) return interface_vpn;
  if (if_type == 131) return interface_tunnel;
  return interface_unspecified;
}

bool interface_detector::find_tunnel_local_end_point(const std::string&, address&) { return false; }

interface_snapshot interface_detector::do_get_all_interfaces() {
  interface_snapshot out;
  std::vector<ip::adapter> adapters;
  if (ip::get_adapters_addresses(AF_UNSPEC, ip::skip_anycast | ip::skip_multicast | ip::skip_dns_server, adapters) != 0)
    return out;
  struct tunnel {
    int32_t entry;
    std::string guid;
  };
  std::vector<tunnel> tunnels;
  for (const auto& a : adapters) {
    ip::interface_row row;
    const bool row_read = ip::get_interface_row(a.name, row);
    const int32_t kind = classify(row_read, row.if_type, row.physical_medium, row.access_type);
    uint32_t flags = 0;
    if (a.oper_status == ip::oper_status_up) flags |= interface_flag_up;
    if (kind == interface_vpn) flags |= interface_flag_point_to_point;
    if (!a.no_multicast) flags |= interface_flag_multicast;
    for (size_t i = 0; i < a.unicast.size(); ++i) {
      interface_description& e = out.emplace_back();
      e.name = string(string_ref(a.name.data(), int32_t(a.name.size())));
      system::storage_to_address(a.unicast[i], e.address);
      e.address.port = 0;
      e.prefix_length = i < a.prefix_lengths.size() ? a.prefix_lengths[i] : 0;
      e.kind = kind;
      e.flags = flags & ~uint32_t(interface_flag_loopback);
      if (kind == interface_loopback || is_loopback(e.address)) e.flags |= interface_flag_loopback;
      if (kind == interface_vpn || kind == interface_tunnel) tunnels.push_back(tunnel{out.size() - 1, a.network_guid});
    }
  }
  for (const tunnel& t : tunnels) {
    address end_point;
    if (!find_tunnel_local_end_point(t.guid, end_point)) continue;
    const interface_description* carrier = find_by_ip(out, end_point);
    if (carrier != nullptr && carrier != &out[t.entry]) out[t.entry].underlying_kind = carrier->kind;
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::interface_detector::do_get_all_interfaces");
    string list;
    append_interface_list(list, out);
    r.add_field("Discovered Interfaces", list.ref());
  }
  return out;
}

void interface_detector::set_probe_addresses(const address& ipv4, const address& ipv6) {
  probe_ipv4_ = ipv4;
  probe_ipv6_ = ipv6;
}

address interface_detector::get_local_address_from_socket(const address& remote) {
  address result;
  const char* failure = nullptr;
  int err = 0;
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    failure = "\nFailed to create UDP socket.";
    err = errno;
  } else {
    const int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    address peer = remote;
    if (peer.port == 0) peer.port = 5060;
    const bool probing = peer.ipv4 == 0 && peer.ipv6.is_unspecified();
    if (probing) {
      peer.ipv4 = probe_ipv4_.ipv4;
      peer.ipv6 = probe_ipv4_.ipv6;
    }
    sockaddr_storage to = system::address_to_ipv6_storage(peer);
    bool connected = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in6)) == 0;
    if (!connected && probing) {
      peer.ipv4 = probe_ipv6_.ipv4;
      peer.ipv6 = probe_ipv6_.ipv6;
      to = system::address_to_ipv6_storage(peer);
      connected = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in6)) == 0;
    }
    if (!connected) {
      failure = "\nFailed to connect UDP socket.";
      err = errno;
    } else {
      sockaddr_storage local{};
      socklen_t length = sizeof local;
      if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        failure = "\nFailed to obtain UDP socket local address.";
        err = errno;
      } else {
        system::storage_to_address(local, result);
      }
    }
    close(s);
  }
  if (failure != nullptr) {
    result.reset();
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::interface_detector::get_local_address_from_socket");
      r.append_message(failure);
      r.add_field("Remote Address", remote.to_string().ref());
      const int32_t code = int32_t(platform::winsock_error_from_errno(err));
      string error;
      append_formatted(error, "%{} ", code);
      win::network::winsock_error::domain().describe(code, error);
      r.add_field("Error", error.ref());
    }
  }
  return result;
}

address interface_detector::do_get_local_address(const address& remote) { return get_local_address_from_socket(remote); }

bool interface_detector::do_is_notify_network_parameters_changed_enabled() {
  return registrations_[0] != nullptr || registrations_[1] != nullptr || registrations_[2] != nullptr;
}

void interface_detector::do_enable_notify_network_parameters_changed(bool enable) {
  static const char* const failures[] = {"\nNotifyIpInterfaceChange() failed.", "\nNotifyRouteChange2() failed.",
                                         "\nNotifyUnicastIpAddressChange() failed."};
  if (!enable && do_is_notify_network_parameters_changed_enabled()) {
    // Notifications already on their way find a new self and do nothing.
    self_ = make_shared<state>(state{this, self_->context});
  }
  for (int i = 0; i < 3; ++i) {
    if ((registrations_[i] != nullptr) == enable) continue;
    if (!enable) {
      ip::notification* handle = registrations_[i];
      registrations_[i] = nullptr;
      ip::cancel_change_notify(handle);
      continue;
    }
    weak_ptr<state> weak(self_);
    const uint32_t code = ip::notify_change(
        ip::change_kind(i),
        [weak](const ip::change& c) {
          log_change(c);
          const shared_ptr<state> s = weak.lock();
          if (!s || !s->context) return;
          s->context->post(make_fun_message(KIVO_HERE, [weak] {
            if (const shared_ptr<state> live = weak.lock()) live->owner->changed_on_owner_thread();
          }));
        },
        registrations_[i]);
    if (code != 0) {
      registrations_[i] = nullptr;
      if (auto r = incident::report::error(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::interface_detector::do_enable_notify_network_parameters_changed");
        r.append_message(failures[i]);
        string error;
        append_formatted(error, "%{} ", int64_t(code));
        win::error::domain().describe(int32_t(code), error);
        r.add_field("Error Code", error.ref());
      }
    }
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::interface_detector::do_enable_notify_network_parameters_changed");
    r.add_field("Enable", enable ? "Yes" : "No");
    r.add_field("Monitoring Ip Interface Changes", registrations_[0] ? "Yes" : "No");
    r.add_field("Monitoring Route Changes", registrations_[1] ? "Yes" : "No");
    r.add_field("Monitoring Unicast Ip Address Changes", registrations_[2] ? "Yes" : "No");
  }
}

void interface_detector::changed_on_owner_thread() {
  // Every change restarts the quiet time; the owner hears once at its end.
  delayed_.cancel_all();
  delayed_.post_delayed(make_fun_message(KIVO_HERE, [this] { owner_message_.post(); }), settle_ms);
}

void interface_detector::do_set_network_parameters_changed_message(auto_ptr<message> m) { owner_message_.set(std::move(m)); }

void interface_detector::do_clear_network_parameters_changed_message() { owner_message_.reset(); }

}  // namespace kivo::network
