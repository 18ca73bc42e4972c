// fuzz-label: s14
// fuzz-sources: siplib/tests/s14/rtp_session_support.cpp
// link: siplib
// A peer's session description, read by the SDP reader and then by the RTP
// session as an offer: never crashes, and the answer, written and read
// again, has as many media lines as the offer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtp_session_support.h"

using namespace rtp_session_test;

namespace {

SessionFixture& fixture() {
  static SessionFixture* fx = [] {
    auto* f = new SessionFixture(
        [](Rtp::Settings& s) {
          s.Srtp.Incoming.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort;
          s.Srtp.Incoming.Dtls.Mode = Rtp::Settings::SecurityMode::BestEffort;
          s.Srtp.Incoming.Zrtp.Mode = Rtp::Settings::SecurityMode::BestEffort;
          s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
          s.EnableRtcpMux = true;
          s.DtmfRfc2833.NegotiateOnly8kHzClockRate = false;
        },
        Rtp::Session::Media::Audio | Rtp::Session::Media::IncomingVideo | Rtp::Session::Media::OutgoingVideo |
            Rtp::Session::Media::TextMessage);
    f->session->audio.network = makeNetwork(40000);
    f->session->video.network = makeNetwork(40002);
    f->session->text.session.reset(new FakeMsrpSession);
    return f;
  }();
  return *fx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo::sdp::session_description theirs;
  if (!kivo::sdp::parse(theirs, kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)))) return 0;
  Rtp::Session& session = *fixture().session;
  const int32_t lines = theirs.media.size();
  kivo::sdp::session_description answer = session.ourSdp;
  kivo::auto_ptr<Rtp::Session::StreamInfo> audio, video;
  kivo::auto_ptr<Rtp::Session::MessageStream::Info> text;
  session.processTheirSessionDescription(answer, audio, video, text, theirs);
  if (answer.media.size() != lines) abort();
  kivo::sdp::session_description again;
  const kivo::string written = kivo::sdp::to_text(answer);
  if (lines > 0 && (!kivo::sdp::parse(again, written) || again.media.size() != lines)) abort();
  return 0;
}
