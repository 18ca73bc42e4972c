#pragma once
// Stand-in for message-only windows and the thread's window-message queue.
//
// A message window belongs to the thread that created it. Any thread may post
// it a message (number, wparam, lparam); the message is queued on the owner
// thread's first-in first-out queue and handed to the window procedure when
// the owner pumps. Posting to a destroyed window, or one whose message is
// still queued when it is destroyed, drops the message silently. Handles are
// never reused within a process.
//
// Each thread's queue has an eventfd that is readable while messages are
// queued, so a foreign event loop can watch it (platform/qt/ does so for the
// GUI thread) and call pump_pending(). The built-in pump functions serve
// tests, tools and worker threads.
#include <cstdint>
#include <functional>

namespace platform {

using window_handle = uint64_t;  // 0 = no window

// Called on the owner thread for every delivered message.
using window_procedure = intptr_t (*)(window_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// Creates a window owned by the calling thread. Never fails short of memory.
window_handle create_message_window(window_procedure procedure, void* user_data = nullptr);

// Destroys the window (owner thread). Returns false for an unknown handle.
bool destroy_message_window(window_handle window);

// Any thread. Returns false when the window does not exist (the message is
// dropped); true when it was queued.
bool post_window_message(window_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);

// The pointer attached to the window (null when the window is gone).
void* window_user_data(window_handle window);
bool set_window_user_data(window_handle window, void* user_data);

// The calling thread's owner of windows.
uint32_t window_thread_id(window_handle window);

// --- pumps, on the calling thread's queue ----------------------------------

// Handles the messages that were queued before the call (later ones wait for
// the next call). Returns the number taken off the queue.
int pump_pending();

// Handles messages, waiting when the queue is empty, until the queue is empty
// after quit_pump() was called for this thread (from any thread). A quit for
// a thread that has not yet made a window or pumped is lost.
void pump_run();

// Handles messages for about the given real milliseconds; returns the count.
int pump_run_for(int64_t ms);

// Handles messages until done() is true (checked after each message and
// before waiting) or the real-time limit passes; returns done().
bool pump_run_until(const std::function<bool()>& done, int64_t timeout_ms);

// Makes pump_run() on the given thread's queue return (any thread). The
// thread is named by the id from thread_id() of platform/thread.h.
void quit_pump(uint32_t thread_id);

// Messages waiting on the calling thread's queue.
int pending_window_messages();

// The eventfd of the calling thread's queue: readable while messages wait.
int message_queue_fd();

}  // namespace platform
