#pragma once
// The engine's module: the bottom of the module chain, on which the GUI,
// softphone-GUI and product modules build. Its registrar registers the
// engine's own services and, in its platform passes, the services of the
// platform the program runs on. Many engine registrations are empty or
// generic implementations that a platform pass or a higher module replaces
// by registering the same interface first.
#include "HierarchicalModuleRegistry.h"

namespace Softphone {

class TrellumModule : public HierarchicalModuleRegistry::Module {
 public:
  // "trellum".
  kivo::string_ref name() const override;
  // A new TrellumModuleServiceRegistrar and the translation file "trellum-strings.json".
  ModuleDescriptor describe() const override;

  // True once the static registration ran (it does at program start); a
  // call also makes sure the registration is linked into the program.
  static bool ensureRegistered();
};

class TrellumModuleServiceRegistrar : public ModuleServiceRegistrar {
 public:
  void registerContextBound(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const override;
  void registerContextFree(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const override;
  // The platform passes (this build's platform).
  void registerPlatformContextFree(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const override;
  void registerPlatformContextBound(kivo::service_bundle& bundle, kivo::handle2_disposer& handles) const override;
};

}  // namespace Softphone
