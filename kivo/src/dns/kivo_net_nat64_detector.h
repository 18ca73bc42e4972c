#pragma once
// NAT64 prefix discovery (RFC 7050) and address synthesis (RFC 6052): the
// translation rule, learnt from the AAAA answers for the IPv4-only name,
// turns an IPv4 peer into the IPv6 address that reaches it through NAT64.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_dns_record.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::network {

struct nat64_prefix {
  uint32_t groups[8] = {0x64, 0xFF9B, 0, 0, 0, 0, 0, 0};
  int32_t length = 96;

  // The IPv4 address written into the prefix as RFC 6052 lays it out (bits
  // 64 to 71 skipped); any other length leaves the groups as they are.
  ipv6_address synthesize(uint32_t ipv4) const noexcept;
  // The groups as ipv6_to_text prints them, "/", the length.
  void append_to(string& out) const;
  // The rule of an answer for the IPv4-only name: 192.0.0.170 or .171 found
  // at one of the RFC 6052 positions. False (rule unchanged) otherwise.
  bool from_aaaa(const ipv6_address& a) noexcept;
};

enum class nat64_state : int32_t { default_state = 0, detecting = 1, ready = 2 };
string_ref nat64_state_name(int32_t state) noexcept;

class nat64_detector {
 public:
  using records = array<dns::aaaa::record>;
  using completion = callback<void(auto_ptr<dns::request>, auto_ptr<records>)>;
  // Starts an AAAA query; an empty handle when none could be started.
  using query_function = callback<handle2(auto_ptr<dns::request>, completion)>;

  static constexpr const char* ipv4_only_name = "ipv4only.arpa";

  explicit nat64_detector(query_function query);
  nat64_detector(const nat64_detector&) = delete;
  nat64_detector& operator=(const nat64_detector&) = delete;

  void start();
  void reset();
  // The message is posted (once) at the next change of state; dropping the
  // returned holder withdraws the subscription.
  shared_ptr<message::holder> subscribe(auto_ptr<message> m, shared_ptr<message::dispatcher> route = {});
  void dns_done(auto_ptr<dns::request> request, auto_ptr<records> answers);
  void set_state(int32_t s);

  int32_t state() const noexcept { return state_; }
  const nat64_prefix& rule() const noexcept { return rule_; }

 private:
  query_function query_;
  int32_t state_ = 0;
  array<weak_ptr<message::holder>> subscribers_;
  nat64_prefix rule_;
  handle2 pending_;
};

}  // namespace kivo::network
