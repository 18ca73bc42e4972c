// Debounced resets of the voice unit in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "FakeDeviceUnit.h"
#include "VoiceUnitBase.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "voice_support.h"

namespace {

class ResetManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    while (platform::pending_window_messages() > 0) platform::pump_pending();
    loop_ = new kivo::message_loop;
  }
  void TearDown() override {
    manager_.reset();
    delete loop_;
    while (platform::pending_window_messages() > 0) platform::pump_pending();
  }
  int64_t nowMs() { return platform::monotonic_ms(); }
  // Moves virtual time forward 1 ms at a time, running what becomes due.
  void advance(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) {
      vt_.time().advance_ms(1);
      settle();
    }
    settle();
  }
  void settle() {
    for (int i = 0; i < 1000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
  }
  void make(bool succeed = true) {
    result_ = succeed;
    manager_.emplace(kivo::callback<bool()>([this] {
      runs_.push_back(nowMs());
      return result_;
    }));
  }
  VoiceUnitBase::ResetManager& m() { return *manager_; }
  // Milliseconds left of the no-reset window.
  int64_t window() { return int64_t((m().noResetUntil() - double(platform::realtime_ns()) / 1e9) * 1000 + 0.5); }

  platform::scoped_virtual_time vt_;
  kivo::message_loop* loop_ = nullptr;
  std::optional<VoiceUnitBase::ResetManager> manager_;
  std::vector<int64_t> runs_;
  bool result_ = true;
};

TEST_F(ResetManagerTest, ModeChangesResetAtOnceOutsideTheWindowAndAreDelayedInside) {
  make();
  const int64_t t0 = nowMs();
  m().reset(1);  // the window ended at construction
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(window(), 250);
  advance(100);
  m().reset(1);  // 150 ms of the window left: min(150, 250)
  EXPECT_TRUE(m().scheduled());
  advance(149);
  EXPECT_EQ(runs_.size(), 1u);
  advance(1);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[1] - t0, 250);
  EXPECT_EQ(window(), 500);  // the second reset came within the window + 250 ms
}

TEST_F(ResetManagerTest, DeviceChangesWaitAtLeast250AndAtMost750Ms) {
  make();
  m().reset(1);
  m().reset(0);  // b = 250 -> 250
  advance(250);
  ASSERT_EQ(runs_.size(), 2u);
  // Two more resets in a row grow the window to 1000 ms.
  m().reset(0);
  advance(500);
  m().reset(0);
  advance(750);
  ASSERT_EQ(runs_.size(), 4u);
  EXPECT_EQ(window(), 1000);
  const int64_t before = nowMs();
  m().reset(0);  // b = 1000 -> 750
  advance(749);
  EXPECT_EQ(runs_.size(), 4u);
  advance(1);
  ASSERT_EQ(runs_.size(), 5u);
  EXPECT_EQ(runs_[4] - before, 750);
}

TEST_F(ResetManagerTest, AModeChangeJoinsAResetDueWithin250MsAndReschedulesALaterOne) {
  voice_test::LogCapture log;
  make();
  m().reset(1);  // window 250
  m().reset(0);  // scheduled in 250
  advance(50);
  m().reset(1);  // due in 200 <= 250: joins it
  EXPECT_EQ(log.with("VoiceUnitBase::ResetManager::reset").back().field("Waiting for scheduled reset in"), "200 ms");
  advance(200);
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(window(), 500);
  m().reset(0);  // scheduled in 500
  advance(100);
  const int64_t at = nowMs();
  m().reset(1);  // due in 400 > 250: rescheduled to min(400, 250)
  advance(400);
  ASSERT_EQ(runs_.size(), 3u);
  EXPECT_EQ(runs_.back() - at, 250);
  // Outside the window a mode change resets at once, cancelling the timer.
  advance(2000);
  m().reset(0);
  EXPECT_TRUE(m().scheduled());
  m().reset(1);
  EXPECT_EQ(runs_.size(), 4u);
  EXPECT_FALSE(m().scheduled());
}

TEST_F(ResetManagerTest, WindowsGrowBy250UpTo1250AndStartAgainAfterAPause) {
  make();
  std::vector<int64_t> windows;
  for (int i = 0; i < 6; ++i) {
    m().resetInternal();
    windows.push_back(window());
    advance(windows.back() + 100);  // within the window + 250 ms
  }
  EXPECT_EQ(windows, (std::vector<int64_t>{250, 500, 750, 1000, 1250, 1250}));
  advance(300);  // now more than 250 ms after the window closed
  m().resetInternal();
  EXPECT_EQ(window(), 250);
}

TEST_F(ResetManagerTest, AFailingResetRunsSevenTimesOneSecondApart) {
  make(false);
  m().reset(1);
  advance(10000);
  ASSERT_EQ(runs_.size(), 7u);
  for (size_t i = 1; i < runs_.size(); ++i) EXPECT_EQ(runs_[i] - runs_[i - 1], 1000);
  EXPECT_FALSE(m().scheduled());
  result_ = true;
  advance(2000);
  m().reset(1);  // a new request starts again
  EXPECT_EQ(runs_.size(), 8u);
  EXPECT_EQ(m().retryCount(), 0);
}

TEST_F(ResetManagerTest, ChangeModeFromDtmfToIdleWaitsOneSecond) {
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  unit.changeMode(VoiceUnitBase::Dtmf);
  EXPECT_EQ(unit.resetCount, 1);
  EXPECT_EQ(unit.currentMode(), VoiceUnitBase::Dtmf);
  EXPECT_TRUE(unit.record(VoiceUnitBase::Render).IsRunning.load());
  advance(2000);
  unit.changeMode(VoiceUnitBase::Idle);  // outside the window, but kind 2
  advance(999);
  EXPECT_EQ(unit.resetCount, 1);
  EXPECT_EQ(unit.pendingMode(), std::optional<VoiceUnitBase::AudioMode>(VoiceUnitBase::Idle));
  advance(1);
  EXPECT_EQ(unit.resetCount, 2);
  EXPECT_EQ(unit.currentMode(), VoiceUnitBase::Idle);
  EXPECT_FALSE(unit.record(VoiceUnitBase::Render).IsRunning.load());
}

}  // namespace
