// Interoperation with another WebRTC-style stack (python3-aiortc): it
// answers our DTLS offer, and its offer gives us an audio match with the
// DTLS role we should take. Nothing is gathered or sent: offers and answers
// are only made and read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;
using Mode = Rtp::Settings::SecurityMode;

namespace {

std::string runPython(const std::string& script, const std::string& input) {
  const std::string base = "/tmp/rtp_aiortc_" + std::to_string(getpid());
  std::ofstream(base + ".py") << script;
  std::ofstream(base + ".sdp") << input;
  std::string out;
  FILE* p = popen(("timeout 120 " SOFTPHONE_PYTHON3 " " + base + ".py " + base + ".sdp 2>&1").c_str(), "r");
  if (p) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  std::remove((base + ".py").c_str());
  std::remove((base + ".sdp").c_str());
  return out;
}

const char* const answerOurOffer = R"(
import asyncio, sys
from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    await pc.setRemoteDescription(RTCSessionDescription(open(sys.argv[1]).read(), "offer"))
    answer = await pc.createAnswer()
    print(answer.sdp)
    await pc.close()
asyncio.run(main())
)";

const char* const makeOffer = R"(
import asyncio
from aiortc import RTCPeerConnection, RTCConfiguration
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTransceiver("audio")
    offer = await pc.createOffer()
    print(offer.sdp)
    await pc.close()
asyncio.run(main())
)";

}  // namespace

TEST(RtpSessionAiortc, AnswersOurDtlsOffer) {
  SessionFixture fx(
      [](Rtp::Settings& s) {
        s.Srtp.Outgoing.Dtls.Mode = Mode::Required;
        s.Profile = Rtp::Settings::Profile_::Avpf;
        s.EnableRtcpMux = true;
        s.NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
        s.PerNetworkType[0].Codecs.Audio.clear();
        Rtp::Settings::Codec opus;
        opus.PayloadNumber = "103";
        s.PerNetworkType[0].Codecs.Audio.push_back(opus);
      },
      Session::Media::Audio, Session::CallDirection::Outgoing);
  Session& s = *fx.session;
  s.audio.network = makeNetwork(40000);
  auto& network = static_cast<FakeNetwork&>(*s.audio.network);
  network.rtp.ipv4 = network.rtcp.ipv4 = 0x7F000001;
  s.audio.ice.local.generate();
  kivo::network::ice::counted<kivo::network::ice::candidate> host(new kivo::network::ice::candidate);
  host->address = network.rtp;
  host->priority = host->compute_priority(65535);
  host->foundation = host->compute_foundation();
  s.audio.ice.localCandidates.push_back(host);
  s.updateMediaDescription(s.ourSdp, s.audio, s.mediaContext().audioRegistry(), Session::Transport::RtpAvpf,
                           Session::Transport::UdpTlsRtpSavpf);
  s.setState(Session::OurOfferChanged);
  const std::string offer = sdpText(s.ourSdp);
  ASSERT_NE(offer.find("m=audio 40000 UDP/TLS/RTP/SAVPF 103 101\r\n"), std::string::npos) << offer;
  ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;

  const std::string answer = runPython(answerOurOffer, offer);
  EXPECT_NE(answer.find("m=audio 9 UDP/TLS/RTP/SAVPF 103"), std::string::npos) << offer << "\n---\n" << answer;
  EXPECT_NE(answer.find("a=rtpmap:103 opus/48000/2"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=setup:active"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=rtcp-mux"), std::string::npos) << answer;
}

TEST(RtpSessionAiortc, ItsOfferGivesAnAudioMatch) {
  const std::string offer = runPython(makeOffer, "");
  ASSERT_NE(offer.find("m=audio"), std::string::npos) << offer;
  for (const int32_t role : {0, 2}) {
    SessionFixture fx([](Rtp::Settings& s) {
      s.Srtp.Incoming.Dtls.Mode = Mode::BestEffort;
      s.EnableRtcpMux = true;
      std::swap(s.PerNetworkType[0].Codecs.Audio[0], s.PerNetworkType[0].Codecs.Audio[2]);  // opus first
    });
    Session& s = *fx.session;
    s.audio.network = makeNetwork(40000);
    static_cast<FakeNetwork&>(*s.audio.network).role = role;
    kivo::sdp::session_description theirs = parseSdp(offer);
    kivo::sdp::session_description answer = s.ourSdp;
    kivo::auto_ptr<Session::StreamInfo> audio, video;
    kivo::auto_ptr<Session::MessageStream::Info> text;
    s.processTheirSessionDescription(answer, audio, video, text, theirs);
    ASSERT_TRUE(audio) << offer;
    EXPECT_TRUE(audio->usesDtls());
    EXPECT_TRUE(audio->rtcpMux);
    EXPECT_EQ(std::string(audio->chosenEncodingName.view()), "opus/48000");
    EXPECT_EQ(audio->ourSetup, role == 2 ? 2 : 1) << "their actpass";
    EXPECT_EQ(audio->remote.ufrag.empty(), false);
    const std::string text2 = sdpText(answer);
    EXPECT_NE(text2.find(role == 2 ? "a=setup:passive" : "a=setup:active"), std::string::npos) << text2;
  }
}
