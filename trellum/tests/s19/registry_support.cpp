#include "registry_support.h"

namespace s19 {

std::vector<std::string> journal;

int journalCount(const std::string& event) {
  int n = 0;
  for (const auto& e : journal) n += e == event;
  return n;
}

// Each entry is a line ".. while <text> [<file>:<line>]" of the description.
std::vector<std::string> contextTexts(const kivo::exception& e) {
  std::vector<std::string> out;
  const std::string text(e.describe().view());
  for (size_t at = text.find("\n.. while "); at != std::string::npos; at = text.find("\n.. while ", at + 1)) {
    const size_t begin = at + 10;
    const std::string line = text.substr(begin, text.find('\n', begin) - begin);
    out.push_back(line.substr(0, line.rfind(" [")));
  }
  return out;
}

Recorded::Recorded(std::string name) : label_(std::move(name)) { journal.push_back("new " + label_); }
Recorded::~Recorded() { journal.push_back("gone " + label_); }

namespace {
void run(const Pass& pass, kivo::service_bundle& b, kivo::handle2_disposer& h) {
  if (pass) pass(b, h);
}
}  // namespace

void ScriptedRegistrar::registerContextBound(kivo::service_bundle& b, kivo::handle2_disposer& h) const {
  if (script_) run(script_->contextBound, b, h);
}
void ScriptedRegistrar::registerContextFree(kivo::service_bundle& b, kivo::handle2_disposer& h) const {
  if (script_) run(script_->contextFree, b, h);
}
void ScriptedRegistrar::registerPlatformContextFree(kivo::service_bundle& b, kivo::handle2_disposer& h) const {
  if (script_) run(script_->platformContextFree, b, h);
}
void ScriptedRegistrar::registerPlatformContextBound(kivo::service_bundle& b, kivo::handle2_disposer& h) const {
  if (script_) run(script_->platformContextBound, b, h);
}

EngineModule::~EngineModule() {
  if (destroyed_) ++*destroyed_;
}

Softphone::ModuleDescriptor EngineModule::describe() const {
  Softphone::ModuleDescriptor d;
  d.registrar = kivo::auto_ptr<Softphone::ModuleServiceRegistrar>(new ScriptedRegistrar(script_));
  kivo::wstring file;
  for (char c : name()) file.append(char16_t(c));
  d.translationFiles.push_back(std::move(file));
  return d;
}

void addFourModules(Softphone::HierarchicalModuleRegistry& registry, const ModuleScript* engine,
                    const ModuleScript* gui, const ModuleScript* softphoneGui, const ModuleScript* product) {
  using Module = Softphone::HierarchicalModuleRegistry::Module;
  registry.add(kivo::type_id<ProductModule>(), {kivo::type_id<SoftphoneGuiModule>()},
               kivo::auto_ptr<Module>(new ProductModule(product)));
  registry.add(kivo::type_id<GuiModule>(), {kivo::type_id<EngineModule>()}, kivo::auto_ptr<Module>(new GuiModule(gui)));
  registry.add(kivo::type_id<EngineModule>(), {}, kivo::auto_ptr<Module>(new EngineModule(engine)));
  registry.add(kivo::type_id<SoftphoneGuiModule>(), {kivo::type_id<GuiModule>()},
               kivo::auto_ptr<Module>(new SoftphoneGuiModule(softphoneGui)));
}

}  // namespace s19
