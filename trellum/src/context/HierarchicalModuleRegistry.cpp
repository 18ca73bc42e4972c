#include "HierarchicalModuleRegistry.h"

#include "kivo_exception.h"

namespace Softphone {

ModuleServiceRegistrar::~ModuleServiceRegistrar() = default;
void ModuleServiceRegistrar::registerContextBound(kivo::service_bundle&, kivo::handle2_disposer&) const {}
void ModuleServiceRegistrar::registerContextFree(kivo::service_bundle&, kivo::handle2_disposer&) const {}
void ModuleServiceRegistrar::registerPlatformContextFree(kivo::service_bundle&, kivo::handle2_disposer&) const {}
void ModuleServiceRegistrar::registerPlatformContextBound(kivo::service_bundle&, kivo::handle2_disposer&) const {}

HierarchicalModuleRegistry::Module::~Module() = default;

HierarchicalModuleRegistry::HierarchicalModuleRegistry() = default;

// Descriptors (and with them the registrars) go before the modules that made them.
HierarchicalModuleRegistry::~HierarchicalModuleRegistry() {
  names_.clear();
  descriptors_.clear();
  modules_.clear();
}

HierarchicalModuleRegistry& HierarchicalModuleRegistry::instance() {
  static HierarchicalModuleRegistry registry;
  return registry;
}

bool HierarchicalModuleRegistry::add(kivo::type_id_t key, kivo::array<kivo::type_id_t> dependencies,
                                     kivo::auto_ptr<Module> module) {
  kivo::critical_section_lock guard(lock_);
  if (locked_)
    kivo::raise(kivo::runtime_exception("HierarchicalRegistry was locked before all modules were registered."), KIVO_HERE);
  const int32_t at = kivo::lower_bound_by_key(modules_, key);
  if (at < modules_.size() && modules_[at].key == key)
    kivo::raise(kivo::runtime_exception("Module already registered"), KIVO_HERE);
  modules_.insert(at, Entry{key, std::move(dependencies), std::move(module)});
  return true;
}

const HierarchicalModuleRegistry::Entry& HierarchicalModuleRegistry::find(kivo::type_id_t key) const {
  const int32_t at = kivo::lower_bound_by_key(modules_, key);
  if (at >= modules_.size() || !(modules_[at].key == key)) kivo::raise_general("this->find(key)", KIVO_HERE);
  return modules_[at];
}

bool HierarchicalModuleRegistry::locked() const {
  kivo::critical_section_lock guard(lock_);
  return locked_;
}

void HierarchicalModuleRegistry::lock() {
  kivo::critical_section_lock guard(lock_);
  if (locked_) return;
  locked_ = true;
  // Depth first: each module after everything it depends on. A module seen
  // once is not entered again, which also ends a dependency cycle.
  kivo::array<const Entry*> order;
  kivo::array<kivo::type_id_t> visited;
  auto seen = [&](kivo::type_id_t key) {
    for (kivo::type_id_t v : visited)
      if (v == key) return true;
    return false;
  };
  auto visit = [&](auto& self, kivo::type_id_t key) -> void {
    visited.push_back(key);
    const Entry& entry = find(key);
    for (kivo::type_id_t dependency : entry.dependencies)
      if (!seen(dependency)) self(self, dependency);
    order.push_back(&entry);
  };
  for (const Entry& entry : modules_)
    if (!seen(entry.key)) visit(visit, entry.key);
  // Most derived first.
  for (int32_t i = order.size() - 1; i >= 0; --i) descriptors_.push_back(order[i]->module->describe());
  for (int32_t i = order.size() - 1; i >= 0; --i) names_.push_back(kivo::string(order[i]->module->name()));
}

kivo::array<ModuleServiceRegistrar*> HierarchicalModuleRegistry::registrars() {
  lock();
  kivo::array<ModuleServiceRegistrar*> out;
  for (const ModuleDescriptor& d : descriptors_) out.push_back(d.registrar.get());
  return out;
}

const kivo::array<ModuleDescriptor>& HierarchicalModuleRegistry::descriptors() {
  lock();
  return descriptors_;
}

const kivo::array<kivo::string>& HierarchicalModuleRegistry::moduleNames() {
  lock();
  return names_;
}

}  // namespace Softphone
