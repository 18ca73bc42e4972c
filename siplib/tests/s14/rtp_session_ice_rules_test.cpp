// The ICE agent's rules on one stream without a network: what the answers
// to its checks do to the pairs and the role, time-outs, the order of the
// triggered check queue (a pair queued once), the controlled side's conclusion on the peer's
// nomination, and the overall state without streams.
#include <gtest/gtest.h>

#include <string>

#include "Rtp_IceAgent.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_net_stun.h"
#include "rtp_session_ice_support.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
namespace ice = kivo::network::ice;
namespace stun = kivo::network::stun;
using kivo::network::address;
using Rtp::Private::UdpSocketStun::setAttribute;
using Rtp::Private::UdpSocketStun::setXorAddress;

const char* const theirPassword = "their-password-0123456789";

address at(uint32_t ipv4, uint16_t port) {
  address a;
  a.ipv4 = ipv4;
  a.port = port;
  return a;
}

// Two local and two remote host candidates of component 1, the check list
// formed, the stream in the agent with our role.
struct Agent {
  explicit Agent(ice::role role) {
    S::StreamIce& state = s().audio.ice;
    for (uint32_t i = 0; i < 2; ++i) {
      ice::counted<ice::candidate> l = ice::make_candidate();
      l->address = at(0x0A000001 + i, 5000);
      l->priority = 2130706431u - i;
      l->peer_reflexive_priority = 1862270975u - i;
      l->foundation = l->compute_foundation();
      state.localCandidates.push_back(l);
      ice::counted<ice::candidate> r = ice::make_candidate();
      r->address = at(0xC0000201 + i, 6000);
      r->priority = 2130706431u - 2 * i;
      r->foundation = kivo::format("%{}", int32_t(i + 1));
      state.remote.candidates.push_back(r);
    }
    state.remote.mediaIndex = 0;
    state.remote.credentials.ufrag = "them";
    state.remote.credentials.password = theirPassword;
    state.checkList = ice::form_check_list(state.localCandidates, state.remote.candidates, role)->pairs;
    state.checkList.set_initial_states();
    s().ice->streams[0] = &s().audio;
    s().ice->streamCount = 1;
    s().ice->setRole(role);
  }
  S& s() { return *fx.session; }
  S::StreamIce& state() { return s().audio.ice; }
  // The highest waiting pair, checked (the tick skips a stream without a
  // network, so the check is sent here; without a network it is dropped).
  S::Ice::PairRef checkNext() {
    const S::Ice::PairRef pair = state().checkList.first_in_state(ice::pair_state::waiting);
    if (pair) s().ice->sendCheck(s().audio, pair);
    return pair;
  }
  // An answer to the pair's check as the network delivers it.
  void answer(const S::Ice::PairRef& pair, int32_t errorNumber, const address& from, const address& mapped) {
    stun::message m;
    m.transaction_id = pair->check.transaction_id;
    if (errorNumber) {
      m.message_class = stun::error;
      stun::error_code e;
      e.error_class = errorNumber / 100;
      e.number = errorNumber % 100;
      e.reason = "Error";
      setAttribute(m.attributes, stun::attribute::error_code,
                   [&](kivo::array<uint8_t>& a, int32_t o, int32_t old) { return stun::set_error_code(a, o, old, e); });
    } else {
      m.message_class = stun::success;
      setXorAddress(m, stun::attribute::xor_mapped_address, mapped);
    }
    kivo::array<uint8_t> wire;
    stun::encode_short_term(m, wire, theirPassword, true);
    kivo::auto_ptr<S::Ice::IcePacket> p(new S::Ice::IcePacket);
    stun::decode(p->message, p->integrityInput, wire.data(), wire.size());
    p->component = 1;
    p->localAddress = pair->local->address;
    p->remoteAddress = from;
    s().ice->processPacket(s().audio, std::move(p));
  }
  // A request of the peer from one of its candidates to one of ours.
  void request(int32_t remote, int32_t local, bool useCandidate = false) {
    CheckSpec spec;
    spec.controlling = s().ice->role == ice::role::controlled;
    spec.useCandidate = useCandidate;
    s().ice->processPacket(s().audio, craftRequest(s(), spec, state().localCandidates[local]->address,
                                                   state().remote.candidates[remote]->address));
  }
  S::Ice::PairRef pairOf(int32_t local, int32_t remote) {
    for (const auto& p : state().checkList)
      if (p->local == state().localCandidates[local] && p->remote == state().remote.candidates[remote]) return p;
    return S::Ice::PairRef();
  }

  SessionFixture fx{[](Rtp::Settings& s) { s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun; }};
};

TEST(SessionIceRules, AnswersToOurChecks) {
  struct Case {
    const char* name;
    int32_t error;      // 0: success
    bool otherSource;   // the answer comes from elsewhere
    bool unknownMapped; // the mapped address is none of ours
    bool olderRole;     // the check went out in the other role
    ice::pair_state state;
    ice::role role;     // ours afterwards
    bool queued;
  };
  const auto C = ice::role::controlling;
  const auto D = ice::role::controlled;
  const Case cases[] = {
      {"success", 0, false, false, false, ice::pair_state::succeeded, C, false},
      {"success from elsewhere", 0, true, false, false, ice::pair_state::failed, C, false},
      {"success, new mapped address", 0, false, true, false, ice::pair_state::succeeded, C, false},
      {"error 400", 400, false, false, false, ice::pair_state::failed, C, false},
      {"487 to a check in our role", 487, false, false, false, ice::pair_state::waiting, D, true},
      {"487 to a check in the older role", 487, false, false, true, ice::pair_state::waiting, C, true},
  };
  for (const Case& c : cases) {
    Agent agent(ice::role::controlling);
    const S::Ice::PairRef pair = agent.checkNext();
    ASSERT_TRUE(pair) << c.name;
    if (c.olderRole) pair->check.role = ice::role::controlled;
    const int32_t localsBefore = agent.state().localCandidates.size();
    const address mapped = c.unknownMapped ? at(0xCB007101, 7000) : pair->local->address;
    agent.answer(pair, c.error, c.otherSource ? at(0xC0000299, 6000) : pair->remote->address, mapped);
    EXPECT_EQ(pair->state, c.state) << c.name;
    EXPECT_EQ(agent.s().ice->role, c.role) << c.name;
    EXPECT_EQ(agent.state().triggered.size() == 1 && agent.state().triggered[0] == pair, c.queued) << c.name;
    if (c.state == ice::pair_state::succeeded) {
      ASSERT_EQ(agent.state().validList.size(), 1) << c.name;
      const S::Ice::PairRef valid = agent.state().validList[0];
      EXPECT_TRUE(valid == pair || valid->generating_pair == pair) << c.name;
    }
    if (c.unknownMapped) {
      // A peer-reflexive local candidate on the checked pair's local base.
      ASSERT_EQ(agent.state().localCandidates.size(), localsBefore + 1) << c.name;
      const auto& learnt = agent.state().localCandidates[localsBefore];
      EXPECT_EQ(learnt->type, ice::candidate_type::peer_reflexive) << c.name;
      EXPECT_EQ(learnt->priority, pair->local->peer_reflexive_priority) << c.name;
      EXPECT_TRUE(Rtp::sameTransportAddress(learnt->address, mapped)) << c.name;
    } else {
      EXPECT_EQ(agent.state().localCandidates.size(), localsBefore) << c.name;
    }
  }
}

TEST(SessionIceRules, TimedOutCheckFailsOnlyAPairInProgress) {
  Agent agent(ice::role::controlling);
  const S::Ice::PairRef pair = agent.checkNext();
  ASSERT_TRUE(pair);
  kivo::auto_ptr<S::Ice::IcePacket> p(new S::Ice::IcePacket);
  p->message.transaction_id = pair->check.transaction_id;
  p->timedOut = true;
  agent.s().ice->processPacket(agent.s().audio, std::move(p));
  EXPECT_EQ(pair->state, ice::pair_state::failed);
  // Again: the pair is no longer in progress and stays failed.
  kivo::auto_ptr<S::Ice::IcePacket> again(new S::Ice::IcePacket);
  again->message.transaction_id = pair->check.transaction_id;
  again->timedOut = true;
  agent.s().ice->processPacket(agent.s().audio, std::move(again));
  EXPECT_EQ(pair->state, ice::pair_state::failed);
}

TEST(SessionIceRules, TriggeredChecksGoFirstInFirstOutAndOnce) {
  Agent agent(ice::role::controlling);
  const S::Ice::PairRef first = agent.pairOf(1, 1);
  const S::Ice::PairRef second = agent.pairOf(0, 1);
  ASSERT_TRUE(first && second);
  agent.request(1, 1);
  agent.request(1, 0);
  agent.request(1, 1);  // already queued
  // The tick takes the queue's back: the first request's pair goes first.
  ASSERT_EQ(agent.state().triggered.size(), 2);
  EXPECT_EQ(agent.state().triggered[1], first);
  EXPECT_EQ(agent.state().triggered[0], second);
}

TEST(SessionIceRules, ControlledSideConcludesOnThePeersNomination) {
  Agent agent(ice::role::controlled);
  const S::Ice::PairRef pair = agent.checkNext();
  ASSERT_TRUE(pair);
  agent.answer(pair, 0, pair->remote->address, pair->local->address);
  ASSERT_EQ(pair->state, ice::pair_state::succeeded);
  EXPECT_EQ(agent.state().checkListState, ice::check_list_state::running);
  // The peer checks the same pair with USE-CANDIDATE.
  int32_t local = 0, remote = 0;
  for (int32_t i = 0; i < 2; ++i) {
    if (agent.state().localCandidates[i] == pair->local) local = i;
    if (agent.state().remote.candidates[i] == pair->remote) remote = i;
  }
  agent.request(remote, local, true);
  EXPECT_EQ(agent.state().checkListState, ice::check_list_state::completed);
  ASSERT_TRUE(agent.state().selectedRtp);
  EXPECT_TRUE(agent.state().selectedRtp == pair || agent.state().selectedRtp->generating_pair == pair);
  EXPECT_EQ(agent.s().ice->overallState(), ice::check_list_state::completed);
}

TEST(SessionIceRules, NoStreamIsCompleted) {
  SessionFixture fx;
  EXPECT_EQ(fx.session->ice->streamCount, 0);
  EXPECT_EQ(fx.session->ice->overallState(), ice::check_list_state::completed);
  const std::string dump(fx.session->ice->dumpState(false, false, nullptr, nullptr).data());
  EXPECT_NE(dump.find("<State>Completed</State>"), std::string::npos) << dump;
}

}  // namespace
}  // namespace rtp_session_test
