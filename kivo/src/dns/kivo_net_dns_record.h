#pragma once
// The DNS question and the A and AAAA answer records that both the system
// resolver and the DNS client produce.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_net_address.h"
#include "kivo_optional.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::network::dns {

// A question: the name and a value of the caller's that travels back with
// the answer (wide enough for a pointer or an id).
struct request {
  stable_string name;
  int64_t context = 0;
};

namespace a {
struct record {
  int64_t ttl_ms = -1;                 // -1: unknown
  optional<int64_t> received;          // performance-counter time of receipt
  uint32_t address = 0;                // host byte order
};
}  // namespace a

namespace aaaa {
struct record {
  int64_t ttl_ms = -1;
  optional<int64_t> received;
  ipv6_address address;
};
}  // namespace aaaa

namespace mx {
struct record {
  int64_t ttl_ms = -1;
  optional<int64_t> received;
  uint16_t preference = 0;
  string exchange;  // dotted name
};
}  // namespace mx

namespace naptr {
struct record {
  int64_t ttl_ms = -1;
  optional<int64_t> received;
  uint16_t order = 0;
  uint16_t preference = 0;
  string flags;
  string protocol;                   // first token of the services field
  array<string> resolution_services; // the further tokens
  string regexp;
  string replacement;                // dotted name
};
}  // namespace naptr

namespace srv {
struct record {
  int64_t ttl_ms = -1;
  optional<int64_t> received;
  uint16_t priority = 0;
  uint16_t weight = 0;
  string target;  // dotted name
  uint16_t port = 0;
  array<a::record> ipv4;     // addresses of the target from the additional section
  array<aaaa::record> ipv6;
};
}  // namespace srv

// Lifetime of a record or cache entry: ttl in milliseconds (-1: never
// expires) counted from `received`, a performance-counter reading. Without a
// reading no time has passed.
int64_t lifetime_elapsed_ms(const optional<int64_t>& received);
bool lifetime_expired(int64_t ttl_ms, const optional<int64_t>& received);
int64_t lifetime_remaining_seconds(int64_t ttl_ms, const optional<int64_t>& received);
template <class R>
bool is_expired(const R& r) { return lifetime_expired(r.ttl_ms, r.received); }
template <class R>
int64_t remaining_seconds(const R& r) { return lifetime_remaining_seconds(r.ttl_ms, r.received); }

}  // namespace kivo::network::dns
