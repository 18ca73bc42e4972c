// The session's ICE agent between two of our sessions on loopback, and its
// answers to crafted checks: unauthenticated checks ignored, the role
// conflict answered with 487, peer-reflexive candidates learnt up to the
// limit, the learnt foundations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Rtp_IceAgent.h"
#include "kivo_net_stun.h"
#include "rtp_session_ice_support.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"
#include "test_peers.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
namespace ice = kivo::network::ice;
namespace stun = kivo::network::stun;


struct IcePair {
  explicit IcePair(bool relay = false)
      : stun(relay),
        a(env, S::CallDirection::Outgoing, [this](Rtp::Settings& s) { stun.configure(s); }),
        b(env, S::CallDirection::Incoming, [this](Rtp::Settings& s) { stun.configure(s); }) {}
  StunServer stun;
  NetEnvironment env;
  Party a;
  Party b;
};

bool completed(Party& p) { return p.s().audio.ice.checkListState == ice::check_list_state::completed; }

TEST(SessionIceAgent, TwoSessionsCompleteOverLoopback) {
  IcePair p;
  ASSERT_TRUE(exchange(p.a, p.b));
  // The offerer controls, the answerer of a full agent is controlled.
  EXPECT_EQ(p.a.s().ice->role, ice::role::controlling);
  EXPECT_EQ(p.b.s().ice->role, ice::role::controlled);
  ASSERT_TRUE(pumpUntil([&] { return completed(p.a) && completed(p.b); }));
  for (Party* party : {&p.a, &p.b}) {
    S::StreamIce& state = party->s().audio.ice;
    ASSERT_TRUE(state.selectedRtp);
    EXPECT_TRUE(state.selectedRtp->nominated);
    EXPECT_EQ(state.selectedRtp->state, ice::pair_state::succeeded);
    EXPECT_EQ(party->s().ice->overallState(), ice::check_list_state::completed);
    // Our and the peer's ends of the pair are the two networks' addresses.
    Party& other = party == &p.a ? p.b : p.a;
    EXPECT_TRUE(Rtp::sameTransportAddress(state.selectedRtp->remote->address,
                                          other.s().audio.network->defaultLocalRtpAddress()));
    const std::string dump(party->s().ice->dumpState(false, false, nullptr, nullptr).data());
    EXPECT_EQ(dump.find(std::string(state.local.password.data(), size_t(state.local.password.size()))),
              std::string::npos);
    EXPECT_EQ(dump.find(std::string(state.remote.credentials.password.data(),
                                    size_t(state.remote.credentials.password.size()))),
              std::string::npos);
    EXPECT_NE(dump.find("<State>Completed</State>"), std::string::npos) << dump;
  }
}

// Through a relay: every pair is checked before the controlling side
// nominates, so the pairs from our relayed candidates are checked as well;
// their checks travel in Send indications or channels and succeed.
TEST(SessionIceAgent, RelayedPairsSucceedThroughTheRelay) {
  if (!test_peers::tool_on_path("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  IcePair p(true);
  ASSERT_TRUE(exchange(p.a, p.b));
  ASSERT_TRUE(pumpUntil([&] { return completed(p.a) && completed(p.b); }, 60000));
  for (Party* party : {&p.a, &p.b}) {
    int32_t relayed = 0, succeeded = 0;
    for (const auto& c : party->s().audio.ice.localCandidates) relayed += c->type == ice::candidate_type::relayed;
    for (const auto& v : party->s().audio.ice.validList)
      succeeded += v->local->type == ice::candidate_type::relayed ||
                   (v->generating_pair && v->generating_pair->local->type == ice::candidate_type::relayed);
    EXPECT_GT(relayed, 0);
    EXPECT_GT(succeeded, 0) << party->s().ice->dumpState(false, true, nullptr, nullptr).data();
  }
}

// Checks written by hand to the controlling side of a completed exchange,
// from a socket of the test.
struct CraftedChecks : testing::Test {
  void SetUp() override {
    ASSERT_TRUE(exchange(p.a, p.b));
    // Once both are done no check of the other session crosses ours.
    ASSERT_TRUE(pumpUntil([&] { return completed(p.a) && completed(p.b); }));
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n);
    source.ipv4 = 0x7F000001;
    source.port = ntohs(sa.sin_port);
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
  S& a() { return p.a.s(); }
  kivo::network::address localAddress() { return a().audio.network->defaultLocalRtpAddress(); }

  IcePair p;
  int fd = -1;
  kivo::network::address source;
};

TEST_F(CraftedChecks, EqualTieBreakersBothControllingGive487AndKeepTheRole) {
  S& s = a();
  ASSERT_EQ(s.ice->role, ice::role::controlling);
  CheckSpec spec;
  spec.controlling = true;
  spec.tieBreaker = s.ice->tieBreaker;
  s.ice->processPacket(s.audio, craftRequest(s, spec, localAddress(), source));
  stun::message answer;
  ASSERT_TRUE(receiveStun(fd, answer));
  EXPECT_EQ(answer.message_class, stun::error);
  EXPECT_EQ(errorNumber(answer), 487);
  EXPECT_EQ(s.ice->role, ice::role::controlling);

  // A greater tie-breaker of theirs: we switch and answer with success.
  spec.tieBreaker = s.ice->tieBreaker + 1;
  if (spec.tieBreaker == 0) GTEST_SKIP();
  s.ice->processPacket(s.audio, craftRequest(s, spec, localAddress(), source));
  ASSERT_TRUE(receiveStun(fd, answer));
  EXPECT_EQ(answer.message_class, stun::success);
  EXPECT_EQ(s.ice->role, ice::role::controlled);
}

TEST_F(CraftedChecks, ChecksWithoutValidIntegrityAreIgnored) {
  S& s = a();
  const int32_t before = s.audio.ice.remote.candidates.size();
  struct Case {
    const char* name;
    bool wrongPassword;
    CheckSpec::User user;
  };
  const Case cases[] = {
      {"wrong password", true, CheckSpec::User::Ours},
      {"foreign ufrag", false, CheckSpec::User::Foreign},
      {"ufrag and colon alone", false, CheckSpec::User::UfragOnly},
      {"no user name", false, CheckSpec::User::None},
  };
  for (const Case& c : cases) {
    CheckSpec spec;
    spec.wrongPassword = c.wrongPassword;
    spec.user = c.user;
    s.ice->processPacket(s.audio, craftRequest(s, spec, localAddress(), source));
    stun::message answer;
    EXPECT_FALSE(receiveStun(fd, answer, 300)) << c.name;
    EXPECT_EQ(s.audio.ice.remote.candidates.size(), before) << c.name;
  }
}

TEST_F(CraftedChecks, PeerReflexiveCandidatesStopAtTheLimitButRequestsAreAnswered) {
  S& s = a();
  const int32_t before = s.audio.ice.remote.candidates.size();
  const int32_t pairsBefore = s.audio.ice.checkList.size();
  for (int i = 0; i < 200; ++i) {
    kivo::network::address from = source;
    from.port = uint16_t(40000 + i);
    s.ice->processPacket(s.audio, craftRequest(s, CheckSpec(), localAddress(), from));
  }
  ASSERT_EQ(s.audio.ice.remote.candidates.size(), before + S::Ice::MaxLearntRemoteCandidates);
  EXPECT_EQ(s.audio.ice.checkList.size(), pairsBefore + S::Ice::MaxLearntRemoteCandidates);
  // Learnt foundations count from 100, skipping those in use.
  EXPECT_EQ(std::string(s.audio.ice.remote.candidates[before]->foundation.data()), "100");
  EXPECT_EQ(std::string(s.audio.ice.remote.candidates[before + 1]->foundation.data()), "101");
  // The 201st source (the test's socket) still gets its answer.
  s.ice->processPacket(s.audio, craftRequest(s, CheckSpec(), localAddress(), source));
  stun::message answer;
  ASSERT_TRUE(receiveStun(fd, answer));
  EXPECT_EQ(answer.message_class, stun::success);
  // A second request from a learnt source finds its candidate.
  kivo::network::address from = source;
  from.port = 40000;
  s.ice->processPacket(s.audio, craftRequest(s, CheckSpec(), localAddress(), from));
  EXPECT_EQ(s.audio.ice.remote.candidates.size(), before + S::Ice::MaxLearntRemoteCandidates);
}

TEST_F(CraftedChecks, RequestOnAnAddressWithoutLocalCandidateIsNotAnswered) {
  S& s = a();
  kivo::network::address elsewhere = localAddress();
  elsewhere.port = uint16_t(elsewhere.port ^ 0x100);
  s.ice->processPacket(s.audio, craftRequest(s, CheckSpec(), elsewhere, source));
  stun::message answer;
  EXPECT_FALSE(receiveStun(fd, answer, 300));
}

}  // namespace
}  // namespace rtp_session_test
