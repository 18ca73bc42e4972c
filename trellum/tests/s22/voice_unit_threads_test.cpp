// The IO threads against the engine thread: monitors registered and
// removed, taps replaced and the canceller rebuilt while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "FakeDeviceUnit.h"
#include "VoiceUnitBase.h"

namespace {

using VU = VoiceUnitBase;

class Counter : public VoiceUnitMonitor {
 public:
  void onCaptureFrame(uint32_t, const int16_t*, int32_t, int32_t&) override { ++frames; }
  void onRenderFrame(uint32_t, const int16_t*, int32_t, int32_t&) override { ++frames; }
  std::atomic<int> frames{0};
};

TEST(VoiceUnitThreads, MonitorsTapsAndTheCancellerChangeWhileFramesFlow) {
  for (int type : {WebRTC::AecType::AECM, WebRTC::AecType::AEC3}) {
    FakeDeviceUnit unit({48000, 2, 16}, {44100, 1, 16});
    unit.systemConfig().AecType = WebRTC::AecType(type);
    unit.systemConfig().AecMode = 3;
    unit.systemConfig().BnaCapture = 2;
    unit.setCaptureScript([](int64_t i, int32_t) { return int16_t(4000 * std::sin(double(i) / 7)); });
    unit.changeMode(VU::Call);
    ASSERT_EQ(unit.currentMode(), VU::Call);
    std::atomic<bool> done{false};
    std::thread engine([&] {
      Counter monitors[4];
      int round = 0;
      while (!done.load()) {
        Counter& m = monitors[round % 4];
        unit.addMonitor(&m);
        unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([round](short* s, int n, int) {
          std::fill(s, s + n, short(round));
          return n;
        }));
        unit.setProbe(VU::CaptureSendProbe, Rtp::Bridge::AudioFeeder([](short*, int n, int) { return n; }));
        unit.removeMonitor(&monitors[(round + 2) % 4]);
        {
          kivo::critical_section_lock g(unit.aecLock());
          if (WebRTC::AEC* a = unit.aecManager() ? unit.aecManager()->canceller() : nullptr) (void)a->speakerBlocks();
        }
        ++round;
        std::this_thread::yield();
      }
      for (auto& m : monitors) unit.removeMonitor(&m);
    });
    for (int i = 0; i < 40; ++i) unit.run(5);
    done.store(true);
    engine.join();
    unit.stop(VU::Both);
    EXPECT_EQ(unit.record(VU::Capture).IoCount, 200);
    EXPECT_GT(unit.aecManager()->canceller()->processCount(), 0);
  }
}

}  // namespace
