// Video I/O on its real threads at once: a capture thread pushing frames,
// a network thread delivering packets, the playback handle's thread reading
// and a renderer taking frames, while the loop thread changes directions,
// hold states and groups and scales the bit rate. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "rtp_video_support.h"

using namespace s14video;

namespace {

TEST(VideoIoThreads, CapturePlaybackDeliveryAndLoopTogether) {
  VideoFixture f(true);
  StreamSink a, b;
  Rtp::Session& ra = f.call(1);
  Rtp::Session& rb = f.call(2);
  auto sa = f.open(ra, a);
  auto sb = f.open(rb, b);
  ASSERT_TRUE(sa && sb);
  sa->concludeEarlySession();
  sb->concludeEarlySession();
  ra.audioRecord.clock.clockRateKHz = 8;
  ra.videoRecord.clock.clockRateKHz = 90;

  std::atomic<bool> stop{false};
  std::atomic<int> captured{0}, delivered{0}, taken{0};
  std::thread capture([&] {
    for (int i = 0; !stop.load() || i < 50; ++i) {
      f.io->videoDataSinkWrite(capturedFrame(2500, uint8_t(i)));
      (void)f.io->videoDataSinkDimensions();
      ++captured;
      std::this_thread::yield();
    }
  });
  std::thread network([&] {
    for (uint32_t i = 0; !stop.load() || i < 200; ++i) {
      deliver(*sa, 107, i, i * 3000, {uint8_t(i % 7), 2, 3}, i % 2 == 1);
      deliver(*sb, i % 5 == 0 ? 96 : 107, i, i * 3000, {1, 2}, true);
      {
        // The network receiver stores sender reports as they come.
        kivo::critical_section_lock l(ra.videoRecord.lock);
        ra.videoRecord.lastSenderReport = {true, i * 3000, kivo::time::to_ntp(kivo::time::now_utc())};
      }
      ++delivered;
      std::this_thread::yield();
    }
  });
  std::thread renderer([&] {
    while (!stop.load()) {
      for (uint32_t id : {1u, 2u}) {
        if (f.io->videoDataSourceTakeFrame(id)) {
          ++taken;
          if (taken % 2)
            f.io->videoDataSourceReturnFrame(id);
          else
            f.io->videoDataSourceReleaseFrame(id);
        }
      }
      std::this_thread::yield();
    }
  });

  // The loop thread's work, while the others run.
  for (int round = 0; round < 30; ++round) {
    sa->setHoldStates(round % 3 == 0, 0);
    sb->setDirections(true, round % 2 == 0);
    if (round % 4 == 0)
      sa->joinGroup(sb.get());
    else if (round % 4 == 2)
      sb->leaveGroup();
    (void)sa->scaleBitRate(0.8f);
    {
      kivo::critical_section_lock l(ra.anchorLock);
      ra.anchor = {true, uint32_t(round * 160), kivo::time::to_ntp(kivo::time::now_utc()),
                   kivo::time::to_ntp(kivo::time::now_utc())};
    }
    Rtp::Private::VideoIo::CodecStatus status;
    sa->collectCodecStatus(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The other threads did their share meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((delivered.load() < 200 || captured.load() < 50) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    kivo::critical_section_lock l(f.controller.lock());
    ASSERT_TRUE(f.controller.playbackHandle());
    EXPECT_GT(f.controller.playbackHandle()->reads(), 0u);
  }
  stop = true;
  capture.join();
  network.join();
  renderer.join();
  EXPECT_GE(captured.load(), 50);
  sa->leaveGroup();
  sa.reset();
  sb.reset();
  EXPECT_FALSE(f.io->hasPlaybackHandle());
}

TEST(VideoIoThreads, PlaybackThreadPublishesDueFrames) {
  VideoFixture f(true);
  StreamSink a;
  auto s = f.open(f.call(3), a);
  ASSERT_TRUE(s);
  deliver(*s, 107, 1, 0, {1});
  // Without an audio anchor the frame is due at once; the handle's thread
  // publishes it without the test reading.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (f.io->readyFrames(3) != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.io->readyFrames(3), 1u);
  EXPECT_TRUE(f.io->videoDataSourceTakeFrame(3));
}

}  // namespace
