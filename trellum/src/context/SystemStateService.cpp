#include "SystemStateService.h"

SystemStateService::SystemStateService() = default;
SystemStateService::~SystemStateService() = default;

kivo::handle2 SystemStateService::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void SystemStateService::setState(SystemStateType state) {
  if (state == state_) return;
  state_ = state;
  listeners_.notify(state_);
}
