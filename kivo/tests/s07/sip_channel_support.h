#pragma once
// Doubles of the networking core for the SIP transport tests: a dispatcher
// that the test drives in virtual time, a communicator that hands out
// scripted datagram sockets, and a NAT64 detector the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_sip_layer_transport_channel.h"
#include "kivo_net_sip_layer_transport_resolution.h"
#include "platform/clock.h"

namespace sip_channel_test {

namespace layer = kivo::network::sip::layer;
namespace io = kivo::network::sip::layer::transport_io;

// Queues messages with their due time; run_for() delivers them in due order
// while moving the virtual clock.
class fake_dispatcher final : public kivo::message::dispatcher {
 public:
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                const void* key) override;
  int32_t cancel_timer(uint32_t id) override;
  void cancel_all(const void* target) override;
  void cancel_key(const void* key) override;
  void cancel_target_key(const void* target, const void* key) override;
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override { return {}; }

  // Delivers everything due now (also what handling posts for now).
  void run();
  // Moves time forward by ms, delivering what falls due on the way.
  void run_for(int64_t ms);
  int32_t pending() const { return int32_t(entries_.size()); }

  platform::virtual_time* clock = nullptr;

 private:
  struct entry {
    uint32_t id;
    kivo::auto_ptr<kivo::message> m;
    int64_t due;
    uint32_t period;
    const void* target;
    const void* key;
  };
  bool deliver_one(int64_t now);
  std::vector<entry> entries_;
  uint32_t next_id_ = 1;
  uint32_t delivering_ = 0;
  const void* delivering_target_ = nullptr;
  bool delivering_cancelled_ = false;
};

// What a test sees and steers of one datagram socket.
struct socket_script {
  kivo::network::address bound;
  io::datagram_options options;
  std::deque<std::pair<kivo::network::address, std::string>> inbound;
  std::vector<std::pair<kivo::network::address, std::string>> sent;
  uint32_t flags = 0;
  kivo::error_stack errors;
  io::socket_endpoints ends;
  int32_t write_status = io::no_error;
  int32_t write_limit = -1;  // bytes moved per write; -1 all
  int32_t flag_posts = 0;
  bool alive = true;
  std::function<void()> notify;  // posts a flags-changed notification
};

// What a test sees and steers of one stream connection.
struct connection_script {
  int32_t state = io::connection::not_connected;
  int32_t reason = io::connection::disconnected;
  kivo::error_stack errors;
  kivo::network::address local;
  struct connect_call {
    kivo::network::address local, remote;
    io::stream_options options;
  };
  std::vector<connect_call> connects;
  std::string written;
  int32_t write_limit = -1;  // bytes taken until the next writable(); -1 all
  int32_t write_budget = 0;
  std::deque<std::string> inbound;
  int32_t closes = 0;
  kivo::callback<void()> state_cb, read_cb, write_cb;
  kivo::callback<void(int, int)> traffic;
  std::function<void(kivo::callback<void()>&)> post;  // posts a one-shot callback on the loop

  // The connection moves to a state and notifies (once).
  void become(int32_t s, int32_t r = io::connection::disconnected, kivo::error_stack e = {});
  // Bytes arrive in the given pieces.
  void arrive(std::vector<std::string> pieces);
  void writable() {
    write_budget = write_limit;
    post(write_cb);
  }
};

class fake_nat64 final : public io::nat64_detector {
 public:
  int32_t state() override { return state_; }
  void start() override {
    ++starts;
    if (state_ == default_state) state_ = detecting;
  }
  void reset() override {
    ++resets;
    state_ = default_state;
  }
  kivo::string translation_rule() override { return kivo::string("64:ff9b::/96"); }
  kivo::network::ipv6_address synthesize(uint32_t ipv4) override;
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()> on_change) override;
  // Moves to the state and notifies the subscribers.
  void become(int32_t s);

  int32_t state_ = default_state;
  int32_t starts = 0;
  int32_t resets = 0;
  std::vector<std::function<void()>> listeners;
  kivo::shared_ptr<kivo::message::dispatcher> route;
};

class fake_communicator final : public io::communicator {
 public:
  fake_communicator();
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  bool communication_desired() override { return desired; }
  io::nat64_detector& nat64() override { return nat; }
  kivo::network::address local_address_to(const kivo::network::address&) override { return route_local; }
  kivo::auto_ptr<io::datagram_socket> listen_datagram(const kivo::network::address& local,
                                                      const io::datagram_options& options) override;
  kivo::auto_ptr<io::subscription> subscribe_desired(kivo::callback<void()> on_change) override;
  kivo::auto_ptr<io::connection> create_connection() override;
  kivo::auto_ptr<io::subscription> query_dns(kivo::string_ref name, int32_t type,
                                             kivo::callback<void(kivo::array<kivo::network::address>)> done) override;
  layer::resolution_dns* resolution() override { return resolver; }
  layer::resolution_dns* resolver = nullptr;  // none: host names fail
  // Answers by "name/type" (absent: no record); every query is listed.
  std::map<std::string, std::vector<kivo::network::address>> dns;
  std::vector<std::string> dns_queries;
  std::vector<std::shared_ptr<connection_script>> connections;
  // Called on each connect (the test may answer at once).
  std::function<void(connection_script&)> on_connect;
  void set_desired(bool d);

  fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  fake_nat64 nat;
  bool desired = true;
  kivo::network::address route_local;  // what local_address_to answers
  int32_t refuse_sockets = 0;          // the next n creations fail
  // Called for each new socket before it is handed out (set endpoints, errors).
  std::function<void(socket_script&)> prepare;
  std::vector<std::shared_ptr<socket_script>> sockets;
  std::vector<std::function<void()>> desired_listeners;
  int32_t port_counter = 40000;
};

// SRV, A and AAAA queries that the test answers by hand.
class scripted_dns final : public layer::resolution_dns {
 public:
  using a_record = kivo::network::dns::a::record;
  using aaaa_record = kivo::network::dns::aaaa::record;
  template <class R>
  using done_type = kivo::callback<void(kivo::auto_ptr<kivo::array<R>>)>;
  struct query {
    std::string type, name;
    done_type<layer::srv_answer_record> srv;
    done_type<a_record> a;
    done_type<aaaa_record> v6;
    bool answered = false;
    std::shared_ptr<bool> cancelled;
  };
  kivo::handle2 query_srv(kivo::string_ref name, done_type<layer::srv_answer_record> done) override {
    return add({"SRV", std::string(name.view()), done, {}, {}, false, {}});
  }
  kivo::handle2 query_a(kivo::string_ref name, done_type<a_record> done) override {
    return add({"A", std::string(name.view()), {}, done, {}, false, {}});
  }
  kivo::handle2 query_aaaa(kivo::string_ref name, done_type<aaaa_record> done) override {
    return add({"AAAA", std::string(name.view()), {}, {}, done, false, {}});
  }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (auto& q : queries) out.push_back(q.type + " " + q.name);
    return out;
  }
  // Marks the open query of that type and name answered and returns it; the
  // test then calls its callback.
  query& open(const std::string& type, const std::string& name) {
    for (auto& q : queries)
      if (q.type == type && q.name == name && !q.answered) return q.answered = true, q;
    ADD_FAILURE() << "no open query " << type << " " << name;
    static query none;
    return none;
  }
  // Queries whose handle was released before their answer.
  int cancelled() const {
    int n = 0;
    for (auto& q : queries) n += !q.answered && *q.cancelled;
    return n;
  }

  std::vector<query> queries;
  int refuse_type_a = 0;
  bool refuse_all = false;

 private:
  struct token {
    std::shared_ptr<bool> flag;
    ~token() { *flag = true; }
  };
  kivo::handle2 add(query q) {
    if (refuse_all || (q.type == "A" && refuse_type_a > 0)) {
      if (!refuse_all) --refuse_type_a;
      return {};
    }
    q.answered = false;
    q.cancelled = std::make_shared<bool>(false);
    auto t = kivo::make_shared<token>();
    t->flag = q.cancelled;
    queries.push_back(q);
    return kivo::handle2(t);
  }
};

// ---- plain loopback sockets, for tests against real peers

// An unconnected IPv4 UDP socket, non-blocking, polled by the test.
class posix_udp final : public io::datagram_socket {
 public:
  // Listed in `live` while it exists.
  posix_udp(int fd, kivo::shared_ptr<kivo::message::dispatcher> route, std::shared_ptr<std::vector<posix_udp*>> live);
  ~posix_udp() override;
  int fd() const { return fd_; }
  uint32_t flags() override { return flags_; }
  io::transfer read(kivo::array_ref<uint8_t> buffer, kivo::network::address& sender) override;
  io::transfer write(kivo::array_const_ref<uint8_t> payload, const kivo::network::address& to) override;
  void set_would_block(uint32_t bits) override { flags_ |= bits; }
  io::socket_endpoints endpoints() override;
  void errors(kivo::error_stack&) override {}
  void post_flags_changed() override { notify(); }
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()> cb) override;
  // Posts the flags-changed notification (the socket may have data).
  void notify();

 private:
  int fd_;
  kivo::message::source source_;
  std::shared_ptr<std::vector<posix_udp*>> live_;
  uint32_t flags_ = 0;
  kivo::callback<void()> on_;
};

// A TCP connection on a plain socket; connecting blocks (loopback only).
class posix_tcp final : public io::connection {
 public:
  explicit posix_tcp(kivo::shared_ptr<kivo::message::dispatcher> route);
  ~posix_tcp() override;
  void connect(const kivo::network::address& local, const kivo::network::address& remote,
               const io::stream_options&) override;
  void close() override;
  int32_t state() override { return state_; }
  int32_t reason() override { return reason_; }
  void errors(kivo::error_stack& out) override { out = errors_; }
  kivo::network::address local_endpoint() override;
  int32_t read(kivo::array_ref<uint8_t> buffer) override;
  int32_t write(kivo::string_ref bytes) override;
  void on_state_changed(kivo::callback<void()> cb) override { state_cb_ = std::move(cb); }
  void withdraw_state_notification() override { state_cb_.reset(); }
  void on_can_read(kivo::callback<void()> cb) override { read_cb_ = std::move(cb); }
  void notify_can_write(kivo::callback<void()> cb) override { post(cb); }
  void set_traffic_callback(kivo::callback<void(int, int)>) override {}
  // Wakes the reader when the socket has data (or the peer closed).
  void poll_once(int ms);

 private:
  void post(kivo::callback<void()>& cb);
  int fd_ = -1;
  int32_t state_ = not_connected;
  int32_t reason_ = disconnected;
  kivo::error_stack errors_;
  kivo::message::source source_;
  kivo::callback<void()> state_cb_, read_cb_;
};

// The communicator over plain loopback sockets and a dispatcher the test
// runs (in virtual or real time, as the test's clock says).
class loopback_communicator final : public io::communicator {
 public:
  loopback_communicator();
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  bool communication_desired() override { return true; }
  io::nat64_detector& nat64() override { return nat; }
  kivo::network::address local_address_to(const kivo::network::address&) override;
  kivo::auto_ptr<io::datagram_socket> listen_datagram(const kivo::network::address& local,
                                                      const io::datagram_options&) override;
  kivo::auto_ptr<io::subscription> subscribe_desired(kivo::callback<void()>) override;
  kivo::auto_ptr<io::connection> create_connection() override;
  kivo::auto_ptr<io::subscription> query_dns(kivo::string_ref, int32_t,
                                             kivo::callback<void(kivo::array<kivo::network::address>)>) override {
    return {};
  }
  layer::resolution_dns* resolution() override { return resolver; }

  // Runs the loop, waking the stream channel when its connection has data.
  template <class Done>
  bool pump_tcp(Done done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      loop->run();
      if (done()) return true;
      if (tcp)
        tcp->poll_once(20);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Runs the loop, waking the channel when its socket has data, until done
  // or the wall-clock limit.
  template <class Done>
  bool pump(Done done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      loop->run();
      if (done()) return true;
      if (!poll_socket(20) && live_sockets->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // The same with virtual time moving along with the wall clock, for the
  // discovery ticker.
  template <class Done>
  bool pump_timed(Done done, int limit_ms = 5000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
      loop->run_for(20);
      if (done()) return true;
      poll_socket(20);
    }
    return done();
  }
  // Notifies every UDP socket that has data within ms; false when none has.
  bool poll_socket(int ms);

  fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  fake_nat64 nat;
  posix_udp* socket = nullptr;  // the newest
  std::shared_ptr<std::vector<posix_udp*>> live_sockets = std::make_shared<std::vector<posix_udp*>>();
  posix_tcp* tcp = nullptr;
  layer::resolution_dns* resolver = nullptr;  // none: host names fail
};

// The message tree of a wire text (datagram framing); null when ill-formed.
kivo::auto_ptr<kivo::xml::tree> parse_sip(const std::string& text);
kivo::network::address addr(const char* text);
std::string payload_text(const std::pair<kivo::network::address, std::string>& d);

}  // namespace sip_channel_test
