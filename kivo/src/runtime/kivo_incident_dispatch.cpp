#include "kivo_incident_dispatch.h"

#include <atomic>
#include <new>

#include "kivo_convert.h"
#include "kivo_critical_section.h"
#include "kivo_exception.h"
#include "kivo_msg_loop.h"
#include "kivo_traffic_log_tap.h"
#include "platform/clock.h"

namespace kivo::incident {
namespace hidden {
namespace {

// The incident lock. Created on first use and never destroyed, so it is
// there for reports made while static objects are built or torn down.
critical_section& incident_lock() {
  static auto* cs = new critical_section();
  return *cs;
}

// Non-zero while the thread is inside incident processing (submitting,
// tapping, writing the persistent file, running a consumer): its own
// reports are dropped then.
thread_local int32_t t_depth = 0;

struct depth_guard {
  depth_guard() { ++t_depth; }
  ~depth_guard() { --t_depth; }
};

// A queue of entries that only grows.
struct entry_ring {
  array<auto_ptr<entry>> slots;
  uint32_t head = 0;
  uint32_t tail = 0;

  uint32_t waiting() const { return tail - head; }
  bool empty() const { return head == tail; }

  void push(auto_ptr<entry> e) {
    const uint32_t size = uint32_t(slots.size());
    if (waiting() < size) {
      slots[int32_t(tail % size)] = std::move(e);
      ++tail;
    } else if (size > 0) {
      head %= size;
      tail = head + size;
      slots.insert(int32_t(head), std::move(e));
      head += 1;
      tail += 2;
    } else {
      slots.push_back(std::move(e));
      ++tail;
    }
  }

  auto_ptr<entry> pop() {
    if (head == tail) return auto_ptr<entry>();
    auto_ptr<entry> e = std::move(slots[int32_t(head % uint32_t(slots.size()))]);
    ++head;
    return e;
  }

  void swap(entry_ring& o) noexcept {
    slots.swap(o.slots);
    std::swap(head, o.head);
    std::swap(tail, o.tail);
  }
};

using filter_array = array<shared_ptr<const filter>>;

filter_result ask(const shared_ptr<const filter>& f, const filter_input& input) {
  if (!f || !*f) return 0;
  return (*f)(input);
}

}  // namespace

class log {
 public:
  explicit log(shared_ptr<message::dispatcher::multi_thread_context> ctx) : context(std::move(ctx)) {}

  shared_ptr<message::dispatcher::multi_thread_context> context;
  entry_ring dispatch_queue;  // the dispatcher's thread only
  // Posts to the dispatcher's loop; made and destroyed on the loop's thread
  // only, even when a report on another thread releases the log last.
  auto_ptr<message::holder> next_dispatch{new message::holder()};
  int32_t count = 0;  // under the incident lock
  filter_array filters;
  entry_ring incoming;
  auto_ptr<entry> overflow;

  void post(auto_ptr<entry> e);
  static void wake();
};

namespace {
log* g_log = nullptr;          // under the incident lock
// Whether g_log is set, readable without the lock: with no consumer at all a
// statement is refused without taking the lock. A report racing with the
// first registration counts as made just before it.
std::atomic<bool> g_log_exists{false};
dispatcher* g_dispatcher = nullptr;  // the dispatcher's thread only
// The persistent log's writer, once the storage layer has registered it.
std::atomic<persistent_file::writer> persistent_writer{nullptr};

// Releases one reference; the caller holds the incident lock. Returns the
// log when that was the last reference, for the caller to delete unlocked.
log* release_locked(log* l) { return --l->count == 0 ? l : nullptr; }

filter_input input_of(const entry& e) { return filter_input{e.origin, &e.correlation_id, e.severity, e.code}; }
}  // namespace

// Slow message handling on the loop, reported as "Busy Code".
void report_busy(const location& at, int64_t unix_us, int64_t uptime_us, int64_t duration_us) {
  if (auto r = report::debug(at, string(), code{general::busy_code, &general::domain()}); r.entry) {
    r.add_field("Unix Timestamp", unix_us);
    r.add_field("Uptime Timestamp", uptime_us);
    r.add_field("Duration", duration_us);
  }
}

class dispatcher {
 public:
  dispatcher() {
    g_dispatcher = this;
    message_loop::set_busy_reporter(&report_busy);
  }
  ~dispatcher() {
    source.cancel_all();
    g_dispatcher = nullptr;
  }

  int32_t count = 0;
  message_loop loop;
  message::source source;
  log* current = nullptr;
  array<consumer*> consumers;
  filter_array filters;

  void rebuild_filters() {
    filter_array out;
    for (int32_t i = consumers.size() - 1; i >= 0; --i) {
      const shared_ptr<const filter>& f = consumers[i]->current_filter();
      bool seen = false;
      for (const auto& g : out)
        if (g.get() == f.get()) seen = true;
      if (!seen) out.push_back(f);
    }
    filters = std::move(out);
  }

  void publish_filters() {
    filter_array copy = filters;
    critical_section_lock lock(incident_lock());
    if (current != nullptr) current->filters.swap(copy);
  }

  void dispatch();
  void prepare_next_dispatch();
};

void log::post(auto_ptr<entry> e) {
  critical_section_lock lock(incident_lock());
  const bool was_empty = incoming.empty();
  if (overflow) incoming.push(std::move(overflow));
  incoming.push(std::move(e));
  if (was_empty) context->post(make_fun_message(KIVO_HERE, &log::wake));
}

void log::wake() {
  log* l;
  {
    critical_section_lock lock(incident_lock());
    l = g_log;
    if (l == nullptr) return;
    ++l->count;
  }
  if (l->dispatch_queue.empty()) {
    critical_section_lock lock(incident_lock());
    l->dispatch_queue.swap(l->incoming);
  }
  if (!l->dispatch_queue.empty() && l->next_dispatch) l->next_dispatch->post();
  log* dead;
  {
    critical_section_lock lock(incident_lock());
    dead = release_locked(l);
  }
  delete dead;
}

void dispatcher::prepare_next_dispatch() {
  log* l = current;
  l->next_dispatch->set(make_fun_message(KIVO_HERE, [] {
    if (g_dispatcher != nullptr) g_dispatcher->dispatch();
  }));
  bool post_now;
  {
    critical_section_lock lock(incident_lock());
    if (l->dispatch_queue.empty()) l->dispatch_queue.swap(l->incoming);
    post_now = !l->dispatch_queue.empty();
  }
  if (post_now) l->next_dispatch->post();
}

void dispatcher::dispatch() {
  if (current == nullptr) return;
  // A consumer may destroy consumers, itself or the last one included, while
  // it consumes: this reference keeps the dispatcher alive until the batch ends.
  ++count;
  struct release_at_end {
    dispatcher* d;
    ~release_at_end() {
      if (--d->count == 0) delete d;
    }
  } keep{this};
  const int64_t start = platform::performance_counter();
  const int64_t frequency = platform::performance_frequency();
  for (;;) {
    if (current == nullptr) return;  // the last consumer went away
    auto_ptr<entry> next = current->dispatch_queue.pop();
    if (!next) {
      prepare_next_dispatch();
      return;
    }
    {
      shared_ptr<const entry> shared(next.release());
      const filter_input input = input_of(*shared);
      for (int32_t i = consumers.size() - 1; i >= 0; --i) {
        if (i >= consumers.size()) continue;  // consumers removed by an earlier one
        depth_guard depth;
        consumer* c = consumers[i];
        if (ask(c->current_filter(), input) != 0) c->consume(shared);
      }
    }
    if (current == nullptr) return;
    int64_t elapsed = (platform::performance_counter() - start) * 1000 / frequency;
    if (elapsed > 0x7FFFFFFF) raise_general("Timestamp overflow", KIVO_HERE);
    if (elapsed >= 50) {
      source.post_delayed(make_fun_message(KIVO_HERE, [] {
                            if (g_dispatcher != nullptr) g_dispatcher->dispatch();
                          }),
                          uint32_t(elapsed));
      return;
    }
  }
}

log* retain_if_exists(const filter_input& input, uint32_t& bits) {
  bits = 0;
  if (t_depth > 0 || !g_log_exists.load(std::memory_order_relaxed)) return nullptr;
  critical_section_lock lock(incident_lock());
  log* l = g_log;
  if (l == nullptr) return nullptr;
  filter_result wanted = 0;
  for (const auto& f : l->filters) wanted |= ask(f, input);
  if (wanted == 0) return nullptr;
  const uint32_t waiting = l->incoming.waiting();
  if (waiting >= 1000 && !l->overflow) {
    auto* warning = new (std::nothrow) entry();
    if (warning == nullptr) return nullptr;
    l->overflow.reset(warning);
    append_origin(warning->origin, KIVO_HERE);
    warning->time = platform::realtime_ns() / 1000;
    warning->severity = warning_severity;
    warning->message = "kivo::incident::hidden::log::retain_if_exists\nSkipping incident entries due to excessive reporting activity";
  }
  // The entry that prepares the warning is the first one skipped: were it
  // queued, the warning would go out with it, empty, and every further entry
  // would prepare and queue another.
  if (waiting < 500 || !l->overflow) {
    ++l->count;
    bits = wanted;
    return l;
  }
  // Skipped: counted per origin in the warning.
  int64_t skipped = 0;
  if (const stable_string* v = l->overflow->find_field(input.origin)) {
    string_ref rest;
    if (!convert::parse_int(skipped, 0, 0x7FFFFFFF, v->ref(), &rest) || !rest.empty()) skipped = 0;
  }
  l->overflow->set_field(input.origin, convert::int_to_text(int32_t(skipped + 1)).ref());
  return nullptr;
}

void submit(report& r, log* l) {
  if (r.entry && !r.discard) {
    depth_guard depth;
    TrafficLog::logIncident(*r.entry);
    if (r.persist || (r.wants & wants_persistent)) {
      if (persistent_file::writer w = persistent_writer.load(std::memory_order_acquire)) w(*r.entry);
    }
    if ((r.wants & 3) != wants_tap) l->post(std::move(r.entry));
  }
  log* dead;
  {
    critical_section_lock lock(incident_lock());
    dead = release_locked(l);
  }
  delete dead;
}

int32_t waiting() {
  critical_section_lock lock(incident_lock());
  return g_log != nullptr ? int32_t(g_log->incoming.waiting()) : 0;
}

int32_t undelivered() {
  critical_section_lock lock(incident_lock());
  return g_log != nullptr ? int32_t(g_log->incoming.waiting() + g_log->dispatch_queue.waiting()) : 0;
}

}  // namespace hidden

consumer::consumer(string name, shared_ptr<const filter> f) : dispatcher_(nullptr), filter_(std::move(f)), name_(std::move(name)) {
  set_filter(filter_);
}

void consumer::set_filter(shared_ptr<const filter> f) {
  using hidden::dispatcher;
  filter_ = std::move(f);
  if (dispatcher_ == nullptr) {
    dispatcher_ = hidden::g_dispatcher != nullptr ? hidden::g_dispatcher : new dispatcher();
    ++dispatcher_->count;
  }
  dispatcher* d = dispatcher_;
  bool listed = false;
  for (consumer* c : d->consumers)
    if (c == this) listed = true;
  if (!listed) d->consumers.push_back(this);
  d->rebuild_filters();
  if (d->current != nullptr) {
    d->publish_filters();
    return;
  }
  {
    critical_section_lock lock(hidden::incident_lock());
    if (hidden::g_log == nullptr) {
      auto* l = new hidden::log(message_loop::get_multi_thread_context());
      l->filters = d->filters;
      hidden::g_log = l;
      hidden::g_log_exists.store(true, std::memory_order_relaxed);
    }
    d->current = hidden::g_log;
    ++d->current->count;
  }
  d->prepare_next_dispatch();
}

consumer::~consumer() {
  hidden::dispatcher* d = dispatcher_;
  if (d == nullptr) return;
  for (int32_t i = 0; i < d->consumers.size(); ++i) {
    if (d->consumers[i] == this) {
      d->consumers.erase(i);
      break;
    }
  }
  if (d->consumers.empty()) {
    hidden::log* dead = nullptr;
    if (d->current != nullptr) {
      d->current->next_dispatch.reset();
      critical_section_lock lock(hidden::incident_lock());
      if (hidden::g_log == d->current) {
        hidden::g_log = nullptr;
        hidden::g_log_exists.store(false, std::memory_order_relaxed);
      }
      dead = hidden::release_locked(d->current);
    }
    d->current = nullptr;
    d->filters.clear();
    delete dead;
  } else {
    bool shared = false;
    for (consumer* c : d->consumers)
      if (c->current_filter().get() == filter_.get()) shared = true;
    if (!shared) {
      d->rebuild_filters();
      d->publish_filters();
    }
  }
  filter_ = shared_ptr<const filter>();
  if (--d->count == 0) delete d;
}

void consumer::notify() {
  if (holder_.has_message()) holder_.post();
}

void persistent_file::set_writer(writer w) { hidden::persistent_writer.store(w, std::memory_order_release); }

}  // namespace kivo::incident
