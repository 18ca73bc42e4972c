#pragma once
// A device layer for tests: a voice unit whose capture device plays a
// script or a WAV file and whose render device records into memory (and a
// WAV file on request), at any rate, channel count and sample width, paced
// by the test: each run(n) lets every running direction make n exchanges
// of 10 ms and returns when they are done.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "VoiceUnitBase.h"

class FakeDeviceUnit : public VoiceUnitBase {
 public:
  struct Format {
    uint32_t rate = 16000;
    int32_t channels = 1;
    int32_t bits = 16;
  };
  FakeDeviceUnit(Format capture, Format render);
  ~FakeDeviceUnit() override;

  // The capture device: sample of (frame index, channel). Default: silence.
  void setCaptureScript(std::function<int16_t(int64_t frame, int32_t channel)> script);
  // The capture device plays an interleaved 16-bit WAV file (silence after it).
  bool loadCaptureWav(const std::string& path);
  // Frames per capture exchange (0: one 10 ms frame).
  void setCaptureExchangeFrames(int32_t frames) { exchangeFrames_ = frames; }

  // Lets each running direction make n exchanges; returns when they are done.
  void run(int32_t exchanges);
  // What the render device received, interleaved.
  std::vector<int16_t> rendered();
  void clearRendered();
  bool saveRenderedWav(const std::string& path);

  // The device layer's reset: applies the pending mode, stops the running
  // directions, configures, starts or finishes the diagnostic run (Call
  // with AudioDebug) and starts the directions of the mode. resetResult is
  // what it answers (a device layer without devices answers false).
  bool reset() override;
  bool resetResult = true;
  int32_t resetCount = 0;

  bool ioLoopCondition(Direction d) override;
  void ioCapture(DeviceConfig& record, int16_t* samples, int32_t frames) override;
  int32_t ioRender(DeviceConfig& record, int16_t* samples, int32_t frames) override;

  // Reads an interleaved 16-bit PCM WAV file (false when it is not one).
  static bool readWav(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate, int32_t& channels);

 protected:
  void wakeIoLoop(Direction d) override;

 private:
  struct Pace {
    int32_t budget = 0;
    bool idle = false;
  };
  std::mutex m_;
  std::condition_variable cv_;
  Pace pace_[2];
  std::function<int16_t(int64_t, int32_t)> script_;
  std::vector<int16_t> wav_;
  int32_t wavChannels_ = 1;
  int64_t captured_ = 0;
  int32_t exchangeFrames_ = 0;
  std::vector<int16_t> capture_buffer_;
  std::vector<int16_t> render_buffer_;
  std::mutex renderedLock_;
  std::vector<int16_t> rendered_;
};
