#include "SingletonHolder.h"

#include "HierarchicalModuleRegistry.h"
#include "TrellumModule.h"
#include "kivo_incident_dispatch.h"

namespace Softphone {

namespace {
// The foundation's tap: every submitted entry of the log interface. It runs
// inside the end of a log statement, so nothing may leave it.
void tapIntoTrafficLog(const kivo::incident::entry& e) {
  try {
    TrafficLog::dispatch(e);
  } catch (...) {
  }
}
}  // namespace

SingletonHolder::SingletonHolder()
    : messageLoop_([] { return kivo::make_auto<kivo::message_loop>(); }),
      trafficLog_([handlers = TrafficLog::defaultHandlers()]() mutable {
        return kivo::make_auto<TrafficLog>(std::move(handlers));
      }),
      sdkServiceHolder_([] {
        // The engine module sits at the bottom of every module chain.
        TrellumModule::ensureRegistered();
        return kivo::make_auto<SdkServiceHolder>(HierarchicalModuleRegistry::instance());
      }) {
  kivo::incident::set_traffic_log_tap(&tapIntoTrafficLog);
}

SingletonHolder::~SingletonHolder() { kivo::incident::set_traffic_log_tap(nullptr); }

SingletonHolder& SingletonHolder::instance() {
  // A function-local value: built after the module registry (which static
  // initialisers fill) and therefore destroyed before it.
  static kivo::lazy<SingletonHolder> holder([] { return kivo::make_auto<SingletonHolder>(); });
  return holder.get();
}

}  // namespace Softphone
