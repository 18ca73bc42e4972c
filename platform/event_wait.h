#pragma once
// Stand-in for automatic-reset event handles and the wait for any one of up
// to 64 of them (CreateEvent, SetEvent, DuplicateHandle, CloseHandle,
// WaitForMultipleObjects without "wait all").
//
// An event is a flag with an eventfd to wake waiters. Every event belongs to
// a wait set, one epoll that holds the eventfds of its events and the
// sockets the socket-event layer (platform/socket_events.h) selects on them;
// their readiness is turned into recorded network events, which signal the
// event as the system's socket events do. Events that are waited on
// together belong in one set, so that a thread waiting on 64 events costs
// one epoll and 64 eventfds, not 64 epolls. Different events of one set
// are waited on from one thread at a time (a signal wakes the set's waiters
// once). A wait returns the lowest
// signalled index and resets only that event. Its timeout follows the
// installed time source (platform/clock.h): under virtual time it ends when
// the clock has been advanced past it, never by itself.
#include <cstdint>

namespace platform {

struct wait_object;
using event_handle = wait_object*;
struct wait_set;
using wait_set_handle = wait_set*;

constexpr int maximum_wait_objects = 64;
constexpr uint32_t wait_object_0 = 0;
constexpr uint32_t wait_timeout = 258;
constexpr uint32_t wait_failed = 0xFFFFFFFFu;
constexpr int64_t infinite_wait = -1;

// A new wait set; null (and the last error set) when the system refuses.
wait_set_handle create_wait_set();
// Gives up the creator's hold on the set; it lives on while events use it.
void close_wait_set(wait_set_handle s);

// A non-signalled automatic-reset event in the given set (null: in a set of
// its own); null (and the last error set) when the system refuses.
event_handle create_auto_event(wait_set_handle set = nullptr);
// Signals the event; false on a null handle.
bool set_event(event_handle e);
// Another handle of the same event (no descriptor of its own); null on
// failure. Sockets are selected on the handle they were given; recording
// their network events signals the event, which every handle sees.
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
// The epoll of the event's wait set, for the socket-event layer; sockets
// join it with socket_tag(fd) as their data.
int event_epoll_fd(event_handle e);
constexpr uint64_t socket_tag_bit = uint64_t(1) << 63;
inline uint64_t socket_tag(int fd) { return socket_tag_bit | uint32_t(fd); }
// Resets the event without waiting (network-event enumeration does).
void reset_event(event_handle e);
// A socket selected on the event has readiness for the next wait on it to
// take (platform::socket_events::hidden::take_pending); wakes the waiters.
void note_pending(event_handle e);
}  // namespace hidden

}  // namespace platform
