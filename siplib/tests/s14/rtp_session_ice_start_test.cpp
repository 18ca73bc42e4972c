// Starting ICE from an exchange: the role, the pair limit, a restart on new
// credentials of the peer and a merge on unchanged ones.
#include <gtest/gtest.h>

#include <string>

#include "Rtp_IceAgent.h"
#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;

namespace {

namespace ice = kivo::network::ice;

const std::string header = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
const std::string audioLine = "m=audio 4000 RTP/AVP 0\r\n";
const std::string candidates =
    "a=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host\r\n"
    "a=candidate:2 1 UDP 2130706430 192.0.2.2 4000 typ host\r\n";

std::string offer(const char* ufrag, bool lite = false) {
  return header + (lite ? "a=ice-lite\r\n" : "") + audioLine + "a=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:0123456789012345678901\r\n" + candidates;
}

struct Answering {
  explicit Answering(int32_t pairLimit = 512)
      : fx([pairLimit](Rtp::Settings& s) {
          s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
          s.NatTraversal.Ice.MaxCandidatePairCountPerMediaStream = pairLimit;
        }) {
    Session& s = *fx.session;
    s.audio.network = makeNetwork(40000);
    for (uint32_t i = 0; i < 2; ++i) {
      ice::counted<ice::candidate> host = ice::make_candidate();
      host->address.ipv4 = 0x0A000001 + i;
      host->address.port = 40000;
      host->priority = host->compute_priority(65535 - i);
      host->foundation = host->compute_foundation();
      s.audio.ice.localCandidates.push_back(host);
    }
  }
  // Their offer read and ICE updated as when we answer (or, without
  // `answering`, as when their answer arrives).
  void exchange(const std::string& text, bool answering = true) {
    Session& s = *fx.session;
    kivo::sdp::session_description theirs = parseSdp(text);
    answer = s.ourSdp;
    kivo::auto_ptr<Session::StreamInfo> video;
    kivo::auto_ptr<Session::MessageStream::Info> msrp;
    audio.reset();
    s.processTheirSessionDescription(answer, audio, video, msrp, theirs);
    ASSERT_TRUE(audio);
    s.updateIce(answering ? &answer : nullptr, audio.get(), nullptr, theirs);
  }
  Session::StreamIce& state() { return fx.session->audio.ice; }

  SessionFixture fx;
  kivo::sdp::session_description answer;
  kivo::auto_ptr<Session::StreamInfo> audio;
};

TEST(SessionIceStart, RoleFromTheExchange) {
  struct Case {
    const char* name;
    bool lite;
    bool answering;
    ice::role role;
  };
  const Case cases[] = {
      {"answering a full agent", false, true, ice::role::controlled},
      {"answering a lite agent", true, true, ice::role::controlling},
      {"their answer", false, false, ice::role::controlling},
  };
  for (const Case& c : cases) {
    Answering a;
    a.exchange(offer("abcd", c.lite), c.answering);
    EXPECT_EQ(a.fx.session->ice->role, c.role) << c.name;
    EXPECT_EQ(a.state().role, c.role) << c.name;
    EXPECT_EQ(a.fx.session->ice->streamCount, 1) << c.name;
    EXPECT_EQ(a.state().checkList.size(), 4) << c.name;
    // The first pair of each foundation waits, the others are frozen.
    EXPECT_EQ(a.state().checkList[0]->state, ice::pair_state::waiting) << c.name;
  }
}

TEST(SessionIceStart, PairLimitOfOneKeepsTheHighestPair) {
  Answering a(1);
  a.exchange(offer("abcd"));
  ASSERT_EQ(a.state().checkList.size(), 1);
  Answering all;
  all.exchange(offer("abcd"));
  EXPECT_EQ(a.state().checkList[0]->priority, all.state().checkList[0]->priority);
}

TEST(SessionIceStart, NewCredentialsRestartUnchangedOnesMerge) {
  Answering a;
  a.exchange(offer("abcd"));
  const kivo::string ufrag = a.state().local.ufrag;
  // The answer carries our credentials.
  EXPECT_EQ(std::string(a.answer.media[0]->attributes.ice.ice_ufrag.data()), std::string(ufrag.data()));
  const ice::counted<ice::candidate_pair> first = a.state().checkList[0];
  first->state = ice::pair_state::succeeded;
  const kivo::network::stun::transaction_id id = first->check.transaction_id;

  // The same credentials: same local credentials, the pair keeps its state
  // and check; pairs that were not checked start frozen.
  a.exchange(offer("abcd"));
  EXPECT_EQ(a.state().local.ufrag, ufrag);
  int32_t succeeded = 0;
  for (const auto& p : a.state().checkList) {
    if (p->state == ice::pair_state::succeeded) {
      ++succeeded;
      EXPECT_TRUE(p->check.transaction_id == id);
    } else {
      EXPECT_NE(p->state, ice::pair_state::in_progress);
    }
  }
  EXPECT_EQ(succeeded, 1);

  // New credentials of theirs: new ones of ours, a fresh list.
  a.exchange(offer("efgh"));
  EXPECT_NE(a.state().local.ufrag, ufrag);
  EXPECT_EQ(std::string(a.answer.media[0]->attributes.ice.ice_ufrag.data()),
            std::string(a.state().local.ufrag.data()));
  for (const auto& p : a.state().checkList) EXPECT_NE(p->state, ice::pair_state::succeeded);
}

}  // namespace
