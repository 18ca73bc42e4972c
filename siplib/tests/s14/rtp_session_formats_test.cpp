// Payload format negotiation: the peer's payload types named, the codec
// chosen, telephone events accepted, the packet time taken over and the
// formats of our answer line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_session_support.h"

using namespace rtp_session_test;
using Rtp::Session;

namespace {

struct Negotiation {
  Rtp::MediaContext::AudioCodecInfos infos = standardAudioCodecs();
  kivo::array<const Rtp::Bridge::ICommonCodecInfo*> registry;
  Rtp::Settings settings;
  kivo::array<Rtp::Settings::Codec> enabled;

  explicit Negotiation(std::vector<const char*> order) {
    for (const auto& i : infos) registry.push_back(i.get());
    for (const char* pn : order) {
      Rtp::Settings::Codec c;
      c.PayloadNumber = pn;
      enabled.push_back(c);
    }
  }
};

kivo::sdp::media_description audioLine(const std::string& formats, const std::vector<std::string>& attributes) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP " +
                     formats + "\r\n";
  for (const auto& a : attributes) text += "a=" + a + "\r\n";
  kivo::sdp::session_description d = parseSdp(text);
  return *d.media[0];
}

std::string formatsOf(const kivo::sdp::media_description& m) {
  std::string out;
  for (const auto& f : m.line.formats) out += (out.empty() ? "" : " ") + std::string(f.data(), size_t(f.size()));
  return out;
}

std::string mapValue(const kivo::string_map& map, const char* key) {
  const kivo::string* v = map.find(kivo::string(key));
  return v ? std::string(v->data(), size_t(v->size())) : "<none>";
}

}  // namespace

TEST(RtpSessionFormats, ChoosesTheCodecByOurOrderOrTheirs) {
  const struct {
    const char* name;
    std::string formats;
    std::vector<std::string> attributes;
    std::vector<const char*> enabled;
    bool honorTheirs;
    bool chosen;
    int32_t payloadType;
    const char* encoding;
  } cases[] = {
      {"our order picks PCMA", "0 8 101", {"rtpmap:101 telephone-event/8000"}, {"8", "0"}, false, true, 8, "PCMA/8000"},
      {"their order picks PCMU", "0 8 101", {"rtpmap:101 telephone-event/8000"}, {"8", "0"}, true, true, 0, "PCMU/8000"},
      {"opus named in any case", "111", {"rtpmap:111 OPUS/48000/2"}, {"103"}, false, true, 111, "opus/48000"},
      {"later rtpmap for 96 counts", "96", {"rtpmap:96 G722/8000", "rtpmap:96 AMR-WB/16000"}, {"9", "100"}, false, true, 96,
       "AMR-WB/16000"},
      {"dynamic without rtpmap ignored", "96 abc 200", {}, {"103"}, false, false, -1, ""},
      {"rtpmap of a static number has no effect", "0", {"rtpmap:0 opus/48000"}, {"103"}, false, false, -1, ""},
      {"nothing in common", "18", {}, {"0"}, false, false, -1, ""},
  };
  for (const auto& c : cases) {
    Negotiation n(c.enabled);
    n.settings.PerNetworkType[0].HonorTheirCodecList = c.honorTheirs;
    Rtp::Settings::CodecOptions_ options;
    int32_t pt = -1;
    kivo::string name;
    std::map<int32_t, int32_t> events;
    std::map<int32_t, kivo::string> accepted;
    const auto line = audioLine(c.formats, c.attributes);
    EXPECT_EQ(Session::chooseCodec(n.registry, options, pt, name, events, accepted, n.settings, n.settings.PerNetworkType[0],
                                   n.enabled, line),
              c.chosen)
        << c.name;
    EXPECT_EQ(pt, c.payloadType) << c.name;
    EXPECT_EQ(std::string(name.data(), size_t(name.size())), c.encoding) << c.name;
  }
}

TEST(RtpSessionFormats, AnswerCarriesOneCodecAndTheTelephoneEvents) {
  const struct {
    const char* name;
    std::string formats;
    std::vector<std::string> attributes;
    bool only8k;
    bool includeRtpmap;
    const char* answerFormats;
    const char* rtpmap8;
  } cases[] = {
      {"PCMA and 8 kHz events", "0 8 101", {"rtpmap:101 telephone-event/8000"}, true, false, "8 101", "<none>"},
      {"rtpmap for well-known when asked", "0 8 101", {"rtpmap:101 telephone-event/8000"}, true, true, "8 101",
       "PCMA/8000"},
      {"16 kHz events refused with only 8 kHz", "8 101 102",
       {"rtpmap:101 telephone-event/8000", "rtpmap:102 telephone-event/16000"}, true, false, "8 101", "<none>"},
      {"all event rates otherwise", "8 101 102 103",
       {"rtpmap:101 telephone-event/8000", "rtpmap:102 telephone-event/16000", "rtpmap:103 telephone-event/48000"},
       false, false, "8 101 102 103", "<none>"},
      {"never a second codec", "8 0", {}, true, false, "8", "<none>"},
  };
  for (const auto& c : cases) {
    Negotiation n({"8", "0"});
    n.settings.DtmfRfc2833.NegotiateOnly8kHzClockRate = c.only8k;
    n.settings.Sdp.IncludeRtpmapForWellKnownCodecs = c.includeRtpmap;
    Rtp::Settings::CodecOptions_ options;
    int32_t pt = -1;
    kivo::string name;
    std::map<int32_t, int32_t> events;
    std::map<int32_t, kivo::string> accepted;
    const auto line = audioLine(c.formats, c.attributes);
    ASSERT_TRUE(Session::chooseCodec(n.registry, options, pt, name, events, accepted, n.settings,
                                     n.settings.PerNetworkType[0], n.enabled, line))
        << c.name;
    kivo::sdp::media_description answer;
    answer.line.media = "audio";
    Session::writeAnswerFormats(n.registry, answer, n.settings, options, name, accepted);
    EXPECT_EQ(formatsOf(answer), c.answerFormats) << c.name;
    EXPECT_EQ(mapValue(answer.attributes.rtpmap, "8"), c.rtpmap8) << c.name;
    for (const auto& [rate, eventPt] : events) {
      const std::string key = std::to_string(eventPt);
      EXPECT_EQ(mapValue(answer.attributes.fmtp, key.c_str()), "0-15") << c.name << " " << rate;
    }
  }
}

TEST(RtpSessionFormats, OpusAnswerHasTwoChannelsAndItsOwnPacketTime) {
  Negotiation n({"103"});
  Rtp::Settings::CodecOptions_ options;
  int32_t pt = -1;
  kivo::string name;
  std::map<int32_t, int32_t> events;
  std::map<int32_t, kivo::string> accepted;
  const auto line = audioLine("111", {"rtpmap:111 opus/48000/2", "ptime:30"});
  ASSERT_TRUE(Session::chooseCodec(n.registry, options, pt, name, events, accepted, n.settings,
                                   n.settings.PerNetworkType[0], n.enabled, line));
  EXPECT_EQ(options.Audio.PacketTimeInMilliSeconds, 30);
  kivo::sdp::media_description answer;
  answer.line.media = "audio";
  Session::writeAnswerFormats(n.registry, answer, n.settings, options, name, accepted);
  EXPECT_EQ(formatsOf(answer), "111");
  EXPECT_EQ(mapValue(answer.attributes.rtpmap, "111"), "opus/48000/2");
  EXPECT_EQ(mapValue(answer.attributes.fmtp, "111"), "useinbandfec=1");
  // 30 ms is announced as the nearest packet time opus supports.
  EXPECT_EQ(std::string(answer.attributes.ptime.data(), size_t(answer.attributes.ptime.size())), "20");
}

TEST(RtpSessionFormats, PeerPacketTimeTakenOnlyWhenUsable) {
  const struct {
    const char* ptime;
    bool enforce;
    int32_t expected;
  } cases[] = {
      {"30", false, 30}, {"30", true, 20},  {"30ms", false, 20}, {"0", false, 20},
      {"200", false, 200}, {"201", false, 20}, {"-5", false, 20},  {"99999999999", false, 20},
  };
  for (const auto& c : cases) {
    Negotiation n({"0"});
    Rtp::Settings::CodecOptions_ options;
    options.Audio.EnforceOurPacketTime = c.enforce;
    int32_t pt = -1;
    kivo::string name;
    std::map<int32_t, int32_t> events;
    std::map<int32_t, kivo::string> accepted;
    const auto line = audioLine("0", {std::string("ptime:") + c.ptime});
    ASSERT_TRUE(Session::chooseCodec(n.registry, options, pt, name, events, accepted, n.settings,
                                     n.settings.PerNetworkType[0], n.enabled, line));
    EXPECT_EQ(options.Audio.PacketTimeInMilliSeconds, c.expected) << c.ptime << " enforce " << c.enforce;
  }
}

TEST(RtpSessionFormats, FindCodecInfoMatchesNameAndClockRate) {
  Negotiation n({"100", "103", "0"});
  const struct {
    const char* name;
    const char* payload;
  } cases[] = {{"PCMU", "0"}, {"pcmu/8000", "0"}, {"OPUS/48000", "103"}, {"PCM", nullptr}, {"PCMA", nullptr},
               {"AMR-WB/16000/1", nullptr}};
  for (const auto& c : cases) {
    const Rtp::Bridge::ICommonCodecInfo* info = Session::findCodecInfo(n.registry, c.name, n.enabled);
    if (!c.payload) {
      EXPECT_EQ(info, nullptr) << c.name;
    } else {
      ASSERT_NE(info, nullptr) << c.name;
      EXPECT_EQ(std::string(info->payloadNumber.data(), size_t(info->payloadNumber.size())), c.payload) << c.name;
    }
  }
}
