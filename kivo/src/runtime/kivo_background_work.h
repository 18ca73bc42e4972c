#pragma once
// Background work with a typed result: the work runs on the thread pool, its
// completion comes back to the launching loop as a message, and dropping the
// handle cancels (work not yet started is skipped; a running work finishes
// but its result is discarded and no completion reaches the caller).
//
//   auto h = kivo::launch_background_work<int>(KIVO_HERE, [] { return 6 * 7; });
//   h.set_completion(kivo::make_fun_message(KIVO_HERE, on_done));
//   ... on the loop thread, after on_done: *h.result() == 42
#include <type_traits>
#include <utility>

#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"
#include "kivo_msg_loop.h"
#include "kivo_optional.h"
#include "kivo_shared_ptr.h"

namespace kivo {

template <class T>
class background_work_handle;

namespace hidden {
struct no_result {};

// The work running on this pool thread, so that long work can ask whether
// its handle still exists (background_work_wanted).
class running_background_work {
 public:
  virtual bool wanted() = 0;

 protected:
  ~running_background_work() = default;
};
inline thread_local running_background_work* current_background_work = nullptr;

template <class T>
struct background_work_state;
}  // namespace hidden

// Shared by the handle, the work message and the completion message.
template <class T>
class background_work_context {
 public:
  using result_type = std::conditional_t<std::is_void_v<T>, hidden::no_result, optional<T>>;

  result_type result;  // empty until the work stored one
  critical_section cs;  // guards handle
  hidden::background_work_state<T>* handle = nullptr;

  hidden::background_work_state<T>* current_handle() {
    critical_section_lock g(cs);
    return handle;
  }
};

namespace hidden {

template <class T>
struct background_work_state {
  shared_ptr<background_work_context<T>> context;
  message::holder holder;
  bool completed = false;

  background_work_state(shared_ptr<background_work_context<T>> c, shared_ptr<message::dispatcher> route)
      : context(std::move(c)), holder(std::move(route)) {}
};

template <class T>
struct background_work_launcher {
  template <class F>
  class work_message final : public message, private running_background_work {
   public:
    work_message(const location& at, shared_ptr<background_work_context<T>> c, F&& f)
        : message(at), context_(std::move(c)), work_(std::move(f)) {}
    // Pool thread.
    void handle() override {
      if (!context_->current_handle()) return;  // cancelled before it started
      struct current_scope {
        running_background_work* previous;
        explicit current_scope(running_background_work* w) : previous(current_background_work) {
          current_background_work = w;
        }
        ~current_scope() { current_background_work = previous; }
      } scope(this);
      if constexpr (std::is_void_v<T>)
        work_();
      else
        context_->result = work_();
    }
    bool wanted() override { return context_->current_handle() != nullptr; }

   private:
    shared_ptr<background_work_context<T>> context_;
    F work_;
  };

  class work_complete_message final : public message {
   public:
    work_complete_message(const location& at, shared_ptr<background_work_context<T>> c)
        : message(at), context_(std::move(c)) {}
    // Loop thread.
    void handle() override {
      background_work_state<T>* state = context_->current_handle();
      if (!state) return;
      state->completed = true;
      state->holder.post();
    }

   private:
    shared_ptr<background_work_context<T>> context_;
  };
};

}  // namespace hidden

// Called from inside background work: false once the work's handle is gone,
// so long work can stop early. Outside background work it is always true.
inline bool background_work_wanted() {
  hidden::running_background_work* w = hidden::current_background_work;
  return w == nullptr || w->wanted();
}

template <class T>
class background_work_handle {
 public:
  background_work_handle() noexcept = default;
  background_work_handle(background_work_handle&&) noexcept = default;
  background_work_handle& operator=(background_work_handle&& o) noexcept {
    if (this != &o) {
      cancel();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~background_work_handle() { cancel(); }

  // The message posted (through the launch route) when the work completes;
  // replaces an earlier one. Posted at once when the work already completed.
  void set_completion(auto_ptr<message> m) {
    if (!state_) return;
    state_->holder.set(std::move(m));
    if (state_->completed) state_->holder.post();
  }

  bool valid() const noexcept { return bool(state_); }
  bool completed() const noexcept { return state_ && state_->completed; }
  // After completion: the work's result (empty when the work raised).
  const typename background_work_context<T>::result_type* result() const noexcept {
    return state_ ? &state_->context->result : nullptr;
  }

  // Withdraws the work: it is skipped if not started, and nothing more
  // reaches the caller.
  void cancel() noexcept {
    if (!state_) return;
    {
      critical_section_lock g(state_->context->cs);
      state_->context->handle = nullptr;
    }
    state_.reset();  // the holder withdraws what it posted; the context is released
  }

 private:
  template <class U, class F>
  friend background_work_handle<U> launch_background_work(const location& at, F work, const message::source* via);

  auto_ptr<hidden::background_work_state<T>> state_;
};

// Runs work() on the thread pool (or the dispatcher of via) and completes on
// the launching route.
template <class T, class F>
background_work_handle<T> launch_background_work(const location& at, F work, const message::source* via = nullptr) {
  using launcher = hidden::background_work_launcher<T>;
  shared_ptr<background_work_context<T>> context(new background_work_context<T>);
  shared_ptr<message::dispatcher> route = via ? via->route() : shared_ptr<message::dispatcher>();
  background_work_handle<T> h;
  h.state_.reset(new hidden::background_work_state<T>(context, route));
  context->handle = h.state_.get();
  auto_ptr<message> completion(new typename launcher::work_complete_message(at, context));
  auto_ptr<message> job(new typename launcher::template work_message<F>(at, context, std::move(work)));
  if (route)
    route->post_work(std::move(job), std::move(completion));
  else
    message_loop::post_work(std::move(job), std::move(completion));
  return h;
}

}  // namespace kivo
