#include "kivo_thread.h"

#include "kivo_exception.h"
#include "kivo_incident.h"
#include "kivo_win_platform.h"
#include "platform/message_window.h"

namespace kivo {

namespace {
// The system's answer when a semaphore's count would pass its maximum.
constexpr uint32_t error_too_many_posts = 298;

[[noreturn]] void raise_release_failed(const location& at) {
  win::raise_platform_error(error_too_many_posts, at, "::ReleaseSemaphore( _h, 1, &prevCount)");
}
}  // namespace

namespace thread {

namespace {

std::atomic<uint32_t> g_main_thread{platform::thread_id()};

void entry(void* argument) {
  auto_ptr<procedure> p(static_cast<procedure*>(argument));
  p->run();  // an escaping exception still deletes the procedure on its way out
}

intptr_t server_window_procedure(platform::window_handle window, uint32_t message, uintptr_t, intptr_t) {
  if (message == server_base::wm_wake)
    if (auto* self = static_cast<server_base*>(platform::window_user_data(window))) self->on_owner_wake();
  return 0;
}

}  // namespace

procedure::~procedure() = default;

handle begin(auto_ptr<procedure> p, const location& at) {
  handle h;
  if (!h.thread_.start(entry, p.get())) raise_general("kivo::thread::try_begin failed", at);  // p deletes it
  p.release();  // the new thread owns it now
  return h;
}

uint32_t current_id() { return platform::thread_id(); }
uint32_t main_thread_id() { return g_main_thread.load(std::memory_order_relaxed); }
void set_main_thread() { g_main_thread.store(platform::thread_id(), std::memory_order_relaxed); }

server_base::server_base() : window_(platform::create_message_window(server_window_procedure)) {
  platform::set_window_user_data(window_, this);
}

server_base::~server_base() {
  if (!worker_.is_null()) worker_.close();
  if (window_) platform::destroy_message_window(window_);
}

void server_base::start_worker_thread() {
  worker_ = try_begin([this] { worker_loop(this); }, KIVO_HERE);
}

void server_base::signal_worker() {
  if (!semaphore_.release()) raise_release_failed(KIVO_HERE);
}

void server_base::wake_owner() {
  // A window already destroyed by stop() drops the wake-up.
  platform::post_window_message(window_, wm_wake, 0, 0);
}

bool server_base::is_stopping() {
  critical_section_lock g(cs_);
  return stop_;
}

void server_base::stop() {
  {
    critical_section_lock g(cs_);
    stop_ = true;
  }
  signal_worker();
  if (!worker_.is_null()) worker_.wait();
  if (window_) {
    platform::set_window_user_data(window_, nullptr);
    platform::destroy_message_window(window_);
    window_ = 0;
  }
}

void server_base::worker_loop(server_base* self) {
  self->on_worker_start();
  try {
    for (;;) {
      self->semaphore_.wait();
      if (self->is_stopping()) break;
      self->serve();
    }
  } catch (...) {
    // A failed wait or serve ends the worker; it is not reported further.
  }
  self->on_worker_stop();
}

}  // namespace thread

void semaphore::release() {
  if (!s_.release()) raise_release_failed(KIVO_HERE);
}

namespace hidden {

void raise_lazy_failed(const string& first_failure) {
  general_exception e("Lazy constructor failed.");
  if (!first_failure.empty()) e.add_context(KIVO_HERE, string("the first construction failed: ") + first_failure);
  raise(std::move(e), KIVO_HERE);
}

string describe_exception(const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const exception& k) {
      return k.describe();
    } catch (const std::exception& s) {
      return string(s.what());
    } catch (...) {
      return string("unknown exception");
    }
  } catch (...) {
    return string();
  }
}

void log_lazy_failure(const string& description) noexcept {
  try {
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("kivo::lazy::get - construction failed\n");
      r.append_message(description.ref());
    }
  } catch (...) {
    // The exception that reaches the caller says it all.
  }
}

}  // namespace hidden

}  // namespace kivo
