#include "ice_support.h"

namespace ice_test {

namespace {
uint8_t next_byte = 1;
}

ice::counted<ice::candidate> host(const char* where, uint32_t priority) {
  ice::counted<ice::candidate> c = ice::make_candidate();
  c->address = address::from_string(where);
  c->priority = priority ? priority : c->compute_priority(65535);
  c->foundation = c->compute_foundation();
  return c;
}

ice::counted<ice::candidate> derived(const ice::counted<ice::candidate>& base, ice::candidate_type type, const char* where,
                                 const char* server, uint32_t priority) {
  ice::counted<ice::candidate> c = ice::make_candidate();
  c->type = type;
  c->component = base->component;
  c->address = address::from_string(where);
  c->turn_server_address = address::from_string(server);
  c->related_address = base->address;
  c->base = base;
  c->priority = priority ? priority : c->compute_priority(65535);
  c->foundation = c->compute_foundation();
  return c;
}

ice::counted<ice::candidate_pair> pair_of(const ice::counted<ice::candidate>& local, const ice::counted<ice::candidate>& remote,
                                      ice::role r) {
  return ice::counted<ice::candidate_pair>(new ice::candidate_pair(local, remote, r));
}

void counting_fill(kivo::array_ref<uint8_t> out) {
  for (int32_t i = 0; i < out.size(); ++i) out[i] = next_byte++;
}

void reset_counting_fill() { next_byte = 1; }

void counting_fill_from_zero(kivo::array_ref<uint8_t> out) {
  for (int32_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i);
}

}  // namespace ice_test
