#pragma once
// The DNS question and the A and AAAA answer records that both the system
// resolver and the DNS client produce.
#include <cstdint>

#include "kivo_net_address.h"
#include "kivo_optional.h"
#include "kivo_stable_string.h"

namespace kivo::network::dns {

// A question: the name and a value that travels back with the answer.
struct request {
  stable_string name;
  int32_t user_value = 0;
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

}  // namespace kivo::network::dns
