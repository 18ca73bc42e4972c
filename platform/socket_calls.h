#pragma once
// Stand-in for the Winsock socket calls the low-latency sockets make.
//
// Sockets are descriptors; a failing call returns -1 (invalid_socket for
// creation) and leaves the Winsock number as the calling thread's last
// error (platform/system_error.h). Differences from the plain POSIX calls:
// - connect's EINPROGRESS is 10035 (would block), as Winsock reports it;
// - sends use MSG_NOSIGNAL: a closed peer never raises SIGPIPE;
// - datagram reads use recvmsg and report a truncated datagram as 10040
//   (message too long); the datagram is consumed;
// - with the UDP connection-reset report off, a datagram read that meets an
//   ICMP port-unreachable report (ECONNREFUSED) reads as would-block;
// - accept counts the errors of a connection that is already gone
//   (ECONNABORTED, EPROTO and the others accept(2) says to retry) as would
//   block; resource shortage (EMFILE, ENFILE, ENOBUFS, ENOMEM) is reported
//   as such and does not re-enable FD_ACCEPT;
// - IPv6 sockets start IPv6-only (IPV6_V6ONLY set), as Winsock's do;
// - ICMP sockets fall back to an unprivileged ping socket when a raw socket
//   is refused;
// - receive, accept and send re-enable the socket's network events by the
//   rules of platform/socket_events.h.
#include <sys/socket.h>

#include <cstdint>

namespace platform::socket_calls {

constexpr int invalid_socket = -1;

namespace wsa {
constexpr uint32_t would_block = 10035;
constexpr uint32_t message_size = 10040;
constexpr uint32_t address_family_not_supported = 10047;
constexpr uint32_t address_in_use = 10048;
constexpr uint32_t network_unreachable = 10051;
constexpr uint32_t connection_reset = 10054;
constexpr uint32_t no_buffers = 10055;
constexpr uint32_t not_connected = 10057;
constexpr uint32_t connection_refused = 10061;
constexpr uint32_t host_unreachable = 10065;
constexpr uint32_t too_many_open = 10024;
}  // namespace wsa

// The Winsock error of the calling thread's last failed call.
uint32_t last_error();

int create(int family, int type, int protocol);
// Sockets that were selected on events must be closed here, so that their
// record goes with them before the number is reused.
int close(int s);
int set_non_blocking(int s);
int set_option(int s, int level, int name, int value);
int set_linger(int s, bool on, int seconds);
// SO_EXCLUSIVEADDRUSE: what Linux does without SO_REUSEADDR; nothing to set.
int set_exclusive_address_use(int s);
// TCP_MAXRT in seconds: TCP_USER_TIMEOUT for data and TCP_SYNCNT for the
// connection attempt.
int set_max_retransmission_time(int s, int seconds);
// SIO_UDP_CONNRESET: whether ICMP port-unreachable reports fail reads.
int set_udp_connection_reset(int s, bool on);

int bind(int s, const sockaddr* a, socklen_t len);
int connect(int s, const sockaddr* a, socklen_t len);
int listen(int s, int backlog);
int accept(int s);
// MCAST_JOIN_GROUP at IPPROTO_IP or IPPROTO_IPV6.
int join_group(int s, int level, uint32_t interface_index, const sockaddr_storage& group);

// Stream receive: 0 at the end of the stream.
int64_t recv(int s, void* buffer, int32_t size);
// Datagram receive; from (optional) gets the source.
int64_t recv_from(int s, void* buffer, int32_t size, sockaddr_storage* from);
int64_t send(int s, const void* buffer, int32_t size);
int64_t send_to(int s, const void* buffer, int32_t size, const sockaddr* to, socklen_t len);
int shutdown_send(int s);

int get_socket_name(int s, sockaddr_storage& out);
int get_peer_name(int s, sockaddr_storage& out);

// Tests: the next accept calls fail with this errno (count of failures).
void fail_next_accepts(int err, int count);

}  // namespace platform::socket_calls
