#include "TrellumModule.h"

#include "CommandUriService.h"
#include "ContextCallbacksService.h"
#include "DataSyncStateService.h"

namespace Softphone {

kivo::string_ref TrellumModule::name() const { return "trellum"; }

ModuleDescriptor TrellumModule::describe() const {
  ModuleDescriptor d;
  d.registrar = kivo::auto_ptr<ModuleServiceRegistrar>(new TrellumModuleServiceRegistrar);
  d.translationFiles.push_back(kivo::wstring(u"trellum-strings.json"));
  return d;
}

namespace {
const bool registered = HierarchicalModuleRegistry::instance().add(
    kivo::type_id<TrellumModule>(), kivo::array<kivo::type_id_t>(), kivo::auto_ptr<HierarchicalModuleRegistry::Module>(new TrellumModule));
}  // namespace

bool TrellumModule::ensureRegistered() { return registered; }

// The engine's own services, in registration order.
void TrellumModuleServiceRegistrar::registerContextFree(kivo::service_bundle& bundle, kivo::handle2_disposer&) const {
  bundle.emplace<ContextCallbacksService, ContextCallbacksServiceContextBound>();
  bundle.emplace<CommandUri::CommandUriService, CommandUri::EmptyCommandUriServiceImpl>();
}

void TrellumModuleServiceRegistrar::registerContextBound(kivo::service_bundle& bundle, kivo::handle2_disposer&) const {
  bundle.emplace<DataSync::DataSyncStateService, DataSync::DataSyncStateServiceImpl>();
}

}  // namespace Softphone
