#pragma once
// Stand-in for the Winsock library: start-up and clean-up (nothing to do on
// Linux) and the system resolver (getaddrinfo) with the hosts file.
//
// The system resolver reads /etc/hosts itself. Tests may name another hosts
// file: its entries then answer first, the fallback resolver the rest. The
// fallback is the system resolver, which may ask the configured name servers
// over the network; tests replace it with one that never leaves the machine.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::winsock {

// WSAStartup: 0 on success.
int startup(uint16_t version);
// WSACleanup: 0 on success.
int cleanup();

// The hosts file the resolver reads.
std::string hosts_file_path();
// Tests: another hosts file (empty: the system's).
void set_hosts_file_path(std::string path);

// getaddrinfo with service "0" and the family AF_INET or AF_INET6: the
// addresses of that family in the order the resolver gives them. Returns 0
// or the resolver's error (EAI_...).
int get_addr_info(const std::string& name, int family, std::vector<sockaddr_storage>& out);

// What answers the names the named hosts file does not: same contract as
// get_addr_info.
using fallback_resolver = int (*)(const std::string& name, int family, std::vector<sockaddr_storage>& out);
// The default fallback: getaddrinfo, hosts file and name servers.
int system_resolver(const std::string& name, int family, std::vector<sockaddr_storage>& out);
// A fallback that reads the system's hosts file alone and sends nothing:
// EAI_NONAME for every name it lacks. Tests install it.
int local_hosts_resolver(const std::string& name, int family, std::vector<sockaddr_storage>& out);
// Replaces the fallback (nullptr: the system resolver again).
void set_fallback_resolver(fallback_resolver resolver);

}  // namespace platform::winsock
