#pragma once
// The network helpers over the system: the hosts file's location, the
// system's DNS servers, socket-address conversions, adapter and dial-up
// enumeration, socket-library start-up and the mapping of its errors.
#include <cstdint>
#include <vector>

#include "kivo_array.h"
#include "kivo_error.h"
#include "kivo_net_address.h"
#include "kivo_string.h"

// The socket addresses and the platform's adapter and dial-up records are
// only named here: the operating system's headers stay in the sources.
struct sockaddr;
struct sockaddr_storage;
namespace platform::ip_helper {
struct adapter;
}
namespace platform::dial_up {
struct connection;
}

namespace kivo::network {

// Socket errors ("KIVO-SOCKET"): failures that belong to the network itself.
// Every code is an error; 0 is "General". Any other value reads "!!!".
struct socket_error {
  enum type : int32_t {
    general = 0,
    address_in_use = 1,
    address_not_available = 2,
    bad_server_certificate = 3,
    cannot_connect = 4,
    connection_reset = 5,
    host_name_not_found = 6,
    host_unreachable = 7,
    network_unreachable = 8,
    unacceptable_security_level = 9,
    unsatisfiable_interface_constraint = 10,
  };
  using kind = type;
  class _domain final : public error_domain {
   public:
    constexpr _domain() = default;
    string_ref name() const override;  // "KIVO-SOCKET"
    void describe(int32_t code, string& out) const override;
  };
  static const _domain& domain() noexcept;
  // The code paired with the socket error domain.
  static error_code code(type t) noexcept { return error_code{int32_t(t), &domain()}; }
};

// The states of a socket of the communicator's stacks; the socket class
// itself names this socket::state.
struct socket_state {
  enum type : int32_t {
    invalid = 0,
    not_connected = 1,
    looking_up = 2,
    connecting = 3,
    connected = 4,
    disconnecting = 5,
    disconnected = 6,
    error = 7,
  };
  // "Invalid" ... "Error"; "!!!" for any other value.
  static string_ref name(int32_t state) noexcept;
};

// The protocol a stream socket is created for. `sasl` is TCP on which TLS
// starts later on request (STARTTLS); `tls` is TLS from the first byte.
struct stream_protocol {
  enum type : int32_t { unspecified = 0, sasl = 1, tcp = 2, tls = 3 };
  // "Unspecified", "SASL", "TCP", "TLS"; "!!!" for any other value.
  static string_ref name(int32_t protocol) noexcept;
};

// The protocol a datagram socket is created for.
struct datagram_protocol {
  enum type : int32_t { unspecified = 0, icmp = 1, udp = 2 };
  // "Unspecified", "ICMP", "UDP"; "!!!" for any other value.
  static string_ref name(int32_t protocol) noexcept;
};

namespace system {

// Appends the path of the hosts file.
void append_hosts_file_path(wstring& out);

// The system's DNS servers: the IPv4 servers of every adapter that is up,
// in adapter order, then their IPv6 servers other than the three site-local
// defaults fec0:0:0:ffff::1 to ::3, then those defaults as the adapters list
// them. Ports are 0.
array<address> dns_servers();

// A zeroed socket-address storage with family AF_INET or AF_INET6.
sockaddr_storage storage_from_ipv4(const uint8_t (&bytes)[4]);
sockaddr_storage storage_from_ipv6(const uint8_t (&bytes)[16]);
// Copies the 16- or 28-byte form; other families leave it zeroed.
sockaddr_storage storage_from(const sockaddr* sa);
// Resets the address, then reads address and port (IPv4-mapped IPv6 as IPv4).
void storage_to_address(const sockaddr_storage& s, address& out);
sockaddr_storage address_to_ipv4_storage(const address& a);
// The IPv4-mapped form when the address has no IPv6 groups but IPv4.
sockaddr_storage address_to_ipv6_storage(const address& a);

// Adapters: returns the system's result code (0 success).
uint32_t enumerate_adapters(int family, uint32_t flags, std::vector<platform::ip_helper::adapter>& out);
// Dial-up connections: returns the system's result code (0 success).
uint32_t enumerate_dial_up_connections(std::vector<platform::dial_up::connection>& out);

// Socket library start-up for the object's lifetime (version 2.2).
class winsock {
 public:
  winsock();
  ~winsock();
  winsock(const winsock&) = delete;
  winsock& operator=(const winsock&) = delete;
  int result() const noexcept { return result_; }

 private:
  int result_;
};

// The socket error kind of a Winsock code; false when the code has none.
bool map_winsock_error(int32_t code, int32_t& kind);

}  // namespace system
}  // namespace kivo::network
