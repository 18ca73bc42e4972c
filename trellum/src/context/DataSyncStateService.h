#pragma once
// Whether background data synchronisation may run: Resumed, Paused or
// Terminated, from the application lifecycle and the engine notifications.
// Services that synchronise in the background subscribe. One per engine
// context (context-bound stage), Paused when created.
#include <cstdint>

#include "ApplicationLifecycle.h"
#include "ContextCallbacksService.h"
#include "SubscriberList.h"
#include "kivo_handle.h"
#include "kivo_json_serializer.h"
#include "kivo_service_provider.h"

namespace Softphone::DataSync {

class DataSyncStateService : public kivo::service_base {
 public:
  class DataSyncState : public kivo::string_enum::string_enum_common {
   public:
    enum Value : int32_t { Resumed = 0, Paused = 1, Terminated = 2 };
    DataSyncState(int32_t v = Paused) : string_enum_common(v) {}
    kivo::string_ref type_name() const noexcept override { return "DataSyncState"; }
    kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override;
  };

  // An empty member subscribes to nothing.
  struct DataSyncStateCallbacks {
    kivo::callback<void()> onResumed;
    kivo::callback<void()> onPaused;
    kivo::callback<void()> onTerminated;
  };

  // One handle for all the members given; dropping it removes them all.
  virtual kivo::handle2 addStateCallbacks(const DataSyncStateCallbacks& callbacks) = 0;
  virtual DataSyncState getState() const = 0;
};

class DataSyncStateServiceImpl final : public DataSyncStateService, public kivo::enable_handle2_disposer {
 public:
  kivo::handle2 addStateCallbacks(const DataSyncStateCallbacks& callbacks) override;
  DataSyncState getState() const override;

 protected:
  void acquire_dependencies(const kivo::service_resolver* resolver) override;
  void services_started() override;

 private:
  void waitForEventsExpiry();
  void onEventsExpired();
  void onDidBecomeActive();
  void onDidEnterBackground();
  void onWillTerminate();
  void set(DataSyncState::Value state, SubscriberList<void()>& subscribers);

  kivo::handle2 eventsExpired_;  // held while waiting for the next pass
  DataSyncState::Value state_ = DataSyncState::Paused;
  kivo::weak_ptr<Application::Lifecycle> lifecycle_;
  kivo::weak_ptr<ContextCallbacksService> callbacks_;
  SubscriberList<void()> resumed_;
  SubscriberList<void()> paused_;
  SubscriberList<void()> terminated_;
};

}  // namespace Softphone::DataSync
