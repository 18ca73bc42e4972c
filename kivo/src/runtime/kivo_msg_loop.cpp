#include "kivo_msg_loop.h"

#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_exception.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "platform/thread.h"
#include "platform/thread_pool.h"

namespace kivo {

namespace {

const int64_t g_process_start = platform::performance_counter();
message_loop::busy_reporter g_busy_reporter = nullptr;

// A pooled thread-pool timer of a delayed entry.
struct loop_timer {
  platform::pool_timer* handle = nullptr;
  int64_t due_ms = 0;              // relative due time
  uint32_t id = 0;                 // entry served; 0 = not armed
  platform::window_handle window;  // where the firing is posted

  static void fired(void* context) {
    auto* t = static_cast<loop_timer*>(context);
    platform::post_window_message(t->window, message_loop::wm_timer, t->id, 0);
  }

  static loop_timer* create(platform::window_handle window) {
    auto* t = new loop_timer;
    t->window = window;
    t->handle = platform::pool_timer::create(&loop_timer::fired, t);
    return t;
  }
  void arm(uint32_t entry_id, int64_t delay_ms) {
    id = entry_id;
    due_ms = delay_ms;
    handle->set(delay_ms);
  }
  void rearm() { handle->set(due_ms); }
  // After this no callback of the timer runs until it is armed again.
  void stop() {
    if (id == 0) return;
    handle->set(-1);
    handle->wait_callbacks(true);
    id = 0;
  }
  static void close(loop_timer* t) {
    t->handle->close();  // disarms and waits
    delete t;
  }
};

// One pending message.
struct entry {
  uint32_t id = 0;
  auto_ptr<message> msg;
  loop_timer* timer = nullptr;
  int32_t mode = mode_immediate;
  const void* target = nullptr;
  const void* key = nullptr;

  entry() = default;
  entry(entry&& o) noexcept
      : id(o.id), msg(std::move(o.msg)), timer(o.timer), mode(o.mode), target(o.target), key(o.key) {
    o.timer = nullptr;
  }
  entry& operator=(entry&& o) noexcept {
    if (this != &o) {
      drop_timer();
      id = o.id;
      msg = std::move(o.msg);
      timer = o.timer;
      o.timer = nullptr;
      mode = o.mode;
      target = o.target;
      key = o.key;
    }
    return *this;
  }
  ~entry() { drop_timer(); }
  void drop_timer() {
    if (timer) loop_timer::close(timer);
    timer = nullptr;
  }
};

// A first-in first-out ring with free-running head and tail indices over a
// power-of-two array.
class entry_ring {
 public:
  entry_ring() : items_(new entry[16]) {}
  ~entry_ring() { delete[] items_; }  // remaining entries die with the array
  entry_ring(const entry_ring&) = delete;
  entry_ring& operator=(const entry_ring&) = delete;

  bool empty() const { return head_ == tail_; }
  uint32_t size() const { return tail_ - head_; }
  uint32_t capacity() const { return capacity_; }

  void push(entry&& e) {
    if (tail_ - head_ == capacity_) grow();
    items_[tail_ & (capacity_ - 1)] = std::move(e);
    ++tail_;
  }
  entry pop() {
    entry e = std::move(items_[head_ & (capacity_ - 1)]);
    ++head_;
    return e;
  }
  entry& at(uint32_t index) { return items_[index & (capacity_ - 1)]; }
  uint32_t head() const { return head_; }
  uint32_t tail() const { return tail_; }

  // Moves the entries that match into out, keeping the order of the rest.
  template <class Pred>
  void extract_if(Pred pred, array<entry>& out) {
    uint32_t write = head_;
    for (uint32_t read = head_; read != tail_; ++read) {
      entry& e = at(read);
      if (pred(e))
        out.push_back(std::move(e));
      else if (write++ != read)
        at(write - 1) = std::move(e);
    }
    tail_ = write;
  }

  void swap(entry_ring& o) noexcept {
    std::swap(capacity_, o.capacity_);
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    std::swap(items_, o.items_);
  }

 private:
  void grow() {
    if (capacity_ == 0x80000000u) raise_general("Message queue too large", KIVO_HERE);
    uint32_t bigger = capacity_ * 2;
    entry* fresh = new entry[bigger];
    for (uint32_t i = head_; i != tail_; ++i) fresh[i & (bigger - 1)] = std::move(items_[i & (capacity_ - 1)]);
    delete[] items_;
    items_ = fresh;
    capacity_ = bigger;
  }

  uint32_t capacity_ = 16;
  uint32_t head_ = 0;
  uint32_t tail_ = 0;
  entry* items_;
};

// Through this other threads hand messages to the loop thread.
class mtc final : public message::dispatcher::multi_thread_context {
 public:
  mtc(uint32_t creator, platform::window_handle window) : creator_(creator), window_(window) {}

  void post(auto_ptr<message> m) override {
    entry e;
    e.msg = std::move(m);
    critical_section_lock g(cs_);
    // After its loop has gone the message is deleted here, unhandled (after
    // the lock is released: its destructor may post again).
    if (closed_) return;
    bool was_empty = producer_.empty();
    producer_.push(std::move(e));
    // Posted under the lock, so two producers cannot both see the ring empty.
    if (was_empty) platform::post_window_message(window_, message_loop::wm_posted, 0, 0);
  }

  // The loop is going: what other threads queued and did not see delivered
  // dies now rather than with the last holder of the context, since such a
  // message often holds the context itself and would keep both alive for ever.
  void close() {
    entry_ring posted, work;
    {
      critical_section_lock g(cs_);
      closed_ = true;
      producer_.swap(posted);
      work_.swap(work);
    }
  }

  // Loop thread: takes everything posted so far.
  void take_all(entry_ring& into) {
    critical_section_lock g(cs_);
    producer_.swap(into);
  }

  void push_work(entry&& work, entry&& completion) {
    critical_section_lock g(cs_);
    work_.push(std::move(work));
    work_.push(std::move(completion));
  }
  void pop_work(entry& work, entry& completion) {
    critical_section_lock g(cs_);
    work = work_.pop();
    completion = work_.pop();
  }

  uint32_t creator() const { return creator_; }

 private:
  uint32_t creator_;
  platform::window_handle window_;
  critical_section cs_;
  bool closed_ = false;
  entry_ring producer_;
  entry_ring work_;  // pairs {work, completion}
};

intptr_t loop_window_procedure(platform::window_handle window, uint32_t message, uintptr_t wparam, intptr_t lparam);
void work_callback(void* context);

}  // namespace

class message_loop::Impl {
 public:
  uint32_t owner;
  int32_t refs = 1;
  uint32_t next_id = 1;
  platform::window_handle window;
  entry_ring immediate;
  entry_ring delayed;
  shared_ptr<mtc> context;
  platform::pool_work* work = nullptr;
  array<loop_timer*> idle;  // first in, first out from idle_head
  int32_t idle_head = 0;
  entry_ring drained;  // the consumer side of the multi-thread context

  // The repeating messages being handled (more than one when a handler runs
  // a nested pump); cancelling one meanwhile defers its deletion until no
  // handling of a repeating message is in progress any more.
  array<message*> repeating_in_hand;
  array<auto_ptr<message>> deferred;

  bool in_hand(const message* m) const {
    for (const message* h : repeating_in_hand)
      if (h == m) return true;
    return false;
  }

  static Impl* current;

  Impl() : owner(platform::thread_id()), window(platform::create_message_window(loop_window_procedure)) {
    context = make_shared<mtc>(owner, window);
  }

  ~Impl() {
    for (int32_t i = idle_head; i < idle.size(); ++i) loop_timer::close(idle[i]);
    idle.clear();
    if (work) {
      work->wait_callbacks(true);
      work->close();
      work = nullptr;
    }
    context->close();
    platform::destroy_message_window(window);
    context.reset();
    // The queues' destructors stop their timers and delete their messages.
  }

  loop_timer* take_timer() {
    if (idle_head < idle.size()) {
      loop_timer* t = idle[idle_head++];
      if (idle_head == idle.size()) {
        idle.clear();
        idle_head = 0;
      }
      return t;
    }
    return loop_timer::create(window);
  }

  void recycle_timer(entry& e) {
    if (!e.timer) return;
    e.timer->stop();
    idle.push_back(e.timer);
    e.timer = nullptr;
  }

  uint32_t post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode, const void* target, const void* key) {
    uint32_t id = next_id++;
    entry e;
    e.id = id;
    e.mode = mode;
    e.target = target;
    e.key = key;
    if (mode == mode_immediate) {
      bool was_empty = immediate.empty();
      e.msg = std::move(m);
      try {
        immediate.push(std::move(e));
      } catch (...) {
        m = std::move(e.msg);  // the caller's owner deletes it
        throw;
      }
      if (was_empty) platform::post_window_message(window, wm_immediate, 0, 0);
    } else {
      loop_timer* t = take_timer();
      e.msg = std::move(m);
      e.timer = t;
      try {
        delayed.push(std::move(e));
      } catch (...) {
        m = std::move(e.msg);
        e.timer = nullptr;
        idle.push_back(t);
        throw;
      }
      t->arm(id, delay_ms);
    }
    return id;
  }

  // Removes the matching entries of both queues (immediate first) and then
  // deletes them, so message destructors that reach the loop find it whole.
  template <class Pred>
  int32_t remove(Pred pred, bool delayed_only_if_none_immediate = false) {
    array<entry> gone;
    immediate.extract_if(pred, gone);
    if (!(delayed_only_if_none_immediate && gone.size() > 0)) delayed.extract_if(pred, gone);
    for (entry& e : gone) {
      recycle_timer(e);
      if (e.msg && in_hand(e.msg.get())) deferred.push_back(std::move(e.msg));
    }
    return gone.size();
  }

  // Counter ticks of busy_threshold_us, rounded up: a handling of at least
  // this many ticks is one of at least busy_threshold_us microseconds, so
  // the conversion to microseconds is made only for a report.
  const int64_t busy_threshold_ticks =
      (busy_threshold_us * platform::performance_frequency() + 999999) / 1000000;

  void timed_handle(message* m) {
    location at = m->where();
    int64_t start = platform::performance_counter();
    m->handle();
    int64_t end = platform::performance_counter();
    if (end - start < busy_threshold_ticks || !g_busy_reporter) return;
    int64_t freq = platform::performance_frequency();
    auto to_us = [freq](int64_t counts) {
      return counts / freq * 1000000 + (counts % freq) * 1000000 / freq;
    };
    int64_t duration = to_us(end - start);
    if (duration >= busy_threshold_us) {
      // The wall clock is read only for a report: the start is now minus
      // the duration.
      int64_t unix_us = platform::realtime_ns() / 1000 - duration;
      g_busy_reporter(at, unix_us, to_us(start - g_process_start), duration);
    }
  }

  void drain() {
    context->take_all(drained);
    while (!drained.empty()) {
      entry e = drained.pop();
      post(e.msg, 0, mode_immediate, context.get(), nullptr);
    }
  }

  void timer_fired(uint32_t id) {
    for (uint32_t i = delayed.head(); i != delayed.tail(); ++i) {
      entry& e = delayed.at(i);
      if (e.id != id) continue;
      if (e.mode == mode_once) {
        // Take the entry out: its slot is closed up before handling.
        array<entry> taken;
        delayed.extract_if([id](const entry& x) { return x.id == id; }, taken);
        entry& mine = taken[0];
        recycle_timer(mine);
        timed_handle(mine.msg.get());
        return;  // the message dies with taken
      }
      // Repeating: the next run is one period after this point.
      e.timer->rearm();
      message* m = e.msg.get();
      repeating_in_hand.push_back(m);
      struct clear_in_hand {
        Impl* impl;
        ~clear_in_hand() {
          impl->repeating_in_hand.pop_back();
          if (impl->repeating_in_hand.empty()) {
            array<auto_ptr<message>> dying;
            dying.swap(impl->deferred);  // their destructors may reach the loop
          }
        }
      } guard{this};
      timed_handle(m);
      return;
    }
    // Cancelled after its timer fired: nothing to do.
  }

  void deliver_one_immediate() {
    if (immediate.empty()) return;
    entry e = immediate.pop();
    struct continue_chain {
      Impl* impl;
      ~continue_chain() {
        if (!impl->immediate.empty()) platform::post_window_message(impl->window, wm_immediate, 0, 0);
      }
    };
    {
      continue_chain chain{this};
      timed_handle(e.msg.get());
    }
    // e (its timer, if any, and its message) goes here.
  }

  static void release_ref(Impl* impl) {
    if (--impl->refs > 0) return;
    if (current == impl) current = nullptr;  // re-entrant calls from dying messages see no loop
    delete impl;
  }
};

message_loop::Impl* message_loop::Impl::current = nullptr;

namespace {

intptr_t loop_window_procedure(platform::window_handle window, uint32_t msg, uintptr_t wparam, intptr_t) {
  message_loop::Impl* impl = message_loop::Impl::current;
  if (!impl || impl->window != window) return 0;
  if (msg != message_loop::wm_posted && msg != message_loop::wm_timer && msg != message_loop::wm_immediate) return 0;
  // The delivery holds a reference, so a handler that drops the last holder
  // does not pull the loop from under it.
  ++impl->refs;
  struct release {
    message_loop::Impl* impl;
    ~release() { message_loop::Impl::release_ref(impl); }
  } hold{impl};
  if (msg == message_loop::wm_posted) impl->drain();
  if (msg == message_loop::wm_timer) impl->timer_fired(uint32_t(wparam));
  impl->deliver_one_immediate();
  return 0;
}

void work_callback(void* context) {
  auto* impl = static_cast<message_loop::Impl*>(context);
  shared_ptr<mtc> c = impl->context;  // written only while no callback can run
  entry work, completion;
  c->pop_work(work, completion);
  try {
    work.msg->handle();
  } catch (...) {
    // An exception must not end the pool thread; the completion still
    // arrives, and typed work reports the missing result.
  }
  // The work message goes before its completion is posted, so whatever its
  // destruction does is visible to the completion's handler.
  work.msg.reset();
  c->post(std::move(completion.msg));
}

}  // namespace

message_loop::message_loop() {
  if (Impl::current) {
    ++Impl::current->refs;
    return;
  }
  Impl::current = new Impl;
}

message_loop::~message_loop() {
  if (Impl::current) Impl::release_ref(Impl::current);
}

uint32_t message_loop::post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                            const void* key) {
  if (!Impl::current) return 0;
  return Impl::current->post(m, delay_ms, mode, target, key);
}

uint32_t message_loop::post(auto_ptr<message> m, const void* target, const void* key) {
  return post(m, 0, mode_immediate, target, key);
}

void message_loop::cancel_all(const void* target) {
  if (!target || !Impl::current) return;
  Impl::current->remove([target](const entry& e) { return e.target == target; });
}

int32_t message_loop::cancel_timer(uint32_t id) {
  if (!Impl::current) return 0;
  return Impl::current->remove([id](const entry& e) { return e.id == id; }, true);
}

void message_loop::cancel_key(const void* key) {
  if (!key || !Impl::current) return;
  Impl::current->remove([key](const entry& e) { return e.key == key; });
}

void message_loop::cancel_target_key(const void* target, const void* key) {
  if (!target || !key || !Impl::current) return;
  Impl::current->remove([target, key](const entry& e) { return e.target == target && e.key == key; });
}

shared_ptr<message::dispatcher::multi_thread_context> message_loop::get_multi_thread_context() {
  if (!Impl::current) return nullptr;
  return Impl::current->context;
}

void message_loop::post_work(auto_ptr<message> work, auto_ptr<message> completion) {
  Impl* impl = Impl::current;
  if (!impl) return;
  if (!impl->work) impl->work = platform::pool_work::create(work_callback, impl);
  if (impl->work) {
    entry w, c;
    w.msg = std::move(work);
    c.msg = std::move(completion);
    impl->context->push_work(std::move(w), std::move(c));
    impl->work->submit();
    return;
  }
  // Without a pool both run here, in order.
  post(work, 0, mode_immediate, nullptr, nullptr);
  post(completion, 0, mode_immediate, nullptr, nullptr);
}

bool message_loop::exists() noexcept { return Impl::current != nullptr; }
uint64_t message_loop::window() noexcept { return Impl::current ? Impl::current->window : 0; }
uint32_t message_loop::owner_thread() noexcept { return Impl::current ? Impl::current->owner : 0; }
void message_loop::set_busy_reporter(busy_reporter r) noexcept { g_busy_reporter = r; }

}  // namespace kivo
