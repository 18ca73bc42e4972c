#include "platform/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::winsock {
namespace {

constexpr const char* k_system_hosts = "/etc/hosts";
std::mutex g_mutex;
std::string g_hosts = k_system_hosts;
fallback_resolver g_fallback = system_resolver;

// Entries of a hosts file for name and family, in file order.
bool lookup_hosts(const std::string& path, const std::string& name, int family, std::vector<sockaddr_storage>& out) {
  std::ifstream in(path);
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address, alias;
    if (!(words >> address)) continue;
    bool match = false;
    while (words >> alias)
      if (strcasecmp(alias.c_str(), name.c_str()) == 0) match = true;
    if (!match) continue;
    sockaddr_storage s{};
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&s);
      if (inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) continue;
      sin->sin_family = AF_INET;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s);
      if (inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) != 1) continue;
      sin6->sin6_family = AF_INET6;
    }
    out.push_back(s);
    found = true;
  }
  return found;
}

}  // namespace

int startup(uint16_t) { return 0; }
int cleanup() { return 0; }

std::string hosts_file_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_hosts;
}

void set_hosts_file_path(std::string path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hosts = path.empty() ? std::string(k_system_hosts) : std::move(path);
}

void set_fallback_resolver(fallback_resolver resolver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fallback = resolver ? resolver : system_resolver;
}

int get_addr_info(const std::string& name, int family, std::vector<sockaddr_storage>& out) {
  std::string hosts;
  fallback_resolver fallback;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    hosts = g_hosts;
    fallback = g_fallback;
  }
  if (hosts != k_system_hosts && lookup_hosts(hosts, name, family, out)) return 0;
  return fallback(name, family, out);
}

int local_hosts_resolver(const std::string& name, int family, std::vector<sockaddr_storage>& out) {
  return lookup_hosts(k_system_hosts, name, family, out) ? 0 : EAI_NONAME;
}

int system_resolver(const std::string& name, int family, std::vector<sockaddr_storage>& out) {
  addrinfo hints{};
  hints.ai_family = family;
  // glibc answers once per socket type when none is given; one entry per
  // address is what callers expect of the system resolver.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int r = ::getaddrinfo(name.c_str(), "0", &hints, &list);
  if (r != 0) return r;
  for (addrinfo* i = list; i != nullptr; i = i->ai_next) {
    if (i->ai_addr == nullptr || (i->ai_family != AF_INET && i->ai_family != AF_INET6)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, i->ai_addr, i->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(s);
  }
  ::freeaddrinfo(list);
  return 0;
}

}  // namespace platform::winsock
