// Media clocks in virtual time: packet steps, interpolation, the video
// clock's rate, random starts and clocks older than 24.8 days.
#include <gtest/gtest.h>


#include "Rtp_MediaClock.h"
#include "platform/clock.h"

using Rtp::Private::MediaClock;
using Rtp::Private::MediaClock2;

TEST(RtpMediaClock, PacketClocksStepAndInterpolate) {
  struct Case {
    uint32_t rate, samples;
    uint32_t unitsPerMs;
    int64_t afterMs;
    uint32_t ahead;
  } cases[] = {
      {8000, 160, 8, 10, 80},  {8000, 160, 8, 50, 160},     {48000, 960, 48, 10, 480},
      {48000, 960, 48, 50, 960}, {48000, 960, 48, 0, 0},    {16000, 320, 16, 19, 304},
  };
  for (const Case& c : cases) {
    platform::scoped_virtual_time vt;
    MediaClock clock(c.rate * c.samples / c.rate, c.samples * 1000000 / c.rate);
    EXPECT_EQ(clock.unitsPerMillisecond(), c.unitsPerMs);
    EXPECT_EQ(clock.packetDurationUs(), 20000u);
    const uint32_t t0 = clock.currentTimestamp();
    uint32_t t = 0;
    for (int i = 0; i < 10; ++i) t = clock.tick();
    EXPECT_EQ(t - t0, 10 * c.samples);
    vt.time().advance_ms(c.afterMs);
    EXPECT_EQ(clock.currentTimestamp() - t, c.ahead) << c.rate << " after " << c.afterMs;
    EXPECT_EQ(clock.advance(7) - t, 7u);
  }
}

TEST(RtpMediaClock, TimestampsStepByTheIncrementOverTenThousandPackets) {
  platform::scoped_virtual_time vt;
  MediaClock clock(160, 20000);
  uint32_t last = clock.tick();
  for (int i = 0; i < 10000; ++i) {
    vt.time().advance_ms(20);
    const uint32_t t = clock.tick();
    ASSERT_EQ(t - last, 160u) << i;  // wraps modulo 2^32 like RTP
    last = t;
  }
}

TEST(RtpMediaClock, KeepsCountingPastTwentyFiveDays) {
  platform::scoped_virtual_time vt;
  MediaClock audio(160, 20000);
  MediaClock2 video(90);
  const uint32_t t = audio.tick();
  const uint32_t v = video.currentTimestamp();
  vt.time().advance_ms(25LL * 24 * 3600 * 1000);
  EXPECT_EQ(audio.currentTimestamp() - t, 160u);
  EXPECT_EQ(audio.tick() - t, 160u);
  vt.time().advance_ms(10);
  EXPECT_EQ(audio.currentTimestamp() - t, 160u + 80);
  EXPECT_EQ(video.currentTimestamp() - v, uint32_t(uint64_t(25LL * 24 * 3600 * 1000 + 10) * 90));
  kivo::time::ntp_timestamp ntp = 0;
  audio.currentTimestampAndTime(ntp);
  EXPECT_EQ(ntp, kivo::time::to_ntp(kivo::time::now_utc()));
}

TEST(RtpMediaClock, VideoClockFollowsElapsedTime) {
  platform::scoped_virtual_time vt;
  MediaClock2 clock(90);
  const uint32_t a = clock.advance();
  vt.time().advance_ms(40);
  EXPECT_EQ(clock.currentTimestamp() - a, 3600u);
  const uint32_t b = clock.advance();
  EXPECT_EQ(b - a, 3600u);
  EXPECT_EQ(clock.currentTimestamp(), b);
}

TEST(RtpMediaClock, ClonesContinueAndFreshClocksStartApart) {
  platform::scoped_virtual_time vt;
  MediaClock a(160, 20000);
  MediaClock b(160, 20000);
  EXPECT_NE(a.currentTimestamp(), b.currentTimestamp());
  const uint32_t t = a.tick();
  MediaClock c(a);
  EXPECT_EQ(c.currentTimestamp(), t);
  EXPECT_EQ(c.tick(), t + 160);
  EXPECT_EQ(a.tick(), t + 160);
  MediaClock2 v1(90), v2(90);
  EXPECT_NE(v1.currentTimestamp(), v2.currentTimestamp());
}
