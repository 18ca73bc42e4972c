#pragma once
// A scripted application lifecycle: the test sets the state and fires the
// lifecycle events; registrations behave like the real service's (the
// handle owns them, events reach the live ones in registration order).
#include "ApplicationLifecycle.h"
#include "SubscriberList.h"

class FakeApplicationLifecycle final : public Application::Lifecycle {
 public:
  enum Event {
    WillEnterForeground,
    DidEnterBackground,
    DidBecomeActive,
    WillResignActive,
    WillTerminate,
    DidRespawn,
    DidTerminate,
    EventCount
  };

  kivo::handle2 registerCallbacks(const EventCallbacks& callbacks) override;
  kivo::handle2 registerDeferredCallbacks(const EventCallbacks& callbacks) override;
  kivo::handle2 subscribeStateChanged(kivo::callback<void(const State&)> observer) override;
  kivo::handle2 subscribeReadyToTerminate(kivo::callback<bool()> check) override;
  State getState() const override { return state_; }
  void terminate(uint32_t) override {}
  void terminateUnconditionally() override {}
  bool applicationDidTerminate() override { return false; }
  void respawn() override {}

  void setState(State s);
  // Sets the state the event implies (if any), then calls the event's callbacks.
  void fire(Event event);

 private:
  State state_ = NotRunning;
  Softphone::SubscriberList<void()> events_[EventCount];
  Softphone::SubscriberList<void(const State&)> observers_;
};
