// The descriptions the session writes, offers and answers, are read by two
// other SDP readers (GStreamer's and sofia-sip's) with every media line.
#include <gst/sdp/gstsdpmessage.h>
#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>
#include <vector>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;
using Mode = Rtp::Settings::SecurityMode;

namespace {

int32_t gstreamerMediaCount(const std::string& text) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new(&message) != GST_SDP_OK) return -1;
  const GstSDPResult r =
      gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), guint(text.size()), message);
  const int32_t count = r == GST_SDP_OK ? int32_t(gst_sdp_message_medias_len(message)) : -1;
  gst_sdp_message_free(message);
  return count;
}

int32_t sofiaMediaCount(const std::string& text) {
  su_home_t* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  sdp_parser_t* parser = sdp_parse(home, text.c_str(), issize_t(text.size()), sdp_f_strict);
  int32_t count = -1;
  if (sdp_session_t* session = sdp_session(parser)) {
    count = 0;
    for (sdp_media_t* m = session->sdp_media; m; m = m->m_next) ++count;
  }
  sdp_parser_free(parser);
  su_home_unref(home);
  return count;
}

std::vector<std::string> ourDescriptions() {
  std::vector<std::string> out;
  const int32_t all = Session::Media::Audio | Session::Media::IncomingVideo | Session::Media::OutgoingVideo |
                      Session::Media::TextMessage;
  for (const int32_t variant : {0, 1, 2}) {
    SessionFixture fx(
        [&](Rtp::Settings& s) {
          s.Srtp.Outgoing.Sdes.Mode = variant == 0 ? Mode::BestEffort : Mode::Disabled;
          s.Srtp.Outgoing.Dtls.Mode = variant == 1 ? Mode::Required : variant == 0 ? Mode::BestEffort : Mode::Disabled;
          s.Srtp.Outgoing.Zrtp.Mode = variant == 2 ? Mode::BestEffort : Mode::Disabled;
          s.EnableWmsSemantic = true;
          s.CName = "peer@example";
          s.EnableRtcpMux = variant == 1;
          s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
          s.Msrp.ContentTypes.clear();
          kivo::mime::content_type plain;
          plain.parse("text/plain");
          s.Msrp.ContentTypes.push_back(plain);
        },
        all, Session::CallDirection::Outgoing);
    Session& s = *fx.session;
    s.audio.network = makeNetwork(40000);
    s.video.network = makeNetwork(40002);
    s.text.session.reset(new FakeMsrpSession);
    s.audio.ice.local.generate();
    kivo::network::ice::counted<kivo::network::ice::candidate> host(new kivo::network::ice::candidate);
    host->address = s.audio.network->defaultLocalRtpAddress();
    host->priority = host->compute_priority(65535);
    host->foundation = host->compute_foundation();
    s.audio.ice.localCandidates.push_back(host);
    const int32_t secure = variant == 1 ? Session::Transport::UdpTlsRtpSavp : Session::Transport::RtpSavp;
    s.updateMediaDescription(s.ourSdp, s.audio, s.mediaContext().audioRegistry(), Session::Transport::RtpAvp, secure);
    s.updateMediaDescription(s.ourSdp, s.video, s.mediaContext().videoRegistry(), Session::Transport::RtpAvp, secure);
    s.updateMediaTextMessageDescription(s.ourSdp, s.text);
    s.setState(Session::OurOfferChanged);
    out.push_back(sdpText(s.ourSdp));

    // Our answer to an offer of ours, with a line refused.
    kivo::sdp::session_description theirs = s.ourSdp;
    kivo::sdp::session_description answer = s.ourSdp;
    kivo::auto_ptr<Session::StreamInfo> audio, video;
    kivo::auto_ptr<Session::MessageStream::Info> text;
    theirs.media.push_back(kivo::sdp::owned<kivo::sdp::media_description>(new kivo::sdp::media_description));
    theirs.media.back()->line.media = "application";
    theirs.media.back()->line.port = "5000";
    theirs.media.back()->line.protocol = "UDP/DTLS/SCTP";
    theirs.media.back()->line.formats.push_back(kivo::string("webrtc-datachannel"));
    s.processTheirSessionDescription(answer, audio, video, text, theirs);
    out.push_back(sdpText(answer));
  }
  return out;
}

}  // namespace

TEST(RtpSessionSdpPeers, GStreamerAndSofiaReadEverythingWeWrite) {
  for (const std::string& text : ourDescriptions()) {
    const kivo::sdp::session_description ours = parseSdp(text);
    ASSERT_GT(ours.media.size(), 0) << text;
    EXPECT_EQ(gstreamerMediaCount(text), ours.media.size()) << text;
    EXPECT_EQ(sofiaMediaCount(text), ours.media.size()) << text;
  }
}
