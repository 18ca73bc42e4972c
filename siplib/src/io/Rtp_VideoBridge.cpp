#include "Rtp_VideoBridge.h"

#include "kivo_incident.h"
#include "kivo_time.h"

namespace Rtp::Bridge {

template <class H>
void VideoControllerBase::change(H*& slot, H* from, H* to, const char* headline) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) r.append_message(headline);
  {
    kivo::critical_section_lock guard(lock_);
    if (!from || slot == from) slot = to;
  }
  handlesChanged();
}

void VideoControllerBase::addCaptureHandle(VideoIo::Impl::CaptureHandle* h) {
  change(capture_, static_cast<VideoIo::Impl::CaptureHandle*>(nullptr), h,
         "Rtp::Bridge::VideoControllerBase::addCaptureHandle");
}
void VideoControllerBase::removeCaptureHandle(VideoIo::Impl::CaptureHandle* h) {
  change(capture_, h, static_cast<VideoIo::Impl::CaptureHandle*>(nullptr),
         "Rtp::Bridge::VideoControllerBase::removeCaptureHandle");
}
void VideoControllerBase::addBlankCaptureHandle(VideoIo::Impl::BlankCaptureHandle* h) {
  change(blank_, static_cast<VideoIo::Impl::BlankCaptureHandle*>(nullptr), h,
         "Rtp::Bridge::VideoControllerBase::addBlankCaptureHandle");
}
void VideoControllerBase::removeBlankCaptureHandle(VideoIo::Impl::BlankCaptureHandle* h) {
  change(blank_, h, static_cast<VideoIo::Impl::BlankCaptureHandle*>(nullptr),
         "Rtp::Bridge::VideoControllerBase::removeBlankCaptureHandle");
}
void VideoControllerBase::addPlaybackHandle(VideoIo::Impl::PlaybackHandle* h) {
  change(playback_, static_cast<VideoIo::Impl::PlaybackHandle*>(nullptr), h,
         "Rtp::Bridge::VideoControllerBase::addPlaybackHandle");
}
void VideoControllerBase::removePlaybackHandle(VideoIo::Impl::PlaybackHandle* h) {
  change(playback_, h, static_cast<VideoIo::Impl::PlaybackHandle*>(nullptr),
         "Rtp::Bridge::VideoControllerBase::removePlaybackHandle");
}

namespace VideoIo::Impl {

CaptureHandle::CaptureHandle(IVideoDataSink* sink, VideoControllerBase* controller)
    : sink_(sink), controller_(controller) {
  if (controller_) controller_->addCaptureHandle(this);
}
CaptureHandle::~CaptureHandle() {
  if (controller_) controller_->removeCaptureHandle(this);
}

BlankCaptureHandle::BlankCaptureHandle(IVideoDataSink* sink, VideoControllerBase* controller)
    : sink_(sink), controller_(controller) {
  if (controller_) controller_->addBlankCaptureHandle(this);
}
BlankCaptureHandle::~BlankCaptureHandle() {
  if (controller_) controller_->removeBlankCaptureHandle(this);
}

PlaybackHandle::PlaybackHandle(IVideoDataSource* source, VideoControllerBase* controller)
    : source_(source), controller_(controller) {
  if (!controller_) return;
  controller_->addPlaybackHandle(this);
  stop_ = platform::create_auto_event();
  // Without an event or a thread the handle stays registered and silent.
  if (stop_ && !thread_.start(&PlaybackHandle::run, this)) {
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry)
      r.append_message("Rtp::Bridge::VideoIo::Impl::PlaybackHandle::PlaybackHandle\nNo playback thread.");
  }
}

PlaybackHandle::~PlaybackHandle() {
  if (!controller_) return;
  stopping_.store(true);
  controller_->removePlaybackHandle(this);
  if (stop_) platform::set_event(stop_);
  thread_.join();
  platform::close_event(stop_);
}

void PlaybackHandle::run(void* self) { static_cast<PlaybackHandle*>(self)->loop(); }

void PlaybackHandle::loop() {
  while (!stopping_.load()) {
    kivo::time::ntp_timestamp next;
    {
      kivo::critical_section_lock guard(controller_->lock());
      if (controller_->playbackHandle() != this) break;
      next = source_->videoDataSourceRead();
    }
    reads_.fetch_add(1);
    const kivo::time::ntp_timestamp now = kivo::time::to_ntp(kivo::time::now_utc());
    const int64_t ms = next > now ? int64_t(((next - now) * 1000) >> 32) : PastDueSleepMs;
    platform::wait_for_any(&stop_, 1, ms);
  }
}

}  // namespace VideoIo::Impl
}  // namespace Rtp::Bridge
