// fuzz-label: s14
// fuzz-sources: siplib/tests/s14/rtp_session_support.cpp siplib/tests/s14/rtp_session_net_support.cpp
// link: siplib
// A peer's session description applied to a session that already runs a
// call (real stream networks on loopback, ICE, SDES and DTLS offered): with
// bit 0 of the first byte clear, the rest answers a new offer of ours; set,
// it is the peer's new offer, which we answer. Nothing crashes, an answer
// of ours has as many media lines as the offer and reads back, and the
// session ends out of the transaction (or in its error state, after which
// the call is set up again).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rtp_session_net_support.h"
#include "rtp_session_support.h"

using namespace rtp_session_test;

namespace {

using S = Rtp::Session;

struct Call {
  NetEnvironment env;
  std::unique_ptr<Party> ours, theirs;
  void setUp() {
    auto configure = [](Rtp::Settings& s) {
      s.Srtp.Outgoing.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort;
      s.Srtp.Incoming.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort;
      s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    };
    ours.reset();
    theirs.reset();
    ours = std::make_unique<Party>(env, S::CallDirection::Outgoing, configure);
    theirs = std::make_unique<Party>(env, S::CallDirection::Incoming, configure);
    if (!exchange(*ours, *theirs)) std::abort();
  }
};

Call& call() {
  static Call* c = [] {
    auto* made = new Call;
    made->setUp();
    return made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  kivo::sdp::session_description peer;
  if (!kivo::sdp::parse(peer, kivo::string_ref(reinterpret_cast<const char*>(data + 1), int32_t(size - 1)))) return 0;
  Call& c = call();
  S& s = c.ours->s();
  if (!(data[0] & 1)) {
    s.prepareOurOffer();
    if (!pumpUntil([&] { return s.state() == S::OurOfferChanged; }, 5000)) std::abort();
    const kivo::auto_ptr<kivo::sdp::session_description> offer = s.ourDescription();
    s.processTheirFinalAnswer(*offer, peer);
  } else {
    s.processTheirOfferAndConclude(peer, true);
    pumpUntil([&] { return s.state() != S::PreparingOurAnswer; }, 5000);
    if (s.state() == S::OurAnswerReady) {
      // None when no stream of the offer was acceptable.
      const kivo::auto_ptr<kivo::sdp::session_description> answer = s.takeOurAnswer();
      if (answer) {
        if (answer->media.size() != peer.media.size()) std::abort();
        kivo::sdp::session_description again;
        if (!kivo::sdp::parse(again, kivo::sdp::to_text(*answer)) || again.media.size() != peer.media.size())
          std::abort();
      }
    }
  }
  pumpUntil([] { return false; }, 1);
  if (s.state() != S::NotInTransaction) c.setUp();
  return 0;
}
