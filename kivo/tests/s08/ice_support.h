#pragma once
// Candidates and pairs for the ICE tests, and a deterministic generator.
#include <cstdint>

#include "kivo_net_ice.h"

namespace ice_test {

namespace ice = kivo::network::ice;
using kivo::network::address;

// A host candidate at the address (component 1) with its foundation; the
// priority is the host formula unless given.
ice::counted<ice::candidate> host(const char* where, uint32_t priority = 0);
// A candidate of the type derived from the base, learned from the server.
ice::counted<ice::candidate> derived(const ice::counted<ice::candidate>& base, ice::candidate_type type, const char* where,
                                 const char* server, uint32_t priority = 0);
ice::counted<ice::candidate_pair> pair_of(const ice::counted<ice::candidate>& local, const ice::counted<ice::candidate>& remote,
                                      ice::role r = ice::role::controlling);
// Bytes 1, 2, 3 ... continuing over calls: ids differ and are repeatable.
void counting_fill(kivo::array_ref<uint8_t> out);
void reset_counting_fill();
// Bytes 0, 1, 2 ... from zero on every call.
void counting_fill_from_zero(kivo::array_ref<uint8_t> out);

}  // namespace ice_test
