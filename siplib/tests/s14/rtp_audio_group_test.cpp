// Conference groups: mix minus by numbers with real G.711 coders, the local
// device hearing the active conference, deactivation, dissolving, key
// presses scaled per member, resampler changes logged once, and the
// cushion a member needs before it is mixed again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Rtp_Audio.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "rtp_audio_support.h"

using namespace s14audio;

namespace {

using Group = Session::Group;

short g711(short v) { return Rtp::Codec::PCMU::decodeSample(Rtp::Codec::PCMU::encodeSample(v)); }

// The samples of the call's last audio payload, decoded.
std::vector<short> lastHeard(const Call& c) {
  const std::vector<Written> audio = c.stream.of('A');
  std::vector<short> out;
  if (audio.empty()) return out;
  for (uint8_t b : audio.back().payload) out.push_back(Rtp::Codec::PCMU::decodeSample(b));
  return out;
}

bool allEqual(const std::vector<short>& v, short expected) {
  if (v.empty()) return false;
  for (short s : v)
    if (s != expected) return false;
  return true;
}

// Waits until every entry written so far has reached the log.
void flush(DebugLog& log) {
  const size_t before = log.find("flush marker", "x").size();
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) r.append_message("flush marker");
  ASSERT_TRUE(platform::pump_run_until([&] { return log.find("flush marker", "x").size() > before; }, 20000));
}

struct Conference : AudioFixture {
  kivo::message_loop loop;
  std::vector<uint16_t> sequences;

  Call& pcmu() {
    sequences.push_back(0);
    return call("PCMU/8000", map({{0, "PCMU/8000"}}));
  }
  // One 20 ms round: every call's peer sends a packet of its value, the
  // device plays 20 ms and captures two 10 ms blocks of the microphone.
  std::vector<short> round(const std::vector<short>& peers, short microphone) {
    for (size_t i = 0; i < peers.size(); ++i) sendPcmu(*calls[i]->session, 0, ++sequences[i], peers[i]);
    std::vector<short> heard = play(8000, 160);
    capture(8000, microphone, 2);
    return heard;
  }
};

TEST(RtpAudioGroup, EachMemberHearsTheMicrophoneAndTheOthersNeverItself) {
  Conference f;
  Call& a = f.pcmu();
  Call& b = f.pcmu();
  Call& c = f.pcmu();
  a.session->joinGroup(b.session.get());
  c.session->joinGroup(a.session.get());
  kivo::shared_ptr<Group> group = a.session->getGroup();
  ASSERT_TRUE(group);
  EXPECT_EQ(group.get(), c.session->getGroup().get());
  EXPECT_EQ(group->memberCount(), 3);
  EXPECT_EQ(f.io.groupCount(), 1);
  for (Call* x : {&a, &b, &c}) EXPECT_EQ(x->session->mode(), InGroup);

  const short pa = 300, pb = 1200, pc = -2500, mic = 4000;
  std::vector<short> heard;
  for (int i = 0; i < 40; ++i) heard = f.round({pa, pb, pc}, mic);
  EXPECT_TRUE(allEqual(heard, short(g711(pa) + g711(pb) + g711(pc)))) << "the device hears every member";
  EXPECT_TRUE(allEqual(lastHeard(a), g711(short(mic + g711(pb) + g711(pc)))));
  EXPECT_TRUE(allEqual(lastHeard(b), g711(short(mic + g711(pa) + g711(pc)))));
  EXPECT_TRUE(allEqual(lastHeard(c), g711(short(mic + g711(pa) + g711(pb)))));

  // Inactive: nothing is heard here and the microphone is not sent, while
  // the members still hear each other; key presses are ignored.
  DebugLog log;
  group->activate(false);
  for (int i = 0; i < 10; ++i) heard = f.round({pa, pb, pc}, mic);
  EXPECT_TRUE(allEqual(heard, 0));
  EXPECT_TRUE(allEqual(lastHeard(a), g711(short(g711(pb) + g711(pc)))));
  EXPECT_TRUE(allEqual(lastHeard(c), g711(short(g711(pa) + g711(pb)))));
  const int keys = a.stream.count('D');
  f.io.audioDataSinkWriteDTMF(8000, 5, false, 160);
  EXPECT_EQ(a.stream.count('D'), keys);
  flush(log);
  EXPECT_EQ(log.find("Rtp::Private::AudioIo::Session::Group::audioDataSinkWriteDTMF\nIgnoring DTMF event.", "Reason"),
            (std::vector<std::string>{"The group is not active."}));
}

TEST(RtpAudioGroup, LeavingAGroupOfTwoDissolvesItAndTheCallReturnsToItsDispatcher) {
  Conference f;
  Call& a = f.pcmu();
  Call& b = f.pcmu();
  b.session->joinGroup(a.session.get());
  for (int i = 0; i < 20; ++i) f.round({500, 700}, 1000);
  kivo::shared_ptr<Group> held = a.session->getGroup();
  Group::remove(b.session.get());
  EXPECT_FALSE(a.session->getGroup());
  EXPECT_FALSE(b.session->getGroup());
  EXPECT_EQ(held->memberCount(), 0);
  EXPECT_EQ(f.io.groupCount(), 1) << "alive while referenced";
  held.reset();
  EXPECT_EQ(f.io.groupCount(), 0);
  for (Call* x : {&a, &b}) EXPECT_EQ(x->session->mode(), Normal);
  for (int i = 0; i < 3; ++i) f.round({500, 700}, 1000);
  EXPECT_TRUE(allEqual(lastHeard(a), g711(1000))) << "the dispatcher sends the microphone alone again";
  EXPECT_TRUE(allEqual(lastHeard(b), g711(1000)));

  // A member's destruction takes it out as well.
  Call& c = f.pcmu();
  c.session->joinGroup(a.session.get());
  EXPECT_EQ(f.io.groupCount(), 1);
  f.drop(c);
  EXPECT_EQ(f.io.groupCount(), 0);
  EXPECT_EQ(a.session->mode(), Normal);
}

TEST(RtpAudioGroup, KeyPressesReachEveryMemberScaledToItsEncoder) {
  Conference f;
  DebugLog log;
  Call& a = f.pcmu();
  Call& b = f.pcmu();
  a.session->joinGroup(b.session.get());
  f.io.audioDataSinkWriteDTMF(48000, 5, false, 960);
  f.io.audioDataSinkWriteDTMF(48000, 5, true, 0);
  for (Call* x : {&a, &b}) {
    const std::vector<Written> keys = x->stream.of('D');
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].code, 5);
  }
  flush(log);
  EXPECT_EQ(log.find("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF", "Encoder Size"),
            (std::vector<std::string>{"160", "160", "0", "0"}));
}

TEST(RtpAudioGroup, ResamplersChangeOnlyWhenTheRatesDiffer) {
  Conference f;
  DebugLog log;
  Call& a = f.call("opus/48000", map({{103, "opus/48000"}}), 20, 16000);
  Call& b = f.pcmu();
  a.session->joinGroup(b.session.get());
  kivo::shared_ptr<Group> group = a.session->getGroup();
  std::vector<short> block(480, 1000);
  // The device captures and plays at 48 kHz: members' rings at the mixing
  // rate need no mixing converter; each encoder one resampler.
  for (int i = 0; i < 20; ++i) {
    group->writeIncomingData(a.session.get(), 48000, block.data(), 480);
    group->writeIncomingData(b.session.get(), 48000, block.data(), 480);
    f.capture(48000, 100);
  }
  flush(log);
  const char* encoding =
      "Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWrite\nEncoding resampler change required.";
  const char* mixing =
      "Rtp::Private::AudioIo::Session::Group::SessionInfo::accumulateIncomingData\nMixing resampler change required.";
  EXPECT_EQ(log.find(encoding, "Required Resampling Ratio"), (std::vector<std::string>{"1/3", "1/6"})) << "members last to first";
  EXPECT_TRUE(log.find(mixing, "Required Resampling Ratio").empty());
  // Playing at 48 kHz while capturing at 16 kHz: the rings need converting.
  for (int i = 0; i < 5; ++i) {
    group->writeIncomingData(a.session.get(), 48000, block.data(), 480);
    group->writeIncomingData(b.session.get(), 48000, block.data(), 480);
    f.capture(16000, 100);
  }
  flush(log);
  EXPECT_EQ(log.find(mixing, "Required Resampling Ratio"), (std::vector<std::string>{"1/3", "1/3"}));
  EXPECT_EQ(log.find(encoding, "Required Resampling Ratio"), (std::vector<std::string>{"1/3", "1/6", "1/2"}))
      << "the wideband member encodes at the mixing rate; the narrowband one needs a new ratio";
}

// A member that ran dry is mixed again only once a cushion is buffered:
// 256 samples up to 8 kHz, 512 up to 16 kHz, 2048 above. Its peer's
// packets (PCMU, resampled when the device runs faster) show whether the
// member's 2000 is in the mix besides the microphone's 100.
TEST(RtpAudioGroup, AMemberRejoinsTheMixAfterItsCushion) {
  for (const int32_t rate : {8000, 16000, 48000}) {
    const int32_t cushion = rate == 8000 ? 256 : rate == 16000 ? 512 : 2048;
    const int32_t block = rate / 100;
    Conference f;
    Call& a = f.pcmu();
    Call& b = f.pcmu();
    a.session->joinGroup(b.session.get());
    kivo::shared_ptr<Group> group = a.session->getGroup();
    const std::vector<short> own(size_t(cushion), 2000);
    auto loudest = [](const Call& c) {
      short m = -32768;
      for (short s : lastHeard(c)) m = std::max(m, s);
      return m;
    };
    // Short of its cushion: however long the device captures, a is not mixed.
    group->writeIncomingData(a.session.get(), rate, own.data(), cushion - 1);
    f.capture(rate, 100, 100);
    EXPECT_LT(loudest(b), 500) << rate;
    // One more sample: mixed from the next block on, until it runs dry.
    group->writeIncomingData(a.session.get(), rate, own.data(), 1);
    f.capture(rate, 100, cushion / block);
    EXPECT_GT(loudest(b), 1500) << rate;
    f.capture(rate, 100, 100);
    EXPECT_LT(loudest(b), 500) << rate << ": a ran dry";
    EXPECT_GT(loudest(a), 0) << rate << ": a hears the microphone";
    // Half a cushion is not enough again.
    group->writeIncomingData(a.session.get(), rate, own.data(), cushion / 2);
    f.capture(rate, 100, 100);
    EXPECT_LT(loudest(b), 500) << rate;
  }
}

}  // namespace
