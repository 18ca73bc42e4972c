// Codec names and payload types: static table, encoding and MIME texts of
// formats, and formats added from media types.
#include <gtest/gtest.h>

#include "kivo_sdp_codecs.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::s;

namespace {

sdp::media_description section(const char* media, const char* protocol) {
  sdp::media_description m;
  m.line.media = media;
  m.line.protocol = protocol;
  return m;
}

kivo::mime::content_type type(const char* text) {
  kivo::mime::content_type t;
  EXPECT_TRUE(t.parse(text)) << text;
  return t;
}

}  // namespace

TEST(SdpCodecs, StaticPayloadTypesOfTheAudioVideoProfile) {
  // Every assigned row of the profile's audio and video tables.
  struct row {
    int pt;
    const char* name;
    const char* rate;
    const char* channels;
  } rows[] = {{0, "PCMU", "8000", ""},    {3, "GSM", "8000", ""},     {4, "G723", "8000", ""},   {5, "DVI4", "8000", ""},
              {6, "DVI4", "16000", ""},   {7, "LPC", "8000", ""},     {8, "PCMA", "8000", ""},   {9, "G722", "8000", ""},
              {10, "L16", "44100", "2"},  {11, "L16", "44100", ""},   {12, "QCELP", "8000", ""}, {13, "CN", "8000", ""},
              {14, "MPA", "90000", ""},   {15, "G728", "8000", ""},   {16, "DVI4", "11025", ""}, {17, "DVI4", "22050", ""},
              {18, "G729", "8000", ""},   {25, "CelB", "90000", ""},  {26, "JPEG", "90000", ""}, {28, "nv", "90000", ""},
              {31, "H261", "90000", ""},  {32, "MPV", "90000", ""},   {33, "MP2T", "90000", ""}, {34, "H263", "90000", ""}};
  int assigned = 0;
  for (int pt = -3; pt < 200; ++pt) {
    const row* r = nullptr;
    for (const row& x : rows)
      if (x.pt == pt) r = &x;
    EXPECT_EQ(r != nullptr, sdp::is_static_payload_type(pt)) << pt;
    kivo::string name("n"), rate("r"), channels("c");
    EXPECT_EQ(r != nullptr, sdp::static_payload_type(pt, name, rate, channels)) << pt;
    if (!r) {
      EXPECT_EQ("n", s(name));
      continue;
    }
    ++assigned;
    EXPECT_EQ(r->name, s(name));
    EXPECT_EQ(r->rate, s(rate));
    EXPECT_EQ(r->channels, s(channels));
  }
  EXPECT_EQ(24, assigned);
  EXPECT_TRUE(sdp::is_static_payload_type("34"));
  EXPECT_FALSE(sdp::is_static_payload_type("34 "));
  EXPECT_FALSE(sdp::is_static_payload_type("x"));
  kivo::string n("n"), r, c;
  EXPECT_FALSE(sdp::static_payload_type("8a", n, r, c));
  EXPECT_EQ("n", s(n));
  EXPECT_TRUE(sdp::static_payload_type("8", n, r, c));
  EXPECT_EQ("PCMA", s(n));
}

TEST(SdpCodecs, EncodingAndMimeTexts) {
  sdp::media_description audio = section("audio", "RTP/AVP");
  audio.attributes.ptime = "20";
  audio.attributes.maxptime = "40";
  audio.attributes.rtpmap.set("101", "telephone-event/8000");
  audio.attributes.fmtp.set("101", "0-16");
  audio.attributes.rtpmap.set("102", "opus/48000/2");
  audio.attributes.fmtp.set("102", "useinbandfec=1");
  audio.attributes.rtpmap.set("103", "red/48000/2");
  audio.attributes.fmtp.set("103", "0/102 / 8");
  audio.attributes.rtpmap.set("104", "Telephone-Event/48000");
  struct row {
    const char* format;
    const char* encoding;
    const char* mime;
  } rows[] = {
      {"0", "PCMU/8000", "audio/PCMU; rate=8000; ptime=20; maxptime=40"},
      {"10", "L16/44100/2", "audio/L16; rate=44100; channels=2; ptime=20; maxptime=40"},
      {"101", "telephone-event/8000", "audio/telephone-event; rate=8000; events=\"0-16\""},
      {"104", "Telephone-Event/48000", "audio/Telephone-Event; rate=48000"},
      {"102", "opus/48000/2", "audio/opus; rate=48000; channels=2; ptime=20; maxptime=40; useinbandfec=1"},
      {"103", "red/48000/2",
       "audio/red; rate=48000; channels=2; ptime=20; maxptime=40; pt=\"0,102=\\\"audio/opus; rate=48000; channels=2; "
       "ptime=20; maxptime=40; useinbandfec=1\\\",8\""},
      {"19", "", ""},
      {"96", "", ""},
      {"abc", "", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.encoding, s(sdp::rtpmap_of(audio, r.format))) << r.format;
    EXPECT_EQ(r.mime, s(sdp::mime_type_of(audio, r.format))) << r.format;
  }
  // An explicit rtpmap wins over the static table.
  audio.attributes.rtpmap.set("0", "PCMA/8000");
  EXPECT_EQ("PCMA/8000", s(sdp::rtpmap_of(audio, "0")));

  sdp::media_description upper = section("AUDIO", "rtp/avp");
  EXPECT_EQ("AUDIO/L16; rate=44100; channels=2", s(sdp::mime_type_of(upper, "10")));
  sdp::media_description video = section("video", "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ("video/L16; rate=44100", s(sdp::mime_type_of(video, "10")));
  sdp::media_description msrp = section("message", "TCP/TLS/MSRP");
  msrp.attributes.rtpmap.set("0", "PCMU/8000");
  EXPECT_EQ("", s(sdp::rtpmap_of(msrp, "0")));
  EXPECT_EQ("", s(sdp::mime_type_of(msrp, "0")));
  sdp::media_description nameless = section("", "RTP/AVP");
  EXPECT_EQ("PCMU/8000", s(sdp::rtpmap_of(nameless, "0")));
  EXPECT_EQ("", s(sdp::mime_type_of(nameless, "0")));
}

TEST(SdpCodecs, EscapingOfANestedMimeText) {
  sdp::media_description audio = section("audio", "RTP/SAVP");
  audio.attributes.rtpmap.set("96", "x/8000");
  audio.attributes.fmtp.set("96", "a=\"q\\\"r\"");
  audio.attributes.rtpmap.set("97", "red/8000");
  audio.attributes.fmtp.set("97", "96");
  EXPECT_EQ("audio/red; rate=8000; pt=\"96=\\\"audio/x; rate=8000; a=\\\"q\\\\\"r\\\"\\\"\"", s(sdp::mime_type_of(audio, "97")));
}

TEST(SdpCodecs, RedundancyListsThatNameThemselvesEnd) {
  sdp::media_description audio = section("audio", "RTP/AVP");
  audio.attributes.rtpmap.set("96", "red/8000");
  audio.attributes.fmtp.set("96", "96/97");
  audio.attributes.rtpmap.set("97", "red/8000");
  audio.attributes.fmtp.set("97", "96");
  EXPECT_EQ("audio/red; rate=8000; pt=\"96=\\\"audio/red; rate=8000; pt=\\\"96,97\\\"\\\",97=\\\"audio/red; rate=8000; "
            "pt=\\\"96\\\"\\\"\"",
            s(sdp::mime_type_of(audio, "96")));
}

TEST(SdpCodecs, DefaultClockRates) {
  struct row {
    const char* type;
    const char* rate;
  } rows[] = {{"audio/AMR-WB", "16000"}, {"audio/g7221", "16000"}, {"audio/IP-MR_v2.5", "16000"}, {"audio/L16", "44100"},
              {"audio/atrac3", "44100"}, {"audio/G719", "48000"},  {"audio/AMR-WB+", "72000"},    {"audio/MPA-ROBUST", "90000"},
              {"audio/PCMU", "8000"},    {"Video/H264", "90000"},  {"text/plain", ""}};
  for (const row& r : rows) EXPECT_EQ(r.rate, s(sdp::default_clock_rate(type(r.type)))) << r.type;
}

TEST(SdpCodecs, AddFormat) {
  sdp::media_description m = section("", "RTP/AVP");
  ASSERT_TRUE(sdp::add_format(m, "111", type("audio/opus; rate=48000; channels=2; ptime=20; useinbandfec=1")));
  EXPECT_EQ("audio", s(m.line.media));
  ASSERT_EQ(1, m.line.formats.size());
  EXPECT_EQ("opus/48000/2", s(*m.attributes.rtpmap.find("111")));
  EXPECT_EQ("20", s(m.attributes.ptime));
  EXPECT_EQ("useinbandfec=1", s(*m.attributes.fmtp.find("111")));
  EXPECT_EQ("audio/opus; rate=48000; channels=2; ptime=20; useinbandfec=1", s(sdp::mime_type_of(m, "111")));

  ASSERT_TRUE(sdp::add_format(m, "101", type("audio/telephone-event; events=\"0-15\"; ptime=30; channels=1")));
  EXPECT_EQ("telephone-event", s(*m.attributes.rtpmap.find("101")));  // channels without rate is ignored
  EXPECT_EQ("0-15", s(*m.attributes.fmtp.find("101")));
  EXPECT_EQ("20", s(m.attributes.ptime));  // never replaced

  ASSERT_TRUE(sdp::add_format(m, "102", type("AUDIO/x; rate=8000; a=\"b c\"; mode; MaxPTime=60")));
  EXPECT_EQ("a=b c; mode", s(*m.attributes.fmtp.find("102")));  // a space is no MIME special character
  EXPECT_EQ("60", s(m.attributes.maxptime));
  ASSERT_TRUE(sdp::add_format(m, "0", type("audio/PCMU")));
  EXPECT_EQ(nullptr, m.attributes.fmtp.find("0"));

  const sdp::media_description before = m;
  EXPECT_FALSE(sdp::add_format(m, "63", type("audio/RED; rate=48000")));
  EXPECT_FALSE(sdp::add_format(m, "96", type("video/VP8")));
  kivo::mime::content_type empty_subtype;
  empty_subtype.type = "audio";
  EXPECT_FALSE(sdp::add_format(m, "96", empty_subtype));
  EXPECT_TRUE(m == before);
  EXPECT_TRUE(sdp::is_audio_subtype(type("Audio/Red"), "red"));
  EXPECT_FALSE(sdp::is_audio_subtype(type("video/red"), "red"));
}

TEST(SdpCodecs, AddedParametersCannotBreakTheFmtpLine) {
  sdp::session_description d;
  d.version = "0";
  d.times.push_back(sdp::owned<sdp::timing>(new sdp::timing{kivo::string("0"), kivo::string("0")}));
  auto* m = new sdp::media_description;
  d.media.push_back(sdp::owned<sdp::media_description>(m));
  m->line.port = "0";
  m->line.protocol = "RTP/AVP";
  kivo::mime::content_type t;
  t.type = "audio";
  t.subtype = "telephone-event";
  t.parameters.set("events", "0-15\r\na=crypto:1 X");
  ASSERT_TRUE(sdp::add_format(*m, "101", t));
  const std::string out = s(sdp::to_text(d));
  EXPECT_NE(std::string::npos, out.find("a=fmtp:101 0-15  a=crypto:1 X\r\n"));
  sdp::session_description back;
  ASSERT_TRUE(sdp::parse(back, kivo::string_ref(out.c_str())));
  EXPECT_TRUE(back.media[0]->attributes.cryptos.empty());
  EXPECT_EQ(1, back.media[0]->attributes.fmtp.size());
}
