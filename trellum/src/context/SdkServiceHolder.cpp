#include "SdkServiceHolder.h"

#include <typeinfo>

#include "SingletonHolder.h"
#include "kivo_exception.h"
#include "kivo_format.h"

namespace Softphone {

kivo::string_ref SdkServiceHolder::stageText(Stage stage) noexcept {
  switch (stage) {
    case Stage::ContextFree:
      return "ContextFree";
    case Stage::ContextBound:
      return "ContextBound";
  }
  return "Unknown";
}

SdkServiceHolder& SdkServiceHolder::instance() { return SingletonHolder::instance().sdkServiceHolder(); }

SdkServiceHolder::SdkServiceHolder(HierarchicalModuleRegistry& registry) : registry_(registry) {
  // A registrar's two passes run back to back, platform first, before the
  // next registrar's: the first registration of an interface wins, so a
  // module overrides the modules it builds on and its platform pass its own.
  callbackStages_.push_back(int32_t(Stage::ContextFree));
  callbacks_.push_back([this](kivo::service_bundle& bundle, kivo::handle2_disposer& handles) {
    for (ModuleServiceRegistrar* r : registrars()) {
      if (!r) continue;
      r->registerPlatformContextFree(bundle, handles);
      r->registerContextFree(bundle, handles);
    }
  });
  callbackStages_.push_back(int32_t(Stage::ContextBound));
  callbacks_.push_back([this](kivo::service_bundle& bundle, kivo::handle2_disposer& handles) {
    for (ModuleServiceRegistrar* r : registrars()) {
      if (!r) continue;
      r->registerPlatformContextBound(bundle, handles);
      r->registerContextBound(bundle, handles);
    }
  });
  startStage(Stage::ContextFree);
}

SdkServiceHolder::~SdkServiceHolder() {
  callbacks_.clear();
  callbackStages_.clear();
  registrars_.clear();
  while (!stages_.empty()) {
    stages_.back().handles->dispose();
    stages_.back().locator.reset();
    stages_.pop_back();
  }
  current_.publish(kivo::shared_ptr<kivo::service_locator>());
}

const kivo::array<ModuleServiceRegistrar*>& SdkServiceHolder::registrars() {
  if (!registrarsRead_) {
    registrars_ = registry_.registrars();
    registrarsRead_ = true;
  }
  return registrars_;
}

bool SdkServiceHolder::isStarted(Stage stage) const {
  kivo::critical_section_lock guard(stages_lock_);
  for (const StartedStage& s : stages_)
    if (s.stage == stage) return true;
  return false;
}

void SdkServiceHolder::startStage(Stage stage) {
  kivo::critical_section_lock guard(stages_lock_);
  for (int32_t i = stages_.size() - 1; i >= 0; --i)
    if (stages_[i].stage == stage)
      kivo::raise(kivo::runtime_exception(kivo::format("Stage %{} already started", stageText(stage))), KIVO_HERE);
  for (int32_t k = 0; k < callbackStages_.size(); ++k) {
    const int32_t s = callbackStages_[k];
    if (s > int32_t(stage)) break;
    const int32_t newest = stages_.empty() ? -1 : int32_t(stages_.back().stage);
    if (s <= newest) continue;
    try {
      startOne(Stage(s), callbacks_[k]);
    } catch (kivo::exception& e) {
      e.add_context(KIVO_HERE, kivo::format("Starting stage %{}", stageText(Stage(s))));
      throw;
    }
  }
}

void SdkServiceHolder::startOne(Stage stage,
                                const kivo::callback<void(kivo::service_bundle&, kivo::handle2_disposer&)>& passes) {
  const kivo::string_ref text = stageText(stage);
  // On a failure below, the locator (with the services it made) goes
  // first, then the handles the passes kept; nothing is recorded.
  kivo::service_bundle bundle;
  kivo::auto_ptr<StageHandles> handles(new StageHandles);
  try {
    passes(bundle, *handles);
  } catch (kivo::exception& e) {
    e.add_context(KIVO_HERE, kivo::format("Registering bundles for %{}", text));
    throw;
  }
  kivo::shared_ptr<kivo::service_locator> locator;
  try {
    locator = kivo::shared_ptr<kivo::service_locator>(bundle.create_locator(current_.load()).release());
  } catch (kivo::exception& e) {
    e.add_context(KIVO_HERE, kivo::format("Creating locator for %{}", text));
    throw;
  }
  try {
    locator->start_services();
  } catch (kivo::exception& e) {
    e.add_context(KIVO_HERE, kivo::format("Acquiring dependencies for %{}", text));
    throw;
  }
  stages_.push_back(StartedStage{stage, locator, std::move(handles), bundle.dropped()});
  current_.publish(std::move(locator));
}

void SdkServiceHolder::stopStage(Stage stage) {
  kivo::critical_section_lock guard(stages_lock_);
  int32_t at = -1;
  for (int32_t i = stages_.size() - 1; i >= 0 && at < 0; --i)
    if (stages_[i].stage == stage) at = i;
  if (at < 0) kivo::raise(kivo::runtime_exception(kivo::format("Stage %{} not started", stageText(stage))), KIVO_HERE);
  while (stages_.size() > at) {
    stages_.back().handles->dispose();
    stages_.back().locator.reset();
    stages_.pop_back();
  }
  // The services of the stopped stages go once no lookup can reach them.
  current_.publish(stages_.empty() ? kivo::shared_ptr<kivo::service_locator>() : stages_.back().locator);
}

kivo::weak_ptr<kivo::service_base> SdkServiceHolder::find(kivo::type_id_t id) const {
  CurrentLocator::Reader current(current_);
  const kivo::shared_ptr<kivo::service_base>* s = current.get() ? current.get()->find(id) : nullptr;
  return s ? kivo::weak_ptr<kivo::service_base>(*s) : kivo::weak_ptr<kivo::service_base>();
}

int32_t SdkServiceHolder::droppedRegistrations() const {
  kivo::critical_section_lock guard(stages_lock_);
  int32_t n = 0;
  for (const StartedStage& s : stages_) n += s.dropped.size();
  return n;
}

kivo::string SdkServiceHolder::debugDump() const {
  kivo::critical_section_lock guard(stages_lock_);
  kivo::string out;
  for (const StartedStage& s : stages_) {
    const auto& entries = s.locator->entries();
    kivo::append_formatted(out, "%{}: %{} registrations, %{} dropped\n", stageText(s.stage), entries.size(),
                           s.dropped.size());
    for (const kivo::service_entry& e : entries)
      kivo::append_formatted(out, "  %{} = %{}\n", e.key.name(), kivo::readable_type_name(typeid(*e.service)));
    for (const kivo::service_bundle::dropped_registration& d : s.dropped)
      kivo::append_formatted(out, "  dropped %{} = %{}\n", d.interface_id.name(), d.implementation.name());
  }
  return out;
}

}  // namespace Softphone
