// link: siplib ref::nice
// The session ICE agent answering one connectivity check, against libnice in
// the same run: a Binding request with USERNAME, PRIORITY and
// ICE-CONTROLLED, short-term MESSAGE-INTEGRITY and FINGERPRINT, from a
// remote candidate to a local one. Ours: decoding it, checking the user name
// and the integrity, finding the candidates and the pair and building the
// success response with its integrity and fingerprint (the fixture's stream
// has no network, so the response is dropped once encoded). libnice:
// stun_agent_validate (decoding and integrity) and
// stun_usage_ice_conncheck_create_reply on the same bytes.
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <cstring>

#include "Rtp_UdpSocketStun.h"
#include "bench_report.h"
#include "ice_agent_fixture.h"

namespace {

namespace stun = kivo::network::stun;
using namespace Rtp::Private::UdpSocketStun;

const uint64_t kTieBreaker = 0x0123456789ABCDEFull;

// The request of the peer (controlled) to our first local candidate.
kivo::array<uint8_t> request(const Rtp::Session& s, kivo::string& username) {
  stun::message m;
  m.transaction_id.generate();
  username = s.audio.ice.local.ufrag;
  username.append(":");
  username.append(ice_agent_fixture::remoteUfrag);
  setText(m.attributes, stun::attribute::username, username.ref());
  setAttribute(m.attributes, stun::attribute::priority,
               [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint32(a, at, old, 1853817087u); });
  setAttribute(m.attributes, stun::attribute::ice_controlled,
               [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint64(a, at, old, kTieBreaker); });
  kivo::array<uint8_t> wire;
  stun::encode_short_term(m, wire, s.audio.ice.local.password.ref(), true);
  return wire;
}

void answer_ours(benchmark::State& state) {
  ice_agent_fixture::Agent agent;
  Rtp::Session& s = *agent.session;
  kivo::string username;
  const kivo::array<uint8_t> wire = request(s, username);
  const kivo::network::address local = s.audio.ice.localCandidates[0]->address;
  const kivo::network::address from = s.audio.ice.remote.candidates[0]->address;
  const int32_t before = s.audio.ice.remote.candidates.size();
  for (auto _ : state) {
    kivo::auto_ptr<Rtp::Session::Ice::IcePacket> p = ice_agent_fixture::Agent::deliver(wire, local, from, 1);
    s.ice->processPacket(s.audio, std::move(p));
  }
  // A known source: no candidate learnt, the pair waits in the queue.
  if (s.audio.ice.remote.candidates.size() != before || s.audio.ice.triggered.empty())
    state.SkipWithError("the request was not taken as a check of a known pair");
}

const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,      STUN_ATTRIBUTE_PRIORITY,       STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                           STUN_ATTRIBUTE_USE_CANDIDATE, STUN_ATTRIBUTE_ICE_CONTROLLED, STUN_ATTRIBUTE_ICE_CONTROLLING,
                           0};

void answer_libnice(benchmark::State& state) {
  ice_agent_fixture::Agent agent;
  Rtp::Session& s = *agent.session;
  kivo::string username;
  const kivo::array<uint8_t> wire = request(s, username);
  StunAgent nice;
  stun_agent_init(&nice, kKnown, STUN_COMPATIBILITY_RFC5389,
                  StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  const kivo::string& password = s.audio.ice.local.password;
  const kivo::string& ufrag = s.audio.ice.local.ufrag;
  StunDefaultValidaterData credentials[] = {
      {reinterpret_cast<uint8_t*>(const_cast<char*>(ufrag.data())), size_t(ufrag.size()),
       reinterpret_cast<uint8_t*>(const_cast<char*>(password.data())), size_t(password.size())},
      {reinterpret_cast<uint8_t*>(const_cast<char*>(username.data())), size_t(username.size()),
       reinterpret_cast<uint8_t*>(const_cast<char*>(password.data())), size_t(password.size())},
      {nullptr, 0, nullptr, 0}};
  sockaddr_storage src{};
  sockaddr_in& in = reinterpret_cast<sockaddr_in&>(src);
  in.sin_family = AF_INET;
  in.sin_port = htons(6000);
  in.sin_addr.s_addr = htonl(0xC0000201);
  uint8_t out[1024];
  StunUsageIceReturn result = STUN_USAGE_ICE_RETURN_ERROR;
  for (auto _ : state) {
    StunMessage req, reply;
    if (stun_agent_validate(&nice, &req, wire.data(), size_t(wire.size()), stun_agent_default_validater, credentials) !=
        STUN_VALIDATION_SUCCESS) {
      result = STUN_USAGE_ICE_RETURN_ERROR;
      break;
    }
    size_t length = sizeof out;
    bool control = true;
    result = stun_usage_ice_conncheck_create_reply(&nice, &req, &reply, out, &length, &src, sizeof(sockaddr_in), &control,
                                                   kTieBreaker, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    benchmark::DoNotOptimize(out);
  }
  if (result != STUN_USAGE_ICE_RETURN_SUCCESS) state.SkipWithError("libnice did not answer the check");
}

}  // namespace

BENCHMARK(answer_ours)->Name("ice_answer_check/ours");
BENCHMARK(answer_libnice)->Name("ice_answer_check/libnice");

SOFTPHONE_BENCH_MAIN()
