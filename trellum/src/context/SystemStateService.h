#pragma once
// Whether the computer sleeps: the GUI-side service the engine and the
// main window listen to. Listeners are called at every change of state.
#include <cstdint>

#include "SubscriberList.h"
#include "kivo_handle.h"
#include "kivo_service_provider.h"

class SystemStateService : public kivo::service_base {
 public:
  enum SystemStateType : int32_t { None = 0, Sleep = 1, Awake = 2 };
  using Listener = Softphone::SubscriberList<void(const SystemStateType&)>::Callback;

  SystemStateService();
  ~SystemStateService() override;

  SystemStateType state() const noexcept { return state_; }
  // The handle owns the listener (the service keeps a weak reference);
  // dropping it ends the subscription.
  kivo::handle2 subscribe(Listener listener);

 protected:
  // Records a new state and tells the live listeners, in subscription
  // order; the same state again tells nobody.
  void setState(SystemStateType state);

 private:
  SystemStateType state_ = None;
  Softphone::SubscriberList<void(const SystemStateType&)> listeners_;
};

// The platform pass's system-state service. No power events reach it on
// this platform, so its state stays None.
class SystemStateService_Win final : public SystemStateService {};
