#pragma once
// The owner of the running services and their two start stages.
//
// ContextFree starts when the holder is built (its first use) and lives to
// process exit; ContextBound starts when the engine context is constructed
// and stops when it is released. Each stage collects every module's
// registrations (platform pass first, then the module's own, modules most
// derived first) into one bundle, turns it into a locator whose parent is
// the previous stage's, starts its services and makes it the current
// locator. Program-wide lookups (getSdkService) go through the current
// locator; they may come from any thread, also while a stage starts or
// stops: a lookup sees the old or the new locator, never a torn one.
#include <cstdint>

#include "HierarchicalModuleRegistry.h"
#include "PublishedPointer.h"
#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_handle.h"
#include "kivo_service_provider.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace Softphone {

class SdkServiceHolder {
 public:
  enum class Stage : int32_t { ContextFree = 0, ContextBound = 1 };
  // "ContextFree", "ContextBound", "Unknown" for any other value.
  static kivo::string_ref stageText(Stage stage) noexcept;

  // The process's holder (built on first use, with the process's module
  // registry; building it starts ContextFree).
  static SdkServiceHolder& instance();

  // A holder over the given registry's modules; starts ContextFree. A
  // failure passes on with the error-stack entries of the stage start.
  explicit SdkServiceHolder(HierarchicalModuleRegistry& registry);
  SdkServiceHolder(const SdkServiceHolder&) = delete;
  SdkServiceHolder& operator=(const SdkServiceHolder&) = delete;
  virtual ~SdkServiceHolder();

  // Raise kivo::runtime_exception "Stage %{} already started" / "Stage %{}
  // not started"; nothing changes then. Starting a stage first starts the
  // earlier stages that are not running. Stopping a stage also stops the
  // stages started after it.
  void startStage(Stage stage);
  void stopStage(Stage stage);
  void startContextBound() { startStage(Stage::ContextBound); }
  void stopContextBound() { stopStage(Stage::ContextBound); }
  bool isStarted(Stage stage) const;

  const kivo::array<ModuleServiceRegistrar*>& registrars();

  // The service registered under Interface in the current stage or an
  // earlier one; empty when none is registered or no stage runs.
  template <class Interface>
  kivo::weak_ptr<Interface> getSdkService() const {
    CurrentLocator::Reader current(current_);
    const kivo::shared_ptr<kivo::service_base>* s =
        current.get() ? current.get()->find(kivo::type_id<Interface>()) : nullptr;
    // Seen as the interface while the current locator keeps it alive.
    return s ? kivo::static_pointer_cast<Interface>(kivo::weak_ptr<kivo::service_base>(*s)) : kivo::weak_ptr<Interface>();
  }
  kivo::weak_ptr<kivo::service_base> find(kivo::type_id_t id) const;

  // What runs: per started stage its services and the registrations that
  // lost to an earlier one of the same interface (a replacement that never
  // happened shows up here).
  kivo::string debugDump() const;
  // How many registrations the started stages dropped.
  int32_t droppedRegistrations() const;

 private:
  // A stage's subscription handles, disposed newest first.
  class StageHandles final : public kivo::enable_handle2_disposer {
   public:
    void dispose() noexcept { dispose_handles(); }
  };
  struct StartedStage {
    Stage stage;
    kivo::shared_ptr<kivo::service_locator> locator;
    kivo::auto_ptr<StageHandles> handles;
    kivo::array<kivo::service_bundle::dropped_registration> dropped;
  };

  void startOne(Stage stage, const kivo::callback<void(kivo::service_bundle&, kivo::handle2_disposer&)>& passes);
  using CurrentLocator = PublishedPointer<kivo::service_locator>;

  HierarchicalModuleRegistry& registry_;
  // The current locator: published by the stage thread, read by lookups
  // from any thread.
  CurrentLocator current_;
  mutable kivo::critical_section stages_lock_;

  kivo::array<StartedStage> stages_;
  bool registrarsRead_ = false;
  kivo::array<ModuleServiceRegistrar*> registrars_;
  kivo::array<int32_t> callbackStages_;  // ascending
  kivo::array<kivo::callback<void(kivo::service_bundle&, kivo::handle2_disposer&)>> callbacks_;
};

// The program-wide lookup through the process's holder.
template <class Interface>
kivo::weak_ptr<Interface> getSdkService() {
  return SdkServiceHolder::instance().getSdkService<Interface>();
}

// The same, as a strong reference (null when absent).
template <class Interface>
kivo::shared_ptr<Interface> resolveDefault() {
  return getSdkService<Interface>().lock();
}

}  // namespace Softphone
