#include "Rtp_AudioBridge.h"

#include "kivo_incident.h"

namespace Rtp::Bridge {

void ControllerBase::addHandle(AudioIo::Impl::Handle* handle) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Bridge::ControllerBase::addHandle");
    r.add_field("Optimal Bandwidth", handle->optimalBandwidth());
  }
  {
    kivo::critical_section_lock guard(lock_);
    current_ = handle;
  }
  handleChanged();
}

void ControllerBase::removeHandle(AudioIo::Impl::Handle* handle) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Bridge::ControllerBase::removeHandle");
    r.add_field("Optimal Bandwidth", handle->optimalBandwidth());
  }
  {
    kivo::critical_section_lock guard(lock_);
    if (current_ == handle) current_ = nullptr;
  }
  handleChanged();
}

namespace AudioIo::Impl {

Handle::Handle(int32_t optimalBandwidth, IAudioDataSink* sink, IAudioDataSource* source, ControllerBase* controller)
    : optimalBandwidth_(optimalBandwidth), sink_(sink), source_(source), controller_(controller) {
  if (controller_) controller_->addHandle(this);
}

Handle::~Handle() {
  if (controller_) controller_->removeHandle(this);
}

}  // namespace AudioIo::Impl
}  // namespace Rtp::Bridge
