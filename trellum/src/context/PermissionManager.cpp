#include "PermissionManager.h"

namespace Softphone {

void PermissionManager_Win::setRequestHandler(RequestHandler) {}

kivo::handle2 PermissionManager_Win::request(Permission::Type, kivo::callback<void(bool)>) { return kivo::handle2(); }

bool PermissionManager_Win::isGranted(Permission::Type) const { return false; }

}  // namespace Softphone
