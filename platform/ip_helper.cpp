#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/system_error.h"

namespace platform::ip_helper {
namespace {

std::mutex g_mutex;
std::string g_resolv_conf = "/etc/resolv.conf";
std::string g_sysfs_root = "/sys/class/net";
adapter_source g_adapter_source;

uint8_t prefix_of(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes;
  int n;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  uint8_t bits = 0;
  for (int i = 0; i < n; ++i) bits = uint8_t(bits + __builtin_popcount(bytes[i]));
  return bits;
}

bool parse_address(const std::string& text, int family, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  std::string host = text.substr(0, text.find('%'));  // scope ids are not kept
  if (family != AF_INET6) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) {
      sin->sin_family = AF_INET;
      return true;
    }
  }
  if (family != AF_INET) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      return true;
    }
  }
  return false;
}

uint32_t system_adapters(int family, uint32_t flags, std::vector<adapter>& out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      adapter* a = nullptr;
      for (auto& existing : out)
        if (existing.name == i->ifa_name) a = &existing;
      if (a == nullptr) {
        out.push_back(adapter{});
        a = &out.back();
        a->name = i->ifa_name;
        a->if_index = if_nametoindex(i->ifa_name);
      }
      if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) a->oper_status = oper_status_up;
      a->no_multicast = !(i->ifa_flags & IFF_MULTICAST);
      if ((flags & skip_unicast) || i->ifa_addr == nullptr) continue;
      int f = i->ifa_addr->sa_family;
      if ((f != AF_INET && f != AF_INET6) || (family != AF_UNSPEC && family != f)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, i->ifa_addr, f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      a->unicast.push_back(s);
      a->prefix_lengths.push_back(prefix_of(i->ifa_netmask));
    }
    freeifaddrs(list);
  }
  if (!(flags & skip_dns_server)) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      path = g_resolv_conf;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    adapter dns;
    dns.name = "resolv.conf";
    dns.oper_status = oper_status_up;
    dns.dns_servers = parse_resolv_conf(text.str(), family);
    out.push_back(std::move(dns));
  }
  return 0;
}

}  // namespace

std::vector<sockaddr_storage> parse_resolv_conf(const std::string& text, int family) {
  std::vector<sockaddr_storage> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    sockaddr_storage s;
    if (parse_address(value, family, s)) out.push_back(s);
  }
  return out;
}

uint32_t get_adapters_addresses(int family, uint32_t flags, std::vector<adapter>& out) {
  adapter_source source;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    source = g_adapter_source;
  }
  out.clear();
  return source ? source(family, flags, out) : system_adapters(family, flags, out);
}

void set_resolv_conf_path(std::string path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_resolv_conf = path.empty() ? std::string("/etc/resolv.conf") : std::move(path);
}

void install_adapter_source(adapter_source source) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_adapter_source = std::move(source);
}

}  // namespace platform::ip_helper

// --- interface rows ----------------------------------------------------------

namespace platform::ip_helper {
namespace {

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

bool get_interface_row(const std::string& name, interface_row& out) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return false;
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    root = g_sysfs_root;
  }
  const std::string dir = root + "/" + name;
  std::string type_text;
  if (!read_text(dir + "/type", type_text)) return false;
  char* end = nullptr;
  const long type = std::strtol(type_text.c_str(), &end, 10);
  if (end == type_text.c_str()) return false;
  interface_row row;
  switch (type) {
    case ARPHRD_ETHER: {
      row.if_type = if_type_ethernet;
      std::string uevent;
      read_text(dir + "/uevent", uevent);
      if (exists(dir + "/wireless") || exists(dir + "/phy80211"))
        row.physical_medium = medium_native_802_11;
      else if (("\n" + uevent).find("\nDEVTYPE=wwan") != std::string::npos)
        row.physical_medium = medium_wireless_wan;
      else
        row.physical_medium = medium_802_3;
      break;
    }
    case ARPHRD_LOOPBACK:
      row.if_type = if_type_software_loopback;
      row.access_type = access_loopback;
      break;
    case ARPHRD_PPP:
      row.if_type = if_type_ppp;
      row.access_type = access_point_to_point;
      break;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      row.if_type = if_type_tunnel;
      row.access_type = access_nbma;
      break;
    default:
      break;
  }
  out = row;
  return true;
}

void set_sysfs_net_root(std::string path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sysfs_root = path.empty() ? std::string("/sys/class/net") : std::move(path);
}

// --- change notifications ----------------------------------------------------

struct notification {
  change_kind kind;
  change_callback callback;
};

namespace {

// Registrations and starting and stopping the thread are serialised by
// `control`; the thread delivers under `dispatch`, which a cancel takes too,
// so no callback of a cancelled registration runs after the cancel.
struct monitor {
  std::mutex control;
  std::mutex dispatch;
  std::vector<notification*> registrations;
  int socket = -1;
  int wake = -1;
  std::thread thread;
  uint32_t failures[3] = {};
};

monitor& the_monitor() {
  static monitor* m = new monitor();  // never destroyed: threads may outlive static destruction order
  return *m;
}

void copy_address(int family, const void* data, size_t length, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET && length >= 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, data, 4);
  } else if (family == AF_INET6 && length >= 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, data, 16);
  }
}

// One netlink message as a change; false for messages of no interest.
bool decode(const nlmsghdr* h, change& c) {
  c = change();
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
      const auto* m = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      c.kind = ip_interface_change;
      c.type = h->nlmsg_type == RTM_NEWLINK ? notification_addition : notification_deletion;
      c.family = m->ifi_family;
      c.if_index = uint32_t(m->ifi_index);
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
      const auto* m = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      c.kind = unicast_address_change;
      c.type = h->nlmsg_type == RTM_NEWADDR ? notification_addition : notification_deletion;
      c.family = m->ifa_family;
      c.if_index = m->ifa_index;
      c.prefix_length = m->ifa_prefixlen;
      int length = int(IFA_PAYLOAD(h));
      for (const rtattr* a = IFA_RTA(m); RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && c.address.ss_family == 0))
          copy_address(m->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a), c.address);
      break;
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
      const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
      c.kind = route_change;
      c.type = h->nlmsg_type == RTM_NEWROUTE ? notification_addition : notification_deletion;
      c.family = m->rtm_family;
      c.prefix_length = m->rtm_dst_len;
      copy_address(m->rtm_family, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16, c.address);
      int length = int(RTM_PAYLOAD(h));
      for (const rtattr* a = RTM_RTA(m); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_DST) copy_address(m->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a), c.address);
        else if (a->rta_type == RTA_GATEWAY) copy_address(m->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a), c.next_hop);
        else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) c.if_index = *static_cast<const uint32_t*>(RTA_DATA(a));
      }
      break;
    }
    default:
      return false;
  }
  c.luid = c.if_index;
  return true;
}

void deliver(monitor& m, const change& c) {
  std::lock_guard<std::mutex> lock(m.dispatch);
  for (notification* r : m.registrations)
    if (r->kind == c.kind && r->callback) r->callback(c);
}

void run(monitor* m, int socket, int wake) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) continue;  // ENOBUFS (events were lost) or nothing: wait for more
    int length = int(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      change c;
      if (decode(h, c)) deliver(*m, c);
    }
  }
}

}  // namespace

uint32_t notify_change(change_kind kind, change_callback callback, notification*& handle) {
  handle = nullptr;
  monitor& m = the_monitor();
  std::lock_guard<std::mutex> control(m.control);
  if (uint32_t(kind) > 2) return 87;  // ERROR_INVALID_PARAMETER
  if (m.failures[kind] != 0) return m.failures[kind];
  if (!m.thread.joinable()) {
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return set_last_error_from_errno();
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      const uint32_t e = set_last_error_from_errno();
      close(s);
      return e;
    }
    const int w = eventfd(0, EFD_CLOEXEC);
    if (w < 0) {
      const uint32_t e = set_last_error_from_errno();
      close(s);
      return e;
    }
    m.socket = s;
    m.wake = w;
    m.thread = std::thread(run, &m, s, w);
  }
  auto* n = new notification{kind, std::move(callback)};
  {
    std::lock_guard<std::mutex> lock(m.dispatch);
    m.registrations.push_back(n);
  }
  handle = n;
  return 0;
}

uint32_t cancel_change_notify(notification* handle) {
  if (handle == nullptr) return 87;
  monitor& m = the_monitor();
  std::lock_guard<std::mutex> control(m.control);
  bool last;
  {
    std::lock_guard<std::mutex> lock(m.dispatch);
    auto it = std::find(m.registrations.begin(), m.registrations.end(), handle);
    if (it == m.registrations.end()) return 87;
    m.registrations.erase(it);
    last = m.registrations.empty();
  }
  delete handle;
  if (last && m.thread.joinable()) {
    const uint64_t one = 1;
    (void)!write(m.wake, &one, sizeof one);
    m.thread.join();
    close(m.socket);
    close(m.wake);
    m.socket = m.wake = -1;
  }
  return 0;
}

void deliver_change_for_tests(const change& c) { deliver(the_monitor(), c); }

void fail_notify_change_for_tests(change_kind kind, uint32_t code) {
  monitor& m = the_monitor();
  std::lock_guard<std::mutex> control(m.control);
  if (uint32_t(kind) <= 2) m.failures[kind] = code;
}

}  // namespace platform::ip_helper
