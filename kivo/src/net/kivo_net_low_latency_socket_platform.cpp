#include "kivo_net_low_latency_socket_platform.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_win_platform.h"
#include "platform/clock.h"
#include "platform/ip_helper.h"
#include "platform/socket_calls.h"
#include "platform/socket_events.h"
#include "platform/system_error.h"
#include "platform/winsock.h"

namespace kivo::network::low_latency::platform {

namespace sc = ::platform::socket_calls;
namespace se = ::platform::socket_events;
using dflags = datagram_socket_flags;
using sflags = stream_socket_flags;

namespace {

constexpr const char* k_group_location = "kivo::network::low_latency::platform::socket_group_manager";

void add_winsock_field(incident::report& r, string_ref name, uint32_t code) {
  if (!r.entry) return;
  string text;
  win::network::winsock_error::domain().format(text, int32_t(code));
  r.add_field(name, string_ref(text));
}

void add_address_field(incident::report& r, string_ref name, const address& a) {
  if (!r.entry) return;
  string text;
  a.append_to(text);
  r.add_field(name, string_ref(text));
}

// Records a failure on the socket unless it already failed: the socket
// error equivalent first, then the Winsock entry. Call under the lock.
bool record_error_locked(socket_state& s, uint32_t code, const char* operation, const location& at) {
  if (s.flags & dflags::error) return false;
  s.flags |= dflags::error;
  int32_t kind;
  if (system::map_winsock_error(int32_t(code), kind))
    s.errors.push(kind, socket_error::domain(), at, string(string_ref(operation)));
  s.errors.push(int32_t(code), win::network::winsock_error::domain(), at, string(string_ref(operation)));
  return true;
}

void record_error(socket_state& s, uint32_t code, const char* operation, const location& at) {
  critical_section_lock g(s.lock);
  record_error_locked(s, code, operation, at);
}

void invoke(const shared_ptr<const flags_changed_callback>& cb) {
  if (!cb || !*cb) return;
  try {
    (*cb)(flags_changed_parameters());
  } catch (const exception& e) {
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::run\nIgnoring exception thrown by flags changed callback.");
      r.add_field("What", string_ref(e.describe()));
    }
  } catch (...) {
    if (auto r = incident::report::error(KIVO_HERE); r.entry)
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::run\nIgnoring unknown exception thrown by flags changed callback.");
  }
}

void debug_line(const char* where, const char* text) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(where);
    r.append_message(text);
  }
}

}  // namespace

socklen_t to_sockaddr_ipv4(const address& a, sockaddr_storage& out) {
  out = system::address_to_ipv4_storage(a);
  return sizeof(sockaddr_in);
}

socklen_t to_sockaddr_ipv6(const address& a, sockaddr_storage& out) {
  out = system::address_to_ipv6_storage(a);
  return sizeof(sockaddr_in6);
}

socket_state::~socket_state() {
  if (socket >= 0) sc::close(socket);
}

// --- QoS ---------------------------------------------------------------------

qos_manager::qos_manager(uint32_t tos) : type_of_service(tos) {
  if (!::platform::qos::create_handle(1, 0, &handle)) {
    handle = nullptr;
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::qos_manager::qos_manager\nFailed to create QOS handle.");
      add_winsock_field(r, "Error Code", ::platform::last_error());
    }
  }
  traffic_type = traffic_type_of(tos);
}

qos_manager::~qos_manager() {
  if (handle) ::platform::qos::close_handle(handle);
}

::platform::qos::traffic_type qos_manager::traffic_type_of(uint32_t tos) {
  switch (tos & 0xE0) {
    case 0x00: return ::platform::qos::traffic_best_effort;
    case 0x20: return ::platform::qos::traffic_background;
    case 0xC0:
    case 0xE0: return ::platform::qos::traffic_control;
    default: return ::platform::qos::traffic_audio_video;
  }
}

void qos_manager::handle_remote_address(socket_state& s, const address& remote) {
  if (!handle || flow_id != 0) return;
  sockaddr_storage dest{};
  s.to_sockaddr(remote, dest);
  const char* reason = nullptr;
  uint32_t code = 0;
  uint32_t id = 0;
  if (!::platform::qos::add_socket_to_flow(handle, s.socket, reinterpret_cast<sockaddr*>(&dest), traffic_type,
                                           ::platform::qos::non_adaptive_flow, &id)) {
    reason = "QOSAddSocketToFlow failed";
    code = ::platform::last_error();
  } else {
    flow_id = id;
    uint32_t dscp = type_of_service >> 2;
    if (!::platform::qos::set_flow(handle, flow_id, ::platform::qos::set_outgoing_dscp_value, sizeof dscp, &dscp)) {
      reason = "QOSSetFlow(QOSSetOutgoingDSCPValue) failed";
      code = ::platform::last_error();
    }
  }
  if (!reason) return;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::low_latency::platform::socket_group_manager::qos_manager::handle_remote_address\nFailed to set TOS byte for socket.");
    r.add_field("Type of Service", int64_t(type_of_service));
    r.add_field("Reason", reason);
    add_winsock_field(r, "Error Code", code);
    if (code == ::platform::win_error::access_denied)
      r.add_field("Note",
                  "Setting QOSSetOutgoingDSCPValue requires the calling application be a member of the Administrators "
                  "or the Network Configuration Operators group.");
  }
}

// --- the worker's dispatcher -------------------------------------------------

class socket_group_manager_message_dispatcher::mtc final : public message::dispatcher::multi_thread_context {
 public:
  explicit mtc(::platform::event_handle wake) : wake_(wake) {}
  ~mtc() override {
    for (message* m : incoming_) delete m;
    for (message* m : background_) delete m;
    ::platform::close_event(wake_);
  }
  void post(auto_ptr<message> m) override {
    bool first;
    {
      critical_section_lock g(incoming_lock_);
      incoming_.push_back(m.release());
      first = incoming_.size() == 1;
    }
    if (first) ::platform::set_event(wake_);
  }
  std::vector<message*> take_incoming() {
    std::vector<message*> out;
    critical_section_lock g(incoming_lock_);
    out.swap(incoming_);
    return out;
  }
  void add_background(message* work, message* completion) {
    critical_section_lock g(background_lock_);
    background_.push_back(work);
    background_.push_back(completion);
  }
  bool take_background(message*& work, message*& completion) {
    critical_section_lock g(background_lock_);
    if (background_.size() < 2) return false;
    work = background_[0];
    completion = background_[1];
    background_.erase(background_.begin(), background_.begin() + 2);
    return true;
  }

 private:
  critical_section incoming_lock_;
  std::vector<message*> incoming_;
  critical_section background_lock_;
  std::vector<message*> background_;
  ::platform::event_handle wake_;
};

namespace {
// The heap's order: the earliest due time on top, then the earliest posted.
constexpr auto timer_later = [](const auto& a, const auto& b) {
  return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
};
}  // namespace

socket_group_manager_message_dispatcher::socket_group_manager_message_dispatcher(::platform::event_handle wake)
    : ring_(16), start_(::platform::performance_counter()), mtc_(make_shared<mtc>(wake)) {}

socket_group_manager_message_dispatcher::~socket_group_manager_message_dispatcher() {
  if (work_) {
    work_->wait_callbacks(false);
    work_->close();
  }
  for (uint32_t i = 0; i < count_; ++i) delete ring_[(head_ + i) % ring_.size()].m;
  for (auto& t : timers_) delete t.m;
}

int64_t socket_group_manager_message_dispatcher::elapsed_ms() const {
  int64_t d = ::platform::performance_counter() - start_;
  int64_t f = ::platform::performance_frequency();
  return d / f * 1000 + (d % f) * 1000 / f;
}

void socket_group_manager_message_dispatcher::enqueue(message* m, uint32_t id, const void* target, const void* key) {
  if (count_ == ring_.size()) {
    if (ring_.size() >= 0x80000000u) raise_general("Message queue too large.", KIVO_HERE);
    std::vector<queued_entry> bigger(ring_.size() * 2);
    for (uint32_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_.swap(bigger);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = queued_entry{id, m, target, key};
  ++count_;
}

void socket_group_manager_message_dispatcher::push_timer(timer_entry t) {
  timers_.push_back(t);
  std::push_heap(timers_.begin(), timers_.end(), timer_later);
}

void socket_group_manager_message_dispatcher::pop_withdrawn() {
  const auto& later = timer_later;
  while (!timers_.empty() && timers_.front().id == 0) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    message* m = timers_.back().m;
    timers_.pop_back();
    if (m == running_)
      running_dropped_ = true;  // withdrawn from inside its own run: deleted when it returns
    else
      delete m;
  }
}

uint32_t socket_group_manager_message_dispatcher::post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode,
                                                       const void* target, const void* key) {
  uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  if (mode == mode_immediate) {
    enqueue(m.get(), id, target, key);
    m.release();
  } else {
    timer_entry t;
    t.id = id;
    t.m = m.get();
    t.mode = mode;
    t.interval = delay_ms;
    t.due = elapsed_ms() + delay_ms;
    t.sequence = ++sequence_;
    t.target = target;
    t.key = key;
    push_timer(t);
    m.release();
  }
  return id;
}

template <class Match>
int32_t socket_group_manager_message_dispatcher::remove(Match match) {
  int32_t removed = 0;
  std::vector<message*> gone;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    queued_entry e = ring_[(head_ + i) % ring_.size()];
    if (match(e.id, e.target, e.key)) {
      gone.push_back(e.m);
      ++removed;
    } else {
      ring_[(head_ + kept) % ring_.size()] = e;
      ++kept;
    }
  }
  count_ = kept;
  for (message* m : gone) delete m;
  return removed;
}

int32_t socket_group_manager_message_dispatcher::cancel_timer(uint32_t id) {
  int32_t n = remove([id](uint32_t i, const void*, const void*) { return i == id; });
  if (n == 0)
    for (auto& t : timers_)
      if (t.id == id && id != 0) {
        t.id = 0;
        ++n;
      }
  pop_withdrawn();
  return n;
}

void socket_group_manager_message_dispatcher::cancel_all(const void* target) {
  if (!target) return;
  remove([target](uint32_t, const void* t, const void*) { return t == target; });
  for (auto& t : timers_)
    if (t.target == target) t.id = 0;
  pop_withdrawn();
}

void socket_group_manager_message_dispatcher::cancel_key(const void* key) {
  if (!key) return;
  remove([key](uint32_t, const void*, const void* k) { return k == key; });
  for (auto& t : timers_)
    if (t.key == key) t.id = 0;
  pop_withdrawn();
}

void socket_group_manager_message_dispatcher::cancel_target_key(const void* target, const void* key) {
  if (!target || !key) return;
  remove([target, key](uint32_t, const void* t, const void* k) { return t == target && k == key; });
  for (auto& t : timers_)
    if (t.target == target && t.key == key) t.id = 0;
  pop_withdrawn();
}

shared_ptr<message::dispatcher::multi_thread_context> socket_group_manager_message_dispatcher::get_multi_thread_context() {
  return shared_ptr<message::dispatcher::multi_thread_context>(mtc_);
}

void socket_group_manager_message_dispatcher::run_background_work(void* context) {
  auto* self = static_cast<socket_group_manager_message_dispatcher*>(context);
  message* work = nullptr;
  message* completion = nullptr;
  if (!self->mtc_->take_background(work, completion)) return;
  try {
    work->handle();
  } catch (...) {
    // The completion still runs: its owner learns the work is over.
  }
  delete work;
  self->mtc_->post(auto_ptr<message>(completion));
}

void socket_group_manager_message_dispatcher::post_work(auto_ptr<message> work, auto_ptr<message> completion) {
  if (!work_) work_ = ::platform::pool_work::create(&run_background_work, this);
  if (!work_) {
    enqueue(work.release(), next_id_++, nullptr, nullptr);
    enqueue(completion.release(), next_id_++, nullptr, nullptr);
    return;
  }
  mtc_->add_background(work.release(), completion.release());
  work_->submit();
}

void socket_group_manager_message_dispatcher::drain_cross_thread() {
  for (message* m : mtc_->take_incoming()) {
    uint32_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    enqueue(m, id, mtc_.get(), nullptr);
  }
}

void socket_group_manager_message_dispatcher::deliver(message* m) {
  try {
    m->handle();
  } catch (const exception& e) {
    if (auto r = incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::message_dispatcher::dispatch\nIgnoring unhandled exception.");
      r.add_field("What", string_ref(e.describe()));
    }
  } catch (...) {
    if (auto r = incident::report::error(KIVO_HERE); r.entry)
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::message_dispatcher::dispatch\nIgnoring unknown unhandled exception.");
  }
}

int64_t socket_group_manager_message_dispatcher::dispatch() {
  const auto& later = timer_later;
  int64_t now = elapsed_ms();
  bool ok = true;
  if (now < last_ms_) {
    ok = false;
    try {
      raise_general("current_monotonic_time < _last_monotonic_time", KIVO_HERE);
    } catch (const exception& e) {
      if (auto r = incident::report::error(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::message_dispatcher::dispatch\nIgnoring unhandled exception.");
        r.add_field("What", string_ref(e.describe()));
      }
    }
  } else {
    last_ms_ = now;
  }
  if (ok) {
    bool timer_first = alternate_;
    alternate_ = !alternate_;
    auto take_queued = [&]() -> bool {
      if (count_ == 0) return false;
      message* m = ring_[head_].m;
      head_ = (head_ + 1) % ring_.size();
      --count_;
      deliver(m);
      delete m;
      return true;
    };
    auto take_timer = [&]() -> bool {
      if (timers_.empty() || timers_.front().due > now) return false;
      std::pop_heap(timers_.begin(), timers_.end(), later);
      timer_entry t = timers_.back();
      timers_.pop_back();
      if (t.mode == mode_repeating) {
        timer_entry again = t;
        again.due = now + t.interval;
        again.sequence = ++sequence_;
        // The heap keeps the message; it runs from there, so a cancel
        // inside it withdraws the next period.
        push_timer(again);
        pop_withdrawn();
        running_ = t.m;
        running_dropped_ = false;
        deliver(t.m);
        running_ = nullptr;
        if (running_dropped_) delete t.m;
      } else {
        pop_withdrawn();
        deliver(t.m);
        delete t.m;
      }
      return true;
    };
    if (!timer_first) {
      if (!take_queued()) take_timer();
    } else {
      if (!take_timer()) take_queued();
    }
  }
  if (count_ > 0) return 0;
  pop_withdrawn();
  if (timers_.empty()) return 1000;
  return std::max<int64_t>(0, timers_.front().due - now);
}


// --- the group and its thread ------------------------------------------------

struct socket_group_manager::shared::core {
  core() {
    // The wake event and the slot events are waited on together: one wait
    // set holds them all.
    events = ::platform::create_wait_set();
    if (!events) win::raise_last_error(KIVO_HERE, "h.is_null()");
    wake = ::platform::create_auto_event(events);
    if (!wake) {
      ::platform::close_wait_set(events);
      win::raise_last_error(KIVO_HERE, "h.is_null()");
    }
  }
  ~core() {
    for (auto* list : {&pending, &news, &active})
      for (socket_state* s : *list) delete s;
    dispatcher.reset();
    ::platform::close_event(wake);
    ::platform::close_wait_set(events);
  }

  void signal() { ::platform::set_event(wake); }

  critical_section pending_lock;
  std::vector<socket_state*> pending;
  critical_section new_lock;
  std::vector<socket_state*> news;
  critical_section dirty_lock;
  std::vector<socket_state*> dirty;
  critical_section construction_lock;
  std::vector<background_object::holder*> constructions;
  critical_section procedure_lock;
  std::vector<callback<void()>> procedures;
  critical_section control_lock;
  uint32_t control = 0;
  ::platform::wait_set_handle events = nullptr;
  ::platform::event_handle wake = nullptr;
  shared_ptr<message_dispatcher> dispatcher;
  // Set under the pending and new-socket locks when the thread has ended on
  // an error: sockets started after that fail at once.
  bool failed = false;
  std::vector<socket_state*> active;
  std::vector<socket_state*> scratch;
  std::atomic<uint32_t> worker_id{0};
  std::atomic<uint64_t> passes{0};
  // Worker only: between the wait and the taking of the dirty list, which
  // then still comes in this pass.
  bool dirty_still_due_this_pass = false;

  void run();
  // The thread ends on an error: every socket of the group fails (they
  // would never report again), and sockets started later fail at once.
  void fail_all_sockets();

 private:
  struct slot {
    ::platform::event_handle event = nullptr;
    std::vector<socket_state*> sockets;
  };
  shared_ptr<const flags_changed_callback> take_network_events(socket_state& s, const se::network_events& ne);
  void select(socket_state& s, slot& sl);
  void finish_all_sockets();
  void put_in_error(const std::vector<socket_state*>& sockets);
  void close_slots();
  std::vector<slot> slots_;
};

namespace {
constexpr int k_slots = 63;
constexpr uint32_t k_stop = 1;
}  // namespace

shared_ptr<const flags_changed_callback> socket_group_manager::shared::core::take_network_events(
    socket_state& s, const se::network_events& ne) {
  struct bit_text {
    int32_t bit;
    const char* text;
  };
  static const bit_text order[] = {{se::fd_connect_bit, "events.iErrorCode[FD_CONNECT_BIT]"},
                                   {se::fd_write_bit, "events.iErrorCode[FD_WRITE_BIT]"},
                                   {se::fd_read_bit, "events.iErrorCode[FD_READ_BIT]"},
                                   {se::fd_accept_bit, "events.iErrorCode[FD_ACCEPT_BIT]"}};
  int32_t code = 0;
  const char* text = nullptr;
  for (const auto& o : order)
    if ((ne.events & (1 << o.bit)) && ne.error_code[o.bit] != 0) {
      code = ne.error_code[o.bit];
      text = o.text;
      break;
    }
  if (!text && (ne.events & se::fd_close)) {
    code = ne.error_code[se::fd_close_bit];
    text = "events.iErrorCode[FD_CLOSE_BIT]";
  }
  critical_section_lock g(s.lock);
  if (s.flags & state_flags::close_requested) return nullptr;
  if (s.flags & dflags::error) {
    bool owed = (s.flags & state_flags::error_notify) != 0;
    s.flags &= ~state_flags::error_notify;
    return owed ? s.callback : nullptr;
  }
  if (code != 0) {
    record_error_locked(s, uint32_t(code), text, KIVO_HERE);
    return s.callback;
  }
  uint32_t before = s.flags;
  if (ne.events & (se::fd_read | se::fd_accept | se::fd_close))
    s.flags &= ~(dflags::read_would_block | state_flags::wait_read);
  else if (!(s.flags & state_flags::wait_read))
    s.flags &= ~dflags::read_would_block;
  if (ne.events & (se::fd_write | se::fd_connect))
    s.flags &= ~(dflags::write_would_block | state_flags::wait_write | state_flags::connecting);
  else if (!(s.flags & state_flags::wait_write))
    s.flags &= ~dflags::write_would_block;
  return s.flags != before ? s.callback : nullptr;
}

void socket_group_manager::shared::core::select(socket_state& s, slot& sl) {
  uint32_t f;
  {
    critical_section_lock g(s.lock);
    f = s.flags;
  }
  int32_t mask = (f & state_flags::wait_read) ? (se::fd_read | se::fd_accept | se::fd_close) : se::fd_close;
  if (f & state_flags::wait_write) mask |= se::fd_write | se::fd_connect;
  // A would-block bit the thread is not waiting on is cleared on the next
  // pass (take_network_events), so that nobody waits forever.
  if (!(f & state_flags::wait_write) &&
      (((f & dflags::read_would_block) && !(f & state_flags::wait_read)) || (f & dflags::write_would_block)))
    ::platform::set_event(sl.event);
  se::event_select(s.socket, sl.event, mask);
}

void socket_group_manager::shared::core::finish_all_sockets() {
  debug_line("kivo::network::low_latency::platform::socket_group_manager::shared::run", "\nExiting thread as requested.");
  put_in_error(active);
}

void socket_group_manager::shared::core::fail_all_sockets() {
  {
    // New sockets join the active list, which only this thread and the
    // group's end destroy: a release from now on only marks them.
    critical_section_lock p(pending_lock);
    critical_section_lock n(new_lock);
    failed = true;
    active.insert(active.end(), news.begin(), news.end());
    news.clear();
  }
  put_in_error(active);
  close_slots();
}

void socket_group_manager::shared::core::put_in_error(const std::vector<socket_state*>& sockets) {
  for (auto it = sockets.rbegin(); it != sockets.rend(); ++it) {
    socket_state& s = **it;
    if (s.socket >= 0) se::event_select(s.socket, nullptr, 0);
    shared_ptr<const flags_changed_callback> cb;
    {
      critical_section_lock g(s.lock);
      if (s.flags & state_flags::close_requested) continue;
      if (s.flags & dflags::error) {
        if (!(s.flags & state_flags::error_notify)) continue;
        s.flags &= ~state_flags::error_notify;
      } else {
        s.flags |= dflags::error;
        s.errors.push(socket_error::general, socket_error::domain(), KIVO_HERE);
      }
      cb = s.callback;
    }
    invoke(cb);
  }
}

void socket_group_manager::shared::core::run() {
  worker_id.store(thread::current_id());
  ::platform::event_handle dup = ::platform::duplicate_event(wake);
  if (!dup) win::raise_last_error(KIVO_HERE, "::DuplicateHandle()");
  dispatcher = make_shared<message_dispatcher>(dup);
  slots_.resize(k_slots);
  ::platform::event_handle handles[64];
  int map[64];
  handles[0] = wake;
  map[0] = -1;
  for (int i = 0; i < k_slots; ++i) {
    slots_[i].event = ::platform::create_auto_event(events);
    if (!slots_[i].event) win::raise_last_error(KIVO_HERE, "h.is_null()");
    handles[i + 1] = slots_[i].event;
    map[i + 1] = i;
  }
  debug_line("kivo::network::low_latency::platform::socket_group_manager::shared::run", "\nThread started.");

  std::vector<socket_state*> dirty_now;
  for (;;) {
    int64_t wait = dispatcher->dispatch();
    uint32_t r = ::platform::wait_for_any(handles, 64, wait);
    passes.fetch_add(1, std::memory_order_relaxed);
    if (r == ::platform::wait_timeout) continue;
    if (r == ::platform::wait_failed) win::raise_last_error(KIVO_HERE, "::WaitForMultipleObjects()");
    int k = int(r - ::platform::wait_object_0);
    dirty_still_due_this_pass = true;
    if (k == 0) {
      std::vector<callback<void()>> procs;
      {
        critical_section_lock g(procedure_lock);
        procs.swap(procedures);
      }
      for (auto it = procs.rbegin(); it != procs.rend(); ++it) (*it)();
      std::vector<background_object::holder*> builds;
      {
        critical_section_lock g(construction_lock);
        builds.swap(constructions);
      }
      for (auto it = builds.rbegin(); it != builds.rend(); ++it) (*it)->construct(dispatcher);
      dispatcher->drain_cross_thread();
    } else {
      int sl = map[k];
      ::platform::event_handle h = handles[k];
      for (int i = k; i < 63; ++i) {
        handles[i] = handles[i + 1];
        map[i] = map[i + 1];
      }
      handles[63] = h;
      map[63] = sl;
      // A callback may start or close sockets; walk a copy.
      std::vector<socket_state*> list = slots_[sl].sockets;
      for (socket_state* s : list) {
        se::network_events ne;
        if (s->socket < 0 || se::enum_network_events(s->socket, nullptr, ne) != 0) continue;
        shared_ptr<const flags_changed_callback> cb = take_network_events(*s, ne);
        if (cb) invoke(cb);
      }
    }
    uint32_t control_now;
    {
      critical_section_lock g(control_lock);
      control_now = control;
      control = 0;
    }
    if (control_now & k_stop) break;

    scratch.clear();
    {
      critical_section_lock g(new_lock);
      scratch.swap(news);
    }
    for (socket_state* s : scratch) {
      active.push_back(s);
      slots_[s->socket % k_slots].sockets.push_back(s);
      {
        critical_section_lock g(s->lock);
        s->flags |= state_flags::registered;
      }
      critical_section_lock g(dirty_lock);
      dirty.push_back(s);
    }
    scratch.clear();

    dirty_now.clear();
    {
      critical_section_lock g(dirty_lock);
      dirty_now.swap(dirty);
      dirty_still_due_this_pass = false;
    }
    std::sort(dirty_now.begin(), dirty_now.end());
    bool closed = false;
    socket_state* previous = nullptr;
    for (auto it = dirty_now.rbegin(); it != dirty_now.rend(); ++it) {
      socket_state* s = *it;
      if (s == previous) continue;
      previous = s;
      slot& sl = slots_[s->socket >= 0 ? s->socket % k_slots : 0];
      bool notify = false;
      bool failed = false;
      bool requeue = false;
      shared_ptr<const flags_changed_callback> cb;
      {
        critical_section_lock g(s->lock);
        if (s->flags & state_flags::closing) {
          if (s->socket >= 0) {
            auto& v = sl.sockets;
            v.erase(std::remove(v.begin(), v.end(), s), v.end());
            sc::close(s->socket);
            s->socket = -1;
          }
          closed = true;
          continue;
        }
        if (s->flags & state_flags::close_requested) {
          s->flags |= state_flags::closing;
          requeue = true;
        }
        if (!requeue) {
          failed = (s->flags & dflags::error) != 0;
          bool posted = (s->flags & dflags::posted_flags_changed) != 0;
          if (failed && !posted && !(s->flags & state_flags::error_notify)) continue;
          if (failed) s->flags &= ~state_flags::error_notify;
          s->flags &= ~dflags::posted_flags_changed;
          notify = posted || failed;
          cb = s->callback;
        }
      }
      if (requeue) {
        // Closed on the next pass. The owner has released the socket and
        // takes no lock on it any more, so its lock is not held here.
        bool first;
        {
          critical_section_lock d(dirty_lock);
          dirty.push_back(s);
          first = dirty.size() == 1;
        }
        if (first) signal();
        continue;
      }
      if (!failed) select(*s, sl);
      if (notify) invoke(cb);
    }
    if (closed) {
      int32_t before = int32_t(active.size());
      std::vector<socket_state*> gone;
      auto keep = std::stable_partition(active.begin(), active.end(), [](socket_state* s) { return s->socket >= 0; });
      gone.assign(keep, active.end());
      active.erase(keep, active.end());
      for (socket_state* s : gone) delete s;
      if (auto rep = incident::report::debug(KIVO_HERE); rep.entry) {
        rep.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::run\nClosed some sockets.");
        rep.add_field("Closed Socket Count", int64_t(before - int32_t(active.size())));
        rep.add_field("Active Socket Count", int64_t(active.size()));
      }
    }
  }
  finish_all_sockets();
  close_slots();
}

void socket_group_manager::shared::core::close_slots() {
  for (auto& sl : slots_) {
    ::platform::close_event(sl.event);
    sl.event = nullptr;
    sl.sockets.clear();
  }
}

socket_group_manager::shared::shared() : core_(make_shared<core>()) {
  debug_line("kivo::network::low_latency::platform::socket_group_manager::shared::shared", "\nStarting thread.");
  shared_ptr<core> c = core_;
  thread_ = thread::try_begin(
      [c] {
        // An error that ends the thread (no events at start, a failed
        // wait) is logged as an error, not a debug line: the group's sockets
        // will never report again, so they are put in error, which their
        // owners see and recover from by creating new ones.
        try {
          c->run();
        } catch (const exception& e) {
          if (auto r = incident::report::error(KIVO_HERE); r.entry) {
            r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::run\nExiting thread because of unrecoverable error condition.");
            r.add_field("Reason", string_ref(e.what_text()));
          }
          c->fail_all_sockets();
        } catch (...) {
          if (auto r = incident::report::error(KIVO_HERE); r.entry) {
            r.append_message("kivo::network::low_latency::platform::socket_group_manager::shared::run\nExiting thread because of unrecoverable error condition.");
            r.add_field("Reason", "Unknown exception.");
          }
          c->fail_all_sockets();
        }
      },
      KIVO_HERE);
}

socket_group_manager::shared::~shared() {
  debug_line("kivo::network::low_latency::platform::socket_group_manager::shared::~shared", "\nStopping thread.");
  {
    critical_section_lock g(core_->control_lock);
    core_->control |= k_stop;
  }
  core_->signal();
  if (on_worker_thread()) {
    // The last reference went on the group's own thread (a socket released
    // inside its callback): it cannot wait for itself. The thread leaves
    // its loop after this pass and frees the group's state itself.
    thread_.close();
  } else {
    thread_.wait();
  }
  debug_line("kivo::network::low_latency::platform::socket_group_manager::shared::~shared", "\nThread stopped.");
}

bool socket_group_manager::shared::on_worker_thread() const {
  return core_->worker_id.load() == thread::current_id();
}
uint32_t socket_group_manager::shared::worker_thread_id() const { return core_->worker_id.load(); }
uint64_t socket_group_manager::shared::passes() const { return core_->passes.load(std::memory_order_relaxed); }
const shared_ptr<socket_group_manager::shared::message_dispatcher>& socket_group_manager::shared::dispatcher() const {
  return core_->dispatcher;
}
void socket_group_manager::shared::signal_wake() { core_->signal(); }

void socket_group_manager::shared::add_pending(socket_state* s) {
  critical_section_lock g(core_->pending_lock);
  core_->pending.push_back(s);
}

bool socket_group_manager::shared::start_socket(socket_state* s, bool& failed) {
  critical_section_lock g(core_->pending_lock);
  auto& p = core_->pending;
  auto it = std::find(p.begin(), p.end(), s);
  if (it == p.end()) return false;
  critical_section_lock n(core_->new_lock);
  if (core_->failed) {
    // No thread serves the group: the socket stays pending (its release
    // destroys it) and fails now.
    failed = true;
    critical_section_lock l(s->lock);
    if (!(s->flags & dflags::error)) {
      s->flags |= dflags::error;
      s->errors.push(socket_error::general, socket_error::domain(), KIVO_HERE);
    }
    return false;
  }
  p.erase(it);
  core_->news.push_back(s);
  return core_->news.size() == 1;
}

void socket_group_manager::shared::enqueue_dirty(socket_state* s) {
  // Once the socket is on the dirty list the worker may deliver its notice
  // at once, and a callback may drop the group's last reference (this object
  // with it): the core stays alive through this copy until it is signalled.
  const shared_ptr<core> keep = core_;
  bool first;
  {
    critical_section_lock g(keep->dirty_lock);
    keep->dirty.push_back(s);
    first = keep->dirty.size() == 1;
  }
  // On the worker, inside the pass's wake-up or socket phase, the dirty
  // list is taken later in this same pass: no wake-up is needed.
  const bool on_worker = keep->worker_id.load() == thread::current_id();
  if (first && !(on_worker && keep->dirty_still_due_this_pass)) keep->signal();
}

void socket_group_manager::shared::request_close(socket_state* s) {
  {
    critical_section_lock g(core_->new_lock);
    auto& v = core_->news;
    auto it = std::find(v.begin(), v.end(), s);
    if (it != v.end()) {
      v.erase(it);
      delete s;
      return;
    }
  }
  {
    critical_section_lock g(core_->pending_lock);
    auto& v = core_->pending;
    auto it = std::find(v.begin(), v.end(), s);
    if (it != v.end()) {
      v.erase(it);
      delete s;
      return;
    }
  }
  bool first = false;
  {
    critical_section_lock d(core_->dirty_lock);
    critical_section_lock g(s->lock);
    s->flags |= state_flags::close_requested;
    if (s->flags & state_flags::registered) {
      core_->dirty.push_back(s);
      first = core_->dirty.size() == 1;
    }
  }
  if (first) core_->signal();
}

void socket_group_manager::shared::post_procedure(callback<void()> p) {
  if (on_worker_thread()) {
    p();
    return;
  }
  bool first;
  {
    critical_section_lock g(core_->procedure_lock);
    core_->procedures.push_back(std::move(p));
    first = core_->procedures.size() == 1;
  }
  if (first) core_->signal();
}

void socket_group_manager::shared::construct_object(const shared_ptr<shared>& group, background_object::holder& h) {
  shared_ptr<shared> g = group;
  h.request_destroy = callback<void(background_object::holder&)>([g](background_object::holder& held) {
    background_object::holder* p = &held;
    g->post_procedure(callback<void()>([p] { p->destroy(); }));
  });
  if (group->on_worker_thread()) {
    h.construct(group->core_->dispatcher);
    return;
  }
  bool first;
  {
    critical_section_lock l(group->core_->construction_lock);
    group->core_->constructions.push_back(&h);
    first = group->core_->constructions.size() == 1;
  }
  if (first) group->core_->signal();
}

void socket_group_manager::shared::resume_accepting(socket_state* s) {
  auto& a = core_->active;
  if (std::find(a.begin(), a.end(), s) == a.end()) return;
  {
    critical_section_lock g(s->lock);
    if (s->flags & (state_flags::close_requested | dflags::error)) return;
    s->flags &= ~state_flags::accept_paused;
    s->flags |= dflags::read_would_block | state_flags::wait_read;
  }
  enqueue_dirty(s);
}

socket_group_manager::socket_group_manager() : shared_(make_shared<shared>()) {}


// --- the platform sockets ------------------------------------------------------

socket_base::socket_base(socket_state* s, shared_ptr<socket_group_manager::shared> group)
    : state_(s), group_(group.get()), group_ref_(std::move(group)) {
  group_->add_pending(state_);
}

socket_base::~socket_base() {
  group_->request_close(state_);
  state_ = nullptr;
  counters_.clear();
  // group_ref_ goes last: it may be the group's last reference.
}

uint32_t socket_base::flags() {
  critical_section_lock g(state_->lock);
  return state_->flags;
}

uint32_t socket_base::set_flags_changed_callback(flags_changed_callback cb) {
  uint32_t f;
  {
    critical_section_lock g(state_->lock);
    state_->callback = make_shared<const flags_changed_callback>(std::move(cb));
    f = state_->flags;
  }
  bool failed = false;
  if (group_->start_socket(state_, failed)) group_->signal_wake();
  if (failed) {
    // No thread serves the group: the socket failed at its start.
    critical_section_lock g(state_->lock);
    f = state_->flags;
  }
  return f;
}

uint32_t socket_base::set_would_block_bits(uint32_t bits) {
  bool dirty;
  uint32_t f;
  {
    critical_section_lock g(state_->lock);
    uint32_t before = state_->flags;
    if (bits & 1) state_->flags |= dflags::read_would_block;
    if (bits & 2) state_->flags |= dflags::write_would_block;
    f = state_->flags;
    dirty = f != before && (f & state_flags::registered);
  }
  if (dirty) group_->enqueue_dirty(state_);
  return f;
}

void socket_base::set_would_block(uint32_t bits) { set_would_block_bits(bits); }

void socket_base::errors(error_stack& out) {
  critical_section_lock g(state_->lock);
  out.append(state_->errors);
}

void socket_base::set_errors(error_stack e) {
  bool dirty;
  {
    critical_section_lock g(state_->lock);
    if (state_->flags & dflags::error) return;
    state_->flags |= dflags::error | state_flags::error_notify;
    state_->errors = std::move(e);
    dirty = (state_->flags & state_flags::registered) != 0;
  }
  if (dirty) group_->enqueue_dirty(state_);
}

void socket_base::post_flags_changed() {
  bool dirty;
  {
    critical_section_lock g(state_->lock);
    if (state_->flags & dflags::posted_flags_changed) return;
    state_->flags |= dflags::posted_flags_changed;
    dirty = (state_->flags & state_flags::registered) != 0;
  }
  if (dirty) group_->enqueue_dirty(state_);
}

void socket_base::construct_background_object(background_object::holder& h) {
  socket_group_manager::shared::construct_object(group_ref_, h);
}

void socket_base::add_traffic_counter(const shared_ptr<traffic_counter>& c) {
  critical_section_lock g(counters_lock_);
  counters_.push_back(c);
}

void socket_base::remove_traffic_counter(const shared_ptr<traffic_counter>& c) {
  critical_section_lock g(counters_lock_);
  for (int32_t i = counters_.size() - 1; i >= 0; --i)
    if (counters_[i] == c || counters_[i].use_count() == 1) counters_.erase(i);
}

void socket_base::count(uint64_t packets, uint64_t bytes) {
  critical_section_lock g(counters_lock_);
  for (int32_t i = counters_.size() - 1; i >= 0; --i) {
    if (counters_[i].use_count() == 1) {
      counters_.erase(i);  // nobody reads it any more
      continue;
    }
    counters_[i]->count(packets, bytes);
  }
}

void socket_base::would_block(uint32_t bit, uint32_t wait) {
  bool dirty;
  {
    critical_section_lock g(state_->lock);
    bool was_waiting = (state_->flags & wait) != 0;
    state_->flags |= bit | wait;
    dirty = !was_waiting && (state_->flags & state_flags::registered);
  }
  if (dirty) group_->enqueue_dirty(state_);
}

namespace {

void log_socket_failure(const char* where, const char* text, int socket, uint32_t code) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(where);
    r.append_message(text);
    string hex;
    append_formatted(hex, "%{X}", uint32_t(socket));
    r.add_field("Socket", string_ref(hex));
    add_winsock_field(r, "Error Code", code);
  }
}

bool is_empty_destination(const address& a) { return a.ipv4 == 0 && a.ipv6.is_unspecified(); }

endpoints_result endpoints_of(socket_state& s, bool datagram, const char* where) {
  endpoints_result out;
  sockaddr_storage st{};
  if (sc::get_socket_name(s.socket, st) != 0) {
    log_socket_failure(where, "\ngetsockname() failed.", s.socket, sc::last_error());
    return out;
  }
  address local;
  system::storage_to_address(st, local);
  optional<address> remote;
  {
    critical_section_lock g(s.lock);
    remote = s.remote;
  }
  if (!remote) {
    sockaddr_storage peer{};
    if (sc::get_peer_name(s.socket, peer) == 0) {
      address r;
      system::storage_to_address(peer, r);
      remote = r;
    } else {
      uint32_t code = sc::last_error();
      if (!(datagram && code == sc::wsa::not_connected)) {
        log_socket_failure(where, "\ngetpeername() failed.", s.socket, code);
        return out;
      }
    }
  }
  out.status = endpoints_error::no_error;
  out.local = local;
  out.remote = std::move(remote);
  return out;
}

}  // namespace

namespace {
// A failure that puts the socket in error; the thread then notifies once.
void fail_socket(socket_state& s, socket_group_manager::shared& group, uint32_t code, const char* op,
                 const location& at) {
  bool notify;
  {
    critical_section_lock g(s.lock);
    notify = record_error_locked(s, code, op, at) && (s.flags & state_flags::registered);
    if (notify) s.flags |= state_flags::error_notify;
  }
  if (notify) group.enqueue_dirty(&s);
}
}  // namespace

transfer_result datagram_socket::read(array_ref<uint8_t> buffer, address* source) {
  sockaddr_storage from{};
  int64_t n = sc::recv_from(state_->socket, buffer.data(), buffer.size(), source ? &from : nullptr);
  if (n >= 0) {
    if (source) system::storage_to_address(from, *source);
    count(1, uint64_t(n));
    return {uint32_t(n), receive_error::no_error};
  }
  uint32_t code = sc::last_error();
  if (code == sc::wsa::would_block) {
    would_block(dflags::read_would_block, state_flags::wait_read);
    return {0, receive_error::would_block};
  }
  log_socket_failure("kivo::network::low_latency::platform::datagram_socket::do_read", "\nrecvfrom() failed.",
                     state_->socket, code);
  if (code == sc::wsa::message_size) return {0, receive_error::message_too_long};
  if (state_->errors_finish) fail_socket(*state_, *group_, code, "recvfrom()", KIVO_HERE);
  return {0, receive_error::general};
}

transfer_result datagram_socket::write(array_const_ref<uint8_t> data, const address* destination) {
  int64_t n;
  const char* op;
  if (destination) {
    op = "sendto()";
    if (is_empty_destination(*destination)) {
      n = -1;
      ::platform::set_last_error(sc::wsa::address_family_not_supported);
    } else {
      if (state_->qos) {
        critical_section_lock g(state_->qos->lock);
        state_->qos->manager.handle_remote_address(*state_, *destination);
      }
      sockaddr_storage to{};
      socklen_t len = state_->to_sockaddr(*destination, to);
      n = sc::send_to(state_->socket, data.data(), data.size(), reinterpret_cast<sockaddr*>(&to), len);
    }
  } else {
    op = "send()";
    n = sc::send(state_->socket, data.data(), data.size());
  }
  if (n >= 0) {
    count(1, uint64_t(n));
    return {uint32_t(n), send_error::no_error};
  }
  uint32_t code = sc::last_error();
  if (code == sc::wsa::would_block) {
    would_block(dflags::write_would_block, state_flags::wait_write);
    return {0, send_error::would_block};
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::low_latency::platform::datagram_socket::do_write");
    append_formatted(r.entry->message, "\n%{} failed.", string_ref(op));
    string hex;
    append_formatted(hex, "%{X}", uint32_t(state_->socket));
    r.add_field("Socket", string_ref(hex));
    add_winsock_field(r, "Error Code", code);
  }
  if (code == sc::wsa::message_size) return {0, send_error::message_too_long};
  if (state_->errors_finish) fail_socket(*state_, *group_, code, op, KIVO_HERE);
  if (code == sc::wsa::network_unreachable) return {0, send_error::network_unreachable};
  if (code == sc::wsa::host_unreachable) return {0, send_error::host_unreachable};
  return {0, send_error::general};
}

endpoints_result datagram_socket::endpoints() {
  return endpoints_of(*state_, true, "kivo::network::low_latency::platform::datagram_socket::do_endpoints");
}

const uint8_t stream_socket::interface_id[16] = {0x98, 0x01, 0xFD, 0x49, 0x26, 0xF6, 0x4B, 0x04,
                                                 0xBF, 0xFC, 0x79, 0x90, 0xE1, 0x59, 0xB2, 0xAC};

void* stream_socket::query_interface(const uint8_t (&id)[16]) {
  return std::memcmp(id, interface_id, 16) == 0 ? static_cast<void*>(this) : nullptr;
}


transfer_result stream_socket::read(array_ref<uint8_t> buffer) {
  int64_t n = sc::recv(state_->socket, buffer.data(), buffer.size());
  if (n > 0) {
    count(0, uint64_t(n));
    return {uint32_t(n), stream_error::no_error};
  }
  if (n == 0) {
    critical_section_lock g(state_->lock);
    state_->flags |= sflags::read_finished;
    return {0, stream_error::finished};
  }
  uint32_t code = sc::last_error();
  if (code == sc::wsa::would_block) {
    would_block(sflags::read_would_block, state_flags::wait_read);
    return {0, stream_error::would_block};
  }
  log_socket_failure("kivo::network::low_latency::platform::stream_socket::do_read", "\nrecv() failed.", state_->socket,
                     code);
  fail_socket(*state_, *group_, code, "recv()", KIVO_HERE);
  return {0, stream_error::general};
}

transfer_result stream_socket::write(array_const_ref<uint8_t> data) {
  int64_t n = sc::send(state_->socket, data.data(), data.size());
  if (n >= 0) {
    count(0, uint64_t(n));
    return {uint32_t(n), stream_error::no_error};
  }
  uint32_t code = sc::last_error();
  if (code == sc::wsa::would_block) {
    would_block(sflags::write_would_block, state_flags::wait_write);
    return {0, stream_error::would_block};
  }
  log_socket_failure("kivo::network::low_latency::platform::stream_socket::do_write", "\nsend() failed.",
                     state_->socket, code);
  fail_socket(*state_, *group_, code, "send()", KIVO_HERE);
  return {0, stream_error::general};
}

uint32_t stream_socket::finish_write() {
  if (sc::shutdown_send(state_->socket) == 0) {
    critical_section_lock g(state_->lock);
    state_->flags |= sflags::write_finished;
    return state_->flags;
  }
  uint32_t code = sc::last_error();
  log_socket_failure("kivo::network::low_latency::platform::stream_socket::do_finish_write",
                     "\nshutdown_write() failed.", state_->socket, code);
  fail_socket(*state_, *group_, code, "shutdown_write()", KIVO_HERE);
  return flags();
}

endpoints_result stream_socket::endpoints() {
  return endpoints_of(*state_, false, "kivo::network::low_latency::platform::stream_socket::do_endpoints");
}

stream_socket::listener::listener(socket_state* s, shared_ptr<socket_group_manager::shared> group,
                                  shared_ptr<socket_group_manager::shared> accept_group, uint32_t type_of_service)
    : socket_base(s, std::move(group)), accept_group_(std::move(accept_group)), type_of_service_(type_of_service) {}

void stream_socket::listener::set_would_block(uint32_t bits) { set_would_block_bits(bits & 1); }

endpoints_result stream_socket::listener::endpoint() {
  endpoints_result out;
  sockaddr_storage st{};
  if (sc::get_socket_name(state_->socket, st) != 0) {
    log_socket_failure("kivo::network::low_latency::platform::stream_socket::listener::do_endpoint",
                       "\ngetsockname() failed.", state_->socket, sc::last_error());
    return out;
  }
  address local;
  system::storage_to_address(st, local);
  out.status = endpoints_error::no_error;
  out.local = local;
  return out;
}

namespace {
constexpr int64_t k_accept_pause_ms = 1000;
}

accept_result stream_socket::listener::accept() {
  accept_result out;
  {
    critical_section_lock g(state_->lock);
    if (state_->flags & state_flags::accept_paused) {
      out.status = stream_error::would_block;
      return out;
    }
  }
  int n = sc::accept(state_->socket);
  if (n < 0) {
    uint32_t code = sc::last_error();
    if (code == sc::wsa::would_block) {
      would_block(sflags::read_would_block, state_flags::wait_read);
      out.status = stream_error::would_block;
      return out;
    }
    int err = ::platform::last_errno();
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for a moment: pause instead of failing
      // the listener for good, and look again a second later.
      {
        critical_section_lock g(state_->lock);
        state_->flags |= sflags::read_would_block | state_flags::accept_paused;
        state_->flags &= ~state_flags::wait_read;
      }
      if (auto r = incident::report::warning(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::low_latency::platform::stream_socket::listener::accept\nPausing accepting connections.");
        add_winsock_field(r, "Error Code", code);
        r.add_field("Pause", k_accept_pause_ms);
      }
      socket_group_manager::shared* g = group_;
      socket_state* s = state_;
      group_->post_procedure(callback<void()>([g, s] {
        auto_ptr<message> m = make_fun_message(KIVO_HERE, [g, s] { g->resume_accepting(s); });
        g->dispatcher()->post(m, uint32_t(k_accept_pause_ms), mode_once, nullptr, nullptr);
      }));
      out.status = stream_error::would_block;
      return out;
    }
    log_socket_failure("kivo::network::low_latency::platform::stream_socket::listener::accept", "\naccept() failed.",
                       state_->socket, code);
    fail_socket(*state_, *group_, code, "accept()", KIVO_HERE);
    out.status = stream_error::general;
    return out;
  }
  const char* failed = nullptr;
  if (sc::set_non_blocking(n) != 0)
    failed = "make_non_blocking()";
  else if (sc::set_option(n, SOL_SOCKET, SO_KEEPALIVE, 1) != 0)
    failed = "setsockopt(SOL_SOCKET, SO_KEEPALIVE = 1)";
  else if (sc::set_linger(n, false, 0) != 0)
    failed = "setsockopt(SOL_SOCKET, SO_LINGER = {false, 0})";
  if (failed) {
    uint32_t code = sc::last_error();
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::low_latency::platform::stream_socket::listener::accept\nFailed to setup accepted socket.");
      r.add_field("Listening Socket", int64_t(state_->socket));
      r.add_field("Accepted Socket", int64_t(n));
      string reason;
      append_formatted(reason, "%{} failed", string_ref(failed));
      r.add_field("Reason", string_ref(reason));
      add_winsock_field(r, "Error Code", code);
    }
    sc::close(n);
    out.status = stream_error::general;
    return out;
  }
  if (type_of_service_ != 0) {
    struct opt {
      int level, name;
      const char* reason;
    };
    for (const opt& o : {opt{IPPROTO_IP, IP_TOS, "setsockopt(IPPROTO_IP, IP_TOS) failed"},
                         opt{IPPROTO_IPV6, IPV6_TCLASS, "setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed"}})
      if (sc::set_option(n, o.level, o.name, int(type_of_service_)) != 0)
        if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
          r.append_message("kivo::network::low_latency::platform::stream_socket::listener::accept\nFailed to set TOS byte for stream socket.");
          r.add_field("Type of Service", int64_t(type_of_service_));
          r.add_field("Reason", o.reason);
          add_winsock_field(r, "Error Code", sc::last_error());
        }
  }
  auto* s = new socket_state;
  s->socket = n;
  s->to_sockaddr = state_->to_sockaddr;
  out.socket = low_latency::stream_socket(
      auto_ptr<low_latency::stream_socket::abstract_concept>(
          new low_latency::stream_socket::model<platform::stream_socket>(s, accept_group_)));
  out.status = stream_error::no_error;
  return out;
}


// --- group-side creation ---------------------------------------------------------

namespace {

enum class kind { datagram, stream, listener };

uint32_t lookup_tos(low_latency::communicator* comm, uint32_t traffic_class, const char* where) {
  uint32_t tos = comm ? comm->type_of_service(traffic_class) : 0;
  if (tos != 0)
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message(where);
      r.append_message("\nCreating socket with non-zero TOS byte.");
      r.add_field("Type of Service", int64_t(tos));
    }
  return tos;
}

void add_reason(incident::report& r, const char* operation, uint32_t code) {
  if (!r.entry) return;
  string reason;
  append_formatted(reason, "%{} failed", string_ref(operation));
  r.add_field("Reason", string_ref(reason));
  add_winsock_field(r, "Error Code", code);
}

// Creates and configures the socket; null on failure (the entry says why).
socket_state* create_socket(kind k, int32_t protocol, const optional<address>& local, const optional<address>& remote,
                            uint32_t tos, bool errors_finish, incident::report& entry) {
  int family = 0;
  bool dual = false;
  if (local && local->ipv4 != 0)
    family = AF_INET;
  else if (local && !local->ipv6.is_unspecified())
    family = AF_INET6;
  else if (remote && remote->ipv4 != 0)
    family = AF_INET;
  else if (remote && !remote->ipv6.is_unspecified())
    family = AF_INET6;
  else {
    family = AF_INET6;
    dual = true;
  }
  int s = -1;
  const char* op;
  if (k == kind::datagram && protocol == datagram_protocol::udp) {
    op = "try_create_socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)";
    s = sc::create(family, SOCK_DGRAM, IPPROTO_UDP);
  } else if (k == kind::datagram && protocol == datagram_protocol::icmp) {
    op = "try_create_socket(AF_INET6, SOCK_RAW, IPPROTO_ICMP)";
    s = sc::create(family, SOCK_RAW, family == AF_INET6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
  } else if (k != kind::datagram && protocol == stream_protocol::tcp) {
    op = "try_create_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP)";
    s = sc::create(family, SOCK_STREAM, IPPROTO_TCP);
  } else {
    if (entry.entry) {
      entry.add_field("Reason", "The desired socket protocol is not supported.");
      entry.add_field("Desired Socket Protocol", k == kind::datagram ? datagram_protocol::name(protocol)
                                                                     : stream_protocol::name(protocol));
    }
    return nullptr;
  }
  if (s < 0) {
    add_reason(entry, op, sc::last_error());
    return nullptr;
  }
  const char* failed = nullptr;
  if (sc::set_non_blocking(s) != 0)
    failed = "make_non_blocking()";
  else if (dual && sc::set_option(s, IPPROTO_IPV6, IPV6_V6ONLY, 0) != 0)
    failed = "enable_ipv6_dual_stack()";
  else if (k != kind::datagram) {
    if (sc::set_exclusive_address_use(s) != 0)
      failed = "setsockopt(SOL_SOCKET, SO_EXCLUSIVEADDRUSE = 1)";
    else if (sc::set_option(s, SOL_SOCKET, SO_KEEPALIVE, 1) != 0)
      failed = "setsockopt(SOL_SOCKET, SO_KEEPALIVE = 1)";
    else if (sc::set_linger(s, false, 0) != 0)
      failed = "setsockopt(SOL_SOCKET, SO_LINGER = {false, 0})";
    else if (sc::set_max_retransmission_time(s, 30) != 0)
      failed = "setsockopt(IPPROTO_TCP, TCP_MAXRT = 30)";
  }
  if (failed) {
    add_reason(entry, failed, sc::last_error());
    sc::close(s);
    return nullptr;
  }
  if (tos != 0) {
    const char* what = k == kind::datagram ? "\nFailed to set TOS byte for datagram socket." : "\nFailed to set TOS byte for stream socket.";
    auto set = [&](int level, int name, const char* reason) {
      if (sc::set_option(s, level, name, int(tos)) == 0) return;
      if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
        r.append_message("kivo::network::low_latency::platform::socket_group_manager::create_socket");
        r.append_message(what);
        r.add_field("Type of Service", int64_t(tos));
        r.add_field("Reason", reason);
        add_winsock_field(r, "Error Code", sc::last_error());
      }
    };
    if (family == AF_INET || dual) set(IPPROTO_IP, IP_TOS, "setsockopt(IPPROTO_IP, IP_TOS) failed");
    if (family == AF_INET6) set(IPPROTO_IPV6, IPV6_TCLASS, "setsockopt(IPPROTO_IPV6, IPV6_TCLASS) failed");
  }
  if (k == kind::datagram && sc::set_udp_connection_reset(s, false) != 0)
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::low_latency::platform::socket_group_manager::create_socket\nFailed to disable SIO_UDP_CONNRESET.");
      r.add_field("Reason", "enable_udp_connreset(false) failed");
      add_winsock_field(r, "Error Code", sc::last_error());
    }
  auto* st = new socket_state;
  st->socket = s;
  st->to_sockaddr = family == AF_INET ? to_sockaddr_ipv4 : to_sockaddr_ipv6;
  if (tos != 0) st->qos.reset(new qos_flow(tos));
  st->errors_finish = k == kind::datagram && errors_finish;
  return st;
}

bool has_errors(socket_state& s) {
  critical_section_lock g(s.lock);
  return !s.errors.empty();
}

void bind_socket(socket_state& s, const optional<address>& local, incident::report& entry) {
  if (!local || has_errors(s)) return;
  const address& a = *local;
  if (a.host.empty() && a.ipv4 == 0 && a.ipv6.is_unspecified() && a.port == 0) return;
  sockaddr_storage st{};
  socklen_t len = s.to_sockaddr(a, st);
  if (sc::bind(s.socket, reinterpret_cast<sockaddr*>(&st), len) == 0) return;
  uint32_t code = sc::last_error();
  add_address_field(entry, "Local Address", a);
  if (entry.entry) {
    entry.add_field("Reason", "bind() failed");
    add_winsock_field(entry, "Error Code", code);
  }
  record_error(s, code, "bind()", KIVO_HERE);
}

// The index of the adapter that owns the socket's local address (0: any).
uint32_t interface_index_of(int socket) {
  sockaddr_storage st{};
  if (sc::get_socket_name(socket, st) != 0) return 0;
  address local;
  system::storage_to_address(st, local);
  std::vector<::platform::ip_helper::adapter> adapters;
  if (system::enumerate_adapters(AF_UNSPEC,
                                 ::platform::ip_helper::skip_anycast | ::platform::ip_helper::skip_multicast |
                                     ::platform::ip_helper::skip_dns_server,
                                 adapters) != 0)
    return 0;
  for (const auto& ad : adapters)
    for (const auto& u : ad.unicast) {
      address ua;
      system::storage_to_address(u, ua);
      if (local.ipv4 != 0 && ua.ipv4 == local.ipv4) return ad.if_index;
      if (!local.ipv6.is_unspecified() && ua.ipv6 == local.ipv6) return ad.if_index;
    }
  return 0;
}

void connect_socket(socket_state& s, const optional<address>& remote, incident::report& entry) {
  if (has_errors(s)) return;
  {
    critical_section_lock g(s.lock);
    s.remote = remote;
  }
  uint32_t code = 0;
  const char* op = "connect()";
  if (!remote) {
    code = sc::wsa::address_family_not_supported;
  } else {
    const address& a = *remote;
    if (s.qos) {
      critical_section_lock g(s.qos->lock);
      s.qos->manager.handle_remote_address(s, a);
    }
    bool v4_multicast = a.ipv6.is_unspecified() && (a.ipv4 >> 28) == 0xE;
    bool v6_multicast = !a.ipv6.is_unspecified() && a.ipv6.groups[0] >= 0xFF00;
    if (v4_multicast || v6_multicast) {
      sockaddr_storage group{};
      int level = v4_multicast ? IPPROTO_IP : IPPROTO_IPV6;
      if (v4_multicast) {
        to_sockaddr_ipv4(a, group);
        op = "setsockopt(IPPROTO_IP, MCAST_JOIN_GROUP)";
      } else {
        to_sockaddr_ipv6(a, group);
        op = "setsockopt(IPPROTO_IPV6, MCAST_JOIN_GROUP)";
      }
      if (sc::join_group(s.socket, level, interface_index_of(s.socket), group) != 0) {
        code = sc::last_error();
      } else if (v4_multicast) {
        op = "setsockopt(IPPROTO_IP, IP_MULTICAST_TTL = 3)";
        if (sc::set_option(s.socket, IPPROTO_IP, IP_MULTICAST_TTL, 3) != 0) code = sc::last_error();
      } else {
        op = "setsockopt(IPPROTO_IPV6, IPV6_MULTICAST_HOPS = 3)";
        if (sc::set_option(s.socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 3) != 0) code = sc::last_error();
      }
      if (code == 0) return;
    } else {
      sockaddr_storage st{};
      socklen_t len = s.to_sockaddr(a, st);
      if (sc::connect(s.socket, reinterpret_cast<sockaddr*>(&st), len) == 0) return;
      code = sc::last_error();
      if (code == sc::wsa::would_block) {
        critical_section_lock g(s.lock);
        s.flags |= dflags::write_would_block | state_flags::wait_write | state_flags::connecting;
        return;
      }
    }
  }
  if (remote) add_address_field(entry, "Remote Address", *remote);
  add_reason(entry, op, code);
  record_error(s, code, op, KIVO_HERE);
}

void listen_socket(socket_state& s, incident::report& entry) {
  if (has_errors(s)) return;
  if (sc::listen(s.socket, 0x7FFFFFFF) == 0) return;
  uint32_t code = sc::last_error();
  record_error(s, code, "listen()", KIVO_HERE);
  add_reason(entry, "listen()", code);
}

incident::report begin_entry(const char* where, const char* text) {
  incident::report r = incident::report::debug(KIVO_HERE);
  if (r.entry) {
    r.append_message(where);
    r.append_message(text);
  }
  return r;
}

}  // namespace

low_latency::datagram_socket socket_group_manager::connect_datagram(const optional<address>& local, const optional<address>& remote,
                                                       const datagram_socket_options& options,
                                                       low_latency::communicator* comm) const {
  const char* where = "kivo::network::low_latency::platform::socket_group_manager::connect_datagram";
  uint32_t tos = lookup_tos(comm, options.traffic_class, where);
  incident::report entry = begin_entry(where, "\nCannot create datagram socket.");
  socket_state* s = create_socket(kind::datagram, options.protocol, local, remote, tos, options.errors_finish, entry);
  if (!s) return low_latency::datagram_socket();
  bind_socket(*s, local, entry);
  connect_socket(*s, remote, entry);
  entry.discard = !has_errors(*s);
  return low_latency::datagram_socket(auto_ptr<low_latency::datagram_socket::abstract_concept>(
      new low_latency::datagram_socket::model<platform::datagram_socket>(s, shared_)));
}

low_latency::datagram_socket socket_group_manager::listen_datagram(const address& local, const datagram_socket_options& options,
                                                      low_latency::communicator* comm) const {
  const char* where = "kivo::network::low_latency::platform::socket_group_manager::listen_datagram";
  uint32_t tos = lookup_tos(comm, options.traffic_class, where);
  incident::report entry = begin_entry(where, "\nCannot create datagram socket.");
  optional<address> l(local);
  socket_state* s = create_socket(kind::datagram, options.protocol, l, optional<address>(), tos, options.errors_finish, entry);
  if (!s) return low_latency::datagram_socket();
  bind_socket(*s, l, entry);
  entry.discard = !has_errors(*s);
  return low_latency::datagram_socket(auto_ptr<low_latency::datagram_socket::abstract_concept>(
      new low_latency::datagram_socket::model<platform::datagram_socket>(s, shared_)));
}

low_latency::stream_socket socket_group_manager::connect_stream(const optional<address>& local, const address& remote,
                                                   const stream_socket_options& options,
                                                   low_latency::communicator* comm) const {
  const char* where = "kivo::network::low_latency::platform::socket_group_manager::connect_stream";
  uint32_t tos = lookup_tos(comm, options.traffic_class, where);
  incident::report entry = begin_entry(where, "\nCannot create stream socket.");
  if (options.buffered) {
    if (entry.entry) entry.add_field("Reason", "Buffered mode of operation is not supported.");
    return low_latency::stream_socket();
  }
  optional<address> r(remote);
  socket_state* s = create_socket(kind::stream, options.protocol, local, r, tos, false, entry);
  if (!s) return low_latency::stream_socket();
  // Without it the socket still works, only small writes may wait.
  if (options.no_delay && sc::set_option(s->socket, IPPROTO_TCP, TCP_NODELAY, 1) != 0 && entry.entry)
    entry.add_field("TCP_NODELAY", "setsockopt() failed");
  bind_socket(*s, local, entry);
  connect_socket(*s, r, entry);
  entry.discard = !has_errors(*s);
  return low_latency::stream_socket(auto_ptr<low_latency::stream_socket::abstract_concept>(
      new low_latency::stream_socket::model<platform::stream_socket>(s, shared_)));
}

low_latency::stream_socket::listener socket_group_manager::listen_stream(const address& local, const stream_socket_options& options,
                                                            low_latency::communicator* comm,
                                                            const socket_group_manager& accept_group) const {
  const char* where = "kivo::network::low_latency::platform::socket_group_manager::listen_stream";
  uint32_t tos = lookup_tos(comm, options.traffic_class, where);
  incident::report entry = begin_entry(where, "\nCannot create listening stream socket.");
  if (options.buffered) {
    if (entry.entry) entry.add_field("Reason", "Buffered mode of operation is not supported.");
    return low_latency::stream_socket::listener();
  }
  optional<address> l(local);
  socket_state* s = create_socket(kind::listener, options.protocol, l, optional<address>(), tos, false, entry);
  if (!s) return low_latency::stream_socket::listener();
  bind_socket(*s, l, entry);
  listen_socket(*s, entry);
  entry.discard = !has_errors(*s);
  return low_latency::stream_socket::listener(auto_ptr<low_latency::stream_socket::listener::abstract_concept>(
      new low_latency::stream_socket::listener::model<platform::stream_socket::listener>(s, shared_, accept_group.get(), tos)));
}

// --- the communicator ------------------------------------------------------------

communicator::communicator() : winsock_result_(::platform::winsock::startup(0x0202)) {}

communicator::~communicator() {
  {
    critical_section_lock g(groups_lock_);
    groups_.clear();
  }
  if (winsock_result_ == 0) ::platform::winsock::cleanup();
}

namespace {
int compare_names(const string& a, const string& b) {
  int32_t n = std::min(a.size(), b.size());
  int c = n > 0 ? std::memcmp(a.data(), b.data(), size_t(n)) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
}  // namespace

void communicator::purge_and_find(const string& a, const string* b, shared_ptr<socket_group_manager::shared>* out_a,
                                  shared_ptr<socket_group_manager::shared>* out_b) {
  std::vector<shared_ptr<socket_group_manager::shared>> purged;
  {
    critical_section_lock g(groups_lock_);
    uint32_t me = thread::current_id();
    std::vector<entry> kept;
    kept.reserve(groups_.size());
    for (auto& e : groups_) {
      bool keep = compare_names(e.name, a) == 0 || (b && compare_names(e.name, *b) == 0) ||
                  e.group.use_count() != 1 || e.group->worker_thread_id() == me;
      if (keep)
        kept.push_back(std::move(e));
      else
        purged.push_back(std::move(e.group));
    }
    groups_.swap(kept);
    auto find = [&](const string& name) {
      auto it = std::lower_bound(groups_.begin(), groups_.end(), name,
                                 [](const entry& e, const string& n) { return compare_names(e.name, n) < 0; });
      if (it == groups_.end() || compare_names(it->name, name) != 0) {
        entry e;
        e.name = name;
        e.group = make_shared<socket_group_manager::shared>();
        it = groups_.insert(it, std::move(e));
      }
      return it->group;
    };
    *out_a = find(a);
    if (b) *out_b = find(*b);
    // Purged groups stop and join their threads here, under the lock, so a
    // lookup that follows sees them gone.
    purged.clear();
  }
}

socket_group_manager communicator::group(const string& name) {
  shared_ptr<socket_group_manager::shared> g;
  purge_and_find(name, nullptr, &g, nullptr);
  return socket_group_manager(std::move(g));
}

int32_t communicator::group_count() {
  critical_section_lock g(groups_lock_);
  return int32_t(groups_.size());
}

low_latency::stream_socket communicator::connect_stream(const optional<address>& local, const address& remote,
                                                        const stream_socket_options& options, const string& group) {
  return this->group(group).connect_stream(local, remote, options, this);
}

low_latency::stream_socket::listener communicator::listen_stream(const address& local,
                                                                 const stream_socket_options& options,
                                                                 const string& group) {
  shared_ptr<socket_group_manager::shared> named, unnamed;
  string empty;
  purge_and_find(group, &empty, &named, &unnamed);
  return socket_group_manager(std::move(unnamed))
      .listen_stream(local, options, this, socket_group_manager(std::move(named)));
}

low_latency::datagram_socket communicator::connect_datagram(const optional<address>& local,
                                                            const optional<address>& remote,
                                                            const datagram_socket_options& options,
                                                            const string& group) {
  return this->group(group).connect_datagram(local, remote, options, this);
}

low_latency::datagram_socket communicator::listen_datagram(const address& local, const datagram_socket_options& options,
                                                           const string& group) {
  return this->group(group).listen_datagram(local, options, this);
}

void communicator::construct_background_object(background_object::holder& h, const string& group) {
  socket_group_manager g = this->group(group);
  socket_group_manager::shared::construct_object(g.get(), h);
}

}  // namespace kivo::network::low_latency::platform
