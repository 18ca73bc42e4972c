#pragma once
// Messages: units of work posted to a loop and handled on its thread.
//
// A message is owned by exactly one place at a time (the poster's auto_ptr,
// a queue entry, the delivering code); whoever holds it last deletes it.
// Sources and holders are the posting handles components keep: the address
// of the source (or holder) is the target key of everything it posts, and
// destroying it withdraws all of that. A source without a dispatcher posts to
// the process's message loop (kivo_msg_loop.h).
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_location.h"
#include "kivo_shared_ptr.h"

namespace kivo {

// Posting modes of a route.
enum post_mode : int32_t {
  mode_immediate = 0,  // as soon as possible; the delay is ignored
  mode_once = 1,       // once after the delay
  mode_repeating = 2,  // every delay, until withdrawn
};

class message {
 public:
  explicit message(const kivo::location& at) noexcept : location_(at) {}
  message(const message&) = delete;
  message& operator=(const message&) = delete;
  virtual ~message();
  // Performs the message's work on the delivering thread.
  virtual void handle() = 0;

  const kivo::location& where() const noexcept { return location_; }

  class dispatcher;
  class source;
  class holder;

 private:
  kivo::location location_;
};

// A route to some loop.
class message::dispatcher {
 public:
  // The part of a route other threads may post through; messages arrive on
  // the owning thread in mode 0, in the order of arrival.
  class multi_thread_context {
   public:
    virtual ~multi_thread_context();
    virtual void post(auto_ptr<message> m) = 0;
  };

  virtual ~dispatcher();
  // Takes the message out of m when it queues it (whatever is left in m is
  // the caller's to delete). Returns the message id.
  virtual uint32_t post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                        const void* key) = 0;
  // Returns the number of entries removed.
  virtual int32_t cancel_timer(uint32_t id) = 0;
  virtual void cancel_all(const void* target) = 0;
  virtual void cancel_key(const void* key) = 0;
  virtual void cancel_target_key(const void* target, const void* key) = 0;
  virtual shared_ptr<multi_thread_context> get_multi_thread_context() = 0;
  // Runs work somewhere, then delivers completion on this route. This base
  // form posts both in mode 0, so both run in order on the route's thread.
  virtual void post_work(auto_ptr<message> work, auto_ptr<message> completion);
};

// A posting handle; its address is the target of what it posts.
class message::source {
 public:
  source() noexcept = default;
  explicit source(shared_ptr<dispatcher> route) noexcept : dispatcher_(std::move(route)) {}
  source(const source&) = delete;
  source& operator=(const source&) = delete;
  // Withdraws everything posted through this source.
  ~source();

  // None of these returns the message id; a message the route did not take
  // is deleted before they return.
  void post(auto_ptr<message> m) { post_as(this, std::move(m), 0, mode_immediate, nullptr); }
  void post(auto_ptr<message> m, const void* key) { post_as(this, std::move(m), 0, mode_immediate, key); }
  void post_delayed(auto_ptr<message> m, uint32_t delay_ms) { post_as(this, std::move(m), delay_ms, mode_once, nullptr); }
  void post_repeating(auto_ptr<message> m, uint32_t period_ms) {
    post_as(this, std::move(m), period_ms, mode_repeating, nullptr);
  }
  void cancel_all() { cancel_as(this); }

  shared_ptr<dispatcher::multi_thread_context> get_multi_thread_context() const;
  const shared_ptr<dispatcher>& route() const noexcept { return dispatcher_; }

  // Posts under another target key (holders post under their own address).
  uint32_t post_as(const void* target, auto_ptr<message> m, uint32_t delay_ms, int32_t mode, const void* key) const;
  void cancel_as(const void* target) const;

 private:
  shared_ptr<dispatcher> dispatcher_;
};

// One prepared message and the route to post it; its address is the target
// of what it posts.
class message::holder {
 public:
  holder() noexcept = default;
  explicit holder(shared_ptr<dispatcher> route) noexcept : source_(std::move(route)) {}
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  ~holder();

  // Replaces the held message (the old one is deleted).
  void set(auto_ptr<message> m) { held_ = std::move(m); }
  bool has_message() const noexcept { return bool(held_); }
  // Posts the held message (if any) in mode 0; the holder becomes empty.
  void post();
  void post_delayed(uint32_t delay_ms);
  // Withdraws what the holder posted and deletes the held message.
  void reset();

  const message::source& source() const noexcept { return source_; }

 private:
  message::source source_;
  auto_ptr<message> held_;
};

namespace hidden {

// The message of make_fun_message: the callable, then the bound arguments.
template <class F, class... Args>
class fun_message final : public message {
 public:
  template <class G, class... B>
  fun_message(const kivo::location& at, G&& f, B&&... args)
      : message(at), f_(std::forward<G>(f)), args_(std::forward<B>(args)...) {}
  void handle() override { std::apply(f_, args_); }

 private:
  F f_;
  std::tuple<Args...> args_;
};

}  // namespace hidden

// A message that calls f with the bound arguments. A callback passed as an
// lvalue is moved into the message (the caller's callback is left empty).
template <class F, class... Args>
auto_ptr<message> make_fun_message(const location& at, F&& f, Args&&... args) {
  using D = std::decay_t<F>;
  if constexpr (std::is_lvalue_reference_v<F> && !std::is_const_v<std::remove_reference_t<F>> &&
                (hidden::is_callback_of<D, D>::value)) {
    return auto_ptr<message>(new hidden::fun_message<D, std::decay_t<Args>...>(at, std::move(f),
                                                                                std::forward<Args>(args)...));
  } else {
    return auto_ptr<message>(new hidden::fun_message<D, std::decay_t<Args>...>(at, std::forward<F>(f),
                                                                                std::forward<Args>(args)...));
  }
}

}  // namespace kivo
