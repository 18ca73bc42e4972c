#pragma once
// The application lifecycle: foreground, background and termination, as
// the platform reports them. The engine declares the service here; the
// lifecycle machine implements it and the platform feeds it.
#include <cstdint>

#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_service_provider.h"

namespace Application {

class Lifecycle : public kivo::service_base {
 public:
  enum State : int32_t { NotRunning = 0, Background = 1, Inactive = 2, Active = 3, Terminating = 4 };

  // What a client registers in one call; an empty member registers nothing.
  struct EventCallbacks {
    kivo::callback<void()> applicationWillEnterForeground;
    kivo::callback<void()> applicationDidEnterBackground;
    kivo::callback<void()> applicationDidBecomeActive;
    kivo::callback<void()> applicationWillResignActive;
    kivo::callback<void()> applicationWillTerminate;
    kivo::callback<void()> applicationDidRespawn;
    kivo::callback<void()> applicationDidTerminate;
  };

  // Each returns the handle that owns what it registered.
  virtual kivo::handle2 registerCallbacks(const EventCallbacks& callbacks) = 0;
  virtual kivo::handle2 registerDeferredCallbacks(const EventCallbacks& callbacks) = 0;
  virtual kivo::handle2 subscribeStateChanged(kivo::callback<void(const State&)> observer) = 0;
  virtual kivo::handle2 subscribeReadyToTerminate(kivo::callback<bool()> check) = 0;
  virtual State getState() const = 0;
  virtual void terminate(uint32_t timeoutMs) = 0;
  virtual void terminateUnconditionally() = 0;
  virtual bool applicationDidTerminate() = 0;
  virtual void respawn() = 0;
};

}  // namespace Application
