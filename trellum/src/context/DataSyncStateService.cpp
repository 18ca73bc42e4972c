#include "DataSyncStateService.h"

namespace Softphone::DataSync {

kivo::array_const_ref<kivo::string_enum::entry> DataSyncStateService::DataSyncState::table() const noexcept {
  static const kivo::string_enum::entry entries[] = {{Resumed, "Resumed"}, {Paused, "Paused"}, {Terminated, "Terminated"}};
  return kivo::array_const_ref<kivo::string_enum::entry>(entries, 3);
}

kivo::handle2 DataSyncStateServiceImpl::addStateCallbacks(const DataSyncStateCallbacks& callbacks) {
  struct Subscriptions {
    kivo::handle2 resumed, paused, terminated;
  };
  auto held = kivo::make_shared<Subscriptions>();
  if (!callbacks.onResumed.empty()) held->resumed = resumed_.add(callbacks.onResumed);
  if (!callbacks.onPaused.empty()) held->paused = paused_.add(callbacks.onPaused);
  if (!callbacks.onTerminated.empty()) held->terminated = terminated_.add(callbacks.onTerminated);
  return kivo::handle2(std::move(held));
}

DataSyncStateService::DataSyncState DataSyncStateServiceImpl::getState() const { return DataSyncState(state_); }

void DataSyncStateServiceImpl::acquire_dependencies(const kivo::service_resolver* resolver) {
  lifecycle_ = resolver->get<Application::Lifecycle>();
  callbacks_ = resolver->get<ContextCallbacksService>();
}

void DataSyncStateServiceImpl::services_started() {
  if (auto lifecycle = lifecycle_.lock()) {
    Application::Lifecycle::EventCallbacks events;
    events.applicationDidEnterBackground = kivo::callback<void()>(this, &DataSyncStateServiceImpl::onDidEnterBackground);
    events.applicationDidBecomeActive = kivo::callback<void()>(this, &DataSyncStateServiceImpl::onDidBecomeActive);
    events.applicationWillTerminate = kivo::callback<void()>(this, &DataSyncStateServiceImpl::onWillTerminate);
    keep(lifecycle->registerCallbacks(events));
  }
  if (auto callbacks = callbacks_.lock())
    keep(callbacks->addSoftphoneContextInitializedCallback(
        kivo::callback<void()>(this, &DataSyncStateServiceImpl::waitForEventsExpiry)));
}

// One-shot: the subscription goes at the next pass.
void DataSyncStateServiceImpl::waitForEventsExpiry() {
  if (eventsExpired_) return;
  if (auto callbacks = callbacks_.lock())
    eventsExpired_ = callbacks->addEventsExpiredCallback(kivo::callback<void()>(this, &DataSyncStateServiceImpl::onEventsExpired));
}

void DataSyncStateServiceImpl::onEventsExpired() {
  eventsExpired_.reset();
  auto lifecycle = lifecycle_.lock();
  if (lifecycle && lifecycle->getState() == Application::Lifecycle::Active && state_ == DataSyncState::Paused)
    set(DataSyncState::Resumed, resumed_);
}

void DataSyncStateServiceImpl::onDidBecomeActive() {
  if (state_ == DataSyncState::Paused) waitForEventsExpiry();
}

void DataSyncStateServiceImpl::onDidEnterBackground() {
  if (state_ == DataSyncState::Resumed) set(DataSyncState::Paused, paused_);
}

void DataSyncStateServiceImpl::onWillTerminate() { set(DataSyncState::Terminated, terminated_); }

void DataSyncStateServiceImpl::set(DataSyncState::Value state, SubscriberList<void()>& subscribers) {
  state_ = state;
  subscribers.notify();
}

}  // namespace Softphone::DataSync
