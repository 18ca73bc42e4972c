#pragma once
// Resolution of a SIP destination into ordered IP addresses: the SRV query
// (with its one alternative name for TLS), the expansion of SRV answers, and
// the A and AAAA steps per host name. One query per name is outstanding at a
// time; lookups that need the same name wait for the same answer.
//
// The DNS queries go through `resolution_dns` (the communicator); a finished
// resolution with at least one address is handed to the transport, which
// picks or creates its channel. A resolution without any address reports
// "Host Name Not Found" to the owner itself.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_sip_layer_transport.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::network::sip::layer {

// One SRV answer record with the addresses that came with it for the target.
struct srv_answer_record {
  int64_t ttl_ms = -1;
  optional<int64_t> received;  // uptime milliseconds of receipt
  uint16_t priority = 0;
  uint16_t weight = 0;
  string target;
  uint16_t port = 0;
  array<dns::a::record> ipv4;
  array<dns::aaaa::record> ipv6;
};

// The communicator's DNS queries. Completions run later on the transport's
// loop, without records when the query failed; an empty handle means the
// query cannot be started, and releasing the handle cancels it. The
// `received` time of every record is in uptime milliseconds.
class resolution_dns {
 public:
  virtual ~resolution_dns();
  virtual handle2 query_srv(string_ref name, callback<void(auto_ptr<array<srv_answer_record>>)> done) = 0;
  virtual handle2 query_a(string_ref name, callback<void(auto_ptr<array<dns::a::record>>)> done) = 0;
  virtual handle2 query_aaaa(string_ref name, callback<void(auto_ptr<array<dns::aaaa::record>>)> done) = 0;
};

// One pending resolution.
struct resolution_lookup {
  string name;  // the name queried last
  handle2 query;
  auto_ptr<destination> dest;
  // New messages go to the front; the queue is drained from the back.
  array<auto_ptr<xml::tree>> queue;
  bool srv_retried = false;
};

class destination_resolver {
 public:
  using lookup = resolution_lookup;

  // `finished` receives every lookup that ends with at least one address.
  destination_resolver(resolution_dns& dns, kivo::message::source& source, bool allow_ipv6, string_ref log_name,
                       callback<void(auto_ptr<lookup>)> finished);
  destination_resolver(const destination_resolver&) = delete;
  destination_resolver& operator=(const destination_resolver&) = delete;
  ~destination_resolver();

  // "dns-srv-name" when set, else the service prefix of the transport, a
  // dot and the host.
  static string srv_name(string_ref host, string_ref transport, const xml::tree& message);
  // A destination of one placeholder entry for the message's triple.
  static auto_ptr<destination> make_destination(const identical_destination& triple, const network::address& a,
                                                string_ref transport, callback<void(auto_ptr<error_info>)> on_error);
  // Remaining lifetime in whole seconds at now_ms.
  static int32_t remaining_seconds(int64_t ttl_ms, const optional<int64_t>& received, int64_t now_ms);

  // Starts a resolution: with an explicit port straight at the A step, else
  // by the SRV query for the lookup's name.
  void start(auto_ptr<lookup> l, bool explicit_port);
  // The pending A (first) or AAAA lookup serving the triple and transport.
  lookup* find_address_lookup(const identical_destination& triple, string_ref transport);
  lookup* find_srv_lookup(string_ref name);
  // Drops every pending resolution with its queued messages, unreported.
  void clear();
  int32_t pending() const noexcept { return srv_.size() + a_.size() + aaaa_.size(); }

 private:
  void srv_done(lookup* l, auto_ptr<array<srv_answer_record>> records);
  void a_step(auto_ptr<lookup> l);
  void a_done(lookup* l, auto_ptr<array<dns::a::record>> records);
  void aaaa_step(auto_ptr<lookup> l);
  void aaaa_done(lookup* l, auto_ptr<array<dns::aaaa::record>> records);
  void finish(auto_ptr<lookup> l);
  bool start_srv_query(lookup& l, string_ref name);
  void log(string_ref text);

  resolution_dns& dns_;
  kivo::message::source& source_;
  bool allow_ipv6_;
  string log_name_;
  callback<void(auto_ptr<lookup>)> finished_;
  array<auto_ptr<lookup>> srv_;
  array<auto_ptr<lookup>> a_;
  array<auto_ptr<lookup>> aaaa_;
};

}  // namespace kivo::network::sip::layer
