#pragma once
// Stand-in for automatic-reset event handles and the wait for any one of up
// to 64 of them (CreateEvent, SetEvent, DuplicateHandle, CloseHandle,
// WaitForMultipleObjects without "wait all").
//
// An event is an eventfd. Each event also carries an epoll set into which
// the socket-event layer (platform/socket_events.h) selects sockets; their
// readiness is turned into recorded network events, which signal the event
// as the system's socket events do. A wait returns the lowest signalled
// index and resets only that event. Its timeout follows the installed time
// source (platform/clock.h): under virtual time it ends when the clock has
// been advanced past it, never by itself.
#include <cstdint>

namespace platform {

struct wait_object;
using event_handle = wait_object*;

constexpr int maximum_wait_objects = 64;
constexpr uint32_t wait_object_0 = 0;
constexpr uint32_t wait_timeout = 258;
constexpr uint32_t wait_failed = 0xFFFFFFFFu;
constexpr int64_t infinite_wait = -1;

// A non-signalled automatic-reset event; null (and the last error set) when
// the system refuses.
event_handle create_auto_event();
// Signals the event; false on a null handle.
bool set_event(event_handle e);
// Another handle of the same event (its own descriptor); null on failure.
// Sockets are selected on the handle they were given, and only waits on
// that handle see their network events.
event_handle duplicate_event(event_handle e);
// Closes the handle; a null handle is ignored.
void close_event(event_handle e);

// Waits until one of the events is signalled and returns wait_object_0 + its
// index (the lowest one when several are), resetting that event only; or
// wait_timeout when timeout_ms (infinite_wait: no limit) passes first; or
// wait_failed for a bad count or handle. timeout_ms 0 only looks.
uint32_t wait_for_any(const event_handle* handles, int count, int64_t timeout_ms);

// The number of waits that ended (signalled or timed out) on the calling
// thread; tests and benchmarks count wake-ups with it.
uint64_t thread_wait_count();

namespace hidden {
// The epoll set of an event, for the socket-event layer.
int event_epoll_fd(event_handle e);
int event_fd(event_handle e);
// Counts the sockets selected on the handle (the wait harvests only then).
void add_selected(event_handle e, int delta);
}  // namespace hidden

}  // namespace platform
