#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ip_helper.h"

namespace ip = platform::ip_helper;

namespace {

struct sysfs_folder {
  std::string path;
  sysfs_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sysfs_XXXXXX").string();
    path = mkdtemp(pattern.data());
    ip::set_sysfs_net_root(path);
  }
  ~sysfs_folder() {
    ip::set_sysfs_net_root("");
    std::filesystem::remove_all(path);
  }
  void link(const std::string& name, const std::string& type) {
    std::filesystem::create_directories(path + "/" + name);
    std::ofstream(path + "/" + name + "/type") << type << "\n";
  }
};

}  // namespace

TEST(IpHelperRows, FromLinkTypeAndWirelessEntries) {
  sysfs_folder sysfs;
  sysfs.link("eth0", "1");
  sysfs.link("wlan0", "1");
  std::filesystem::create_directories(sysfs.path + "/wlan0/wireless");
  sysfs.link("wlp", "1");
  std::filesystem::create_directories(sysfs.path + "/wlp/phy80211");
  sysfs.link("wwan0", "1");
  std::ofstream(sysfs.path + "/wwan0/uevent") << "INTERFACE=wwan0\nDEVTYPE=wwan\n";
  sysfs.link("notwwan", "1");
  std::ofstream(sysfs.path + "/notwwan/uevent") << "XDEVTYPE=wwan\n";
  sysfs.link("lo", "772");
  sysfs.link("ppp0", "512");
  for (const char* t : {"65534", "768", "769", "776", "778"}) sysfs.link(std::string("t") + t, t);
  sysfs.link("can0", "280");
  sysfs.link("garbage", "x");
  struct {
    const char* name;
    bool ok;
    uint32_t if_type, medium, access;
  } cases[] = {
      {"eth0", true, ip::if_type_ethernet, ip::medium_802_3, ip::access_broadcast},
      {"wlan0", true, ip::if_type_ethernet, ip::medium_native_802_11, ip::access_broadcast},
      {"wlp", true, ip::if_type_ethernet, ip::medium_native_802_11, ip::access_broadcast},
      {"wwan0", true, ip::if_type_ethernet, ip::medium_wireless_wan, ip::access_broadcast},
      {"notwwan", true, ip::if_type_ethernet, ip::medium_802_3, ip::access_broadcast},
      {"lo", true, ip::if_type_software_loopback, ip::medium_unspecified, ip::access_loopback},
      {"ppp0", true, ip::if_type_ppp, ip::medium_unspecified, ip::access_point_to_point},
      {"t65534", true, ip::if_type_tunnel, ip::medium_unspecified, ip::access_nbma},
      {"t768", true, ip::if_type_tunnel, ip::medium_unspecified, ip::access_nbma},
      {"t769", true, ip::if_type_tunnel, ip::medium_unspecified, ip::access_nbma},
      {"t776", true, ip::if_type_tunnel, ip::medium_unspecified, ip::access_nbma},
      {"t778", true, ip::if_type_tunnel, ip::medium_unspecified, ip::access_nbma},
      {"can0", true, ip::if_type_other, ip::medium_unspecified, ip::access_broadcast},
      {"garbage", false, 0, 0, 0},
      {"missing", false, 0, 0, 0},
      {"../etc", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ip::interface_row row;
    row.if_type = 999;
    EXPECT_EQ(ip::get_interface_row(c.name, row), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(row.if_type, 999u) << c.name << ": written on failure";
      continue;
    }
    EXPECT_EQ(row.if_type, c.if_type) << c.name;
    EXPECT_EQ(row.physical_medium, c.medium) << c.name;
    EXPECT_EQ(row.access_type, c.access) << c.name;
  }
}

TEST(IpHelperRows, AdaptersCarryIndexPrefixAndMulticast) {
  std::vector<ip::adapter> adapters;
  ASSERT_EQ(ip::get_adapters_addresses(AF_UNSPEC, ip::skip_dns_server, adapters), 0u);
  for (const auto& a : adapters) {
    EXPECT_EQ(a.unicast.size(), a.prefix_lengths.size()) << a.name;
    EXPECT_EQ(a.if_index, if_nametoindex(a.name.c_str())) << a.name;
    EXPECT_NE(a.name, "resolv.conf");
    if (a.name == "lo") {
      for (size_t i = 0; i < a.unicast.size(); ++i) {
        EXPECT_EQ(a.prefix_lengths[i], a.unicast[i].ss_family == AF_INET ? 8 : 128);
      }
    }
  }
}

TEST(IpHelperNotifications, RegistrationsStartAndStopTheThread) {
  for (int round = 0; round < 3; ++round) {
    ip::notification* a = nullptr;
    ip::notification* b = nullptr;
    std::atomic<int> calls{0};
    ASSERT_EQ(ip::notify_change(ip::route_change, [&](const ip::change&) { ++calls; }, a), 0u);
    ASSERT_EQ(ip::notify_change(ip::unicast_address_change, [&](const ip::change&) { ++calls; }, b), 0u);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ip::cancel_change_notify(a), 0u);
    EXPECT_EQ(ip::cancel_change_notify(b), 0u);
  }
  ip::notification* none = nullptr;
  EXPECT_EQ(ip::cancel_change_notify(none), 87u);
  ip::fail_notify_change_for_tests(ip::ip_interface_change, 8);
  ip::notification* failed = reinterpret_cast<ip::notification*>(1);
  EXPECT_EQ(ip::notify_change(ip::ip_interface_change, [](const ip::change&) {}, failed), 8u);
  EXPECT_EQ(failed, nullptr);
  ip::fail_notify_change_for_tests(ip::ip_interface_change, 0);
}
