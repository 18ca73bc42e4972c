#include "ContextCallbacksService.h"

namespace Softphone {

kivo::array_const_ref<kivo::string_enum::entry> ContextCallbacksService::ContextState::table() const noexcept {
  static const kivo::string_enum::entry entries[] = {
      {NotCreated, "NotCreated"},
      {InitialContextCreated, "InitialContextCreated"},
      {SoftphoneContextCreated, "SoftphoneContextCreated"},
      {SoftphoneContextInitialized, "SoftphoneContextInitialized"},
      {SoftphoneContextDestroyed, "SoftphoneContextDestroyed"},
  };
  return kivo::array_const_ref<kivo::string_enum::entry>(entries, 5);
}

void ContextCallbacksServiceContextBound::notifyInitialContextCreated() {
  state_ = ContextState::InitialContextCreated;
  initialContextCreated_.notify();
}

void ContextCallbacksServiceContextBound::notifySoftphoneContextCreated() {
  state_ = ContextState::SoftphoneContextCreated;
  softphoneContextCreated_.notify();
}

void ContextCallbacksServiceContextBound::notifySoftphoneContextInitialized() {
  state_ = ContextState::SoftphoneContextInitialized;
  softphoneContextInitialized_.notify();
}

void ContextCallbacksServiceContextBound::notifySoftphoneContextDestroyed() {
  state_ = ContextState::SoftphoneContextDestroyed;
  softphoneContextDestroyed_.notify();
}

void ContextCallbacksServiceContextBound::notifyEventsExpired() { eventsExpired_.notify(); }

ContextCallbacksService::ContextState ContextCallbacksServiceContextBound::getContextState() const {
  return ContextState(state_);
}

kivo::handle2 ContextCallbacksServiceContextBound::addSettingsChangedCallback(const SettingsCallback& callback) {
  return settingsChanged_.add(callback);
}

void ContextCallbacksServiceContextBound::notifySettingsChanged(const PreferenceKeys::KeysBase* keys) {
  settingsChanged_.notify(keys);
}

kivo::handle2 ContextCallbacksServiceContextBound::addAccountUpdatedCallback(const AccountCallback& callback) {
  return accountUpdated_.add(callback);
}

void ContextCallbacksServiceContextBound::notifyAccountUpdated(const kivo::string& accountId) {
  accountUpdated_.notify(accountId);
}

kivo::handle2 ContextCallbacksServiceContextBound::addAccountCreatedCallback(const AccountCallback& callback) {
  return accountCreated_.add(callback);
}

void ContextCallbacksServiceContextBound::notifyAccountCreated(const kivo::string& accountId) {
  accountCreated_.notify(accountId);
}

kivo::handle2 ContextCallbacksServiceContextBound::addEventsExpiredCallback(const Notification& callback) {
  return eventsExpired_.add(callback);
}

kivo::handle2 ContextCallbacksServiceContextBound::addInitialContextCreatedCallback(const Notification& callback) {
  return initialContextCreated_.add(callback);
}

kivo::handle2 ContextCallbacksServiceContextBound::addSoftphoneContextCreatedCallback(const Notification& callback) {
  return softphoneContextCreated_.add(callback);
}

kivo::handle2 ContextCallbacksServiceContextBound::addSoftphoneContextInitializedCallback(const Notification& callback) {
  return softphoneContextInitialized_.add(callback);
}

kivo::handle2 ContextCallbacksServiceContextBound::addSoftphoneContextDestroyedCallback(const Notification& callback) {
  return softphoneContextDestroyed_.add(callback);
}

}  // namespace Softphone
