// Whether an exchange uses ICE: the reasons against it, ICE taken out of our
// answer with ice-mismatch where a rewritten default address was found, and
// the peer's ICE records cleared.
#include <gtest/gtest.h>

#include <string>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;

namespace {

const std::string header = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
const std::string credentials = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
const std::string hostCandidates =
    "a=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host\r\na=candidate:1 2 UDP 2130706430 192.0.2.1 4001 typ host\r\n";
const std::string audioLine = "m=audio 4000 RTP/AVP 0\r\n";
const std::string videoLine = "m=video 4002 RTP/AVP 107\r\na=rtpmap:107 VP8/90000\r\n";

TEST(SessionIceSupport, ReasonsAgainstIceAndTheAnswer) {
  struct Case {
    const char* name;
    bool iceOn;
    std::string body;
    const char* reason;  // null: ICE is used
    bool mismatchInAnswer;
  };
  const Case cases[] = {
      {"both sides", true, audioLine + credentials + hostCandidates, nullptr, false},
      {"local off", false, audioLine + credentials + hostCandidates, "ICE is disabled on local side.", false},
      {"rewritten address", true, audioLine + credentials + "a=candidate:1 1 UDP 2130706431 192.0.2.9 4000 typ host\r\n",
       "ICE mismatch detected.", true},
      {"rewritten RTCP address", true,
       audioLine + credentials + "a=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host\r\n" +
           "a=candidate:1 2 UDP 2130706430 192.0.2.1 4009 typ host\r\n",
       "ICE mismatch detected.", true},
      {"rewritten, local off", false,
       audioLine + credentials + "a=candidate:1 1 UDP 2130706431 192.0.2.9 4000 typ host\r\n",
       "ICE mismatch detected.", false},
      {"peer said mismatch", true,
       audioLine + credentials + "a=ice-mismatch\r\na=candidate:1 1 UDP 2130706431 192.0.2.9 4000 typ host\r\n",
       "ICE mismatch detected.", false},
      {"ufrag of 3", true, audioLine + "a=ice-ufrag:abc\r\na=ice-pwd:0123456789012345678901\r\n" + hostCandidates,
       "Remote ICE information for audio stream is not valid.", false},
      {"password of 21", true, audioLine + "a=ice-ufrag:abcd\r\na=ice-pwd:012345678901234567890\r\n" + hostCandidates,
       "Remote ICE information for audio stream is not valid.", false},
      {"no RTP candidate", true, audioLine + credentials + "a=candidate:1 2 UDP 2130706430 192.0.2.1 4001 typ host\r\n",
       "Remote ICE information for audio stream is not valid.", false},
      {"only audio lists candidates", true, audioLine + credentials + hostCandidates + videoLine,
       "ICE mismatch detected.", true},
      {"video without credentials", true,
       audioLine + credentials + hostCandidates + videoLine +
           "a=candidate:1 1 UDP 2130706431 192.0.2.1 4002 typ host\r\n"
           "a=candidate:1 2 UDP 2130706430 192.0.2.1 4003 typ host\r\n",
       "Remote ICE information for video stream is not valid.", false},
  };
  for (const Case& c : cases) {
    SessionLog log;
    SessionFixture fx(
        [&](Rtp::Settings& s) {
          if (c.iceOn) s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
        },
        Session::Media::Audio | Session::Media::IncomingVideo | Session::Media::OutgoingVideo);
    Session& s = *fx.session;
    s.audio.network = makeNetwork(40000);
    s.video.network = makeNetwork(40002);
    kivo::sdp::session_description theirs = parseSdp(header + c.body);
    kivo::sdp::session_description answer = s.ourSdp;
    kivo::auto_ptr<Session::StreamInfo> audio, video;
    kivo::auto_ptr<Session::MessageStream::Info> text;
    s.processTheirSessionDescription(answer, audio, video, text, theirs);
    ASSERT_TRUE(audio) << c.name;
    const bool used = s.checkIceSupport(&answer, audio.get(), video.get());
    EXPECT_EQ(used, c.reason == nullptr) << c.name;
    const std::string all = log.all();
    EXPECT_NE(all.find(c.reason ? c.reason : "ICE support detected."), std::string::npos) << c.name;
    for (Session::StreamInfo* d : {audio.get(), video.get()}) {
      if (!d) continue;
      const kivo::sdp::media_ice& ice = answer.media[d->mediaIndex]->attributes.ice;
      if (c.reason) {
        EXPECT_TRUE(ice.ice_ufrag.empty() && ice.ice_pwd.empty() && ice.candidates.empty()) << c.name;
        EXPECT_EQ(ice.ice_mismatch, c.mismatchInAnswer) << c.name;
        EXPECT_TRUE(d->remote.ufrag.empty() && d->remote.candidates.empty() && !d->remote.iceMismatch) << c.name;
      } else {
        EXPECT_FALSE(d->remote.candidates.empty()) << c.name;
        EXPECT_FALSE(ice.ice_mismatch) << c.name;
      }
    }
  }
}

}  // namespace
