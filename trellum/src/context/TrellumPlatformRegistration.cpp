// The engine module's platform passes: the desktop platform's services,
// registered before the engine's own so that they replace the engine's
// generic registrations of the same interfaces.
#include "PermissionManager.h"
#include "SystemStateService.h"
#include "TrellumModule.h"

namespace Softphone {

void TrellumModuleServiceRegistrar::registerPlatformContextFree(kivo::service_bundle& bundle,
                                                                kivo::handle2_disposer&) const {
  bundle.emplace<PermissionManager, PermissionManager_Win>();
}

void TrellumModuleServiceRegistrar::registerPlatformContextBound(kivo::service_bundle& bundle,
                                                                 kivo::handle2_disposer&) const {
  bundle.add_internal<SystemStateService_Win>(kivo::array<kivo::type_id_t>{kivo::type_id<SystemStateService>()},
                                              [] { return kivo::make_shared<SystemStateService_Win>(); });
}

}  // namespace Softphone
