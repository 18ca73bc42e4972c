#pragma once
// The low-latency sockets over the system's sockets.
//
// A socket group is one worker thread that waits on its sockets' network
// events (63 slot events plus a wake event, platform/event_wait.h and
// platform/socket_events.h) and delivers every change as a flags-changed
// callback on that thread; it also runs a private message dispatcher with
// timers and background work, so objects living there post as on any
// loop. Groups are named and made on first use by the communicator, which
// also gives sockets with a type-of-service byte their QoS flow.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "kivo_net_low_latency_socket.h"
#include "platform/event_wait.h"
#include "platform/qos.h"
#include "platform/thread_pool.h"

namespace kivo::network::low_latency::platform {

// The state record's own bits above the public flags.
namespace state_flags {
constexpr uint32_t accept_paused = 0x01000000;  // a listener waits out a shortage of descriptors or memory
constexpr uint32_t wait_write = 0x02000000;
constexpr uint32_t wait_read = 0x04000000;
constexpr uint32_t registered = 0x08000000;
constexpr uint32_t connecting = 0x10000000;
constexpr uint32_t error_notify = 0x20000000;
constexpr uint32_t close_requested = 0x40000000;
constexpr uint32_t closing = 0x80000000;
}

struct socket_state;

// Fills a socket address for the socket's family; returns its length.
using sockaddr_converter = socklen_t (*)(const address& a, sockaddr_storage& out);
socklen_t to_sockaddr_ipv4(const address& a, sockaddr_storage& out);
socklen_t to_sockaddr_ipv6(const address& a, sockaddr_storage& out);

// The QoS flow of a socket with a type-of-service byte.
class qos_manager {
 public:
  explicit qos_manager(uint32_t type_of_service);
  ~qos_manager();
  qos_manager(const qos_manager&) = delete;
  qos_manager& operator=(const qos_manager&) = delete;

  // Joins the socket to a flow for its first destination and sets the
  // flow's DSCP value; later destinations change nothing.
  void handle_remote_address(socket_state& s, const address& remote);

  // The traffic type of a type-of-service byte (its top three bits).
  static ::platform::qos::traffic_type traffic_type_of(uint32_t type_of_service);

  ::platform::qos::handle handle = nullptr;
  ::platform::qos::traffic_type traffic_type = ::platform::qos::traffic_best_effort;
  uint32_t flow_id = 0;
  uint32_t type_of_service = 0;
};

struct qos_flow {
  explicit qos_flow(uint32_t tos) : manager(tos) {}
  critical_section lock;
  qos_manager manager;
};

struct socket_state {
  socket_state() = default;
  socket_state(const socket_state&) = delete;
  socket_state& operator=(const socket_state&) = delete;
  ~socket_state();  // closes the socket when still open

  int socket = -1;
  optional<address> remote;
  sockaddr_converter to_sockaddr = to_sockaddr_ipv6;
  auto_ptr<qos_flow> qos;
  bool errors_finish = false;
  critical_section lock;
  uint32_t flags = datagram_socket_flags::read_would_block | state_flags::wait_read;
  error_stack errors;
  shared_ptr<const flags_changed_callback> callback;
};

class socket_group_manager {
 public:
  class shared;

  // Creates a group and starts its thread; raises when no thread starts.
  socket_group_manager();
  explicit socket_group_manager(shared_ptr<shared> s) noexcept : shared_(std::move(s)) {}
  socket_group_manager(socket_group_manager&&) noexcept = default;
  socket_group_manager& operator=(socket_group_manager&&) noexcept = default;

  const shared_ptr<shared>& get() const noexcept { return shared_; }

  // The communicator (may be null) gives the type-of-service byte of the
  // options' traffic class.
  datagram_socket connect_datagram(const optional<address>& local, const optional<address>& remote,
                                   const datagram_socket_options& options, low_latency::communicator* comm) const;
  stream_socket connect_stream(const optional<address>& local, const address& remote,
                               const stream_socket_options& options, low_latency::communicator* comm) const;
  datagram_socket listen_datagram(const address& local, const datagram_socket_options& options,
                                  low_latency::communicator* comm) const;
  stream_socket::listener listen_stream(const address& local, const stream_socket_options& options,
                                        low_latency::communicator* comm,
                                        const socket_group_manager& accept_group) const;

 private:
  shared_ptr<shared> shared_;
};

// The dispatcher of a group's worker thread: a queue, a timer heap, and a
// multi-thread context through which other threads post.
class socket_group_manager_message_dispatcher final : public message::dispatcher {
 public:
  class mtc;

  // Takes the wake handle (closed with the context).
  explicit socket_group_manager_message_dispatcher(::platform::event_handle wake);
  ~socket_group_manager_message_dispatcher() override;

  uint32_t post(auto_ptr<message>& m, uint32_t delay_ms, int32_t mode, const void* target, const void* key) override;
  int32_t cancel_timer(uint32_t id) override;
  void cancel_all(const void* target) override;
  void cancel_key(const void* key) override;
  void cancel_target_key(const void* target, const void* key) override;
  shared_ptr<multi_thread_context> get_multi_thread_context() override;
  void post_work(auto_ptr<message> work, auto_ptr<message> completion) override;

  // Worker: delivers at most one message and returns how long the thread
  // may wait (0 while messages are queued; 1000 with nothing at all).
  int64_t dispatch();
  // Worker: moves what other threads posted into the queue.
  void drain_cross_thread();

  int32_t queued() const noexcept { return int32_t(count_); }
  int32_t timers() const noexcept { return int32_t(timers_.size()); }

 private:
  struct queued_entry {
    uint32_t id = 0;
    message* m = nullptr;
    const void* target = nullptr;
    const void* key = nullptr;
  };
  struct timer_entry {
    uint32_t id = 0;  // 0: withdrawn
    message* m = nullptr;
    int32_t mode = 0;
    uint32_t interval = 0;
    int64_t due = 0;
    uint64_t sequence = 0;
    const void* target = nullptr;
    const void* key = nullptr;
  };

  int64_t elapsed_ms() const;
  void enqueue(message* m, uint32_t id, const void* target, const void* key);
  void push_timer(timer_entry t);
  void pop_withdrawn();
  template <class Match>
  int32_t remove(Match match);
  void deliver(message* m);
  static void run_background_work(void* context);

  uint32_t next_id_ = 1;
  std::vector<queued_entry> ring_;
  uint32_t head_ = 0;
  uint32_t count_ = 0;
  std::vector<timer_entry> timers_;
  uint64_t sequence_ = 0;
  int64_t start_;
  int64_t last_ms_ = 0;
  bool alternate_ = false;
  shared_ptr<mtc> mtc_;
  ::platform::pool_work* work_ = nullptr;
  message* running_ = nullptr;  // the repeating timer's message while it runs
  bool running_dropped_ = false;
};

class socket_group_manager::shared {
 public:
  using message_dispatcher = socket_group_manager_message_dispatcher;

  shared();
  ~shared();
  shared(const shared&) = delete;
  shared& operator=(const shared&) = delete;

  // Any thread.
  void add_pending(socket_state* s);
  // True when the worker needs a wake-up; failed tells that the group has
  // no thread any more and the socket was put in error instead.
  bool start_socket(socket_state* s, bool& failed);
  void enqueue_dirty(socket_state* s);
  void request_close(socket_state* s);
  void post_procedure(callback<void()> p);
  void signal_wake();
  static void construct_object(const shared_ptr<shared>& group, background_object::holder& h);
  bool on_worker_thread() const;
  // The worker thread's id (0 until it runs) and its completed passes.
  uint32_t worker_thread_id() const;
  uint64_t passes() const;
  // Worker: the thread's dispatcher.
  const shared_ptr<message_dispatcher>& dispatcher() const;
  // Worker: a paused listener accepts again (ignored when it has gone).
  void resume_accepting(socket_state* s);

  struct core;

 private:
  shared_ptr<core> core_;
  thread::handle thread_;
};

// Shared by the platform datagram and stream sockets.
class socket_base {
 public:
  socket_base(socket_state* s, shared_ptr<socket_group_manager::shared> group);
  ~socket_base();
  socket_base(const socket_base&) = delete;
  socket_base& operator=(const socket_base&) = delete;

  uint32_t flags();
  uint32_t set_flags_changed_callback(flags_changed_callback cb);
  void set_would_block(uint32_t bits);
  void errors(error_stack& out);
  void set_errors(error_stack e);
  void post_flags_changed();
  void construct_background_object(background_object::holder& h);
  void add_traffic_counter(const shared_ptr<traffic_counter>& c);
  void remove_traffic_counter(const shared_ptr<traffic_counter>& c);

  socket_state* state() const noexcept { return state_; }

 protected:
  void count(uint64_t packets, uint64_t bytes);
  // Would-block: the bit and its wait; the thread is told when it was not
  // waiting for this yet.
  void would_block(uint32_t bit, uint32_t wait);
  uint32_t set_would_block_bits(uint32_t bits);

  socket_state* state_;
  critical_section counters_lock_;
  array<shared_ptr<traffic_counter>> counters_;
  socket_group_manager::shared* group_;
  shared_ptr<socket_group_manager::shared> group_ref_;
};

class datagram_socket : public socket_base {
 public:
  using socket_base::socket_base;
  transfer_result read(array_ref<uint8_t> buffer, address* source);
  transfer_result write(array_const_ref<uint8_t> data, const address* destination);
  endpoints_result endpoints();
};

class stream_socket : public socket_base {
 public:
  class listener;
  using socket_base::socket_base;
  // {9801FD49-26F6-4B04-BFFC-7990E159B2AC}
  static const uint8_t interface_id[16];
  void* query_interface(const uint8_t (&id)[16]);
  transfer_result read(array_ref<uint8_t> buffer);
  transfer_result write(array_const_ref<uint8_t> data);
  uint32_t finish_write();
  endpoints_result endpoints();
};

class stream_socket::listener : public socket_base {
 public:
  listener(socket_state* s, shared_ptr<socket_group_manager::shared> group,
           shared_ptr<socket_group_manager::shared> accept_group, uint32_t type_of_service);
  accept_result accept();
  endpoints_result endpoint();
  void set_would_block(uint32_t bits);  // read only

 private:
  shared_ptr<socket_group_manager::shared> accept_group_;
  uint32_t type_of_service_;
};

// The communicator over the system's sockets: one group per name.
class communicator final : public low_latency::communicator {
 public:
  communicator();
  ~communicator() override;

  low_latency::stream_socket connect_stream(const optional<address>& local, const address& remote,
                                            const stream_socket_options& options, const string& group) override;
  low_latency::stream_socket::listener listen_stream(const address& local, const stream_socket_options& options,
                                                     const string& group) override;
  low_latency::datagram_socket connect_datagram(const optional<address>& local, const optional<address>& remote,
                                                const datagram_socket_options& options, const string& group) override;
  low_latency::datagram_socket listen_datagram(const address& local, const datagram_socket_options& options,
                                               const string& group) override;
  void construct_background_object(background_object::holder& h, const string& group) override;

  // Purges unused groups (never the requested ones, never the caller's
  // own), then finds or makes the named group.
  socket_group_manager group(const string& name);
  // Tests: the number of groups the map holds.
  int32_t group_count();

 private:
  struct entry {
    string name;
    shared_ptr<socket_group_manager::shared> group;
  };
  void purge_and_find(const string& a, const string* b, shared_ptr<socket_group_manager::shared>* out_a,
                      shared_ptr<socket_group_manager::shared>* out_b);

  int winsock_result_;
  critical_section groups_lock_;
  std::vector<entry> groups_;
};

}  // namespace kivo::network::low_latency::platform
