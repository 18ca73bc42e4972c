// Building our description: the secure and plain variants of the audio and
// video lines, their codec, transport, security, direction and SSRC
// attributes, the text-message line and the origin address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;
using Mode = Rtp::Settings::SecurityMode;

namespace {

// What the offer flow passes: Avp or Avpf, and the secure profile raised to
// its DTLS form when DTLS is the only key exchange.
void buildOffer(Session& s, bool video = false) {
  const Rtp::Settings::Srtp_& srtp = s.srtp();
  const bool avpf = s.settings().Profile == Rtp::Settings::Profile_::Avpf;
  int32_t secure = avpf ? Session::Transport::RtpSavpf : Session::Transport::RtpSavp;
  if (srtp.Dtls.Mode != Mode::Disabled && srtp.Sdes.Mode == Mode::Disabled && srtp.Zrtp.Mode == Mode::Disabled &&
      !srtp.Dtls.UseRtpSavpTransportByDefault)
    secure <<= 2;
  const int32_t plain = avpf ? Session::Transport::RtpAvpf : Session::Transport::RtpAvp;
  s.updateMediaDescription(s.ourSdp, s.audio, s.mediaContext().audioRegistry(), plain, secure);
  if (video) s.updateMediaDescription(s.ourSdp, s.video, s.mediaContext().videoRegistry(), plain, secure);
  s.updateMediaTextMessageDescription(s.ourSdp, s.text);
}

std::string mediaText(const Session& s) {
  const std::string all = sdpText(s.ourSdp);
  const size_t m = all.find("m=");
  return m == std::string::npos ? "" : all.substr(m);
}

struct Offerer {
  SessionFixture fx;
  explicit Offerer(const SessionFixture::Configure& configure = {}, int32_t desired = Session::Media::Audio)
      : fx(configure, desired, Session::CallDirection::Outgoing) {
    fx.session->audio.network = makeNetwork(40000);
    fx.session->video.network = makeNetwork(40002);
  }
  Session& s() { return *fx.session; }
};

std::string keyText(const Session::SdesCrypto& c) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b(c.masterKey.begin(), c.masterKey.end());
  b.insert(b.end(), c.masterSalt.begin(), c.masterSalt.end());
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                       (i + 2 < b.size() ? b[i + 2] : 0);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += i + 1 < b.size() ? table[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? table[v & 63] : '=';
  }
  return out;
}

}  // namespace

TEST(RtpSessionOurSdp, FirstOfferWithSdesBestEffortHasSecureThenPlainAudio) {
  Offerer o([](Rtp::Settings& s) { s.Srtp.Outgoing.Sdes.Mode = Mode::BestEffort; });
  buildOffer(o.s());
  const auto& keys = o.s().audio.sdesCryptos;
  ASSERT_EQ(keys.size(), 2);
  const std::string common =
      "c=IN IP4 192.0.2.10\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=rtpmap:103 opus/48000/2\r\n"
      "a=fmtp:101 0-15\r\n"
      "a=fmtp:103 useinbandfec=1\r\n";
  EXPECT_EQ(mediaText(o.s()), "m=audio 40000 RTP/SAVP 0 8 103 101\r\n" + common +
                                  "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + keyText(keys[0]) +
                                  "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + keyText(keys[1]) +
                                  "\r\na=ptime:20\r\na=sendrecv\r\n"
                                  "m=audio 40000 RTP/AVP 0 8 103 101\r\n" +
                                  common + "a=ptime:20\r\na=sendrecv\r\n");
  // The video stream keys are its own.
  ASSERT_EQ(o.s().video.sdesCryptos.size(), 2);
  EXPECT_NE(keyText(o.s().video.sdesCryptos[0]), keyText(keys[0]));
}

TEST(RtpSessionOurSdp, SecureAndPlainVariantsFollowTheModes) {
  const struct {
    const char* name;
    int32_t sdes;
    int32_t dtls;
    int32_t zrtp;
    bool savpByDefault;
    int32_t profile;
    std::vector<std::string> protocols;
    bool fingerprint;
    bool crypto;
  } cases[] = {
      {"all off", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, 0, {"RTP/AVP"}, false, false},
      {"AVPF", Mode::Disabled, Mode::Disabled, Mode::Disabled, false, 1, {"RTP/AVPF"}, false, false},
      {"SDES required", Mode::Required, Mode::Disabled, Mode::Disabled, false, 0, {"RTP/SAVP"}, false, true},
      {"DTLS required", Mode::Disabled, Mode::Required, Mode::Disabled, false, 0, {"UDP/TLS/RTP/SAVP"}, true, false},
      {"DTLS required, AVPF", Mode::Disabled, Mode::Required, Mode::Disabled, false, 1, {"UDP/TLS/RTP/SAVPF"}, true,
       false},
      {"DTLS with SAVP by default", Mode::Disabled, Mode::Required, Mode::Disabled, true, 0, {"RTP/SAVP"}, true, false},
      {"DTLS and SDES best effort", Mode::BestEffort, Mode::BestEffort, Mode::Disabled, false, 0,
       {"RTP/SAVP", "RTP/AVP"}, true, true},
      {"ZRTP only", Mode::Disabled, Mode::Disabled, Mode::BestEffort, false, 0, {"RTP/AVP"}, false, false},
  };
  for (const auto& c : cases) {
    Offerer o([&](Rtp::Settings& s) {
      s.Srtp.Outgoing.Sdes.Mode = c.sdes;
      s.Srtp.Outgoing.Dtls.Mode = c.dtls;
      s.Srtp.Outgoing.Zrtp.Mode = c.zrtp;
      s.Srtp.Outgoing.Dtls.UseRtpSavpTransportByDefault = c.savpByDefault;
      s.Profile = c.profile;
    });
    buildOffer(o.s());
    const auto& media = o.s().ourSdp.media;
    ASSERT_EQ(media.size(), int32_t(c.protocols.size())) << c.name;
    for (int32_t i = 0; i < media.size(); ++i)
      EXPECT_EQ(std::string(media[i]->line.protocol.view()), c.protocols[i]) << c.name;
    const std::string text = mediaText(o.s());
    EXPECT_EQ(text.find("a=fingerprint:sha-256 00:11:22:33") != std::string::npos, c.fingerprint) << c.name;
    EXPECT_EQ(text.find("a=setup:actpass\r\n") != std::string::npos, c.fingerprint) << c.name;
    EXPECT_EQ(text.find("a=crypto:") != std::string::npos, c.crypto) << c.name;
    EXPECT_EQ(text.find("a=zrtp-hash:1.10 00112233\r\n") != std::string::npos, c.zrtp != Mode::Disabled) << c.name;
  }
}

TEST(RtpSessionOurSdp, LaterOfferKeepsTheVariantsOfTheFirst) {
  Offerer o([](Rtp::Settings& s) { s.Srtp.Outgoing.Sdes.Mode = Mode::BestEffort; });
  buildOffer(o.s());
  buildOffer(o.s());
  ASSERT_EQ(o.s().ourSdp.media.size(), 2);
  // Audio no longer desired: both lines stay, disabled, at their places.
  o.s().setDesiredMedia(0);
  buildOffer(o.s());
  ASSERT_EQ(o.s().ourSdp.media.size(), 2);
  for (const auto& m : o.s().ourSdp.media) {
    EXPECT_EQ(m->line.port, "0");
    ASSERT_EQ(m->connections.size(), 1);
    EXPECT_EQ(m->connections[0]->address, "0.0.0.0");
  }
}

TEST(RtpSessionOurSdp, CodecLines) {
  const struct {
    const char* name;
    std::vector<const char*> codecs;
    bool only8k;
    bool includeRtpmap;
    const char* formats;
    const char* rtpmaps;
  } cases[] = {
      {"opus adds the 48 kHz event", {"0", "8", "103"}, false, false, "0 8 103 101 121",
       "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:103 opus/48000/2\r\na=rtpmap:121 telephone-event/48000\r\n"},
      {"only 8 kHz events", {"0", "8", "103"}, true, false, "0 8 103 101",
       "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:103 opus/48000/2\r\n"},
      {"same number twice", {"0", "0", "8"}, true, false, "0 8 101", "a=rtpmap:101 telephone-event/8000\r\n"},
      {"unknown codec skipped", {"77", "8"}, true, false, "8 101", "a=rtpmap:101 telephone-event/8000\r\n"},
      {"rtpmap for well-known", {"0", "9"}, true, true, "0 9 101",
       "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=rtpmap:9 G722/8000\r\n"},
  };
  for (const auto& c : cases) {
    Offerer o([&](Rtp::Settings& s) {
      s.PerNetworkType[0].Codecs.Audio.clear();
      for (const char* pn : c.codecs) {
        Rtp::Settings::Codec codec;
        codec.PayloadNumber = pn;
        s.PerNetworkType[0].Codecs.Audio.push_back(codec);
      }
      s.DtmfRfc2833.NegotiateOnly8kHzClockRate = c.only8k;
      s.Sdp.IncludeRtpmapForWellKnownCodecs = c.includeRtpmap;
    });
    buildOffer(o.s());
    const std::string text = mediaText(o.s());
    EXPECT_EQ(text.substr(0, text.find("\r\n")), std::string("m=audio 40000 RTP/AVP ") + c.formats) << c.name;
    std::string rtpmaps;
    for (size_t at = text.find("a=rtpmap:"); at != std::string::npos; at = text.find("a=rtpmap:", at + 1))
      rtpmaps += text.substr(at, text.find("\r\n", at) + 2 - at);
    EXPECT_EQ(rtpmaps, c.rtpmaps) << c.name;
  }
}

TEST(RtpSessionOurSdp, OfferReusesThePeersPayloadNumbersWhileAllowed) {
  for (const bool reuse : {true, false}) {
    Offerer o;
    o.s().audio.info.reset(new Session::StreamInfo);
    o.s().audio.info->negotiatedPayloadTypes[kivo::string("OPUS/48000")] = 99;
    o.s().audio.info->negotiatedPayloadTypes[kivo::string("telephone-event/8000")] = 96;
    o.s().reuseNegotiatedPayloadTypes = reuse;
    buildOffer(o.s());
    const std::string text = mediaText(o.s());
    EXPECT_EQ(text.substr(0, text.find("\r\n")),
              reuse ? "m=audio 40000 RTP/AVP 0 8 99 96" : "m=audio 40000 RTP/AVP 0 8 103 101")
        << text;
  }
}

TEST(RtpSessionOurSdp, DirectionsAndSsrc) {
  const struct {
    const char* name;
    int32_t desired;
    int32_t hold;
    const char* audio;
    const char* video;  // nullptr: no video line
    bool ssrc;
  } cases[] = {
      {"audio and both video", 7, 0, "a=sendrecv", "a=sendrecv", true},
      {"incoming video only adds no line", 3, 0, "a=sendrecv", nullptr, true},
      {"held", 7, 1, "a=sendonly", "a=sendonly", false},
  };
  for (const auto& c : cases) {
    SessionFixture fx(
        [](Rtp::Settings& s) {
          s.EnableWmsSemantic = true;
          s.CName = "cname@example";
        },
        c.desired, Session::CallDirection::Outgoing);
    fx.session->audio.network = makeNetwork(40000);
    fx.session->video.network = makeNetwork(40002);
    fx.session->setHoldState(c.hold);
    EXPECT_EQ(fx.session->ourHoldState(), c.hold) << "a new session takes the hold state at once";
    buildOffer(*fx.session, true);
    const auto& media = fx.session->ourSdp.media;
    ASSERT_EQ(media.size(), c.video ? 2 : 1) << c.name;
    const std::string text = mediaText(*fx.session);
    const std::string audio = text.substr(0, text.find("m=video"));
    EXPECT_NE(audio.find(std::string(c.audio) + "\r\n"), std::string::npos) << c.name << "\n" << text;
    if (c.video) EXPECT_NE(text.find(std::string(c.video) + "\r\n", text.find("m=video")), std::string::npos) << c.name;
    uint32_t ssrc = fx.session->audioRecord.ssrc;
    const std::string line = "a=ssrc:" + std::to_string(ssrc) + " cname:cname@example\r\n";
    EXPECT_EQ(audio.find(line) != std::string::npos, c.ssrc) << c.name << "\n" << text;
    if (c.ssrc) {
      EXPECT_NE(audio.find("a=ssrc:" + std::to_string(ssrc) + " msid:"), std::string::npos);
      EXPECT_NE(audio.find("a=ssrc:" + std::to_string(ssrc) + " mslabel:"), std::string::npos);
      EXPECT_NE(audio.find("a=ssrc:" + std::to_string(ssrc) + " label:"), std::string::npos);
    }
  }
  // An existing video line becomes recvonly when only incoming video is wanted.
  SessionFixture fx({}, 7, Session::CallDirection::Outgoing);
  fx.session->audio.network = makeNetwork(40000);
  fx.session->video.network = makeNetwork(40002);
  buildOffer(*fx.session, true);
  fx.session->setDesiredMedia(3);
  buildOffer(*fx.session, true);
  EXPECT_EQ(fx.session->ourSdp.media[1]->attributes.direction, kivo::sdp::direction::recvonly);
}

TEST(RtpSessionOurSdp, RtcpAttribute) {
  const struct {
    const char* name;
    uint32_t rtcpIp;
    uint16_t rtcpPort;
    const char* expected;  // nullptr: no rtcp line
  } cases[] = {
      {"next odd port", 0xC000020A, 40001, nullptr},
      {"another port", 0xC000020A, 40005, "a=rtcp:40005\r\n"},
      {"another address", 0xC000020B, 40001, "a=rtcp:40001 IN IP4 192.0.2.11\r\n"},
  };
  for (const auto& c : cases) {
    Offerer o;
    auto& network = static_cast<FakeNetwork&>(*o.s().audio.network);
    network.rtcp.ipv4 = c.rtcpIp;
    network.rtcp.port = c.rtcpPort;
    buildOffer(o.s());
    const std::string text = mediaText(o.s());
    if (c.expected)
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << "\n" << text;
    else
      EXPECT_EQ(text.find("a=rtcp:"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(RtpSessionOurSdp, ConnectionAddressTransformation) {
  const struct {
    const char* name;
    uint32_t local;
    bool peerKnown;
    const char* connection;
  } cases[] = {
      {"DS-Lite with an IPv4 peer", 0xC0000002, true, "c=IN IP4 172.26.170.170\r\n"},
      {"DS-Lite, peer unknown", 0xC0000002, false, "c=IN IP4 192.0.0.2\r\n"},
      {"plain IPv4", 0xC000020A, true, "c=IN IP4 192.0.2.10\r\n"},
  };
  for (const auto& c : cases) {
    Offerer o([](Rtp::Settings& s) {
      s.Sdp.AddressTransformation.LocalDsLite.RemoteIpv4 = Rtp::Settings::AddressTransformationChoice::PrivateIpv4;
    });
    auto& network = static_cast<FakeNetwork&>(*o.s().audio.network);
    network.rtp.ipv4 = network.rtcp.ipv4 = c.local;
    if (c.peerKnown) {
      o.s().audio.info.reset(new Session::StreamInfo);
      o.s().audio.info->rtpAddress.ipv4 = 0xC6336401;
    }
    buildOffer(o.s());
    EXPECT_NE(mediaText(o.s()).find(c.connection), std::string::npos) << c.name << "\n" << mediaText(o.s());
  }
}

TEST(RtpSessionOurSdp, TextMessageLine) {
  for (const char* path : {"MSRPS://192.0.2.10:2855/s1;tcp", "msrp://192.0.2.10:2855/s1;tcp"}) {
    Offerer o({}, Session::Media::Audio | Session::Media::TextMessage);
    auto* msrp = new FakeMsrpSession;
    msrp->path = path;
    o.s().text.session.reset(msrp);
    buildOffer(o.s());
    const std::string text = mediaText(o.s());
    const bool tls = path[4] == 'S';
    EXPECT_NE(text.find(std::string("m=message 2855 ") + (tls ? "TCP/TLS/MSRP" : "TCP/MSRP") +
                        " *\r\nc=IN IP4 192.0.2.10\r\na=path:" + path + "\r\na=accept-types:"),
              std::string::npos)
        << text;
  }
}

TEST(RtpSessionOurSdp, OriginAddressIsAPlaceholder) {
  const struct {
    const char* name;
    bool ipv6;
    bool noLines;
    const char* origin;
  } cases[] = {
      {"IPv4 media", false, false, "o=- "},
      {"IPv6 media", true, false, "o=- "},
      {"no connection anywhere", false, true, "o=- "},
  };
  for (const auto& c : cases) {
    // IPv6 addresses are written as they are (the default writes the
    // private IPv4 address instead while the peer is unknown).
    Offerer o([](Rtp::Settings& s) { s.Sdp.AddressTransformation.LocalIpv6 = {}; });
    auto& network = static_cast<FakeNetwork&>(*o.s().audio.network);
    if (c.ipv6) {
      kivo::network::address::parse_ip("2001:db8::5", network.rtp.ipv6);
      network.rtcp = network.rtp;
      network.rtcp.port = 40001;
    }
    if (!c.noLines) buildOffer(o.s());
    o.s().setState(Session::OurOfferChanged);
    const std::string all = sdpText(o.s().ourSdp);
    const std::string expected = c.ipv6 ? " IN IP6 ::1\r\n" : " IN IP4 172.26.170.170\r\n";
    const std::string origin = all.substr(all.find("o="), all.find("\r\n", all.find("o=")) + 2 - all.find("o="));
    EXPECT_NE(origin.find(expected), std::string::npos) << c.name << ": " << origin;
  }
}
