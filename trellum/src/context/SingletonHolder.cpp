#include "SingletonHolder.h"

#include "HierarchicalModuleRegistry.h"
#include "TrellumModule.h"

namespace Softphone {

SingletonHolder::SingletonHolder()
    : messageLoop_([] { return kivo::make_auto<kivo::message_loop>(); }),
      sdkServiceHolder_([] {
        // The engine module sits at the bottom of every module chain.
        TrellumModule::ensureRegistered();
        return kivo::make_auto<SdkServiceHolder>(HierarchicalModuleRegistry::instance());
      }) {}

SingletonHolder::~SingletonHolder() = default;

SingletonHolder& SingletonHolder::instance() {
  // A function-local value: built after the module registry (which static
  // initialisers fill) and therefore destroyed before it.
  static kivo::lazy<SingletonHolder> holder([] { return kivo::make_auto<SingletonHolder>(); });
  return holder.get();
}

}  // namespace Softphone
