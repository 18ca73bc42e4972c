#pragma once
// Stand-in for WSAEventSelect and WSAEnumNetworkEvents over epoll.
//
// Selecting a socket on an event (platform/event_wait.h) adds it to the
// epoll of that event's wait set. A wait on the set harvests readiness into
// recorded network events with the system's rules:
// - FD_READ and FD_ACCEPT are recorded once, then not again until a receive
//   or accept call re-enables them (platform/socket_calls.h does);
// - FD_WRITE is recorded once and re-enabled by a send that would block;
// - FD_CONNECT (code from SO_ERROR) and FD_CLOSE (EPOLLRDHUP or a hang-up;
//   code 10054 for a reset) are recorded once per socket;
// - selecting again clears the record and re-evaluates readiness.
// Readiness of events that are not enabled is taken out of the epoll
// interest when it is seen (not before: a receive usually re-enables the
// event before the next wait), and a hung-up socket leaves the set until it
// is re-enabled, so a wait never spins on what it may not record.
#include <cstdint>

#include "platform/event_wait.h"

namespace platform::socket_events {

constexpr int32_t fd_read_bit = 0;
constexpr int32_t fd_write_bit = 1;
constexpr int32_t fd_oob_bit = 2;
constexpr int32_t fd_accept_bit = 3;
constexpr int32_t fd_connect_bit = 4;
constexpr int32_t fd_close_bit = 5;
constexpr int32_t fd_max_events = 10;

constexpr int32_t fd_read = 1 << fd_read_bit;
constexpr int32_t fd_write = 1 << fd_write_bit;
constexpr int32_t fd_oob = 1 << fd_oob_bit;
constexpr int32_t fd_accept = 1 << fd_accept_bit;
constexpr int32_t fd_connect = 1 << fd_connect_bit;
constexpr int32_t fd_close = 1 << fd_close_bit;

struct network_events {
  int32_t events = 0;
  int32_t error_code[fd_max_events] = {};
};

// WSAEventSelect: associates the socket with the event for the events in
// mask (a null event or mask 0 ends the association). 0 on success, -1 with
// the Winsock error as the last error.
int event_select(int socket, event_handle event, int32_t mask);
// WSAEnumNetworkEvents: hands out and clears the socket's recorded events;
// resets the event when one is given.
int enum_network_events(int socket, event_handle event, network_events& out);

// Re-enabling calls of the socket layer.
void reenable(int socket, int32_t events);
// A non-blocking connect is in progress: FD_CONNECT becomes due.
void note_connecting(int socket);
// The socket listens: readable means FD_ACCEPT.
void note_listening(int socket);
// The socket is being closed: its record and selection go.
void forget(int socket);

namespace hidden {
// Keeps a socket's readiness, reported by the epoll of a wait set, for the
// event the socket is selected on (platform::hidden::note_pending).
void harvest_socket(int socket, int set_epfd, uint32_t epoll_events);
// A wait takes the event: the readiness kept for its sockets becomes
// recorded events; true when anything was recorded (the event then counts
// as signalled).
bool take_pending(event_handle event);
// The event is being closed: sockets selected on it lose their selection.
void forget_event(event_handle event);
}  // namespace hidden

}  // namespace platform::socket_events
