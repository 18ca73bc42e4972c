#include "SystemStateService.h"

SystemStateService::SystemStateService() = default;
SystemStateService::~SystemStateService() = default;

kivo::handle2 SystemStateService::subscribe(Listener listener) {
  kivo::shared_ptr<Listener> owned = kivo::make_shared<Listener>(std::move(listener));
  // Drop the entries of listeners that are gone before adding one.
  for (int32_t i = listeners_.size() - 1; i >= 0; --i)
    if (listeners_[i].expired()) listeners_.erase(i);
  listeners_.push_back(kivo::weak_ptr<Listener>(owned));
  return kivo::handle2(std::move(owned));
}

void SystemStateService::setState(SystemStateType state) {
  if (state == state_) return;
  state_ = state;
  // A copy: a listener may subscribe or unsubscribe while being told.
  const kivo::array<kivo::weak_ptr<Listener>> listeners = listeners_;
  for (const kivo::weak_ptr<Listener>& w : listeners)
    if (kivo::shared_ptr<Listener> l = w.lock()) (*l)(state_);
}
