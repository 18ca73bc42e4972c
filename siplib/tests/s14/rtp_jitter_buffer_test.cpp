// The adaptive jitter buffer: ordering, gaps, late and duplicate packets,
// the optimum, the shrink of an overfull buffer and the bound on held packets.
#include <gtest/gtest.h>

#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"

using Rtp::AdaptiveJitterBuffer;
using Rtp::JitterBufferStatus;

namespace {

JitterBufferStatus& st_unused() {
  static JitterBufferStatus s;
  return s;
}

// 8000 Hz with the default bounds of 40 ms and 500 ms.
const AdaptiveJitterBuffer::Parameters narrowband{8000, 8000, 320, 4000};

struct JitterFixture {
  Rtp::LossStatisticsOwner owner;
  AdaptiveJitterBuffer buffer{&owner, narrowband};

  JitterFixture() { owner.lossWindow = std::make_unique<Rtp::Rtcp::LossDiscardWindow>(); }

  void put(uint32_t seq, uint32_t duration = 160) {
    const uint8_t payload[3] = {uint8_t(seq), uint8_t(seq >> 8), 0x5A};
    buffer.put(kivo::bytes_ref(payload, 3), 1000 + seq, seq * 160, duration, seq);
  }
  // The fate the window holds for a sequence number.
  uint32_t fate(uint32_t seq) const {
    const Rtp::Rtcp::LossDiscardWindow& w = *owner.lossWindow;
    return w.slot(seq - w.window_base);
  }
  // Plays until the buffer gives its first packet; returns its sequence.
  uint32_t start(uint32_t first, uint32_t count) {
    for (uint32_t s = first; s < first + count; ++s) put(s);
    JitterBufferStatus st;
    const AdaptiveJitterBuffer::Packet* p = buffer.get(st);
    return p ? p->sequence : 0;
  }
};

}  // namespace

TEST(RtpJitterBuffer, DefaultOptimumAndStartThreshold) {
  JitterFixture f;
  EXPECT_EQ(f.buffer.optimum(), 1240u);
  JitterBufferStatus st;
  // 930 TU are needed: five packets of 160 give 800, six give 960.
  for (uint32_t s = 1; s <= 5; ++s) f.put(s);
  EXPECT_EQ(f.buffer.get(st), nullptr);
  EXPECT_EQ(st, Rtp::Buffering);
  EXPECT_EQ(f.buffer.lostRunLength(), 1u);
  f.put(6);
  const AdaptiveJitterBuffer::Packet* p = f.buffer.get(st);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sequence, 1u);
  EXPECT_EQ(p->payload.size(), 3);
  EXPECT_EQ(p->payload[2], 0x5A);
  EXPECT_EQ(st, Rtp::InRange);  // 960 lies within a third of 1240
  EXPECT_EQ(f.buffer.lostRunLength(), 0u);
  EXPECT_FALSE(f.buffer.buffering());
}

TEST(RtpJitterBuffer, UpdateOptimumTable) {
  struct Case {
    int32_t jitterMs;
    uint32_t optimum;
  } cases[] = {{10, 320}, {100, 1000}, {2000, 4000}, {-5, 320}, {0, 320}, {INT32_MAX, 4000}, {60, 640}};
  for (const Case& c : cases) {
    JitterFixture f;
    f.buffer.updateOptimum(c.jitterMs);
    EXPECT_EQ(f.buffer.optimum(), c.optimum) << c.jitterMs;
  }
  // The minimum wins over a smaller maximum.
  AdaptiveJitterBuffer odd(nullptr, {8000, 8000, 800, 400});
  odd.updateOptimum(2000);
  EXPECT_EQ(odd.optimum(), 800u);
  // A huge clock rate with a huge jitter does not overflow.
  AdaptiveJitterBuffer wide(nullptr, {0xFFFFFFFFu, 48000, 0, 0xFFFFFFFFu});
  wide.updateOptimum(INT32_MAX);
  EXPECT_EQ(wide.optimum(), 0xFFFFFFFFu / 1000 + 0xFFFFFFFFu / 50);
}

TEST(RtpJitterBuffer, GapThenFillThenLate) {
  struct Case {
    const char* name;
    bool arrivesInGap;  // 12 arrives after the Missing step, else after 13 played
  } cases[] = {{"fills the hole", true}, {"comes too late", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterFixture f;
    ASSERT_EQ(f.start(4, 6), 4u);  // plays 4..9 in order first
    for (uint32_t s = 5; s <= 9; ++s) {
      JitterBufferStatus st;
      ASSERT_NE(f.buffer.get(st), nullptr);
    }
    f.put(10);
    f.put(11);
    f.put(13);
    JitterBufferStatus st;
    EXPECT_EQ(f.buffer.get(st)->sequence, 10u);
    EXPECT_EQ(f.buffer.get(st)->sequence, 11u);
    EXPECT_EQ(f.buffer.get(st), nullptr);
    EXPECT_EQ(st, Rtp::Missing);
    EXPECT_EQ(f.buffer.lostRunStart(), 12u);
    EXPECT_EQ(f.buffer.lostRunLength(), 1u);
    EXPECT_EQ(f.buffer.current()->sequence, 12u);
    EXPECT_EQ(f.fate(12), uint32_t(Rtp::PacketLost));
    if (c.arrivesInGap) {
      f.put(12);
      EXPECT_EQ(f.buffer.current()->sequence, 11u);
      EXPECT_EQ(f.buffer.get(st)->sequence, 12u);
      EXPECT_EQ(f.fate(12), uint32_t(Rtp::PacketPlayed));
      EXPECT_EQ(f.buffer.get(st)->sequence, 13u);
    } else {
      EXPECT_EQ(f.buffer.get(st)->sequence, 13u);
      f.put(12);
      EXPECT_EQ(f.buffer.heldCount(), 0);
      EXPECT_EQ(f.fate(12), uint32_t(Rtp::PacketLate));
    }
    EXPECT_EQ(f.fate(13), uint32_t(Rtp::PacketPlayed));
  }
}

TEST(RtpJitterBuffer, DuplicatesChangeNothingAndOldPacketsAreLate) {
  JitterFixture f;
  ASSERT_EQ(f.start(20, 7), 20u);
  const int32_t held = f.buffer.heldCount();
  const uint32_t span = f.buffer.span();
  f.put(23);
  EXPECT_EQ(f.buffer.heldCount(), held);
  EXPECT_EQ(f.buffer.span(), span);
  f.put(15);
  f.put(20);  // the current one
  EXPECT_EQ(f.buffer.heldCount(), held);
  EXPECT_EQ(f.buffer.get(st_unused())->sequence, 21u);
}

TEST(RtpJitterBuffer, ShrinkRenumbersSurvivorsAfterTheCurrentPacket) {
  // Packets of 500 TU: nine of them span 4500 > 4460, so the next put shrinks.
  Rtp::LossStatisticsOwner owner;
  AdaptiveJitterBuffer b(&owner, narrowband);
  auto put = [&](uint32_t s) {
    const uint8_t tag = uint8_t(s);
    b.put(kivo::bytes_ref(&tag, 1), 0, (s - 99) * 500, 500, s);
  };
  put(99);
  put(100);
  put(101);
  JitterBufferStatus st;
  ASSERT_EQ(b.get(st)->sequence, 99u);
  for (uint32_t s = 102; s <= 108; ++s) put(s);
  ASSERT_EQ(b.heldCount(), 9);
  put(109);
  EXPECT_EQ(b.current()->sequence, 102u);
  // 100, 103, 106 dropped; 101,102,104,105,107,108 renumbered 103..108, then 109.
  ASSERT_EQ(b.heldCount(), 7);
  const uint8_t tags[] = {101, 102, 104, 105, 107, 108, 109};
  for (uint32_t i = 0; i < 7; ++i) {
    const AdaptiveJitterBuffer::Packet* p = b.get(st);
    ASSERT_NE(p, nullptr) << i;
    EXPECT_NE(st, Rtp::Missing);
    EXPECT_EQ(p->sequence, 103 + i);
    EXPECT_EQ(p->payload[0], tags[i]);
  }
}

TEST(RtpJitterBuffer, OutageReportsMissingForAHundredStepsThenResyncs) {
  JitterFixture f;
  ASSERT_EQ(f.start(1, 7), 1u);
  JitterBufferStatus st;
  while (f.buffer.heldCount() > 0) f.buffer.get(st);
  f.put(500);
  for (uint32_t i = 1; i < Rtp::AdaptiveJitterBuffer::MaxLostRun; ++i) {
    ASSERT_EQ(f.buffer.get(st), nullptr);
    ASSERT_EQ(st, Rtp::Missing) << i;
  }
  EXPECT_EQ(f.buffer.get(st), nullptr);
  EXPECT_EQ(st, Rtp::Missing);
  EXPECT_EQ(f.buffer.current(), nullptr);
  const AdaptiveJitterBuffer::Packet* p = f.buffer.get(st);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sequence, 500u);
}

TEST(RtpJitterBuffer, PeekShowsTheNextInOrderOnly) {
  JitterFixture f;
  JitterBufferStatus st;
  EXPECT_EQ(f.buffer.peek(st), nullptr);
  EXPECT_EQ(st, Rtp::Buffering);
  ASSERT_EQ(f.start(1, 7), 1u);
  const AdaptiveJitterBuffer::Packet* p = f.buffer.peek(st);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sequence, 2u);
  EXPECT_EQ(f.buffer.heldCount(), 6);
  f.buffer.get(st);  // 2
  f.buffer.reset();
  EXPECT_TRUE(f.buffer.buffering());
  EXPECT_EQ(f.buffer.heldCount(), 0);
  EXPECT_EQ(f.buffer.current(), nullptr);
}

TEST(RtpJitterBuffer, TenThousandPacketsWithOneTimestampStayBounded) {
  AdaptiveJitterBuffer b(nullptr, narrowband);
  const uint8_t payload[160] = {};
  for (uint32_t s = 0; s < 10000; ++s) b.put(kivo::bytes_ref(payload, 160), s, 1234, 400, s);
  EXPECT_EQ(b.heldCount(), AdaptiveJitterBuffer::MaxHeld);
  EXPECT_EQ(b.overflowDrops(), 10000u - AdaptiveJitterBuffer::MaxHeld);
  // What is held is the first 256, in order.
  b.updateOptimum(0);
  JitterBufferStatus st;
  for (uint32_t s = 0; s < uint32_t(AdaptiveJitterBuffer::MaxHeld); ++s) {
    const AdaptiveJitterBuffer::Packet* p = b.get(st);
    ASSERT_NE(p, nullptr) << s;
    EXPECT_EQ(p->sequence, s);
  }
}
