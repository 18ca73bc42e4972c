#pragma once
// Threads, thread servers, synchronisation wrappers and lazily built
// process-wide objects.
//
// A thread server is a worker thread that waits on a semaphore for requests
// and a message window on the owner's thread through which results come back,
// in order, one per window message 0x8000. The generic request server below
// pairs every request with a completion callback and a handle whose disposal
// withdraws it.
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_location.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "platform/event.h"
#include "platform/semaphore.h"
#include "platform/thread.h"

namespace kivo {

namespace thread {

// The body of a started thread.
class procedure {
 public:
  virtual ~procedure();
  virtual void run() = 0;
};

// Owns a started thread; destroying it lets the thread run on.
class handle {
 public:
  handle() noexcept = default;
  handle(handle&&) noexcept = default;
  handle& operator=(handle&&) noexcept = default;
  bool is_null() const noexcept { return !thread_.started(); }
  // Waits for the thread to end.
  void wait() { thread_.join(); }
  void close() { thread_.detach(); }

 private:
  friend handle begin(auto_ptr<procedure> p, const location& at);
  platform::thread thread_;
};

// Starts p on a new thread (p then belongs to it). Raises the general
// exception "kivo::thread::try_begin failed" at `at` when no thread starts.
handle begin(auto_ptr<procedure> p, const location& at);

// The caller's place, taken where the default argument is evaluated. The
// builtins work with every compiler we build with (clang 14 has no
// std::source_location on libstdc++).
inline location caller(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return location(file, int32_t(line));
}

template <class F>
handle try_begin(F f, const location& at = caller()) {
  class proc final : public procedure {
   public:
    explicit proc(F&& g) : f_(std::move(g)) {}
    void run() override { f_(); }

   private:
    F f_;
  };
  return begin(auto_ptr<procedure>(new proc(std::move(f))), at);
}

inline handle try_begin(void (*f)(void*), void* argument,
                        const location& at = caller()) {
  return try_begin([f, argument] { f(argument); }, at);
}

// The calling thread's id.
uint32_t current_id();
// The main thread's id: taken during static initialisation and again by
// set_main_thread() (the program's entry point calls it).
uint32_t main_thread_id();
void set_main_thread();
inline bool is_main_thread() { return current_id() == main_thread_id(); }

// The base of thread servers.
class server_base {
 public:
  server_base();
  server_base(const server_base&) = delete;
  server_base& operator=(const server_base&) = delete;

  virtual void on_worker_start() {}  // worker thread, before serving
  virtual void serve() {}            // worker thread, once per signal
  virtual void on_worker_stop() {}   // worker thread, after the loop
  virtual void on_owner_wake() {}    // owner thread, once per wake-up

  void start_worker_thread();
  void signal_worker();
  void wake_owner();
  bool is_stopping();
  // Sets the stop flag, wakes the worker, waits for it, destroys the window.
  void stop();

  // The window message of a wake-up.
  static constexpr uint32_t wm_wake = 0x8000;

 protected:
  ~server_base();

 private:
  static void worker_loop(server_base* self);

  uint64_t window_;
  critical_section cs_;
  bool stop_ = false;
  platform::semaphore semaphore_;
  handle worker_;
};

namespace hidden {
// A first-in first-out queue of pointers over an array.
template <class T>
class pointer_fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push(T* p) { items_.push_back(p); }
  T* pop() {
    if (empty()) return nullptr;
    T* p = items_[head_++];
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return p;
  }
  template <class F>
  void for_each(F f) {
    for (int32_t i = head_; i < items_.size(); ++i) f(items_[i]);
  }

 private:
  array<T*> items_;
  int32_t head_ = 0;
};
}  // namespace hidden

// A server of typed requests: submit() queues a request for the worker and
// returns a handle; the completion callback runs on the owner thread with
// the request and the response, unless the handle was dropped first.
template <class Request, class Response>
class server {
 public:
  using completion = callback<void(auto_ptr<Request>, auto_ptr<Response>)>;

  struct node {
    auto_ptr<Request> request;
    auto_ptr<Response> response;  // filled by the worker
    uint32_t id = 0;
  };

  class implementation;

  // Performs requests on the worker thread.
  class worker_base {
   public:
    virtual ~worker_base() = default;
    // Fills n.response (or not) and then calls server->complete(n).
    virtual void process(node* n) = 0;
    implementation* server = nullptr;
  };

  using worker_factory = callback<auto_ptr<worker_base>()>;

  class request_handle {
   public:
    request_handle(implementation* impl, uint32_t id) : impl_(impl), id_(id) { ++impl_->references_; }
    request_handle(const request_handle&) = delete;
    ~request_handle() {
      impl_->withdraw(id_);
      implementation::release(impl_);
    }
    uint32_t id() const { return id_; }

   private:
    implementation* impl_;
    uint32_t id_;
  };

  class implementation final : public server_base {
   public:
    explicit implementation(worker_factory f) : factory_(std::move(f)) {}
    virtual ~implementation() {
      stop();
      for (auto& q : {&requests_, &responses_, &free_})
        while (node* n = q->pop()) delete n;
    }

    shared_ptr<request_handle> submit(auto_ptr<Request> r, const completion& done) {
      node* n = free_.pop();
      if (!n) n = new node;
      n->id = next_id_++;
      n->request = std::move(r);
      auto h = make_shared<request_handle>(this, n->id);
      {
        critical_section_lock g(cs_);
        int32_t i = lower_bound(n->id);
        if (i < pending_.size() && pending_[i].id == n->id)
          pending_[i].done = done;
        else
          pending_.insert(i, pending{n->id, done});
        requests_.push(n);
      }
      signal_worker();
      return h;
    }

    // Worker thread: hands a processed node back to the owner.
    void complete(node* n) {
      {
        critical_section_lock g(cs_);
        responses_.push(n);
      }
      wake_owner();
    }

    // True when the worker may drop the request: stopping, or withdrawn.
    bool is_withdrawn(uint32_t id) {
      if (is_stopping()) return true;
      critical_section_lock g(cs_);
      return !is_pending(id);
    }

    static void release(implementation* impl) {
      if (--impl->references_ == 0) delete impl;
    }
    void add_ref() { ++references_; }

    void on_worker_start() override {
      worker_ = factory_();
      if (worker_) worker_->server = this;
    }
    void on_worker_stop() override { worker_.reset(); }

    void serve() override {
      node* n;
      {
        critical_section_lock g(cs_);
        n = requests_.pop();
      }
      if (!n) return;
      bool wanted = false;
      if (!is_stopping() && worker_) {
        critical_section_lock g(cs_);
        wanted = is_pending(n->id);
      }
      if (wanted)
        worker_->process(n);
      else
        delete n;
    }

    void on_owner_wake() override {
      node* n;
      completion done;
      bool found = false;
      {
        critical_section_lock g(cs_);
        n = responses_.pop();
        if (!n) return;
        int32_t i = lower_bound(n->id);
        if (i < pending_.size() && pending_[i].id == n->id) {
          done = std::move(pending_[i].done);
          pending_.erase(i);
          found = true;
        }
      }
      auto_ptr<Request> request = std::move(n->request);
      auto_ptr<Response> response = std::move(n->response);
      free_.push(n);
      if (found) {
        // A callback may drop the last handle; the server outlives the call.
        add_ref();
        struct keep {
          implementation* impl;
          ~keep() { release(impl); }
        } k{this};
        done(std::move(request), std::move(response));
      }
    }

   private:
    friend class request_handle;
    friend class server;

    struct pending {
      uint32_t id;
      completion done;
    };

    int32_t lower_bound(uint32_t id) const {
      int32_t lo = 0, n = pending_.size();
      while (n > 0) {
        int32_t half = n / 2;
        if (pending_[lo + half].id < id) {
          lo += half + 1;
          n -= half + 1;
        } else {
          n = half;
        }
      }
      return lo;
    }
    bool is_pending(uint32_t id) const {
      int32_t i = lower_bound(id);
      return i < pending_.size() && pending_[i].id == id;
    }
    void withdraw(uint32_t id) {
      completion gone;
      {
        critical_section_lock g(cs_);
        int32_t i = lower_bound(id);
        if (i >= pending_.size() || pending_[i].id != id) return;
        gone = std::move(pending_[i].done);
        pending_.erase(i);
      }
      // gone's functor is destroyed here, outside the lock
    }

    worker_factory factory_;
    int32_t references_ = 1;  // the owner's; every request handle adds one
    uint32_t next_id_ = 1;
    auto_ptr<worker_base> worker_;
    hidden::pointer_fifo<node> free_;  // owner thread only
    critical_section cs_;
    hidden::pointer_fifo<node> requests_;
    hidden::pointer_fifo<node> responses_;
    array<pending> pending_;  // sorted by id
  };

  // Creates the server and starts its worker thread.
  explicit server(worker_factory f) : impl_(new implementation(std::move(f))) { impl_->start_worker_thread(); }
  ~server() {
    if (impl_) implementation::release(impl_);
  }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  shared_ptr<request_handle> submit(auto_ptr<Request> r, const completion& done) {
    return impl_->submit(std::move(r), done);
  }
  implementation* get() const { return impl_; }

 private:
  implementation* impl_;
};

}  // namespace thread

// A counting semaphore of the system (maximum 0x7fffffff).
class semaphore {
 public:
  explicit semaphore(int32_t initial_count = 0) : s_(initial_count) {}
  // Raises the platform error when the count would pass the maximum.
  void release();
  void wait() { s_.wait(); }

 private:
  platform::semaphore s_;
};

namespace win {

// An event of the system: manual reset when kind is 1, automatic otherwise;
// initially signalled when state is 0.
class event {
 public:
  event(int32_t kind, int32_t state) : e_(kind == 1, state == 0) {}
  void set() { e_.set(); }
  void reset() { e_.reset(); }
  // timeout_ms < 0: no limit; false on timeout.
  bool wait(int64_t timeout_ms = -1) { return e_.wait(timeout_ms); }

 private:
  platform::event e_;
};

}  // namespace win

namespace hidden {
// "Lazy constructor failed.", with the first failure's description as
// context when there was one.
[[noreturn]] void raise_lazy_failed(const string& first_failure);
// The full text of a caught exception (never raises).
string describe_exception(const std::exception_ptr& e) noexcept;
// One Error entry naming the failed construction.
void log_lazy_failure(const string& description) noexcept;
}  // namespace hidden

// A process-wide object built on first use by its factory.
//
// The factory runs once, under the lock, and is consumed whether it returns
// or raises. When it raises, the exception reaches that first caller, the
// failure is logged once, and every later get raises "Lazy constructor
// failed." carrying the first failure's description as its context.
template <class T>
class lazy {
 public:
  using factory = one_shot_callback<auto_ptr<T>()>;

  lazy() = default;
  explicit lazy(factory f) : factory_(std::move(f)) {}
  lazy(const lazy&) = delete;
  lazy& operator=(const lazy&) = delete;
  ~lazy() { delete object_.load(std::memory_order_acquire); }

  T& get() {
    if (T* p = object_.load(std::memory_order_acquire)) return *p;
    std::exception_ptr failure;
    string described;
    {
      critical_section_lock g(cs_);
      if (T* p = object_.load(std::memory_order_relaxed)) return *p;
      if (factory_.empty()) hidden::raise_lazy_failed(first_failure_);
      factory f(std::move(factory_));
      try {
        T* p = f().release();
        if (!p) hidden::raise_lazy_failed(string());
        object_.store(p, std::memory_order_release);
        return *p;
      } catch (...) {
        failure = std::current_exception();
        first_failure_ = hidden::describe_exception(failure);
        described = first_failure_;
      }
    }
    // Logged outside the lock: the log may itself reach lazily built objects.
    hidden::log_lazy_failure(described);
    std::rethrow_exception(failure);
  }
  T* operator->() { return &get(); }

 private:
  std::atomic<T*> object_{nullptr};
  critical_section cs_;
  factory factory_;
  string first_failure_;
};

}  // namespace kivo
