#pragma once
// The device side's view of audio I/O: a handle announces an audio I/O (its
// optimal bandwidth and its PCM faces) to the engine's audio bridge
// controller for as long as it lives; the controller connects the device
// threads to the current handle.
#include <cstdint>

#include "Rtp_CodecInterfaces.h"
#include "kivo_critical_section.h"

namespace Rtp::Bridge {

namespace AudioIo::Impl {
class Handle;
}

// Keeps the one current RTP audio handle. A device controller derives from
// it and reacts in handleChanged (called outside the lock).
class ControllerBase {
 public:
  ControllerBase() = default;
  ControllerBase(const ControllerBase&) = delete;
  ControllerBase& operator=(const ControllerBase&) = delete;
  virtual ~ControllerBase() = default;

  void addHandle(AudioIo::Impl::Handle* handle);
  void removeHandle(AudioIo::Impl::Handle* handle);

  // The device threads hold the controller's lock while they use the
  // current handle, so a handle is never destroyed in the middle of a call.
  kivo::critical_section& lock() { return lock_; }
  // Under lock().
  AudioIo::Impl::Handle* currentHandle() const { return current_; }

 protected:
  // Re-evaluates the device feeds after a change of the current handle.
  virtual void handleChanged() {}

 private:
  kivo::critical_section lock_;
  AudioIo::Impl::Handle* current_ = nullptr;
};

namespace AudioIo::Impl {

class Handle {
 public:
  // Registers with the controller (none: the handle is not connected).
  Handle(int32_t optimalBandwidth, IAudioDataSink* sink, IAudioDataSource* source, ControllerBase* controller);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  int32_t optimalBandwidth() const { return optimalBandwidth_; }
  IAudioDataSink* sink() const { return sink_; }
  IAudioDataSource* source() const { return source_; }

 private:
  int32_t optimalBandwidth_;
  IAudioDataSink* sink_;
  IAudioDataSource* source_;
  ControllerBase* controller_;
};

}  // namespace AudioIo::Impl
}  // namespace Rtp::Bridge
