// link: ref::nice
// A 100-byte ICE connectivity check: a Binding request with USERNAME,
// PRIORITY and ICE-CONTROLLING, short-term MESSAGE-INTEGRITY and FINGERPRINT.
// Building and finishing it, and decoding it with the integrity check, against
// libnice's STUN agent (stun_agent_finish_message, stun_agent_validate) on
// the same message. libnice's validation also checks the FINGERPRINT, which
// ours leaves to its callers. Forming a check list of 10 local and 50 remote
// candidates is reported beside them (no reference).
#include <stun/stunagent.h>

#include <cstring>
#include <string>

#include "bench_report.h"
#include "kivo_net_ice.h"
#include "kivo_net_stun.h"

namespace {

namespace stun = kivo::network::stun;
namespace ice = kivo::network::ice;

const char kUsername[] = "abcdefgh:ijklmnopqrstuvw";  // 24 bytes: the message is 100 bytes
const char kPassword[] = "0123456789ABCDEF012345";
const uint32_t kPriority = 1853817087u;
const uint64_t kTieBreaker = 0x0123456789ABCDEFull;

template <class Write>
void put(kivo::array<uint8_t>& area, uint16_t type, Write write) {
  const stun::attribute_position at = stun::find_or_add_attribute(area, type);
  const int32_t before = area.size();
  write(area, at.value_offset(), at.length);
  stun::finish_attribute(area, at, before, stun::padding_of(at.length));
}

void build_ours(stun::message& m) {
  m.attributes.clear();
  put(m.attributes, stun::attribute::username, [](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_text(a, at, old, kUsername);
  });
  put(m.attributes, stun::attribute::priority,
      [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint32(a, at, old, kPriority); });
  put(m.attributes, stun::attribute::ice_controlling,
      [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint64(a, at, old, kTieBreaker); });
}

const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_PRIORITY, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                           STUN_ATTRIBUTE_USE_CANDIDATE, 0};

void init_agent(StunAgent& agent) {
  stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
}

size_t build_nice(StunAgent& agent, StunMessage& msg, uint8_t* buffer, size_t size) {
  stun_agent_init_request(&agent, &msg, buffer, size, STUN_BINDING);
  stun_message_append_string(&msg, STUN_ATTRIBUTE_USERNAME, kUsername);
  stun_message_append32(&msg, STUN_ATTRIBUTE_PRIORITY, kPriority);
  stun_message_append64(&msg, STUN_ATTRIBUTE_ICE_CONTROLLING, kTieBreaker);
  const size_t n = stun_agent_finish_message(&agent, &msg, reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1);
  StunTransactionId id;
  stun_message_id(&msg, id);
  stun_agent_forget_transaction(&agent, id);
  return n;
}

void encode_ours(benchmark::State& state) {
  stun::message m;
  m.transaction_id.generate();
  kivo::array<uint8_t> out;
  for (auto _ : state) {
    build_ours(m);
    out.clear();
    stun::encode_short_term(m, out, kPassword, true);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != 100) state.SkipWithError("the message is not 100 bytes");
}

void encode_libnice(benchmark::State& state) {
  StunAgent agent;
  init_agent(agent);
  StunMessage msg;
  uint8_t buffer[256];
  size_t n = 0;
  for (auto _ : state) {
    n = build_nice(agent, msg, buffer, sizeof buffer);
    benchmark::DoNotOptimize(buffer);
  }
  if (n != 100) state.SkipWithError("the message is not 100 bytes");
}

// The same wire bytes for both decoders: libnice's message.
std::string wire_message() {
  StunAgent agent;
  init_agent(agent);
  StunMessage msg;
  uint8_t buffer[256];
  const size_t n = build_nice(agent, msg, buffer, sizeof buffer);
  return std::string(reinterpret_cast<const char*>(buffer), n);
}

void decode_ours(benchmark::State& state) {
  const std::string wire = wire_message();
  stun::message m;
  kivo::array<uint8_t> input;
  int32_t result = -1;
  for (auto _ : state) {
    stun::decode(m, input, reinterpret_cast<const uint8_t*>(wire.data()), int32_t(wire.size()));
    result = stun::check_integrity(m, input.ref(), "", "", kPassword);
    benchmark::DoNotOptimize(result);
  }
  if (result != stun::short_term_match) state.SkipWithError("integrity not verified");
}

void decode_libnice(benchmark::State& state) {
  const std::string wire = wire_message();
  StunAgent agent;
  init_agent(agent);
  StunDefaultValidaterData credentials[] = {
      {reinterpret_cast<uint8_t*>(const_cast<char*>("abcdefgh")), 8,
       reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword)), sizeof kPassword - 1},
      {reinterpret_cast<uint8_t*>(const_cast<char*>(kUsername)), sizeof kUsername - 1,
       reinterpret_cast<uint8_t*>(const_cast<char*>(kPassword)), sizeof kPassword - 1},
      {nullptr, 0, nullptr, 0}};
  StunMessage msg;
  StunValidationStatus status = STUN_VALIDATION_NOT_STUN;
  for (auto _ : state) {
    status = stun_agent_validate(&agent, &msg, reinterpret_cast<const uint8_t*>(wire.data()), wire.size(),
                                 stun_agent_default_validater, credentials);
    benchmark::DoNotOptimize(status);
  }
  if (status != STUN_VALIDATION_SUCCESS) state.SkipWithError("libnice refused the message");
}

void form_check_list_ours(benchmark::State& state) {
  ice::candidate_list local, remote;
  for (int i = 0; i < 10; ++i) {
    ice::counted<ice::candidate> c = ice::make_candidate();
    c->address = kivo::network::address::from_string(("10.0.0." + std::to_string(i + 1) + ":5000").c_str());
    c->priority = c->compute_priority(uint32_t(65535 - i));
    c->foundation = c->compute_foundation();
    local.push_back(c);
  }
  for (int i = 0; i < 50; ++i) {
    ice::counted<ice::candidate> c = ice::make_candidate();
    c->address = kivo::network::address::from_string(("10.1.0." + std::to_string(i + 1) + ":6000").c_str());
    c->priority = c->compute_priority(uint32_t(65535 - 3 * i));
    c->foundation = c->compute_foundation();
    remote.push_back(c);
  }
  for (auto _ : state) {
    kivo::auto_ptr<ice::check_list> list = ice::form_check_list(local, remote, ice::role::controlling, 512);
    benchmark::DoNotOptimize(list.get());
  }
}

}  // namespace

BENCHMARK(encode_ours)->Name("stun_encode_check/ours");
BENCHMARK(encode_libnice)->Name("stun_encode_check/libnice");
BENCHMARK(decode_ours)->Name("stun_decode_check/ours");
BENCHMARK(decode_libnice)->Name("stun_decode_check/libnice");
BENCHMARK(form_check_list_ours)->Name("ice_form_check_list_10x50/ours");

SOFTPHONE_BENCH_MAIN()
