#pragma once
// The engine context's lifecycle state and the engine's process-wide
// notifications: the four context transitions, each events-expiry pass, a
// settings change, and an account saved (updated or created). The engine
// context reports; services subscribe. The service exists before the first
// engine context and after the last one, and keeps the state across them.
//
// Every add operation returns the handle that keeps the subscription; every
// notify operation calls the live callbacks synchronously, in subscription
// order, on the caller's thread (the engine loop). Subscribing replays
// nothing: ask getContextState for the current state.
#include <cstdint>

#include "SubscriberList.h"
#include "kivo_handle.h"
#include "kivo_json_serializer.h"
#include "kivo_service_provider.h"
#include "kivo_string.h"

namespace Softphone {

namespace PreferenceKeys {
class KeysBase;
}  // namespace PreferenceKeys

class ContextCallbacksService : public kivo::service_base {
 public:
  class ContextState : public kivo::string_enum::string_enum_common {
   public:
    enum Value : int32_t {
      NotCreated = 0,
      InitialContextCreated = 1,
      SoftphoneContextCreated = 2,
      SoftphoneContextInitialized = 3,
      SoftphoneContextDestroyed = 4,
    };
    ContextState(int32_t v = NotCreated) : string_enum_common(v) {}
    kivo::string_ref type_name() const noexcept override { return "ContextState"; }
    kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override;
  };

  using Notification = kivo::callback<void()>;
  using SettingsCallback = kivo::callback<void(const PreferenceKeys::KeysBase*)>;
  using AccountCallback = kivo::callback<void(const kivo::string&)>;

  // Each transition sets the state, then tells its subscribers.
  virtual void notifyInitialContextCreated() = 0;
  virtual void notifySoftphoneContextCreated() = 0;
  virtual void notifySoftphoneContextInitialized() = 0;
  virtual void notifySoftphoneContextDestroyed() = 0;
  // The state does not change.
  virtual void notifyEventsExpired() = 0;
  virtual ContextState getContextState() const = 0;

  virtual kivo::handle2 addSettingsChangedCallback(const SettingsCallback& callback) = 0;
  virtual void notifySettingsChanged(const PreferenceKeys::KeysBase* keys) = 0;
  virtual kivo::handle2 addAccountUpdatedCallback(const AccountCallback& callback) = 0;
  virtual void notifyAccountUpdated(const kivo::string& accountId) = 0;
  virtual kivo::handle2 addAccountCreatedCallback(const AccountCallback& callback) = 0;
  virtual void notifyAccountCreated(const kivo::string& accountId) = 0;
  virtual kivo::handle2 addEventsExpiredCallback(const Notification& callback) = 0;
  virtual kivo::handle2 addInitialContextCreatedCallback(const Notification& callback) = 0;
  virtual kivo::handle2 addSoftphoneContextCreatedCallback(const Notification& callback) = 0;
  virtual kivo::handle2 addSoftphoneContextInitializedCallback(const Notification& callback) = 0;
  virtual kivo::handle2 addSoftphoneContextDestroyedCallback(const Notification& callback) = 0;
};

// Registered in the context-free stage despite its name: it exists before
// the engine context, whose constructor reports to it.
class ContextCallbacksServiceContextBound final : public ContextCallbacksService {
 public:
  void notifyInitialContextCreated() override;
  void notifySoftphoneContextCreated() override;
  void notifySoftphoneContextInitialized() override;
  void notifySoftphoneContextDestroyed() override;
  void notifyEventsExpired() override;
  ContextState getContextState() const override;

  kivo::handle2 addSettingsChangedCallback(const SettingsCallback& callback) override;
  void notifySettingsChanged(const PreferenceKeys::KeysBase* keys) override;
  kivo::handle2 addAccountUpdatedCallback(const AccountCallback& callback) override;
  void notifyAccountUpdated(const kivo::string& accountId) override;
  kivo::handle2 addAccountCreatedCallback(const AccountCallback& callback) override;
  void notifyAccountCreated(const kivo::string& accountId) override;
  kivo::handle2 addEventsExpiredCallback(const Notification& callback) override;
  kivo::handle2 addInitialContextCreatedCallback(const Notification& callback) override;
  kivo::handle2 addSoftphoneContextCreatedCallback(const Notification& callback) override;
  kivo::handle2 addSoftphoneContextInitializedCallback(const Notification& callback) override;
  kivo::handle2 addSoftphoneContextDestroyedCallback(const Notification& callback) override;

 private:
  SubscriberList<void()> initialContextCreated_;
  SubscriberList<void()> softphoneContextCreated_;
  SubscriberList<void()> softphoneContextInitialized_;
  SubscriberList<void()> softphoneContextDestroyed_;
  SubscriberList<void()> eventsExpired_;
  SubscriberList<void(const PreferenceKeys::KeysBase*)> settingsChanged_;
  SubscriberList<void(const kivo::string&)> accountUpdated_;
  SubscriberList<void(const kivo::string&)> accountCreated_;
  ContextState::Value state_ = ContextState::NotCreated;
};

}  // namespace Softphone
