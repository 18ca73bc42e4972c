#pragma once
// Fake modules and services for the module registry and the service holder:
// services that record their life in a journal, and modules whose
// registrar passes run scripts the test writes.
#include <functional>
#include <string>
#include <vector>

#include "HierarchicalModuleRegistry.h"
#include "kivo_exception.h"
#include "kivo_service_provider.h"

namespace s19 {

// "new X", "deps X", "started X", "gone X", in the order they happened
// (tests that use it run on one thread).
extern std::vector<std::string> journal;
int journalCount(const std::string& event);

// The context entries an exception gained on its way out, oldest first.
std::vector<std::string> contextTexts(const kivo::exception& e);

class Named : public kivo::service_base {
 public:
  virtual std::string name() const = 0;
};

// A service that records its life; `deps` lists the interfaces it looks up.
class Recorded {
 public:
  explicit Recorded(std::string name);
  virtual ~Recorded();
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

// Interfaces of the fakes: two context-free ones, one context-bound one.
class Alpha : public Named {};
class Beta : public Named {};
class Bound : public Named {};

template <class Interface, const char* Label>
class Fake : public Interface, Recorded {
 public:
  Fake() : Recorded(Label) {}
  std::string name() const override { return Label; }

 protected:
  void acquire_dependencies(const kivo::service_resolver*) override { journal.push_back(std::string("deps ") + Label); }
  void services_started() override { journal.push_back(std::string("started ") + Label); }
};

// One registrar pass: fills the bundle, may keep handles.
using Pass = std::function<void(kivo::service_bundle&, kivo::handle2_disposer&)>;

struct ModuleScript {
  Pass contextFree, contextBound, platformContextFree, platformContextBound;
};

class ScriptedRegistrar : public Softphone::ModuleServiceRegistrar {
 public:
  explicit ScriptedRegistrar(const ModuleScript* script) : script_(script) {}
  void registerContextBound(kivo::service_bundle& b, kivo::handle2_disposer& h) const override;
  void registerContextFree(kivo::service_bundle& b, kivo::handle2_disposer& h) const override;
  void registerPlatformContextFree(kivo::service_bundle& b, kivo::handle2_disposer& h) const override;
  void registerPlatformContextBound(kivo::service_bundle& b, kivo::handle2_disposer& h) const override;

 private:
  const ModuleScript* script_;
};

// The four modules of the program, each deriving from the one it builds on.
class EngineModule : public Softphone::HierarchicalModuleRegistry::Module {
 public:
  explicit EngineModule(const ModuleScript* script, int* destroyed = nullptr) : script_(script), destroyed_(destroyed) {}
  ~EngineModule() override;
  kivo::string_ref name() const override { return "engine"; }
  Softphone::ModuleDescriptor describe() const override;

 private:
  const ModuleScript* script_;
  int* destroyed_;
};
class GuiModule : public EngineModule {
 public:
  using EngineModule::EngineModule;
  kivo::string_ref name() const override { return "GUI"; }
};
class SoftphoneGuiModule : public GuiModule {
 public:
  using GuiModule::GuiModule;
  kivo::string_ref name() const override { return "softphone-GUI"; }
};
class ProductModule : public SoftphoneGuiModule {
 public:
  using SoftphoneGuiModule::SoftphoneGuiModule;
  kivo::string_ref name() const override { return "product"; }
};

// Registers the four modules (product first, so that key order and module
// order differ) with the given scripts (null: a module that registers nothing).
void addFourModules(Softphone::HierarchicalModuleRegistry& registry, const ModuleScript* engine,
                    const ModuleScript* gui = nullptr, const ModuleScript* softphoneGui = nullptr,
                    const ModuleScript* product = nullptr);

}  // namespace s19
