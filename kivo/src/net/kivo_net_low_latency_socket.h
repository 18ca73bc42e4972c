#pragma once
// The low-latency sockets: datagram sockets, stream sockets and stream
// listeners whose input and output a socket group's worker thread does.
//
// A handle owns at most one socket object behind a type-erased concept.
// The worker reports every readiness change through the socket's
// flags-changed callback, on the worker thread; an owner on another loop
// turns that into messages on its own thread with notify_flags_changed.
// Objects that must live on the worker (a TLS engine) are built and
// destroyed there through background_object::ptr, which blocks the owner
// for the hand-shake.
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_filesystem2.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_platform.h"
#include "kivo_net_tls_options.h"
#include "kivo_optional.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_thread.h"

namespace kivo::network {

// What a datagram socket is opened with.
struct datagram_socket_options {
  uint32_t traffic_class = 0;                   // key into the type-of-service table
  int32_t protocol = datagram_protocol::udp;    // udp, or icmp
  bool errors_finish = false;                   // a failed receive or send puts the socket in error
};

// What a stream socket is opened with (the TLS settings of the communicator's
// stacks are carried by those stacks, not by the low-latency layer).
struct stream_socket_options {
  uint32_t traffic_class = 0;
  bool no_proxy = false;
  int32_t protocol = stream_protocol::tcp;
  // Read by the communicator's TLS layers only: empty TLS options mean the
  // communicator's own; the client certificate (PEM blocks) may be empty.
  shared_ptr<network::tls_options> tls_options;
  shared_ptr<const public_key_cryptography::pem::binary_data> client_certificate;
  bool buffered = false;  // refused by the low-latency layer
  // Small writes leave at once instead of waiting for the acknowledgement
  // of what is in flight (TCP_NODELAY); for protocols whose messages are
  // written whole and answered one by one.
  bool no_delay = false;
};

namespace low_latency {

struct datagram_socket_flags {
  static constexpr uint32_t read_would_block = 0x1;
  static constexpr uint32_t write_would_block = 0x2;
  static constexpr uint32_t posted_flags_changed = 0x20;
  static constexpr uint32_t error = 0x40;
  static constexpr uint32_t custom_flags = 0x80;  // and above: the implementation's own bits
  // "0x%{08X}" and, when a named bit is set, ":" and the names joined by ",".
  static void append_to(string& out, uint32_t flags);
};

struct stream_socket_flags {
  static constexpr uint32_t read_would_block = 0x1;
  static constexpr uint32_t write_would_block = 0x2;
  static constexpr uint32_t read_finished = 0x4;
  static constexpr uint32_t write_finished = 0x8;
  static constexpr uint32_t finishing_write = 0x10;
  static constexpr uint32_t posted_flags_changed = 0x20;
  static constexpr uint32_t error = 0x40;
  static constexpr uint32_t custom_flags = 0x80;
  static void append_to(string& out, uint32_t flags);
};

struct endpoints_error {
  enum type : int32_t { no_error = 0, general = 1 };
  static string_ref name(int32_t v) noexcept;  // "no_error", "general"; "!!!"
};
struct receive_error {
  enum type : int32_t { no_error = 0, general = 1, would_block = 2, message_too_long = 3 };
  static string_ref name(int32_t v) noexcept;
};
struct send_error {
  enum type : int32_t {
    no_error = 0,
    general = 1,
    would_block = 2,
    message_too_long = 3,
    network_unreachable = 4,
    host_unreachable = 5,
  };
  static string_ref name(int32_t v) noexcept;
};
// Stream reads, writes and accepts: 0 no error, 1 general, 2 would block;
// a stream read reports 3 when the peer has finished sending.
struct stream_error {
  enum type : int32_t { no_error = 0, general = 1, would_block = 2, finished = 3 };
  static string_ref name(int32_t v) noexcept;  // "no_error", "general", "would_block", "finished"; "!!!"
};

// A byte count and a status; a would-block result counts 0.
struct transfer_result {
  uint32_t count = 0;
  int32_t status = 0;
};

struct endpoints_result {
  int32_t status = endpoints_error::general;
  optional<address> local;
  optional<address> remote;
};

// What the worker passes to a flags-changed callback; nobody reads it.
struct flags_changed_parameters {
  int32_t reserved = 0;
};
using flags_changed_callback = callback<void(const flags_changed_parameters&)>;

// Packets and bytes of the sockets it is added to.
class traffic_counter {
 public:
  void count(uint64_t packets, uint64_t bytes) {
    critical_section_lock g(lock_);
    packets_ += packets;
    bytes_ += bytes;
  }
  uint64_t packets() {
    critical_section_lock g(lock_);
    return packets_;
  }
  uint64_t bytes() {
    critical_section_lock g(lock_);
    return bytes_;
  }

 private:
  critical_section lock_;
  uint64_t packets_ = 0;
  uint64_t bytes_ = 0;
};

namespace background_object {

// Carries one worker-side object between threads.
class holder {
 public:
  holder() = default;
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  virtual ~holder();
  // On the worker: build the object; it posts through the dispatcher.
  virtual void construct(const shared_ptr<message::dispatcher>& worker) = 0;
  // On the worker: destroy it.
  virtual void destroy() = 0;
  // Set by the socket group: asks the worker to destroy the object.
  callback<void(holder&)> request_destroy;
};

namespace hidden {
// The hand-shake's Debug entries, with the calling thread's id.
void log(const char* text);
}  // namespace hidden

template <class T>
class typed_holder final : public holder {
 public:
  // Builds the object in the given storage and returns it.
  using factory = callback<T*(void* storage, const shared_ptr<message::dispatcher>& worker)>;

  ~typed_holder() override = default;

  void construct(const shared_ptr<message::dispatcher>& worker) override {
    hidden::log("Calling ctor.");
    if (factory_) {
      try {
        object_ = factory_(static_cast<void*>(storage_), worker);
      } catch (...) {
        object_ = nullptr;
      }
    }
    hidden::log("Signaling ctor finished.");
    done_.release();
    hidden::log("Signaled ctor finished.");
  }
  void destroy() override {
    T* o = object_;
    if (!o) {
      done_.release();
      return;
    }
    object_ = nullptr;
    hidden::log("Calling dtor.");
    o->~T();
    hidden::log("Signaling dtor finished.");
    done_.release();
    hidden::log("Signaled dtor finished.");
  }

  void set_factory(factory f) { factory_ = std::move(f); }
  void clear_factory() { factory_.reset(); }
  void wait() { done_.wait(); }
  T* object() const noexcept { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_ = nullptr;
  kivo::semaphore done_{0};
  factory factory_;
};

// The owner's side: constructs the object on a socket's worker and destroys
// it there again (destruction must be asked from another thread).
template <class T>
class ptr {
 public:
  ptr() = default;
  ptr(const ptr&) = delete;
  ptr& operator=(const ptr&) = delete;
  ~ptr() { reset(); }

  // Any socket handle or communicator call that takes a holder: called
  // with the holder. Blocks until the worker has run the factory; true
  // when the object exists.
  // The factory is anything typed_holder<T>::factory takes; naming that
  // type only here lets an owner hold a ptr to a class it defines later.
  template <class Construct, class Factory>
  bool construct(Construct&& ask, Factory f) {
    reset();
    holder_ = new typed_holder<T>;
    holder_->set_factory(typename typed_holder<T>::factory(std::move(f)));
    ask(static_cast<holder&>(*holder_));
    hidden::log("Waiting for ctor.");
    holder_->wait();
    holder_->clear_factory();
    hidden::log("Finished waiting for ctor.");
    return holder_->object() != nullptr;
  }
  void reset() {
    typed_holder<T>* h = holder_;
    if (!h) return;
    holder_ = nullptr;
    if (h->request_destroy)
      h->request_destroy(*h);
    else
      h->destroy();
    hidden::log("Waiting for dtor.");
    h->wait();
    hidden::log("Finished waiting for dtor.");
    delete h;
  }
  T* get() const noexcept { return holder_ ? holder_->object() : nullptr; }
  T* operator->() const noexcept { return get(); }

 private:
  typed_holder<T>* holder_ = nullptr;
};

}  // namespace background_object

class stream_socket;

class datagram_socket {
 public:
  class abstract_concept {
   public:
    virtual ~abstract_concept();
    virtual uint32_t flags() = 0;
    virtual transfer_result read(array_ref<uint8_t> buffer, address* source) = 0;
    virtual transfer_result write(array_const_ref<uint8_t> data, const address* destination) = 0;
    virtual uint32_t set_flags_changed_callback(flags_changed_callback cb) = 0;
    virtual void set_would_block(uint32_t bits) = 0;
    virtual endpoints_result endpoints() = 0;
    virtual void errors(error_stack& out) = 0;
    virtual void set_errors(error_stack e) = 0;
    virtual void post_flags_changed() = 0;
    virtual void construct_background_object(background_object::holder& h) = 0;
    virtual void add_traffic_counter(const shared_ptr<traffic_counter>& c) = 0;
    virtual void remove_traffic_counter(const shared_ptr<traffic_counter>& c) = 0;
  };
  template <class T>
  class model final : public abstract_concept {
   public:
    template <class... A>
    explicit model(A&&... a) : object(std::forward<A>(a)...) {}
    uint32_t flags() override { return object.flags(); }
    transfer_result read(array_ref<uint8_t> b, address* s) override { return object.read(b, s); }
    transfer_result write(array_const_ref<uint8_t> d, const address* to) override { return object.write(d, to); }
    uint32_t set_flags_changed_callback(flags_changed_callback cb) override {
      return object.set_flags_changed_callback(std::move(cb));
    }
    void set_would_block(uint32_t bits) override { object.set_would_block(bits); }
    endpoints_result endpoints() override { return object.endpoints(); }
    void errors(error_stack& out) override { object.errors(out); }
    void set_errors(error_stack e) override { object.set_errors(std::move(e)); }
    void post_flags_changed() override { object.post_flags_changed(); }
    void construct_background_object(background_object::holder& h) override { object.construct_background_object(h); }
    void add_traffic_counter(const shared_ptr<traffic_counter>& c) override { object.add_traffic_counter(c); }
    void remove_traffic_counter(const shared_ptr<traffic_counter>& c) override { object.remove_traffic_counter(c); }
    T object;
  };

  datagram_socket() noexcept = default;
  explicit datagram_socket(auto_ptr<abstract_concept> c) noexcept : c_(std::move(c)) {}
  datagram_socket(datagram_socket&&) noexcept = default;
  datagram_socket& operator=(datagram_socket&&) noexcept = default;

  bool is_null() const noexcept { return !c_; }
  explicit operator bool() const noexcept { return bool(c_); }
  abstract_concept* get() const noexcept { return c_.get(); }
  void reset() { c_.reset(); }

  // A null handle reads as failed: flags "error", results "general".
  uint32_t flags() const;
  transfer_result read(array_ref<uint8_t> buffer, address* source = nullptr) const;
  transfer_result write(array_const_ref<uint8_t> data, const address* destination = nullptr) const;
  uint32_t set_flags_changed_callback(flags_changed_callback cb) const;
  void set_would_block(uint32_t bits) const;
  endpoints_result endpoints() const;
  // On a null handle: one GENERIC(2) entry "Usage of null datagram socket object.".
  void errors(error_stack& out) const;
  void set_errors(error_stack e) const;
  void post_flags_changed() const;
  void construct_background_object(background_object::holder& h) const;
  void add_traffic_counter(const shared_ptr<traffic_counter>& c) const;
  void remove_traffic_counter(const shared_ptr<traffic_counter>& c) const;

 private:
  auto_ptr<abstract_concept> c_;
};

class stream_socket {
 public:
  class abstract_concept {
   public:
    virtual ~abstract_concept();
    virtual void* query_interface(const uint8_t (&id)[16]) = 0;
    virtual uint32_t flags() = 0;
    virtual transfer_result read(array_ref<uint8_t> buffer) = 0;
    virtual transfer_result write(array_const_ref<uint8_t> data) = 0;
    virtual uint32_t finish_write() = 0;
    virtual uint32_t set_flags_changed_callback(flags_changed_callback cb) = 0;
    virtual void set_would_block(uint32_t bits) = 0;
    virtual endpoints_result endpoints() = 0;
    virtual void errors(error_stack& out) = 0;
    virtual void set_errors(error_stack e) = 0;
    virtual void post_flags_changed() = 0;
    virtual void construct_background_object(background_object::holder& h) = 0;
    virtual void add_traffic_counter(const shared_ptr<traffic_counter>& c) = 0;
    virtual void remove_traffic_counter(const shared_ptr<traffic_counter>& c) = 0;
  };
  template <class T>
  class model final : public abstract_concept {
   public:
    template <class... A>
    explicit model(A&&... a) : object(std::forward<A>(a)...) {}
    void* query_interface(const uint8_t (&id)[16]) override { return object.query_interface(id); }
    uint32_t flags() override { return object.flags(); }
    transfer_result read(array_ref<uint8_t> b) override { return object.read(b); }
    transfer_result write(array_const_ref<uint8_t> d) override { return object.write(d); }
    uint32_t finish_write() override { return object.finish_write(); }
    uint32_t set_flags_changed_callback(flags_changed_callback cb) override {
      return object.set_flags_changed_callback(std::move(cb));
    }
    void set_would_block(uint32_t bits) override { object.set_would_block(bits); }
    endpoints_result endpoints() override { return object.endpoints(); }
    void errors(error_stack& out) override { object.errors(out); }
    void set_errors(error_stack e) override { object.set_errors(std::move(e)); }
    void post_flags_changed() override { object.post_flags_changed(); }
    void construct_background_object(background_object::holder& h) override { object.construct_background_object(h); }
    void add_traffic_counter(const shared_ptr<traffic_counter>& c) override { object.add_traffic_counter(c); }
    void remove_traffic_counter(const shared_ptr<traffic_counter>& c) override { object.remove_traffic_counter(c); }
    T object;
  };

  class listener;

  stream_socket() noexcept = default;
  explicit stream_socket(auto_ptr<abstract_concept> c) noexcept : c_(std::move(c)) {}
  stream_socket(stream_socket&&) noexcept = default;
  stream_socket& operator=(stream_socket&&) noexcept = default;

  bool is_null() const noexcept { return !c_; }
  explicit operator bool() const noexcept { return bool(c_); }
  abstract_concept* get() const noexcept { return c_.get(); }
  void reset() { c_.reset(); }

  void* query_interface(const uint8_t (&id)[16]) const;
  uint32_t flags() const;
  transfer_result read(array_ref<uint8_t> buffer) const;
  transfer_result write(array_const_ref<uint8_t> data) const;
  uint32_t finish_write() const;
  uint32_t set_flags_changed_callback(flags_changed_callback cb) const;
  void set_would_block(uint32_t bits) const;
  endpoints_result endpoints() const;
  // On a null handle: one GENERIC(2) entry "Usage of null stream socket object.".
  void errors(error_stack& out) const;
  void set_errors(error_stack e) const;
  void post_flags_changed() const;
  void construct_background_object(background_object::holder& h) const;
  void add_traffic_counter(const shared_ptr<traffic_counter>& c) const;
  void remove_traffic_counter(const shared_ptr<traffic_counter>& c) const;

 private:
  auto_ptr<abstract_concept> c_;
};

struct accept_result {
  stream_socket socket;
  int32_t status = stream_error::general;
};

class stream_socket::listener {
 public:
  class abstract_concept {
   public:
    virtual ~abstract_concept();
    virtual uint32_t flags() = 0;
    virtual accept_result accept() = 0;
    virtual uint32_t set_flags_changed_callback(flags_changed_callback cb) = 0;
    virtual void set_would_block(uint32_t bits) = 0;
    virtual endpoints_result endpoint() = 0;
    virtual void errors(error_stack& out) = 0;
    virtual void set_errors(error_stack e) = 0;
    virtual void post_flags_changed() = 0;
    virtual void construct_background_object(background_object::holder& h) = 0;
  };
  template <class T>
  class model final : public abstract_concept {
   public:
    template <class... A>
    explicit model(A&&... a) : object(std::forward<A>(a)...) {}
    uint32_t flags() override { return object.flags(); }
    accept_result accept() override { return object.accept(); }
    uint32_t set_flags_changed_callback(flags_changed_callback cb) override {
      return object.set_flags_changed_callback(std::move(cb));
    }
    void set_would_block(uint32_t bits) override { object.set_would_block(bits); }
    endpoints_result endpoint() override { return object.endpoint(); }
    void errors(error_stack& out) override { object.errors(out); }
    void set_errors(error_stack e) override { object.set_errors(std::move(e)); }
    void post_flags_changed() override { object.post_flags_changed(); }
    void construct_background_object(background_object::holder& h) override { object.construct_background_object(h); }
    T object;
  };

  listener() noexcept = default;
  explicit listener(auto_ptr<abstract_concept> c) noexcept : c_(std::move(c)) {}
  listener(listener&&) noexcept = default;
  listener& operator=(listener&&) noexcept = default;

  bool is_null() const noexcept { return !c_; }
  explicit operator bool() const noexcept { return bool(c_); }
  abstract_concept* get() const noexcept { return c_.get(); }
  void reset() { c_.reset(); }

  uint32_t flags() const;
  accept_result accept() const;
  uint32_t set_flags_changed_callback(flags_changed_callback cb) const;
  void set_would_block(uint32_t bits) const;
  endpoints_result endpoint() const;
  // On a null handle: one GENERIC(2) entry "Usage of null stream socket listener object.".
  void errors(error_stack& out) const;
  void set_errors(error_stack e) const;
  void post_flags_changed() const;
  void construct_background_object(background_object::holder& h) const;

 private:
  auto_ptr<abstract_concept> c_;
};

// Flags-changed callbacks turned into messages on the owner's thread.
namespace simple_flags_changed {
namespace hidden {

struct shared_info {
  callback<void()> user;
  // Dropped when the subscription goes: a message queued on the loop holds
  // this state, so a state holding the loop's context would keep both alive.
  critical_section context_lock;
  shared_ptr<message::dispatcher::multi_thread_context> context;
  std::atomic<bool> cancelled{false};
  kivo::hidden::basic_shared_info* self = nullptr;  // the handle's reference
};

struct wrapper {
  using type = shared_info*;
  static constexpr type invalid = nullptr;
  // Cancels delivery and drops the handle's reference.
  static void close(type h) noexcept;
};

// Posts one notification message through the state's context.
void post(const shared_ptr<shared_info>& state);

using registration = callback<uint32_t(flags_changed_callback)>;

// Registers a socket callback through reg that posts the user's callback
// through the dispatcher's multi-thread context (or, with none, the calling
// thread's loop); posts one notification at once unless the socket is idle
// (low seven flag bits exactly 3).
auto_generic_handle<wrapper> notify_flags_changed(const registration& reg, const shared_ptr<message::dispatcher>& d,
                                                  callback<void()> user);

}  // namespace hidden

using subscription = auto_generic_handle<hidden::wrapper>;

subscription notify_flags_changed(const datagram_socket& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user);
subscription notify_flags_changed(const stream_socket& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user);
subscription notify_flags_changed(const stream_socket::listener& s, const shared_ptr<message::dispatcher>& d,
                                  callback<void()> user);

}  // namespace simple_flags_changed

// The factory of low-latency sockets by socket-group name.
class communicator {
 public:
  struct type_of_service_entry {
    uint32_t traffic_class = 0;
    uint32_t type_of_service = 0;
  };

  communicator();
  communicator(const communicator&) = delete;
  communicator& operator=(const communicator&) = delete;
  virtual ~communicator();

  virtual stream_socket connect_stream(const optional<address>& local, const address& remote,
                                       const stream_socket_options& options, const string& group) = 0;
  // The listening socket belongs to the unnamed group; what it accepts to
  // the named one.
  virtual stream_socket::listener listen_stream(const address& local, const stream_socket_options& options,
                                                const string& group) = 0;
  virtual datagram_socket connect_datagram(const optional<address>& local, const optional<address>& remote,
                                           const datagram_socket_options& options, const string& group) = 0;
  virtual datagram_socket listen_datagram(const address& local, const datagram_socket_options& options,
                                          const string& group) = 0;
  virtual void construct_background_object(background_object::holder& h, const string& group) = 0;

  // Replaces the type-of-service table (sorted here by traffic class).
  void set_type_of_service_table(array<type_of_service_entry> table);
  // The settings of the numbered-socket communicator, copied under the lock.
  void set_settings(const array<address>& nameservers, array<type_of_service_entry> table,
                    const network::tls_options& options);
  // The byte for a traffic class, 0 when the table has none.
  uint32_t type_of_service(uint32_t traffic_class);

  // TLS 1.0 to 1.2 with the default key sizes, but no suites and no curves
  // until the settings give them.
  const network::tls_options& tls_options() const noexcept { return tls_options_; }

 protected:
  critical_section lock_;
  array<address> addresses_;
  array<type_of_service_entry> type_of_service_;
  network::tls_options tls_options_;
};

}  // namespace low_latency
}  // namespace kivo::network
