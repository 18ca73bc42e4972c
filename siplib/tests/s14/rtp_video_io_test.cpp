// Video I/O with a fake codec in virtual time: the device-side answers with
// and without dispatchers, shared dispatchers, send conditions (early
// session, hold, forced keep-alives), the decoder choice by payload number,
// frame queues and lip-sync scheduling, ready queues for the renderer,
// key-frame requests, bit-rate scaling, groups and the device handles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_time.h"
#include "platform/clock.h"
#include "rtp_video_support.h"

using namespace s14video;

namespace {

using ntp = kivo::time::ntp_timestamp;
ntp nowNtp() { return kivo::time::to_ntp(kivo::time::now_utc()); }

TEST(VideoIo, DeviceAnswersWithoutDispatchers) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  EXPECT_EQ(f.io->videoDataSinkDimensions(), (std::pair<int32_t, int32_t>(352, 288)));
  EXPECT_EQ(f.io->videoDataSinkFramesPerSecond(), 15);
  EXPECT_FALSE(f.io->videoDataSinkCapability());
  // A read with no session asks to be called an eighth of a second later.
  const ntp before = nowNtp();
  EXPECT_EQ(f.io->videoDataSourceRead(), kivo::time::add_ms_to_ntp(before, 125));
}

TEST(VideoIo, SessionsWithOneConfigurationShareOneEncoder) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a, b, c;
  auto sa = f.open(f.call(1), a);
  auto sb = f.open(f.call(2), b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(f.io->dispatcherCount(), 1);
  EXPECT_EQ(f.vp8->encoders, 1);
  for (auto* s : {sa.get(), sb.get()}) {
    s->concludeEarlySession();
  }
  f.io->videoDataSinkWrite(capturedFrame(3000, 7));
  EXPECT_EQ(f.vp8->encodes, 1);
  for (StreamSink* s : {&a, &b}) {
    const auto v = s->of('V');
    ASSERT_EQ(v.size(), 3u);  // 1200 + 1200 + 600
    EXPECT_FALSE(v[0].marker);
    EXPECT_TRUE(v[2].marker);
    EXPECT_EQ(v[2].payload.size(), 600u);
    EXPECT_EQ(v[0].timestamp, v[2].timestamp);
  }
  // Other options: a second dispatcher; the session is gone with its last user.
  auto sc = f.open(f.call(3), c, 30);
  EXPECT_EQ(f.io->dispatcherCount(), 2);
  sc.reset();
  EXPECT_EQ(f.io->dispatcherCount(), 1);
  sa.reset();
  sb.reset();
  EXPECT_EQ(f.io->dispatcherCount(), 0);
  EXPECT_EQ(f.io->sessionCount(), 0);
}

TEST(VideoIo, SessionOfAnUnknownCodecIsNotMade) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  Rtp::CodecOptions options;
  EXPECT_FALSE(f.io->createSession(&f.call(1), {}, options, "H263/90000", &a, {}));
  EXPECT_EQ(f.io->sessionCount(), 0);
  EXPECT_FALSE(f.io->hasCaptureHandle());
}

TEST(VideoIo, DimensionsMergeToTheLargest) {
  struct Case {
    std::pair<int32_t, int32_t> first, second, expected;
  } cases[] = {
      {{640, 480}, {480, 640}, {640, 480}},
      {{352, 288}, {640, 480}, {640, 480}},
      {{640, 480}, {352, 288}, {640, 480}},
      {{288, 352}, {288, 352}, {352, 288}},
  };
  for (const Case& k : cases) {
    platform::scoped_virtual_time vt;
    VideoFixture f;
    StreamSink a, b;
    Rtp::CodecOptions options;
    f.vp8->dimensions = k.first;
    f.h264->dimensions = k.second;
    f.vp8->framesPerSecond = 15;
    f.h264->framesPerSecond = 30;
    f.h264->capability = false;
    auto sa = f.io->createSession(&f.call(1), {}, options, "VP8/90000", &a, {});
    auto sb = f.io->createSession(&f.call(2), {}, options, "h264/90000", &b, {});
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(f.io->videoDataSinkDimensions(), k.expected);
    EXPECT_EQ(f.io->videoDataSinkFramesPerSecond(), 30);
    EXPECT_FALSE(f.io->videoDataSinkCapability());
  }
}

TEST(VideoIo, SendConditionsAndKeepAlives) {
  struct Case {
    int32_t direction;
    bool liveEarly;
    bool conclude;
    int32_t ours, theirs;
    bool outgoing;
    const char* reason;  // null: frames are sent
    bool earlyForce;     // keep-alives forced by the early session
  } cases[] = {
      {Rtp::Session::CallDirection::Incoming, false, false, 0, 0, true, "Still in early session.", true},
      {Rtp::Session::CallDirection::Outgoing, false, false, 0, 0, true, "Still in early session.", true},
      {Rtp::Session::CallDirection::Outgoing, true, false, 0, 0, true, nullptr, false},
      {Rtp::Session::CallDirection::Incoming, false, true, 0, 0, false, "Outgoing data are disabled.", false},
      {Rtp::Session::CallDirection::Incoming, false, true, 1, 0, true, "Call is on hold.", false},
      {Rtp::Session::CallDirection::Incoming, false, true, 0, 1, true, "Call is on hold.", false},
      {Rtp::Session::CallDirection::Incoming, false, true, 0, 0, true, nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason ? k.reason : "sending");
    platform::scoped_virtual_time vt;
    Log log;
    VideoFixture f;
    StreamSink a;
    auto s = f.open(f.call(1, k.direction, k.liveEarly), a);
    ASSERT_TRUE(s);
    if (k.conclude) s->concludeEarlySession();
    s->setHoldStates(k.ours, k.theirs);
    s->setDirections(true, k.outgoing);
    // 45 frames: the first 40 keep-alives of the encoder's life are forced.
    for (int i = 0; i < 45; ++i) {
      f.io->videoDataSinkWrite(capturedFrame(100, uint8_t(i)));
      vt.time().advance_ms(66);
    }
    EXPECT_EQ(a.count('V'), k.reason ? 0 : 45);
    EXPECT_EQ(s->isPayloadSinkReady(), k.reason == nullptr);
    const auto keepAlives = a.of('K');
    ASSERT_EQ(keepAlives.size(), 45u);
    for (size_t i = 0; i < keepAlives.size(); ++i) EXPECT_EQ(keepAlives[i].force, i < 40 || k.earlyForce) << i;
    EXPECT_EQ(f.vp8->keepAlivePreparations, 1);
    s->payloadSinkWriteDTMF(1234, 5, true);
    EXPECT_EQ(a.count('D'), k.reason ? 0 : 1);
    if (k.reason) {
      EXPECT_TRUE(log.has(std::string("Ignoring DTMF event.|Reason=") + k.reason));
    }
  }
}

TEST(VideoIo, NewFrameFormatPreparesNewKeepAlives) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  auto s = f.open(f.call(1), a);
  f.io->videoDataSinkWrite(capturedFrame(10, 1, 1));
  f.io->videoDataSinkWrite(capturedFrame(10, 1, 1));
  f.io->videoDataSinkWrite(capturedFrame(10, 1, 2));
  EXPECT_EQ(f.vp8->keepAlivePreparations, 2);
  const auto k = a.of('K');
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[2].payload, std::vector<uint8_t>{2});
}

TEST(VideoIo, DecoderChoiceByPayloadNumber) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  PayloadMap map{{107, kivo::string("VP8/90000")},
                 {97, kivo::string("h264/90000")},
                 {101, kivo::string("telephone-event/8000")},
                 {120, kivo::string("H263-1998/90000")}};
  auto s = f.open(f.call(1), a, 15, map);
  Rtp::Private::VideoIo::CodecStatus status;
  struct Step {
    int32_t payloadType;
    int vp8Decoders, h264Decoders;
    uint64_t dropped;
    const char* incomingCodec;
  } steps[] = {
      {107, 1, 0, 0, "107"},
      {107, 1, 0, 0, "107"},  // same number: same decoder
      {109, 1, 0, 1, "107"},  // H264's static-looking number was never negotiated: dropped, counted
      {101, 1, 0, 1, "107"},  // telephone events are not video
      {55, 1, 0, 2, "107"},   // unknown dynamic number
      {97, 1, 1, 2, "109"},   // negotiated under another number
      {120, 1, 1, 2, ""},     // negotiated codec we have no decoder for
      {107, 2, 1, 2, "107"},  // back: a new decoder
  };
  uint32_t seq = 1;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.payloadType);
    deliver(*s, k.payloadType, seq++, 1000, {1, 2, 3});
    EXPECT_EQ(f.vp8->decoders, k.vp8Decoders);
    EXPECT_EQ(f.h264->decoders, k.h264Decoders);
    EXPECT_EQ(s->droppedPackets(), k.dropped);
    s->collectCodecStatus(status);
    EXPECT_EQ(std::string(status.incomingCodec.data(), size_t(status.incomingCodec.size())), k.incomingCodec);
    EXPECT_EQ(std::string(status.outgoingCodec.data(), size_t(status.outgoingCodec.size())), "107");
  }
}

TEST(VideoIo, FramesQueueUpToThirtyAndPublishWhenDue) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  Rtp::Session& rtp = f.call(9);
  auto s = f.open(rtp, a);
  for (uint32_t i = 0; i < 31; ++i) {
    deliver(*s, 107, i, i * 3000, {1, uint8_t(i)});
    vt.time().advance_ms(1);
  }
  // The reader publishes at most one frame per read; delay them by an anchor
  // far in the future so all 31 queue up.
  {
    kivo::critical_section_lock l(rtp.anchorLock);
    rtp.anchor.valid = true;
    rtp.anchor.playedAt = kivo::time::add_ms_to_ntp(nowNtp(), 60000);
    rtp.anchor.decodedAt = nowNtp();
  }
  rtp.audioRecord.clock.clockRateKHz = 8;
  rtp.videoRecord.clock.clockRateKHz = 90;
  for (int i = 0; i < 31; ++i) {
    f.io->videoDataSourceRead();
    vt.time().advance_ms(25);
  }
  EXPECT_EQ(s->queuedFrames(), 30u);
  EXPECT_EQ(f.io->readyFrames(9), 0u);
  // When their time comes, each read leaves only the newest frame ready.
  vt.time().advance_ms(61000);
  f.io->videoDataSourceRead();
  EXPECT_EQ(s->queuedFrames(), 0u);
  EXPECT_EQ(f.io->readyFrames(9), 1u);
  auto* frame = static_cast<FakeFrame*>(f.io->videoDataSourceTakeFrame(9));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes[1], 30);  // the first frame was the one dropped, the last is shown
  EXPECT_FALSE(f.io->videoDataSourceTakeFrame(9));
  f.io->videoDataSourceReturnFrame(9);
  EXPECT_EQ(f.io->readyFrames(9), 1u);
  EXPECT_EQ(f.io->videoDataSourceTakeFrame(9), frame);
  f.io->videoDataSourceReleaseFrame(9);
  EXPECT_FALSE(f.io->videoDataSourceTakeFrame(9));
}

TEST(VideoIo, OverlayFramesNeitherFlushNorReturn) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  auto s = f.open(f.call(4), a);
  const auto readOnce = [&] {
    f.io->videoDataSourceRead();
    vt.time().advance_ms(30);
  };
  deliver(*s, 107, 1, 0, {1});  // kind 1
  readOnce();
  deliver(*s, 107, 2, 3000, {6});  // kind 6 joins the waiting frame
  readOnce();
  EXPECT_EQ(f.io->readyFrames(4), 2u);
  deliver(*s, 107, 3, 6000, {1});  // kind 1 replaces both
  readOnce();
  EXPECT_EQ(f.io->readyFrames(4), 1u);
  deliver(*s, 107, 4, 9000, {6});
  readOnce();
  ASSERT_EQ(f.io->readyFrames(4), 2u);
  EXPECT_EQ(f.io->videoDataSourceTakeFrame(4)->format().kind, 1);
  auto* overlay = f.io->videoDataSourceTakeFrame(4);
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->format().kind, 6);
  f.io->videoDataSourceReturnFrame(4);  // the overlay is deleted, not given back
  EXPECT_EQ(f.io->readyFrames(4), 0u);
  f.io->videoDataSourceReturnFrame(4);  // the kind-1 frame is
  EXPECT_EQ(f.io->readyFrames(4), 1u);
}

// Frame scheduling against the audio anchor: with sender reports within 6 s
// of each other the sender-time offset decides, otherwise the receive time.
TEST(VideoIo, LipSyncScheduling) {
  struct Case {
    const char* name;
    bool reports;
    int64_t videoReportOffsetMs;  // video sender time minus audio sender time at the mapped timestamps
    int64_t expectedMs;           // schedule time minus the anchor's played time
  } cases[] = {
      {"no reports: receive time", false, 0, 40},
      {"video 100 ms later", true, 100, 100},
      {"video 5999 ms earlier", true, -5999, -5999},
      {"video 6 s later: receive time", true, 6000, 40},
      {"video 7 s earlier: receive time", true, -7000, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    platform::scoped_virtual_time vt;
    VideoFixture f;
    StreamSink a;
    Rtp::Session& rtp = f.call(5);
    auto s = f.open(rtp, a);
    const ntp base = nowNtp();
    // Played far enough ahead that every frame waits in the queue.
    const ntp played = kivo::time::add_ms_to_ntp(base, 10000);
    {
      kivo::critical_section_lock l(rtp.anchorLock);
      rtp.anchor = {true, 80000, played, base};
    }
    rtp.audioRecord.clock.clockRateKHz = 8;
    rtp.videoRecord.clock.clockRateKHz = 90;
    if (k.reports) {
      // Audio timestamp 80000 is sender time T; video timestamp 900000 is T + offset.
      const ntp t = kivo::time::to_ntp(1000000000000LL);
      rtp.audioRecord.lastSenderReport = {true, 80000 - 8000, kivo::time::add_ms_to_ntp(t, -1000)};
      rtp.videoRecord.lastSenderReport = {true, 900000 + 90 * 2000, kivo::time::add_ms_to_ntp(t, k.videoReportOffsetMs + 2000)};
    }
    vt.time().advance_ms(40);  // the frame arrives 40 ms after the anchor's audio was decoded
    deliver(*s, 107, 1, 900000, {1});
    f.io->videoDataSourceRead();
    const ntp at = s->earliestQueuedTime();
    ASSERT_NE(at, 0u);
    const int64_t ms = (int64_t(at - played) * 1000) >> 32;
    EXPECT_NEAR(double(ms), double(k.expectedMs), 1.0);
  }
}

TEST(VideoIo, DecoderKeyFrameRequestsAtMostEvery500Ms) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  Rtp::Session& rtp = f.call(6);
  auto s = f.open(rtp, a);
  deliver(*s, 107, 1, 0, {1}, false);  // makes the decoder
  f.vp8->decoderNeedsKeyFrame = true;
  int requests = 0;
  for (int i = 0; i < 100; ++i) {  // 2 s in 20 ms reads
    f.io->videoDataSourceRead();
    {
      kivo::critical_section_lock l(rtp.videoRecord.lock);
      if (rtp.videoRecord.weWantKeyFrame) {
        ++requests;
        EXPECT_TRUE(rtp.videoRecord.decoderWantsKeyFrame[0] && rtp.videoRecord.decoderWantsKeyFrame[1]);
        rtp.videoRecord.weWantKeyFrame = false;
      }
    }
    vt.time().advance_ms(20);
  }
  // The first at 500 ms after the session began, then every 500 ms.
  EXPECT_EQ(requests, 3);
}

TEST(VideoIo, PeerKeyFrameRequestReachesTheEncoder) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  Rtp::Session& rtp = f.call(6);
  auto s = f.open(rtp, a);
  s->concludeEarlySession();
  f.io->videoDataSinkWrite(capturedFrame(10, 1));
  {
    kivo::critical_section_lock l(rtp.videoRecord.lock);
    rtp.videoRecord.peerWantsKeyFrame = true;
  }
  f.io->videoDataSinkWrite(capturedFrame(10, 1));  // its keep-alive takes the request
  EXPECT_EQ(f.vp8->keyFrames, 0);
  f.io->videoDataSinkWrite(capturedFrame(10, 1));
  EXPECT_EQ(f.vp8->keyFrames, 1);
  kivo::critical_section_lock l(rtp.videoRecord.lock);
  EXPECT_FALSE(rtp.videoRecord.peerWantsKeyFrame);
}

TEST(VideoIo, BitRateScalingIsSpacedByThreeSeconds) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a, b;
  auto sa = f.open(f.call(1), a, 15);
  auto sb = f.open(f.call(2), b, 30);
  EXPECT_FALSE(sa->scaleBitRate(0.5f));  // a dispatcher was just made
  vt.time().advance_ms(2999);
  EXPECT_FALSE(sa->scaleBitRate(0.5f));
  vt.time().advance_ms(1);
  EXPECT_TRUE(sa->scaleBitRate(0.5f));
  EXPECT_FALSE(sb->scaleBitRate(1.1f));
  // Each of the two dispatchers takes half the change.
  EXPECT_EQ(f.vp8->scales, (std::vector<float>{0.75f, 0.75f}));
}

TEST(VideoIo, GroupOfTwoDissolves) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a, b;
  auto sa = f.open(f.call(1), a);
  auto sb = f.open(f.call(2), b);
  sa->concludeEarlySession();
  sb->concludeEarlySession();
  sa->joinGroup(sb.get());
  ASSERT_TRUE(sa->getGroup());
  EXPECT_EQ(sa->getGroup().get(), sb->getGroup().get());
  EXPECT_EQ(f.io->groupCount(), 1);
  EXPECT_EQ(f.vp8->encoders, 3);  // the dispatcher's and one per member
  f.io->videoDataSinkWrite(capturedFrame(10, 1));
  // The dispatcher skips both; each member's own encoder writes its stream.
  EXPECT_EQ(f.vp8->encodes, 2);
  EXPECT_EQ(a.count('V'), 1);
  EXPECT_EQ(b.count('V'), 1);
  sa->leaveGroup();
  EXPECT_FALSE(sa->getGroup());
  EXPECT_FALSE(sb->getGroup());
  EXPECT_EQ(f.io->groupCount(), 0);
  f.io->videoDataSinkWrite(capturedFrame(10, 1));
  EXPECT_EQ(f.vp8->encodes, 3);  // shared again
  EXPECT_EQ(a.count('V'), 2);
  EXPECT_EQ(b.count('V'), 2);
}

TEST(VideoIo, DeviceHandlesFollowTheSessions) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a, b;
  auto sa = f.open(f.call(1), a);
  EXPECT_TRUE(f.io->hasCaptureHandle());
  EXPECT_FALSE(f.io->captureHandleIsBlank());
  EXPECT_TRUE(f.io->hasPlaybackHandle());
  sa->setDirections(true, false);
  EXPECT_TRUE(f.io->captureHandleIsBlank());
  sa->setDirections(false, false);
  EXPECT_FALSE(f.io->hasPlaybackHandle());
  auto sb = f.open(f.call(2), b);
  EXPECT_FALSE(f.io->captureHandleIsBlank());
  EXPECT_TRUE(f.io->hasPlaybackHandle());
  sb.reset();
  EXPECT_TRUE(f.io->captureHandleIsBlank());
  EXPECT_FALSE(f.io->hasPlaybackHandle());
  sa.reset();
  EXPECT_FALSE(f.io->hasCaptureHandle());
}

TEST(VideoIo, ControllerSeesHandlesAndUnchangedDirectionsTouchNothing) {
  platform::scoped_virtual_time vt;
  VideoFixture f(true);
  StreamSink a;
  auto s = f.open(f.call(1), a);
  {
    kivo::critical_section_lock l(f.controller.lock());
    EXPECT_TRUE(f.controller.captureHandle());
    EXPECT_FALSE(f.controller.blankCaptureHandle());
    EXPECT_TRUE(f.controller.playbackHandle());
  }
  const int changes = f.controller.changes;
  s->setDirections(true, true);
  EXPECT_EQ(f.controller.changes, changes);
  s->setDirections(false, true);
  EXPECT_GT(f.controller.changes, changes);
  kivo::critical_section_lock l(f.controller.lock());
  EXPECT_FALSE(f.controller.playbackHandle());
}

TEST(VideoIo, ReadyQueuesOfEndedCallsAreDeleted) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a, b;
  auto sa = f.open(f.call(1), a);
  auto sb = f.open(f.call(2), b);
  deliver(*sa, 107, 1, 0, {1});
  f.io->videoDataSourceRead();
  EXPECT_EQ(f.io->readyFrames(1), 1u);
  sa.reset();  // the other call keeps the playback handle
  f.io->videoDataSourceRead();
  EXPECT_EQ(f.io->readyFrames(1), 0u);
}

TEST(VideoIo, HoldDropsQueuedFramesAndStopsDecoding) {
  platform::scoped_virtual_time vt;
  VideoFixture f;
  StreamSink a;
  Rtp::Session& rtp = f.call(3);
  auto s = f.open(rtp, a);
  {
    kivo::critical_section_lock l(rtp.anchorLock);
    rtp.anchor = {true, 0, kivo::time::add_ms_to_ntp(nowNtp(), 10000), nowNtp()};
  }
  rtp.audioRecord.clock.clockRateKHz = 8;
  rtp.videoRecord.clock.clockRateKHz = 90;
  deliver(*s, 107, 1, 0, {1});
  f.io->videoDataSourceRead();
  EXPECT_EQ(s->queuedFrames(), 1u);
  s->setHoldStates(0, 1);  // their hold: queue emptied, decoding goes on
  EXPECT_EQ(s->queuedFrames(), 0u);
  deliver(*s, 107, 2, 3000, {1});
  vt.time().advance_ms(20);
  f.io->videoDataSourceRead();
  EXPECT_EQ(s->queuedFrames(), 1u);
  s->setHoldStates(1, 0);  // our hold: nothing reaches the decoder
  deliver(*s, 107, 3, 6000, {1});
  vt.time().advance_ms(20);
  f.io->videoDataSourceRead();
  EXPECT_EQ(s->queuedFrames(), 0u);
}

}  // namespace
