#include "platform/ip_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::ip_helper {
namespace {

std::mutex g_mutex;
std::string g_resolv_conf = "/etc/resolv.conf";
adapter_source g_adapter_source;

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
      }
      if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) a->oper_status = oper_status_up;
      if ((flags & skip_unicast) || i->ifa_addr == nullptr) continue;
      int f = i->ifa_addr->sa_family;
      if ((f != AF_INET && f != AF_INET6) || (family != AF_UNSPEC && family != f)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, i->ifa_addr, f == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      a->unicast.push_back(s);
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
