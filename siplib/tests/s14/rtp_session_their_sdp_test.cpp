// Reading the peer's description: what each media line is checked for, the
// match made of an accepted line and the answer made beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;
using Mode = Rtp::Settings::SecurityMode;

namespace {

const std::string header =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n";
const std::string key1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
const std::string key2 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e";
const std::string fingerprint =
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:"
    "99\r\n";

struct Result {
  kivo::auto_ptr<Session::StreamInfo> audio;
  kivo::auto_ptr<Session::StreamInfo> video;
  kivo::auto_ptr<Session::MessageStream::Info> text;
  kivo::sdp::session_description answer;
  std::vector<std::string> reasons;
  std::string log;
};

struct Reader {
  SessionLog log;
  SessionFixture fx;
  explicit Reader(const SessionFixture::Configure& configure = {}, int32_t desired = Session::Media::Audio)
      : fx(configure, desired) {
    fx.session->audio.network = makeNetwork(40000);
    fx.session->video.network = makeNetwork(40002);
  }
  Result read(const std::string& body) {
    Result r;
    kivo::sdp::session_description theirs = parseSdp(header + body);
    const int32_t lines = theirs.media.size();
    r.answer = fx.session->ourSdp;
    fx.session->processTheirSessionDescription(r.answer, r.audio, r.video, r.text, theirs);
    EXPECT_EQ(r.answer.media.size(), lines) << "one answer line per offered line";
    r.reasons = log.reasons();
    r.log = log.all();
    return r;
  }
};

std::string portOf(const kivo::sdp::session_description& d, int32_t i) {
  return std::string(d.media[i]->line.port.data(), size_t(d.media[i]->line.port.size()));
}

}  // namespace

TEST(RtpSessionTheirSdp, MediaLinesRefusedWithTheirReason) {
  const struct {
    const char* name;
    std::string body;
    int32_t sdes;
    int32_t dtls;
    int32_t zrtp;
    int32_t desired;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"port 0", "m=audio 0 RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "Media stream is disabled."},
      {"port 00", "m=audio 00 RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1, "Media disabled."},
      {"unknown transport", "m=audio 4000 RTP/XYZ 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "Unsupported media transport."},
      {"transport case ignored", "m=audio 4000 rtp/avp 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       nullptr},
      {"SAVP with no key exchange", "m=audio 4000 RTP/SAVP 0\r\n", Mode::BestEffort, Mode::BestEffort, Mode::Disabled, 1,
       "Peer requires secure session via RTP/SAVP[F] but doesn't offer a supported key exchange mechanism."},
      {"SAVP crypto while SDES is off",
       "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "\r\n", Mode::Disabled,
       Mode::BestEffort, Mode::Disabled, 1,
       "Peer requires secure session via RTP/SAVP[F]+SDES which is disabled on local side."},
      {"SAVP crypto and DTLS", "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "\r\n" +
                                   fingerprint + "a=setup:actpass\r\n",
       Mode::Disabled, Mode::BestEffort, Mode::Disabled, 1, nullptr},
      {"SAVP DTLS while DTLS is off", "m=audio 4000 RTP/SAVP 0\r\n" + fingerprint + "a=setup:actpass\r\n",
       Mode::BestEffort, Mode::Disabled, Mode::Disabled, 1,
       "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side."},
      {"SAVP both while both are off",
       "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "\r\n" + fingerprint +
           "a=setup:actpass\r\n",
       Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "Peer requires secure session via RTP/SAVP[F]+SDES or +DTLS which are both disabled on local side."},
      {"UDP/TLS without setup", "m=audio 4000 UDP/TLS/RTP/SAVP 0\r\n" + fingerprint, Mode::Disabled, Mode::BestEffort,
       Mode::Disabled, 1, "Peer requires secure session via RTP/SAVP[F]+DTLS but doesn't provide all required attributes."},
      {"UDP/TLS while DTLS is off", "m=audio 4000 UDP/TLS/RTP/SAVPF 0\r\n" + fingerprint + "a=setup:active\r\n",
       Mode::BestEffort, Mode::Disabled, Mode::Disabled, 1,
       "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side."},
      {"plain while SDES required", "m=audio 4000 RTP/AVP 0\r\n", Mode::Required, Mode::Disabled, Mode::Disabled, 1,
       "Not a secure session; RTP/SAVP[F]+SDES or +DTLS is required on local side."},
      {"plain while DTLS required", "m=audio 4000 RTP/AVPF 0\r\n", Mode::Disabled, Mode::Required, Mode::Disabled, 1,
       "Not a secure session; RTP/SAVP[F]+SDES or +DTLS is required on local side."},
      {"plain while ZRTP required", "m=audio 4000 RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Required, 1,
       nullptr},
      {"audio over MSRP", "m=audio 4000 TCP/MSRP *\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "The specified media type is not supported over MSRP transport."},
      {"text over RTP", "m=message 4000 RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "The specified media type is not supported over RTP/AVP[F] transport."},
      {"audio not desired", "m=audio 4000 RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 2,
       "Audio is not desired on local side right now."},
      {"video not desired", "m=video 4000 RTP/AVP 107\r\na=rtpmap:107 VP8/90000\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 1, "Video is not desired on local side right now."},
      {"no common audio", "m=audio 4000 RTP/AVP 18\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "No common audio format."},
      {"no common video", "m=video 4000 RTP/AVP 109\r\na=rtpmap:109 H264/90000\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 3, "No common video format."},
      {"file transfer", "m=message 4000 TCP/MSRP *\r\na=file-transfer-id:abc\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 1, "Media type not supported."},
      {"bad network type", "m=audio 4000 RTP/AVP 0\r\nc=XX IP4 192.0.2.1\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 1, "Unsupported network type."},
      {"bad address type", "m=audio 4000 RTP/AVP 0\r\nc=IN IPX 192.0.2.1\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 1, "Unsupported network address."},
      {"ill-formed address", "m=audio 4000 RTP/AVP 0\r\nc=IN IP4 host.example\r\n", Mode::Disabled, Mode::Disabled,
       Mode::Disabled, 1, "Ill-formed network address."},
      {"ill-formed port", "m=audio 4x RTP/AVP 0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "Ill-formed media port."},
      {"ill-formed RTCP address", "m=audio 4000 RTP/AVP 0\r\na=rtcp:4001 IN IP4 nowhere\r\n", Mode::Disabled,
       Mode::Disabled, Mode::Disabled, 1, "Ill-formed network address (RTCP)."},
      {"RTCP port 0", "m=audio 4000 RTP/AVP 0\r\na=rtcp:0\r\n", Mode::Disabled, Mode::Disabled, Mode::Disabled, 1,
       "Media port out of range (RTCP)."},
      {"SDES required, no common suite",
       "m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + key1 + "\r\n", Mode::Required,
       Mode::Disabled, Mode::Disabled, 1, "No common cipher suites via SDES."},
  };
  for (const auto& c : cases) {
    Reader reader(
        [&](Rtp::Settings& s) {
          s.Srtp.Incoming.Sdes.Mode = c.sdes;
          s.Srtp.Incoming.Dtls.Mode = c.dtls;
          s.Srtp.Incoming.Zrtp.Mode = c.zrtp;
        },
        c.desired);
    const Result r = reader.read(c.body);
    if (c.reason) {
      ASSERT_EQ(r.reasons.size(), 1u) << c.name;
      EXPECT_EQ(r.reasons[0], c.reason) << c.name;
      EXPECT_EQ(portOf(r.answer, 0), "0") << c.name;
      EXPECT_FALSE(r.audio || r.video || r.text) << c.name;
    } else {
      EXPECT_TRUE(r.reasons.empty()) << c.name << ": " << (r.reasons.empty() ? "" : r.reasons[0]);
      EXPECT_TRUE(r.audio) << c.name;
      EXPECT_EQ(portOf(r.answer, 0), "40000") << c.name;
    }
  }
}

TEST(RtpSessionTheirSdp, SecureLineWinsOverPlainWhateverTheOrder) {
  const std::string plain = "m=audio 4000 RTP/AVP 0\r\n";
  const std::string secure = "m=audio 4002 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "\r\n";
  const auto sdes = [](Rtp::Settings& s) { s.Srtp.Incoming.Sdes.Mode = Mode::BestEffort; };
  {
    Reader reader(sdes);
    const Result r = reader.read(plain + secure);
    ASSERT_TRUE(r.audio);
    EXPECT_EQ(r.audio->mediaIndex, 1);
    EXPECT_TRUE(r.audio->sdesCrypto);
    EXPECT_EQ(portOf(r.answer, 0), "0");
    EXPECT_EQ(portOf(r.answer, 1), "40000");
    EXPECT_TRUE(r.reasons.empty());
  }
  {
    Reader reader(sdes);
    const Result r = reader.read(secure + plain);
    ASSERT_TRUE(r.audio);
    EXPECT_EQ(r.audio->mediaIndex, 0);
    EXPECT_EQ(portOf(r.answer, 1), "0");
    ASSERT_EQ(r.reasons.size(), 1u);
    EXPECT_EQ(r.reasons[0], "Not better than a previously selected media.");
  }
}

TEST(RtpSessionTheirSdp, AddressesAndRtcp) {
  const struct {
    const char* name;
    std::string body;
    bool rtcpMux;
    const char* rtp;
    const char* rtcp;
    bool warned;
  } cases[] = {
      {"next port", "m=audio 4000 RTP/AVP 0\r\n", false, "192.0.2.1:4000", "192.0.2.1:4001", false},
      {"65535 gives 65534", "m=audio 65535 RTP/AVP 0\r\n", false, "192.0.2.1:65535", "192.0.2.1:65534", true},
      {"65534 gives 65535", "m=audio 65534 RTP/AVP 0\r\n", false, "192.0.2.1:65534", "192.0.2.1:65535", false},
      {"NAT64 prefix", "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 64:ff9b::c000:201\r\n", false, "192.0.2.1:4000",
       "192.0.2.1:4001", false},
      {"bracketed IPv6", "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 [2001:db8::1]\r\n", false, "[2001:DB8:0:0:0:0:0:1]:4000",
       "[2001:DB8:0:0:0:0:0:1]:4001", false},
      {"RTCP elsewhere", "m=audio 4000 RTP/AVP 0\r\na=rtcp:5000 IN IP4 192.0.2.9\r\n", false, "192.0.2.1:4000",
       "192.0.2.9:5000", false},
      {"mux ignored while off", "m=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\n", false, "192.0.2.1:4000", "192.0.2.1:4001",
       false},
      {"mux taken while on", "m=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\n", true, "192.0.2.1:4000", "192.0.2.1:4001",
       false},
  };
  for (const auto& c : cases) {
    Reader reader([&](Rtp::Settings& s) { s.EnableRtcpMux = c.rtcpMux; });
    const Result r = reader.read(c.body);
    ASSERT_TRUE(r.audio) << c.name;
    EXPECT_EQ(r.audio->rtpAddress.to_string().view(), c.rtp) << c.name;
    EXPECT_EQ(r.audio->rtcpAddress.to_string().view(), c.rtcp) << c.name;
    EXPECT_EQ(r.audio->rtcpMux, c.rtcpMux) << c.name;
    EXPECT_EQ(r.log.find("non-standard hack") != std::string::npos, c.warned) << c.name;
  }
}

TEST(RtpSessionTheirSdp, RtcpCandidatesDroppedOnlyWithMux) {
  const std::string body =
      "m=audio 4000 RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=candidate:1 1 UDP 2130706431 192.0.2.1 4000 typ host\r\n"
      "a=candidate:1 2 UDP 2130706430 192.0.2.1 4001 typ host\r\n"
      "a=candidate:2 1 UDP 1694498815 64:ff9b::c000:205 6000 typ srflx raddr 192.0.2.1 rport 4000\r\n";
  for (const bool mux : {false, true}) {
    Reader reader([&](Rtp::Settings& s) { s.EnableRtcpMux = mux; });
    const Result r = reader.read(body);
    ASSERT_TRUE(r.audio);
    EXPECT_EQ(r.audio->remote.candidates.size(), mux ? 2 : 3);
    EXPECT_EQ(r.audio->remote.ufrag, "abcd");
    for (const auto& candidate : r.audio->remote.candidates)
      EXPECT_TRUE(candidate->address.ipv6.is_unspecified()) << "NAT64 candidates become IPv4";
  }
  {
    Reader reader;
    const Result r = reader.read("m=audio 4000 RTP/AVP 0\r\na=ice-ufrag:abc\r\na=ice-pwd:0123456789012345678901\r\n");
    ASSERT_TRUE(r.audio);
    EXPECT_TRUE(r.audio->remote.ufrag.empty()) << "a ufrag under 4 characters is not taken";
  }
}

TEST(RtpSessionTheirSdp, DtlsSetupAnsweredByTheirs) {
  const struct {
    const char* theirs;
    int32_t endpointRole;
    const char* ours;  // nullptr: no DTLS attributes in the answer
  } cases[] = {
      {"actpass", 0, "setup:active"}, {"actpass", 2, "setup:passive"}, {"active", 0, "setup:passive"},
      {"passive", 2, "setup:active"}, {"holdconn", 0, nullptr},
  };
  for (const auto& c : cases) {
    Reader reader([](Rtp::Settings& s) {
      s.Srtp.Incoming.Dtls.Mode = Mode::BestEffort;
      s.Srtp.Incoming.Sdes.Mode = Mode::BestEffort;
    });
    static_cast<FakeNetwork&>(*reader.fx.session->audio.network).role = c.endpointRole;
    const Result r = reader.read("m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 +
                                 "\r\n" + fingerprint + "a=setup:" + c.theirs + "\r\n");
    ASSERT_TRUE(r.audio) << c.theirs;
    const std::string answer = sdpText(r.answer);
    if (!c.ours) {
      EXPECT_EQ(answer.find("a=setup:"), std::string::npos) << c.theirs;
      EXPECT_EQ(answer.find("a=fingerprint:"), std::string::npos) << c.theirs;
      EXPECT_NE(answer.find("a=crypto:1 "), std::string::npos) << "keyed by SDES instead";
      continue;
    }
    EXPECT_TRUE(r.audio->usesDtls());
    EXPECT_NE(answer.find(std::string("a=") + c.ours + "\r\n"), std::string::npos) << c.theirs << "\n" << answer;
    EXPECT_EQ(r.audio->ourSetup, std::string(c.ours) == "setup:active" ? 1 : 2);
    EXPECT_NE(answer.find("a=fingerprint:sha-256 00:11:22"), std::string::npos) << answer;
  }
}

TEST(RtpSessionTheirSdp, SdesCryptoTakesTheFirstAcceptableAttribute) {
  const struct {
    const char* name;
    std::string first;
    bool firstTaken;
    std::vector<uint8_t> mki;
    uint64_t lifetime;
  } cases[] = {
      {"plain attribute", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1, true, {}, uint64_t(1) << 48},
      {"unencrypted SRTCP", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + " UNENCRYPTED_SRTCP", false, {}, 0},
      {"two keys", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + ";inline:" + key2, false, {}, 0},
      {"KDR 25", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + " KDR=25", false, {}, 0},
      {"lifetime 2^31", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "|2^31", true, {}, uint64_t(1) << 31},
      {"lifetime 2^32", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "|2^32", false, {}, 0},
      {"MKI 1:4", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 + "|1:4", true, {0, 0, 0, 1}, uint64_t(1) << 48},
      {"unknown suite", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + key1, false, {}, 0},
  };
  for (const auto& c : cases) {
    Reader reader([](Rtp::Settings& s) { s.Srtp.Incoming.Sdes.Mode = Mode::BestEffort; });
    const Result r = reader.read("m=audio 4000 RTP/SAVP 0\r\n" + c.first +
                                 "\r\na=crypto:7 AES_CM_128_HMAC_SHA1_32 inline:" + key2 + "\r\n");
    ASSERT_TRUE(r.audio) << c.name;
    ASSERT_TRUE(r.audio->sdesCrypto) << c.name;
    const Session::SdesCrypto& k = *r.audio->sdesCrypto;
    EXPECT_EQ(k.tag, c.firstTaken ? "1" : "7") << c.name;
    EXPECT_EQ(k.theirMasterKey.size(), 16) << c.name;
    EXPECT_EQ(k.theirMasterKey[0], c.firstTaken ? 0 : 1) << c.name;
    EXPECT_EQ(k.theirMasterSalt.size(), 14) << c.name;
    if (c.firstTaken) {
      EXPECT_EQ(std::vector<uint8_t>(k.mki.begin(), k.mki.end()), c.mki) << c.name;
      EXPECT_EQ(k.srtpLifetime, c.lifetime) << c.name;
    }
    // Our answer: their attribute with our own key material.
    const auto& answer = *r.answer.media[0];
    ASSERT_EQ(answer.attributes.cryptos.size(), 1) << c.name;
    EXPECT_EQ(answer.attributes.cryptos[0]->tag, k.tag);
    const kivo::string& material = answer.attributes.cryptos[0]->keys[0].key_salt;
    EXPECT_EQ(0, memcmp(material.data(), k.masterKey.data(), 16)) << c.name;
    EXPECT_NE(0, memcmp(material.data(), k.theirMasterKey.data(), 16)) << c.name;
  }
}

TEST(RtpSessionTheirSdp, TextMessageLines) {
  Reader reader({}, Session::Media::Audio | Session::Media::TextMessage);
  reader.fx.session->text.session.reset(new FakeMsrpSession);
  const Result r = reader.read(
      "m=message 7000 TCP/MSRP *\r\na=path:msrp://192.0.2.1:7000/abc;tcp\r\n"
      "m=message 7002 TCP/MSRP *\r\na=path:msrp://192.0.2.1:7002/def;tcp\r\n"
      "m=message 7004 TCP/MSRP *\r\na=file-transfer-id:x1\r\na=path:msrp://192.0.2.1:7004/f;tcp\r\n");
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->mediaIndex, 0);
  ASSERT_EQ(r.text->theirPath.size(), 1);
  EXPECT_EQ(r.text->theirPath[0], "msrp://192.0.2.1:7000/abc;tcp");
  ASSERT_EQ(r.reasons.size(), 2u);
  EXPECT_EQ(r.reasons[0], "Already chose an earlier text message media stream.");
  EXPECT_EQ(r.reasons[1], "Media type not supported.");
  EXPECT_EQ(portOf(r.answer, 0), "2855");
  const std::string answer = sdpText(r.answer);
  EXPECT_NE(answer.find("m=message 2855 TCP/MSRP *\r\nc=IN IP4 192.0.2.10\r\na=path:msrp://192.0.2.10:2855/s1;tcp\r\n"),
            std::string::npos)
      << answer;
}

TEST(RtpSessionTheirSdp, LogsHoldNeitherKeysNorIcePasswords) {
  Reader reader([](Rtp::Settings& s) { s.Srtp.Incoming.Sdes.Mode = Mode::BestEffort; });
  const Result r = reader.read("m=audio 4000 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key1 +
                               "\r\na=ice-ufrag:abcd\r\na=ice-pwd:secretsecretsecretsecret\r\n");
  ASSERT_TRUE(r.audio && r.audio->sdesCrypto);
  EXPECT_NE(r.log.find("m=audio 4000 RTP/SAVP 0"), std::string::npos) << "their SDP is logged";
  EXPECT_NE(r.log.find("inline:***"), std::string::npos);
  EXPECT_EQ(r.log.find(key1), std::string::npos);
  EXPECT_EQ(r.log.find("secretsecret"), std::string::npos);
  EXPECT_NE(sdpText(r.answer).find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
}
