// The codecs' format parameters: what we offer, how the peer's parameters
// change our codec options, the AMR-WB variants we refuse and the packet
// times we announce.
#include <gtest/gtest.h>

#include "Rtp_Codec_Basic.h"
#include "kivo_sdp.h"

using namespace Rtp::Codec;

namespace {

kivo::sdp::media_description peer(const char* payload, const char* rtpmap, const char* fmtp, const char* ptime = "") {
  kivo::sdp::media_description m;
  m.line.media = "audio";
  m.line.protocol = "RTP/AVP";
  m.attributes.rtpmap.set(kivo::string(payload), kivo::string(rtpmap));
  if (*fmtp) m.attributes.fmtp.set(kivo::string(payload), kivo::string(fmtp));
  m.attributes.ptime = ptime;
  return m;
}

kivo::string ourFmtp(const Rtp::Bridge::ICommonCodecInfo& info, const Rtp::CodecOptions& o) {
  kivo::sdp::media_description m;
  m.attributes.fmtp.set(kivo::string("96"), kivo::string("stale"));
  info.writeOurFmtp(m, "96", o);
  const kivo::string* v = m.attributes.fmtp.find(kivo::string("96"));
  return v ? *v : kivo::string("<none>");
}

}  // namespace

TEST(RtpCodecFmtp, OursPerCodec) {
  const Amrwb::Info amrwb;
  const Opus::Info opus;
  const G729a::Info g729;
  const PCMU::Info pcmu;
  Rtp::CodecOptions o;
  o.Amrwb.OctetAlign = true;
  EXPECT_EQ(ourFmtp(amrwb, o), "octet-align=1;max-red=0");
  o.Amrwb.OctetAlign = false;
  EXPECT_EQ(ourFmtp(amrwb, o), "octet-align=0;max-red=0");
  EXPECT_EQ(ourFmtp(g729, o), "annexb=no");
  EXPECT_EQ(ourFmtp(pcmu, o), "stale");  // G.711 writes nothing
  o.Opus.Bandwidth = 48000;
  o.Opus.SetBitRate = true;
  o.Opus.BitRateInBitsPerSecond = 32000;
  o.Opus.UseInbandFec = o.Opus.UseDtx = o.Opus.UseVbr = true;
  EXPECT_EQ(ourFmtp(opus, o), "maxplaybackrate=48000;maxaveragebitrate=32000;useinbandfec=1;usedtx=1");
  o.Opus.UseVbr = false;
  EXPECT_EQ(ourFmtp(opus, o), "maxplaybackrate=48000;maxaveragebitrate=32000;useinbandfec=1;usedtx=1;cbr=1");
  o.Opus.BitRateInBitsPerSecond = 5999;
  o.Opus.UseInbandFec = o.Opus.UseDtx = false;
  o.Opus.UseVbr = true;
  EXPECT_EQ(ourFmtp(opus, o), "maxplaybackrate=48000");
  kivo::sdp::media_description m;
  o.Audio.PacketTimeInMilliSeconds = 20;
  ILBCA::writeOurFmtp(m, "97", o);
  EXPECT_EQ(*m.attributes.fmtp.find(kivo::string("97")), "mode=20");
  o.Audio.PacketTimeInMilliSeconds = 30;
  ILBCA::writeOurFmtp(m, "97", o);
  EXPECT_EQ(*m.attributes.fmtp.find(kivo::string("97")), "mode=30");
}

TEST(RtpCodecFmtp, TheirAmrwb) {
  const Amrwb::Info info;
  struct Case {
    const char* fmtp;
    bool octetAlign;
    const char* vetted;
  };
  const Case cases[] = {
      {"", false, "AMR-WB/16000"},
      {"octet-align=1", true, "AMR-WB/16000"},
      {"OCTET-ALIGN=1; mode-set=0,1,2,3,4,5,6,7,8", true, "AMR-WB/16000"},
      {"octet-align=0", false, "AMR-WB/16000"},
      {"octet-alignx=1", false, "AMR-WB/16000"},
      {"mode-set=0,1,2", false, "AMR-WB/16000/Unsupported"},
      {"octet-align=1;crc=1", true, "AMR-WB/16000/Unsupported"},
      {"crc=0;robust-sorting=0", false, "AMR-WB/16000"},
      {"robust-sorting=1", false, "AMR-WB/16000/Unsupported"},
      {"interleaving=0", false, "AMR-WB/16000/Unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmtp);
    const kivo::sdp::media_description m = peer("100", "AMR-WB/16000/1", c.fmtp);
    Rtp::CodecOptions o;
    o.Amrwb.OctetAlign = !c.octetAlign;
    info.readTheirFmtp(o, m, "100");
    EXPECT_EQ(o.Amrwb.OctetAlign, c.octetAlign);
    kivo::string text("AMR-WB/16000");
    info.vetTheirFormat(text, m, "100");
    EXPECT_EQ(text, c.vetted);
  }
  // Another codec under the payload: options untouched, our name restored.
  const kivo::sdp::media_description other = peer("100", "PCMU/8000", "octet-align=0");
  Rtp::CodecOptions o;
  info.readTheirFmtp(o, other, "100");
  EXPECT_TRUE(o.Amrwb.OctetAlign);
  kivo::string text("amr-wb/16000");
  info.vetTheirFormat(text, other, "100");
  EXPECT_EQ(text, "AMR-WB/16000");
}

TEST(RtpCodecFmtp, TheirOpus) {
  const Opus::Info info;
  struct Case {
    const char* fmtp;
    int32_t bandwidth;
    bool setBitRate;
    int32_t bitRate;
    bool fec, dtx, vbr;
  };
  // Ours before each case: 48000, no bit rate, FEC, DTX and VBR on.
  const Case cases[] = {
      {"maxplaybackrate=12000", 16000, false, 0, false, false, true},
      {"maxplaybackrate=96000", 48000, false, 0, false, false, true},
      {"maxplaybackrate=8000", 8000, false, 0, false, false, true},
      {"maxplaybackrate=fast", 48000, false, 0, false, false, true},
      {"maxcodedaudiobandwidth=WB", 16000, false, 0, false, false, true},
      {"maxcodedaudiobandwidth=nb;maxplaybackrate=48000", 48000, false, 0, false, false, true},
      {"maxaveragebitrate=600000", 48000, false, 0, false, false, true},
      {"maxaveragebitrate=24000", 48000, true, 24000, false, false, true},
      {"useinbandfec=1;usedtx=1", 48000, false, 0, true, true, true},
      {"useinbandfec=0", 48000, false, 0, false, false, true},
      {"cbr=0", 48000, false, 0, false, false, true},
      {"cbr=1", 48000, false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fmtp);
    Rtp::CodecOptions o;
    o.Opus.Bandwidth = 48000;
    o.Opus.UseInbandFec = o.Opus.UseDtx = o.Opus.UseVbr = true;
    info.readTheirFmtp(o, peer("111", "opus/48000/2", c.fmtp), "111");
    EXPECT_EQ(o.Opus.Bandwidth, c.bandwidth);
    EXPECT_EQ(o.Opus.SetBitRate, c.setBitRate);
    EXPECT_EQ(o.Opus.BitRateInBitsPerSecond, c.bitRate);
    EXPECT_EQ(o.Opus.UseInbandFec, c.fec);
    EXPECT_EQ(o.Opus.UseDtx, c.dtx);
    EXPECT_EQ(o.Opus.UseVbr, c.vbr);
  }
  Rtp::CodecOptions low;
  low.Opus.Bandwidth = 8000;
  info.readTheirFmtp(low, peer("111", "opus/48000/2", "maxplaybackrate=48000"), "111");
  EXPECT_EQ(low.Opus.Bandwidth, 8000);  // never raised
  const int32_t times[][2] = {{30, 20}, {15, 10}, {25, 20}, {50, 40}, {100, 60}, {5, 10}, {60, 60}};
  for (const auto& t : times) EXPECT_EQ(info.packetTimeFor(t[0]), t[1]) << t[0];
  EXPECT_EQ(Rtp::Codec::PCMU::Info().packetTimeFor(30), 30);
}

TEST(RtpCodecFmtp, TheirIlbcMode) {
  struct Case {
    const char* name;
    int32_t ours;
    const char* fmtp;
    const char* ptime;
    int32_t result;
  };
  const Case cases[] = {
      {"peer mode 20", 20, "mode=20", "", 20},   {"peer mode 30", 20, "mode=30", "", 30},
      {"ptime 25", 20, "", "25", 30},            {"ptime 24", 20, "", "24", 20},
      {"nothing", 20, "", "", 30},               {"bad mode, ptime 20", 20, "mode=25", "20", 20},
      {"ours 40", 40, "mode=20", "20", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rtp::CodecOptions o;
    o.Audio.PacketTimeInMilliSeconds = c.ours;
    EXPECT_EQ(ILBCA::readTheirFmtp(o, peer("97", "iLBC/8000", c.fmtp, c.ptime), "97"), c.result);
    EXPECT_EQ(o.Audio.PacketTimeInMilliSeconds, c.result);
  }
}
