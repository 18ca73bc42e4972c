#pragma once
// The program's modules and their service registrars.
//
// Each module (engine, GUI, softphone GUI, product) registers once, from a
// static initialiser, naming the modules it builds on. The first read locks
// the registry and orders the modules so that every module comes before the
// modules it depends on (the most derived first); registrars, descriptors
// and names are then given in that order.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_handle.h"
#include "kivo_service_provider.h"
#include "kivo_string.h"

namespace Softphone {

// Fills a stage's bundle with a module's services. Each pass may keep
// subscription handles in `handles`; they live while the stage is started.
// The platform passes register the services of the platform the program
// runs on; each runs right before its module's own pass, so its
// registrations win over the module's.
class ModuleServiceRegistrar {
 public:
  virtual ~ModuleServiceRegistrar();
  virtual void registerContextBound(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const;
  virtual void registerContextFree(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const;
  virtual void registerPlatformContextFree(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const;
  virtual void registerPlatformContextBound(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const;
};

struct ModuleDescriptor {
  kivo::auto_ptr<ModuleServiceRegistrar> registrar;
  kivo::array<kivo::wstring> translationFiles;
};

class HierarchicalModuleRegistry {
 public:
  // A module class derives from the class of the module it depends on.
  class Module {
   public:
    virtual ~Module();
    virtual kivo::string_ref name() const = 0;
    virtual ModuleDescriptor describe() const = 0;
  };

  HierarchicalModuleRegistry();
  HierarchicalModuleRegistry(const HierarchicalModuleRegistry&) = delete;
  HierarchicalModuleRegistry& operator=(const HierarchicalModuleRegistry&) = delete;
  ~HierarchicalModuleRegistry();

  // The process's registry, created on first use.
  static HierarchicalModuleRegistry& instance();

  // Registers a module under its key; true. Raises kivo::runtime_exception
  // "HierarchicalRegistry was locked before all modules were registered."
  // once the registry was read, and "Module already registered" for a key
  // that is taken; the module is destroyed in both cases.
  bool add(kivo::type_id_t key, kivo::array<kivo::type_id_t> dependencies, kivo::auto_ptr<Module> module);

  // Locks and orders the registry (once; later calls do nothing). A
  // dependency that names no registered module raises "this->find(key)".
  void lock();
  bool locked() const;

  // Each locks first. In module order, most derived first.
  kivo::array<ModuleServiceRegistrar*> registrars();
  const kivo::array<ModuleDescriptor>& descriptors();
  const kivo::array<kivo::string>& moduleNames();

 private:
  struct Entry {
    kivo::type_id_t key;
    kivo::array<kivo::type_id_t> dependencies;
    kivo::auto_ptr<Module> module;
  };
  const Entry& find(kivo::type_id_t key) const;

  mutable kivo::critical_section lock_;
  kivo::array<Entry> modules_;  // sorted by key
  kivo::array<ModuleDescriptor> descriptors_;
  kivo::array<kivo::string> names_;
  bool locked_ = false;
};

}  // namespace Softphone
