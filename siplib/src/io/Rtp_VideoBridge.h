#pragma once
// The device side's view of video I/O: handles announce a video sink (to be
// fed with captured frames, or with blank ones while no call sends video)
// and a video source (to be drained by a playback thread) to the engine's
// video bridge controller for as long as they live.
#include <atomic>
#include <cstdint>

#include "Rtp_Video.h"
#include "kivo_critical_section.h"
#include "platform/event_wait.h"
#include "platform/thread.h"

namespace Rtp::Bridge {

// Keeps the current capture, blank capture and playback handles. A device
// controller derives from it and re-evaluates its device use in
// handlesChanged (called outside the lock).
class VideoControllerBase {
 public:
  VideoControllerBase() = default;
  VideoControllerBase(const VideoControllerBase&) = delete;
  VideoControllerBase& operator=(const VideoControllerBase&) = delete;
  virtual ~VideoControllerBase() = default;

  void addCaptureHandle(VideoIo::Impl::CaptureHandle* h);
  void removeCaptureHandle(VideoIo::Impl::CaptureHandle* h);
  void addBlankCaptureHandle(VideoIo::Impl::BlankCaptureHandle* h);
  void removeBlankCaptureHandle(VideoIo::Impl::BlankCaptureHandle* h);
  void addPlaybackHandle(VideoIo::Impl::PlaybackHandle* h);
  void removePlaybackHandle(VideoIo::Impl::PlaybackHandle* h);

  // The device threads hold the lock while they use a current handle.
  kivo::critical_section& lock() { return lock_; }
  // Under lock().
  VideoIo::Impl::CaptureHandle* captureHandle() const { return capture_; }
  VideoIo::Impl::BlankCaptureHandle* blankCaptureHandle() const { return blank_; }
  VideoIo::Impl::PlaybackHandle* playbackHandle() const { return playback_; }

 protected:
  virtual void handlesChanged() {}

 private:
  template <class H>
  void change(H*& slot, H* from, H* to, const char* headline);
  kivo::critical_section lock_;
  VideoIo::Impl::CaptureHandle* capture_ = nullptr;
  VideoIo::Impl::BlankCaptureHandle* blank_ = nullptr;
  VideoIo::Impl::PlaybackHandle* playback_ = nullptr;
};

namespace VideoIo::Impl {

class CaptureHandle {
 public:
  CaptureHandle(IVideoDataSink* sink, VideoControllerBase* controller);
  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  IVideoDataSink* sink() const { return sink_; }

 private:
  IVideoDataSink* sink_;
  VideoControllerBase* controller_;
};

class BlankCaptureHandle {
 public:
  BlankCaptureHandle(IVideoDataSink* sink, VideoControllerBase* controller);
  ~BlankCaptureHandle();
  BlankCaptureHandle(const BlankCaptureHandle&) = delete;
  BlankCaptureHandle& operator=(const BlankCaptureHandle&) = delete;
  IVideoDataSink* sink() const { return sink_; }

 private:
  IVideoDataSink* sink_;
  VideoControllerBase* controller_;
};

// Registers as the current playback handle and runs a thread that drains
// the source while it stays registered, sleeping until the time the source
// names (16 ms when that time has passed).
class PlaybackHandle {
 public:
  static constexpr int64_t PastDueSleepMs = 16;
  PlaybackHandle(IVideoDataSource* source, VideoControllerBase* controller);
  ~PlaybackHandle();
  PlaybackHandle(const PlaybackHandle&) = delete;
  PlaybackHandle& operator=(const PlaybackHandle&) = delete;
  IVideoDataSource* source() const { return source_; }
  // Reads made by the thread so far.
  uint64_t reads() const { return reads_.load(); }

 private:
  static void run(void* self);
  void loop();
  IVideoDataSource* source_;
  VideoControllerBase* controller_;
  platform::event_handle stop_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> reads_{0};
  platform::thread thread_;
};

}  // namespace VideoIo::Impl
}  // namespace Rtp::Bridge
