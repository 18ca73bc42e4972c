#pragma once
// The engine's permission service: whether the system granted a permission,
// and a request for one. A platform with run-time permission dialogs
// installs a request handler that shows them.
#include "Permission.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_service_provider.h"

namespace Softphone {

class PermissionManager : public kivo::service_base {
 public:
  using RequestHandler = kivo::callback<void(Permission::Type, kivo::callback<void(bool)>)>;

  virtual void setRequestHandler(RequestHandler handler) = 0;
  // Asks for a permission; answer(granted) follows unless the returned
  // handle is dropped first.
  virtual kivo::handle2 request(Permission::Type type, kivo::callback<void(bool)> answer) = 0;
  virtual bool isGranted(Permission::Type type) const = 0;
};

// The desktop platform's permission service: the desktop asks the user
// nothing at run time, so nothing is granted through the engine, nothing is
// asked and every callback given is dropped.
class PermissionManager_Win final : public PermissionManager {
 public:
  void setRequestHandler(RequestHandler handler) override;
  kivo::handle2 request(Permission::Type type, kivo::callback<void(bool)> answer) override;
  bool isGranted(Permission::Type type) const override;
};

}  // namespace Softphone
