// A call between two sessions over loopback with real stream networks and
// real audio I/O: each side's microphone plays its own tone, and each side
// hears the other's tone (and not its own) after the offer and answer, the
// streams, the networks and both audio I/O sessions; what they play sets
// each session's playout anchor and RTCP VoIP metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "Rtp_Audio.h"
#include "platform/message_window.h"
#include "rtp_audio_support.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;

// The power of one frequency in the samples (Goertzel), per sample.
double power(const std::vector<short>& pcm, double frequency, int32_t rate) {
  const double w = 2 * M_PI * frequency / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (short x : pcm) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(pcm.size()) / double(pcm.size());
}

struct Side {
  Side(NetEnvironment& env, int32_t direction, double tone) : party(env, direction), tone(tone) {
    party.context->audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&controller, s14audio::codecs()));
  }
  Rtp::Private::AudioIo::AudioIo& io() { return *party.context->audioIo; }
  void talk() {
    short block[80];
    for (short& x : block) x = short(8000 * std::sin(2 * M_PI * tone * double(phase++) / 8000));
    io().audioDataSinkWrite(8000, block, 80);
  }
  void listen() {
    short block[80] = {};
    const int32_t n = io().audioDataSourceRead(8000, block, 80, 80, kivo::time::to_ntp(kivo::time::now_utc()));
    double energy = 0;
    for (int32_t i = 0; i < n; ++i) energy += double(block[i]) * block[i];
    // Blocks with sound only: the start and any gap of a loaded machine
    // are left out.
    if (n == 80 && energy / 80 > 1000.0 * 1000.0) heard.insert(heard.end(), block, block + 80);
  }

  s14audio::Controller controller;
  Party party;
  double tone;
  int64_t phase = 0;
  std::vector<short> heard;
};

// The offer and answer, both audio networks started and both sides with
// their audio I/O session.
bool connect(Side& a, Side& b) {
  return exchange(a.party, b.party) && pumpUntil([&] {
           return a.party.audioNetworkState() == Rtp::Private::Network::Started &&
                  b.party.audioNetworkState() == Rtp::Private::Network::Started;
         }) && a.party.s().audio.ioSession && b.party.s().audio.ioSession;
}

TEST(RtpSessionStreamsCall, BothSidesHearTheOthersToneEndToEnd) {
  NetEnvironment env;
  Side a(env, S::CallDirection::Outgoing, 440);
  Side b(env, S::CallDirection::Incoming, 1000);
  ASSERT_TRUE(connect(a, b));

  // Paced at 10 ms until each side heard a second of sound (bounded).
  const size_t second = 8000;
  auto next = std::chrono::steady_clock::now();
  const auto deadline = next + std::chrono::seconds(60);
  while ((a.heard.size() < second || b.heard.size() < second) && std::chrono::steady_clock::now() < deadline) {
    a.talk();
    b.talk();
    a.listen();
    b.listen();
    platform::pump_pending();
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  ASSERT_GE(a.heard.size(), second);
  ASSERT_GE(b.heard.size(), second);
  for (Side* side : {&a, &b}) {
    const Side& other = side == &a ? b : a;
    const std::vector<short> last(side->heard.end() - second, side->heard.end());
    const double theirs = power(last, other.tone, 8000);
    const double own = power(last, side->tone, 8000);
    // A sine of amplitude 8000 has a Goertzel power of 8000^2 / 4 per sample.
    EXPECT_GT(theirs, 8000.0 * 8000 / 4 * 0.5) << "tone " << other.tone;
    EXPECT_LT(own, theirs / 1000) << "own tone " << side->tone;
  }
  EXPECT_GT(a.party.s().incomingAudioEnergy(), 0.0f);
  // Each side's playout anchor names the audio it plays, and its VoIP
  // metrics the loss window of the other side's source.
  for (Side* side : {&a, &b}) {
    S& other = (side == &a ? b : a).party.s();
    S& s = side->party.s();
    uint32_t otherSsrc = 0;
    {
      kivo::critical_section_lock l(other.audioRecord.lock);
      otherSsrc = other.audioRecord.ssrc;
    }
    {
      kivo::critical_section_lock l(s.anchorLock);
      EXPECT_TRUE(s.anchor.valid);
      EXPECT_GT(s.anchor.playedAt, s.anchor.decodedAt);
    }
    kivo::critical_section_lock l(s.audioRecord.lock);
    s.audioRecord.refreshVoipMetrics();
    EXPECT_TRUE(s.audioRecord.hasVoipMetrics);
    EXPECT_EQ(s.audioRecord.voipMetrics.ssrc, otherSsrc);
  }
}

// A session goes while its peer floods it with audio: its networks' threads
// keep reading the sending clock until the networks are gone, and the clock
// belongs to the audio I/O session, which goes first.
TEST(RtpSessionStreamsCall, ASessionGoesWhileItsPeerFloodsItWithAudio) {
  NetEnvironment env;
  for (int round = 0; round < 32; ++round) {
    SCOPED_TRACE(round);
    Side a(env, S::CallDirection::Outgoing, 440);
    Side b(env, S::CallDirection::Incoming, 1000);
    ASSERT_TRUE(connect(a, b));
    // b plays what a sends before the flood starts.
    ASSERT_TRUE(pumpUntil([&] {
      a.talk();
      b.listen();
      return !b.heard.empty();
    }));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop) a.talk();
    });
    b.party.session.reset();
    stop = true;
    flood.join();
  }
}

}  // namespace
}  // namespace rtp_session_test
