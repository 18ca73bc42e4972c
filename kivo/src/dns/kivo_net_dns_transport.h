#pragma once
// The DNS client's nameserver transport: sends each transaction's query over
// UDP to its nameservers in a ranked, staggered order, retransmits in 500 ms
// windows for 10 s, matches answers to transactions and hands every
// transaction back once, through a message on the client's dispatcher.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_dns.h"
#include "kivo_net_low_latency_socket.h"
#include "kivo_shared_ptr.h"
#include "kivo_net_dns_client.h"
#include "kivo_stable_string.h"

namespace kivo::network::dns {

// What the DNS client uses of the communicator that owns it: its message
// dispatcher, its communication-desired state with change notices, and its
// low-latency datagram sockets.
class client::host {
 public:
  virtual ~host();
  virtual shared_ptr<kivo::message::dispatcher> dispatcher() = 0;
  virtual bool is_communication_desired() = 0;
  // The host posts the message held by the listener whenever the
  // communication-desired state changes; the listener re-arms it each time.
  virtual void add_communication_listener(kivo::message::holder* listener) = 0;
  virtual void remove_communication_listener(kivo::message::holder* listener) = 0;
  // An unbound (dual-stack) datagram socket; a null socket when refused.
  virtual low_latency::datagram_socket create_datagram_socket(const datagram_socket_options& options) = 0;
};

class client::transport {
 public:
  struct transaction {
    int32_t id = 0;  // the client's key, not the packet id
    stable_string name;
    int32_t type = 0;
    array<uint8_t> query;     // bytes 0-1 become the packet id
    array<uint8_t> response;  // empty when none
    array<address> nameservers;
    array<string> nameserver_names;
    array<uint32_t> answered_ipv4;      // sorted, unique
    array<ipv6_address> answered_ipv6;  // sorted, unique
    address responder;
    handle2 a_lookup;
    handle2 aaaa_lookup;
    kivo::network::dns::result result = success;
    // Restarts under a CNAME target and referrals followed; bounded so that
    // a loop between servers ends.
    int32_t cname_restarts = 0;
    int32_t referrals = 0;
  };
  using completion = one_shot_callback<void(auto_ptr<transaction>)>;

  virtual ~transport();
  virtual shared_ptr<kivo::message::dispatcher> dispatcher() = 0;
  virtual void start(auto_ptr<transaction> t, completion done) = 0;
  virtual void poll() = 0;
};

class client::transport2 final : public client::transport {
 public:
  explicit transport2(client::host& host);
  ~transport2() override;
  transport2(const transport2&) = delete;
  transport2& operator=(const transport2&) = delete;

  shared_ptr<kivo::message::dispatcher> dispatcher() override;
  void start(auto_ptr<transaction> t, completion done) override;
  void poll() override;

  // Why the last ignored datagram was ignored (empty when none was).
  string_ref last_ignored_reason() const noexcept { return last_ignored_reason_; }

 private:
  struct state;
  void tick(int due);
  void process_incoming_messages();
  void communication_desired_changed();

  client::host& host_;
  state* state_;
  string last_ignored_reason_;
};

}  // namespace kivo::network::dns
