#include "kivo_traffic_log_tap.h"

#include <atomic>

#include "kivo_incident_dispatch.h"

namespace {
std::atomic<kivo::incident::traffic_log_tap> installed{nullptr};
}  // namespace

namespace kivo::incident {
void set_traffic_log_tap(traffic_log_tap tap) noexcept { installed.store(tap, std::memory_order_release); }
}  // namespace kivo::incident

namespace TrafficLog {

// The engine's log handlers are not part of the foundation: the engine
// installs its hook; until then the tap lets every entry pass untouched.
void logIncident(const kivo::incident::entry& e) {
  if (kivo::incident::traffic_log_tap tap = installed.load(std::memory_order_acquire)) tap(e);
}

}  // namespace TrafficLog
