#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "net_ll_support.h"
#include "kivo_net_interface_detector.h"
#include "kivo_net_platform.h"
#include "net_namespace_support.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/message_window.h"

namespace net = kivo::network;
namespace ip = platform::ip_helper;

namespace {

std::string detector_str(const kivo::string& s) { return std::string(s.view()); }

sockaddr_storage storage(const char* text) {
  const net::address a = net::address::from_string(kivo::string_ref(text), 0);
  return a.ipv4 != 0 ? net::system::address_to_ipv4_storage(a) : net::system::address_to_ipv6_storage(a);
}

ip::adapter make_adapter(const char* name, bool up, std::vector<std::pair<const char*, uint8_t>> addresses,
                         const char* guid = "", bool multicast = true) {
  ip::adapter a;
  a.name = name;
  a.oper_status = up ? ip::oper_status_up : ip::oper_status_down;
  for (const auto& [text, prefix] : addresses) {
    a.unicast.push_back(storage(text));
    a.prefix_lengths.push_back(prefix);
  }
  a.network_guid = guid;
  a.no_multicast = !multicast;
  return a;
}

// The kernel marks a link operationally up a moment after `ip link set up`
// (later on a busy machine); the detector takes only links that are up.
bool links_up(std::initializer_list<const char*> names, int limit_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    bool all = true;
    for (const char* n : names) {
      std::ifstream f(std::string("/sys/class/net/") + n + "/operstate");
      std::string state;
      f >> state;
      all = all && state == "up";
    }
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A sysfs class folder with the links the tests name.
struct fake_sysfs {
  net_namespace::temp_folder dir;
  explicit fake_sysfs(const std::map<std::string, std::string>& types) {
    for (const auto& [name, type] : types) {
      std::filesystem::create_directories(dir.path + "/" + name);
      std::ofstream(dir.path + "/" + name + "/type") << type << "\n";
    }
    ip::set_sysfs_net_root(dir.path);
  }
  ~fake_sysfs() { ip::set_sysfs_net_root(""); }
  void add_folder(const std::string& relative) { std::filesystem::create_directories(dir.path + "/" + relative); }
  void write(const std::string& relative, const std::string& text) { std::ofstream(dir.path + "/" + relative) << text; }
};

struct adapters_installed {
  explicit adapters_installed(std::vector<ip::adapter> list) {
    ip::install_adapter_source([list](int, uint32_t, std::vector<ip::adapter>& out) {
      out = list;
      return 0u;
    });
  }
  ~adapters_installed() { ip::install_adapter_source(nullptr); }
};

// A detector whose dial-up connections the test names.
class detector_with_tunnels : public net::interface_detector {
 public:
  std::map<std::string, std::string> end_points;  // network id -> local end point

 protected:
  bool find_tunnel_local_end_point(const std::string& guid, net::address& end_point) override {
    auto it = end_points.find(guid);
    if (it == end_points.end()) return false;
    end_point = net::address::from_string(kivo::string_ref(it->second.c_str()), 0);
    return true;
  }
};

std::string describe(const net::interface_snapshot& s) {
  kivo::string out;
  net::append_interface_list(out, s);
  return detector_str(out);
}

net::interface_description entry(const char* name, const char* ip, int32_t kind, uint32_t flags = 1) {
  net::interface_description e;
  e.name = name;
  e.address = net::address::from_string(kivo::string_ref(ip), 0);
  e.kind = kind;
  e.flags = flags;
  return e;
}

std::string addresses(const kivo::array<net::address>& list) {
  std::string out;
  for (const auto& a : list) out += detector_str(a.to_string()) + " ";
  return out;
}

}  // namespace

TEST(NetInterfaceTexts, KindsFlagsAndDescriptions) {
  const char* display[] = {"Unspecified", "Loopback", "Wi-Fi", "Access Point", "Cellular", "Cable", "VPN", "Tunnel", "!!!"};
  const char* config[] = {"unspecified", "loopback", "wifi", "ap", "cellular", "cable", "vpn", "tunnel", "unspecified"};
  for (int32_t k = 0; k <= 8; ++k) {
    EXPECT_EQ(std::string(net::interface_kind_display_name(k).view()), display[k]);
    EXPECT_EQ(std::string(net::interface_kind_name(k).view()), config[k]);
  }
  EXPECT_EQ(std::string(net::interface_kind_display_name(-1).view()), "!!!");
  struct {
    const char* text;
    bool ok;
    int32_t kind;
  } parses[] = {{"AP", true, 3}, {"WIFI", true, 2}, {"wi-fi", false, 0}, {"Tunnel", true, 7}, {"", false, 0}, {"vpn ", false, 0}};
  for (const auto& p : parses) {
    int32_t kind = -5;
    EXPECT_EQ(net::parse_interface_kind(kivo::string_ref(p.text), kind), p.ok) << p.text;
    EXPECT_EQ(kind, p.ok ? p.kind : -5) << p.text;
  }
  kivo::string flags;
  net::append_interface_flags(flags, 0xFF);
  EXPECT_EQ(detector_str(flags), "up,loopback,point-to-point,multicast");

  net::interface_description e = entry("Ethernet", "192.168.1.20", net::interface_cable, 9);
  e.prefix_length = 24;
  kivo::string text;
  e.append_to(text);
  EXPECT_EQ(detector_str(text), "Ethernet (192.168.1.20/24 Cable Unspecified up,multicast)");
  EXPECT_EQ(detector_str(e.short_text()), "Ethernet [192.168.1.20]");
  e.underlying_kind = net::interface_wifi;
  EXPECT_EQ(e.effective_kind(), net::interface_wifi);
}

TEST(NetInterfaceDetector, ClassifiesRows) {
  struct {
    bool read;
    uint32_t type, medium, access;
    int32_t kind;
  } rows[] = {
      {false, 71, 9, 2, 0},   {true, 24, 0, 2, 1},  {true, 6, 14, 1, 1},  {true, 71, 9, 2, 2},   {true, 71, 1, 2, 2},
      {true, 243, 8, 2, 4},   {true, 6, 14, 2, 5},  {true, 6, 2, 2, 5},   {true, 6, 18, 2, 5},   {true, 6, 16, 3, 6},
      {true, 23, 0, 2, 6},    {true, 131, 0, 5, 7}, {true, 131, 0, 3, 6}, {true, 1, 0, 2, 0},    {true, 6, 19, 2, 0},
      {true, 6, 10, 2, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(net::interface_detector::classify(r.read, r.type, r.medium, r.access), r.kind)
        << r.type << "/" << r.medium << "/" << r.access;
}

// Snapshots from an adapter list and sysfs rows, as the system gives them.
TEST(NetInterfaceDetector, SnapshotFromAdaptersAndRows) {
  fake_sysfs sysfs({{"eth0", "1"}, {"wlan0", "1"}, {"wwan0", "1"}, {"lo", "772"}, {"ppp0", "512"}, {"tun0", "65534"},
                    {"can0", "280"}, {"phy", "1"}});
  sysfs.add_folder("wlan0/wireless");
  sysfs.add_folder("phy/phy80211");
  sysfs.write("wwan0/uevent", "INTERFACE=wwan0\nDEVTYPE=wwan\n");
  kivo::message_loop loop;
  adapters_installed installed({
      make_adapter("eth0", true, {{"192.168.1.20", 24}, {"2001:db8::20", 64}, {"fe80::1", 64}}),
      make_adapter("wlan0", true, {{"10.0.0.5", 8}}),
      make_adapter("wwan0", false, {{"100.64.0.9", 10}}),
      make_adapter("lo", true, {{"127.0.0.1", 8}, {"::1", 128}}),
      make_adapter("ppp0", true, {{"172.16.0.2", 32}}, "{VPN}", false),
      make_adapter("tun0", true, {{"198.18.0.1", 15}}, "{TUN}"),
      make_adapter("can0", true, {{"127.1.2.3", 8}}),
      make_adapter("nosys", true, {{"192.0.2.77", 24}}),
      make_adapter("phy", true, {}),
  });
  detector_with_tunnels d;
  d.end_points["{VPN}"] = "10.0.0.5";       // over the Wi-Fi
  d.end_points["{TUN}"] = "198.18.0.1";     // its own address: no carrier
  const net::interface_snapshot s = d.do_get_all_interfaces();
  EXPECT_EQ(describe(s),
            "eth0 (192.168.1.20/24 Cable Unspecified up,multicast)\n"
            "eth0 (2001:DB8:0:0:0:0:0:20/64 Cable Unspecified up,multicast)\n"
            "eth0 (FE80:0:0:0:0:0:0:1/64 Cable Unspecified up,multicast)\n"
            "wlan0 (10.0.0.5/8 Wi-Fi Unspecified up,multicast)\n"
            "wwan0 (100.64.0.9/10 Cellular Unspecified multicast)\n"
            "lo (127.0.0.1/8 Loopback Unspecified up,loopback,multicast)\n"
            "lo (0:0:0:0:0:0:0:1/128 Loopback Unspecified up,loopback,multicast)\n"
            "ppp0 (172.16.0.2/32 VPN Wi-Fi up,point-to-point)\n"
            "tun0 (198.18.0.1/15 Tunnel Unspecified up,multicast)\n"
            "can0 (127.1.2.3/8 Unspecified Unspecified up,loopback,multicast)\n"
            "nosys (192.0.2.77/24 Unspecified Unspecified up,multicast)\n");
  EXPECT_EQ(s[7].effective_kind(), net::interface_wifi);
  EXPECT_EQ(d.do_get_up_interfaces().size(), s.size() - 1);

  // A failing enumeration is an empty snapshot.
  ip::install_adapter_source([](int, uint32_t, std::vector<ip::adapter>&) { return 111u; });
  EXPECT_TRUE(d.do_get_all_interfaces().empty());
}

TEST(NetInterfaceConstraints, SelectionOfLocalAddresses) {
  net::interface_snapshot s;
  s.push_back(entry("wlan0", "10.0.0.5", net::interface_wifi));
  s.push_back(entry("wlan0", "fe80::5", net::interface_wifi));
  s.push_back(entry("wwan0", "100.64.0.9", net::interface_cellular));
  s.push_back(entry("wwan0", "2001:db8:c::9", net::interface_cellular));
  s.push_back(entry("wwan1", "100.64.0.10", net::interface_cellular, 0));  // down
  s.push_back(entry("lo", "127.0.0.1", net::interface_loopback));
  s.push_back(entry("eth0", "169.254.3.3", net::interface_cable));
  s.push_back(entry("eth0", "192.168.1.20", net::interface_cable));

  net::interface_constraints c;
  kivo::array<net::address> out;
  net::address any_local;
  any_local.port = 5060;
  any_local.server_name = "sni";
  EXPECT_TRUE(c.apply(out, any_local, net::address(), s));
  EXPECT_EQ(out.size(), 1);
  EXPECT_TRUE(out[0] == any_local);

  c.kinds.push_back(net::interface_cellular);
  c.kinds.push_back(net::interface_wifi);
  c.kinds.push_back(net::interface_loopback);
  EXPECT_TRUE(c.apply(out, any_local, net::address(), s));
  EXPECT_EQ(addresses(out), "100.64.0.9:5060 [2001:DB8:C:0:0:0:0:9]:5060 10.0.0.5:5060 ");
  EXPECT_EQ(detector_str(out[0].server_name), "sni");
  EXPECT_TRUE(c.apply(out, any_local, net::address::from_string("[2001:db8::1]", 0), s));
  EXPECT_EQ(addresses(out), "[2001:DB8:C:0:0:0:0:9]:5060 ");
  EXPECT_TRUE(c.apply(out, any_local, net::address::from_string("192.0.2.1", 0), s));
  EXPECT_EQ(addresses(out), "100.64.0.9:5060 10.0.0.5:5060 ");

  // A given local address must be on an allowed interface.
  EXPECT_TRUE(c.apply(out, net::address::from_string("10.0.0.5:7", 0), net::address(), s));
  EXPECT_EQ(addresses(out), "10.0.0.5:7 ");
  EXPECT_FALSE(c.apply(out, net::address::from_string("192.168.1.20", 0), net::address(), s));
  EXPECT_FALSE(c.apply(out, net::address::from_string("203.0.113.1", 0), net::address(), s));
  EXPECT_TRUE(out.empty());
  net::interface_constraints cable_only;
  cable_only.kinds.push_back(net::interface_cable);
  EXPECT_FALSE(cable_only.apply(out, any_local, net::address::from_string("[2001:db8::1]", 0), s));
}

TEST(NetInterfaceConstraints, FilterAndOrder) {
  struct {
    std::vector<int32_t> kinds;
    std::vector<int32_t> physical;  // kinds of the up physical entries besides the VPN
    const char* reference;
    const char* kept;
  } cases[] = {
      // Two physical kinds: no common carrier, the VPN stays whenever vpn is allowed.
      {{net::interface_vpn}, {net::interface_wifi, net::interface_cable}, "", "vpn "},
      {{net::interface_cable, net::interface_vpn}, {net::interface_wifi, net::interface_cable}, "", "p1 vpn "},
      // One common carrier that is not allowed: the VPN goes.
      {{net::interface_vpn}, {net::interface_cable, net::interface_cable}, "", ""},
      {{net::interface_vpn, net::interface_cable}, {net::interface_cable}, "", "vpn p0 "},
      // The family of the reference.
      {{net::interface_wifi, net::interface_vpn}, {net::interface_wifi}, "[2001:db8::1]", "p0 "},
  };
  for (const auto& c : cases) {
    net::interface_snapshot s;
    for (size_t i = 0; i < c.physical.size(); ++i) {
      std::string name = "p" + std::to_string(i);
      s.push_back(entry(name.c_str(), i == 0 ? "2001:db8::7" : "192.0.2.7", c.physical[i]));
    }
    s.push_back(entry("vpn", "172.16.0.2", net::interface_vpn));
    s.push_back(entry("lo", "127.0.0.1", net::interface_loopback, 3));
    net::interface_constraints constraints;
    for (int32_t k : c.kinds) constraints.kinds.push_back(k);
    constraints.filter_and_order(s, net::address::from_string(kivo::string_ref(c.reference), 0));
    std::string kept;
    for (const auto& e : s) kept += detector_str(e.name) + " ";
    EXPECT_EQ(kept, c.kept) << c.kinds.size() << " kinds, reference " << c.reference;
  }
}

// Ordering by a preference list of kinds: a heap sort, so entries of equal
// rank do not keep their order.
TEST(NetInterfaceConstraints, SortByTypePreference) {
  const int32_t wifi = net::interface_wifi, cable = net::interface_cable, cell = net::interface_cellular,
                vpn = net::interface_vpn;
  struct {
    std::vector<int32_t> preference;
    std::vector<std::pair<const char*, int32_t>> interfaces;
    const char* order;
  } cases[] = {
      {{wifi, cable, cell}, {}, ""},
      {{wifi, cable, cell}, {{"a", cell}}, "a "},
      {{wifi, cable, cell}, {{"c", cell}, {"w", wifi}, {"e", cable}}, "w e c "},
      // Unlisted kinds after every listed one (and with no list at all).
      {{cable}, {{"v", vpn}, {"e", cable}, {"w", wifi}}, "e w v "},
      {{}, {{"a", cable}, {"b", wifi}}, "b a "},
      // Equal ranks: two are exchanged, three (a, b, c) come out b, c, a.
      {{wifi}, {{"a", wifi}, {"b", wifi}}, "b a "},
      {{wifi}, {{"a", wifi}, {"b", wifi}, {"c", wifi}}, "b c a "},
      // A kind listed twice ranks by its first place.
      {{cable, wifi, cable}, {{"w", wifi}, {"e", cable}}, "e w "},
      {{cell, wifi, cable}, {{"e1", cable}, {"w1", wifi}, {"c1", cell}, {"e2", cable}, {"w2", wifi}, {"c2", cell}},
       "c2 c1 w1 w2 e2 e1 "},
  };
  for (const auto& c : cases) {
    net::interface_snapshot s;
    for (const auto& [name, kind] : c.interfaces) s.push_back(entry(name, "192.0.2.7", kind));
    kivo::array<int32_t> preference;
    for (int32_t k : c.preference) preference.push_back(k);
    auto view = net::sort_interfaces_by_type_preference(s.mut(), preference);
    EXPECT_EQ(view.data(), s.data());
    EXPECT_EQ(view.count(), s.count());
    std::string order;
    for (const auto& e : s) order += detector_str(e.name) + " ";
    EXPECT_EQ(order, c.order) << c.interfaces.size() << " interfaces";
  }
  // Records move whole.
  net::interface_snapshot s;
  s.push_back(entry("slow", "192.0.2.1", cell, 1));
  s.push_back(entry("fast", "2001:db8::2", wifi, 9));
  kivo::array<int32_t> preference;
  preference.push_back(wifi);
  net::sort_interfaces_by_type_preference(s.mut(), preference);
  EXPECT_EQ(detector_str(s[0].name), "fast");
  EXPECT_EQ(s[0].flags, 9u);
  EXPECT_EQ(s[0].address, net::address::from_string("2001:db8::2", 0));
  EXPECT_EQ(detector_str(s[1].name), "slow");
  EXPECT_EQ(s[1].kind, cell);
}

// Real interfaces in a private network: kinds from the kernel's own rows,
// the local address toward a peer, and one message 250 ms after a burst of
// changes.
TEST(NetInterfaceDetectorNamespace, KindsLocalAddressAndOneMessagePerBurst) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  // sysfs shows the network devices of the namespace that mounted it.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount sysfs in the namespace";
  std::string out;
  ASSERT_EQ(net_namespace::shell("ip link set lo up && ip link add v0 type veth peer name v1 && "
                                 "ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && ip link set v1 up && "
                                 "ip tuntap add mode tun dev tun7 && ip addr add 10.78.0.1/24 dev tun7 && ip link set tun7 up",
                                 &out),
            0)
      << out;
  ASSERT_TRUE(links_up({"v0"})) << "the veth link never came up";

  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  net::interface_detector d;
  std::map<std::string, int32_t> kinds;
  for (const auto& e : d.do_get_all_interfaces()) kinds[detector_str(e.name)] = e.kind;
  EXPECT_EQ(kinds["v0"], net::interface_cable);
  EXPECT_EQ(kinds["tun7"], net::interface_tunnel);
  EXPECT_EQ(kinds["lo"], net::interface_loopback);

  EXPECT_EQ(detector_str(d.get_local_address_from_socket(net::address::from_string("10.77.0.9", 0)).ip_text()), "10.77.0.1");
  EXPECT_EQ(detector_str(d.get_local_address_from_socket(net::address::from_string("10.78.0.9:80", 0)).ip_text()), "10.78.0.1");
  const net::address none = d.get_local_address_from_socket(net::address::from_string("203.0.113.5", 0));
  EXPECT_TRUE(none.ipv4 == 0 && none.ipv6.is_unspecified()) << "no route, no address";
  const auto found = d.do_get_interface_for(net::address::from_string("10.77.0.200", 0));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(detector_str(found.value().name), "v0");

  int messages = 0;
  d.do_set_network_parameters_changed_message(kivo::make_fun_message(KIVO_HERE, [&] { ++messages; }));
  d.do_enable_notify_network_parameters_changed(true);
  ASSERT_TRUE(d.do_is_notify_network_parameters_changed_enabled());
  ll_test::log_recorder log;
  for (int i = 0; i < 5; ++i) {
    if (i) clock.time().advance_ms(100);
    const std::string added = "10.77.1." + std::to_string(i + 1);
    ASSERT_EQ(net_namespace::shell("ip addr add " + added + "/32 dev v0", &out), 0) << out;
    // The kernel's notices of this change reach the loop before virtual
    // time moves on, however slowly the notification thread runs.
    ASSERT_TRUE(ll_test::pump_until(
        [&] { return log.count({"unicast_ip_address_changed", added.c_str()}) > 0; }, 30000));
    ASSERT_TRUE(ll_test::drain_queue());
    EXPECT_EQ(messages, 0) << "after change " << i;
  }
  clock.time().advance_ms(249);
  platform::pump_run_for(30);
  EXPECT_EQ(messages, 0);
  clock.time().advance_ms(1);
  ASSERT_TRUE(platform::pump_run_until([&] { return messages == 1; }, 2000));

  // The owner re-arms; after a disable, changes tell nobody.
  d.do_set_network_parameters_changed_message(kivo::make_fun_message(KIVO_HERE, [&] { ++messages; }));
  d.do_enable_notify_network_parameters_changed(false);
  EXPECT_FALSE(d.do_is_notify_network_parameters_changed_enabled());
  ASSERT_EQ(net_namespace::shell("ip addr add 10.77.2.1/32 dev v0", &out), 0) << out;
  platform::pump_run_for(150);
  clock.time().advance_ms(1000);
  platform::pump_run_for(50);
  EXPECT_EQ(messages, 1);
}

// Two cable interfaces, each with an address: a wildcard local address
// under a cable-only constraint becomes both, in the detector's order, and
// each is a usable local address: a datagram bound to one reaches a socket
// bound to the other.
TEST(NetInterfaceDetectorNamespace, TwoUsableLocalAddressesFromTheKernel) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount sysfs in the namespace";
  std::string out;
  ASSERT_EQ(net_namespace::shell("ip link set lo up && ip link add a0 type veth peer name a1 && "
                                 "ip link add b0 type veth peer name b1 && "
                                 "ip addr add 10.81.0.1/24 dev a0 && ip addr add 10.82.0.1/24 dev b0 && "
                                 "for d in a0 a1 b0 b1; do ip link set $d up; done",
                                 &out),
            0)
      << out;
  ASSERT_TRUE(links_up({"a0", "b0"})) << "the veth links never came up";
  kivo::message_loop loop;
  net::interface_detector d;
  net::interface_constraints cable;
  cable.kinds.push_back(net::interface_cable);
  net::address any_local;
  any_local.port = 0;
  kivo::array<net::address> locals;
  ASSERT_TRUE(cable.apply(locals, any_local, net::address::from_string("192.0.2.1", 0), d));
  std::vector<std::string> texts;
  for (const net::address& a : locals) texts.push_back(detector_str(a.ip_text()));
  std::sort(texts.begin(), texts.end());
  ASSERT_EQ(texts, (std::vector<std::string>{"10.81.0.1", "10.82.0.1"})) << "loopback and the peers' ends are not ours";

  int fds[2];
  uint16_t ports[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(locals[i].ipv4);
    ASSERT_EQ(::bind(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << texts[i];
    socklen_t n = sizeof sa;
    ::getsockname(fds[i], reinterpret_cast<sockaddr*>(&sa), &n);
    ports[i] = ntohs(sa.sin_port);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(locals[1].ipv4);
  to.sin_port = htons(ports[1]);
  ASSERT_EQ(::sendto(fds[0], "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  pollfd pf{fds[1], POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  sockaddr_in from{};
  socklen_t n = sizeof from;
  char buf[4];
  EXPECT_EQ(::recvfrom(fds[1], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n), 2);
  EXPECT_EQ(ntohl(from.sin_addr.s_addr), locals[0].ipv4) << "sent from the first address";
  for (int fd : fds) ::close(fd);
}

TEST(NetInterfaceDetector, FailedRegistrationsAreReportedPerKind) {
  kivo::message_loop loop;
  ip::fail_notify_change_for_tests(ip::route_change, 8);
  {
    net::interface_detector d;
    d.do_enable_notify_network_parameters_changed(true);
    EXPECT_TRUE(d.do_is_notify_network_parameters_changed_enabled());
    ip::fail_notify_change_for_tests(ip::ip_interface_change, 8);
    ip::fail_notify_change_for_tests(ip::unicast_address_change, 8);
    d.do_enable_notify_network_parameters_changed(false);
    d.do_enable_notify_network_parameters_changed(true);
    EXPECT_FALSE(d.do_is_notify_network_parameters_changed_enabled());
  }
  for (int k = 0; k < 3; ++k) ip::fail_notify_change_for_tests(ip::change_kind(k), 0);
  // Destroying an enabled detector stops its notifications.
  net::interface_detector d;
  d.do_enable_notify_network_parameters_changed(true);
  EXPECT_TRUE(d.do_is_notify_network_parameters_changed_enabled());
}

// A change on its way from the notification thread when the detector is
// disabled or destroyed reaches nobody.
TEST(NetInterfaceDetector, ChangesRacingDisableOrDestructionDoNothing) {
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  int messages = 0;
  auto arm = [&](net::interface_detector& d) {
    d.do_set_network_parameters_changed_message(kivo::make_fun_message(KIVO_HERE, [&] { ++messages; }));
  };
  auto change_from_another_thread = [] {
    std::thread([] {
      ip::change c;
      c.kind = ip::unicast_address_change;
      c.type = ip::notification_addition;
      ip::deliver_change_for_tests(c);
    }).join();
  };
  {
    net::interface_detector d;
    arm(d);
    d.do_enable_notify_network_parameters_changed(true);
    change_from_another_thread();  // posted, not yet run
    d.do_enable_notify_network_parameters_changed(false);
    platform::pump_run_for(30);
    clock.time().advance_ms(300);
    platform::pump_run_for(30);
    EXPECT_EQ(messages, 0) << "after a disable";

    d.do_enable_notify_network_parameters_changed(true);
    change_from_another_thread();
    platform::pump_run_for(30);
    clock.time().advance_ms(250);
    ASSERT_TRUE(platform::pump_run_until([&] { return messages == 1; }, 2000)) << "enabled again";
    arm(d);
    change_from_another_thread();
  }  // destroyed with the change still queued
  platform::pump_run_for(30);
  clock.time().advance_ms(300);
  platform::pump_run_for(30);
  EXPECT_EQ(messages, 1);
}
