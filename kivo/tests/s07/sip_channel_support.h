#pragma once
// Doubles of the networking core for the SIP transport tests: a dispatcher
// that the test drives in virtual time, a communicator that hands out
// scripted datagram sockets, and a NAT64 detector the test moves by hand.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo_message.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_net_sip_layer_transport_channel.h"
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

// The message tree of a wire text (datagram framing); null when ill-formed.
kivo::auto_ptr<kivo::xml::tree> parse_sip(const std::string& text);
kivo::network::address addr(const char* text);
std::string payload_text(const std::pair<kivo::network::address, std::string>& d);

}  // namespace sip_channel_test
